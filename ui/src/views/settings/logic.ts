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

export function hotkeyRejectionText(error: string, t: Dictionary): string {
  return error.includes("hotkey_taken") ? t.settings.hotkeyTaken : t.settings.hotkeyInvalid;
}

/** The host of the backend base URL, or the text itself when it is no URL. */
export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}
