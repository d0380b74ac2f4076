// The settings view's decisions that need no page: the connection verdict, the spoken-language
// chips and the hotkey rejection text.
import type { Dictionary } from "../../runtime";

export interface ConnAnswer {
  reach?: { ok?: boolean; detail?: string | null };
  upload?: { ok?: boolean; ms?: number | null };
  ipv4?: { ok?: boolean };
}

// What follows the host name in the two verdicts that name it (the dictionary holds the lead).
const hostTails: Record<string, { tls: string; offline: string }> = {
  en: { tls: " in it, then try again.", offline: "." },
  es: { tls: " en él y vuelve a intentarlo.", offline: "." },
  fr: { tls: " dans ce logiciel, puis réessayez.", offline: "." },
  de: { tls: " darin und versuche es erneut.", offline: "." },
  pt: { tls: " nele e tente de novo.", offline: "." },
  ja: { tls: "。その後、もう一度お試しください。", offline: "。" },
};

/** The one verdict a connection test shows; the first matching case wins. */
export function connectionVerdict(a: ConnAnswer, host: string, t: Dictionary, lang: string, oneDecimal: (n: number) => string) {
  const reach = a?.reach?.ok === true;
  const upload = a?.upload?.ok === true;
  const ipv4 = a?.ipv4?.ok === true;
  const tails = hostTails[lang] ?? hostTails.en;
  if (reach && upload) return { good: true, text: t.settings.connAllGood(oneDecimal((a.upload?.ms ?? 0) / 1000)) };
  if (!reach && ipv4) return { good: true, text: t.settings.connIpv6 };
  if (reach || ipv4) return { good: false, text: t.settings.connUploadBlocked };
  const detail = a?.reach?.detail;
  if (detail === "tls") return { good: false, text: t.settings.connTls + host + tails.tls };
  if (detail === "dns") return { good: false, text: t.settings.connDns };
  return { good: false, text: t.settings.connOffline + host + tails.offline };
}

export const SPOKEN_LIMIT = 4;
export const spokenChoices = ["en", "es", "fr", "de", "pt", "it", "ja"] as const;

/** A chip click: removes the language, or appends it unless four are chosen already. */
export function toggleSpoken(list: unknown, lang: string): string[] {
  const current = Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : [];
  if (current.includes(lang)) return current.filter((x) => x !== lang);
  if (current.length >= SPOKEN_LIMIT) return current;
  return [...current, lang];
}

/** Why a settings change was refused: a key in use, a key that cannot be a shortcut, or a file
 * that could not be written (the core says why, in the page's language). */
export function hotkeyRejectionText(error: string, t: Dictionary): string {
  if (error.includes("hotkey_taken")) return t.settings.hotkeyTaken;
  const notSaved = settingsNotSavedText(error);
  return notSaved ?? t.settings.hotkeyInvalid;
}

/** The core's words for a settings change the disk refused (full, or no right to write), or null. */
export function settingsNotSavedText(error: string): string | null {
  const m = /settings_not_saved:\s*([\s\S]*)$/.exec(error);
  return m ? m[1] : null;
}

/** The host of the backend base URL, or the text itself when it is no URL. */
export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}
