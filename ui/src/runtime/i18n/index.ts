// The six UI languages, their dictionaries, and the choice of the main window's language.
import { useEffect, useState } from "preact/hooks";
import { pageStore, watch, type PageStore } from "../store";
import { en, type Dictionary } from "./en";
import { dateFormat, numberFormat } from "./format";

export type { Dictionary } from "./en";
export { dateFormat, numberFormat, plural } from "./format";

export const uiLanguages = ["en", "es", "fr", "de", "pt", "ja"] as const;
export type UiLanguage = (typeof uiLanguages)[number];

export const uiLanguageNames: Record<UiLanguage, string> = {
  en: "English",
  es: "Español",
  fr: "Français",
  de: "Deutsch",
  pt: "Português (Brasil)",
  ja: "日本語",
};

const localeTags: Record<UiLanguage, string> = {
  en: "en-US",
  es: "es-MX",
  fr: "fr-FR",
  de: "de-DE",
  pt: "pt-BR",
  ja: "ja-JP",
};

// English is part of the runtime; each other language is a chunk of its own, fetched when the
// main window first shows it: one language's texts in the web process instead of all six.
const loaders: Record<Exclude<UiLanguage, "en">, () => Promise<Dictionary>> = {
  es: () => import("./es").then((m) => m.es),
  fr: () => import("./fr").then((m) => m.fr),
  de: () => import("./de").then((m) => m.de),
  pt: () => import("./pt").then((m) => m.pt),
  ja: () => import("./ja").then((m) => m.ja),
};
const loaded: Partial<Record<UiLanguage, Dictionary>> = { en };
const loading = new Map<UiLanguage, Promise<Dictionary>>();

export function isUiLanguage(value: unknown): value is UiLanguage {
  return typeof value === "string" && (uiLanguages as readonly string[]).includes(value);
}

/** Fetches the dictionary of `lang` (English for any other value) once; later calls share it. */
export function loadDictionary(lang: unknown): Promise<Dictionary> {
  if (!isUiLanguage(lang)) return Promise.resolve(en);
  const have = loaded[lang];
  if (have) return Promise.resolve(have);
  let pending = loading.get(lang);
  if (!pending) {
    pending = loaders[lang as Exclude<UiLanguage, "en">]().then(
      (dictionary) => {
        loaded[lang] = dictionary;
        return dictionary;
      },
      (error: unknown) => {
        loading.delete(lang);  // the next call tries again
        throw error;
      },
    );
    loading.set(lang, pending);
  }
  return pending;
}

/** The dictionary of `lang` once loadDictionary has fetched it; English until then and for any other value. */
export function dictionaryFor(lang: unknown): Dictionary {
  return (isUiLanguage(lang) && loaded[lang]) || en;
}

export function localeTag(lang: unknown): string {
  return isUiLanguage(lang) ? localeTags[lang] : localeTags.en;
}

/** The base language of a locale text ("ES_mx" → "es"), when it is one of the six. */
export function baseLanguage(locale: unknown): UiLanguage | null {
  if (typeof locale !== "string") return null;
  const base = locale.toLowerCase().split(/[-_]/, 1)[0];
  return isUiLanguage(base) ? base : null;
}

/** The web view's own language (navigator.language), or none outside a browser. */
export function webViewLanguage(): string | null {
  const nav = (globalThis as { navigator?: { language?: string } }).navigator;
  return typeof nav?.language === "string" ? nav.language : null;
}

/**
 * The main window's language: the settings language when it is one of the six; else the
 * sign-up locale (unless it is English while the web view is French, German, Portuguese or
 * Japanese); else the web view's language; else English.
 */
export function chooseUiLanguage(
  settingsLanguage: unknown,
  signupLocale: unknown,
  browserLocale: string | null = webViewLanguage(),
): UiLanguage {
  if (isUiLanguage(settingsLanguage)) return settingsLanguage;
  const browser = baseLanguage(browserLocale);
  const signup = baseLanguage(signupLocale);
  if (signup && !(signup === "en" && browser !== null && ["fr", "de", "pt", "ja"].includes(browser))) {
    return signup;
  }
  return browser ?? "en";
}

/** The locale for dates and times: the web view's default for en and es, else its own tag or ours. */
export function displayLocale(lang: unknown, browserLocale: string | null = webViewLanguage()): string | undefined {
  if (!isUiLanguage(lang) || lang === "en" || lang === "es") return undefined;
  return baseLanguage(browserLocale) === lang && browserLocale ? browserLocale : localeTags[lang];
}

/** The number with exactly one fraction digit in the language's locale. */
export function formatOneDecimal(lang: unknown, value: number): string {
  return numberFormat(localeTag(lang), { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(value);
}

/** The main window's current language from the store's settings and sign-up locale. */
export function currentUiLanguage(store: PageStore = pageStore): UiLanguage {
  const s = store.get();
  return chooseUiLanguage(s.settings?.ui_language, s.signupLocale);
}

/**
 * A view's current language and dictionary; redraws when either input changes. A language whose
 * dictionary is still being fetched shows once it has arrived: until then the view keeps the
 * language it showed, so its texts and its `lang` always agree.
 */
export function useUiLanguage(store: PageStore = pageStore): { lang: UiLanguage; t: Dictionary } {
  const [wanted, setWanted] = useState(() => currentUiLanguage(store));
  const [shown, setShown] = useState<UiLanguage>(() => (loaded[wanted] ? wanted : "en"));
  useEffect(() => {
    setWanted(currentUiLanguage(store));
    return watch(store, (s) => chooseUiLanguage(s.settings?.ui_language, s.signupLocale), setWanted);
  }, [store]);
  useEffect(() => {
    let live = true;
    loadDictionary(wanted).then(
      () => live && setShown(wanted),
      () => {},  // stays in the language it shows; the next change of language tries again
    );
    return () => {
      live = false;
    };
  }, [wanted]);
  const lang = loaded[wanted] ? wanted : shown;
  return { lang, t: loaded[lang] ?? en };
}
