// The UI languages and their dictionaries.
import { en, type Dictionary } from "./en";

export const uiLanguages = ["en", "es", "fr", "de", "pt", "ja"] as const;
export type UiLanguage = (typeof uiLanguages)[number];

const dictionaries: Partial<Record<UiLanguage, Dictionary>> = { en };

/** The dictionary of `lang`; English for any other code or one not yet translated. */
export function dictionaryFor(lang: string | null | undefined): Dictionary {
  return dictionaries[lang as UiLanguage] ?? en;
}
