// The built-in voice commands (spoken punctuation and layout words) and the switch logic of the
// settings list `voice_commands_off`.
import type { Dictionary } from "../../runtime";

export interface VoiceCommand {
  id: string;
  en: string;
  es: string;
  gives: string;
  givesEs?: string;
  note?: (t: Dictionary) => string;
}

export const voiceCommands: VoiceCommand[] = [
  { id: "period", en: "period", es: "punto", gives: "." },
  { id: "comma", en: "comma", es: "coma", gives: "," },
  { id: "question", en: "question mark", es: "signo de interrogación", gives: "?", givesEs: "¿ … ?" },
  { id: "exclamation", en: "exclamation point", es: "signo de exclamación", gives: "!", givesEs: "¡ … !" },
  { id: "colon", en: "colon", es: "dos puntos", gives: ":" },
  { id: "semicolon", en: "semicolon", es: "punto y coma", gives: ";" },
  { id: "newline", en: "new line", es: "nueva línea", gives: "↵", note: (t) => t.snippets.voiceLineBreak },
  { id: "paragraph", en: "new paragraph", es: "nuevo párrafo", gives: "¶", note: (t) => t.snippets.voiceParagraph },
  { id: "quotes", en: "open quote … close quote", es: "abre comillas … cierra comillas", gives: '" … "' },
  { id: "parentheses", en: "open paren … close paren", es: "abre paréntesis … cierra paréntesis", gives: "( … )" },
  { id: "dash", en: "dash", es: "guion", gives: "–" },
  { id: "numbered", en: "number one … number two", es: "número uno … número dos", gives: "1. 2.", note: (t) => t.snippets.voiceList },
];

/** The off list after a switch: the id removed, and appended at the end when switched off. */
export function toggleVoiceCommand(off: unknown, id: string, on: boolean): string[] {
  const list = (Array.isArray(off) ? off : []).filter((x): x is string => typeof x === "string" && x !== id);
  return on ? list : [...list, id];
}

/** The row's symbol, label and description for the page language. */
export function voiceRow(c: VoiceCommand, lang: string, t: Dictionary) {
  const spanish = lang === "es";
  const symbol = spanish ? (c.givesEs ?? c.gives) : c.gives;
  const phrase = spanish ? c.es : c.en;
  const other = spanish ? c.en : c.es;
  let desc = `${t.snippets.voiceOtherLang} “${other}”`;
  if (c.givesEs) desc += ` → ${spanish ? c.gives : c.givesEs}`;
  if (c.note) desc += ` · ${c.note(t)}`;
  return { symbol, label: `“${phrase}”`, desc };
}
