// The bar window's texts in the six languages. The bar page imports only these (a few kilobytes
// instead of six whole dictionaries in each bar); the main window's dictionaries hold the same
// objects, so a notice reads the same in both windows.
import type { Dictionary } from "../en";
import { deBar } from "./de";
import { enBar } from "./en";
import { esBar } from "./es";
import { frBar } from "./fr";
import { jaBar } from "./ja";
import { ptBar } from "./pt";

export type BarDictionary = {
  styles: Pick<Dictionary["styles"], "quickStructured" | "quickPrompt" | "quickRaw">;
  bar: Dictionary["bar"];
};

const barDictionaries: Record<string, BarDictionary> = { en: enBar, es: esBar, fr: frBar, de: deBar, pt: ptBar, ja: jaBar };

/** The bar texts of `lang`; English for any other value. */
export function barDictionaryFor(lang: unknown): BarDictionary {
  return typeof lang === "string" && Object.prototype.hasOwnProperty.call(barDictionaries, lang)
    ? barDictionaries[lang]
    : enBar;
}
