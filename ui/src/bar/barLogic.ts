// What the bar shows, as pure functions of what the events told it: the label of the active
// pill, the text of the idle look, the cleaned error text and the tap latch. Texts come from
// the dictionary of a language through `texts`, so tests can hand in a dictionary of their own.

export const barLanguages = ["en", "es", "fr", "de", "pt", "ja"] as const;
export type BarLanguage = (typeof barLanguages)[number];

/** The texts the bar reads from a language's dictionary. */
export interface BarTexts {
  bar: {
    tapListening: string;
    recording: string;
    transcribing: string;
    stillUploading: string;
    slowConnection: string;
    reconnecting: string;
    error: string;
  };
  styles: { quickStructured: string; quickPrompt: string; quickRaw: string };
}
export type TextsFor = (lang: string) => BarTexts;

/** One of the six language codes, or "en" for anything else. */
export function barLanguage(code: unknown): BarLanguage {
  return typeof code === "string" && (barLanguages as readonly string[]).includes(code)
    ? (code as BarLanguage)
    : "en";
}

/** The error text without one leading machine code and its colon ("hotkey_taken: x" → "x"). */
export function cleanErrorText(text: string): string {
  return text.replace(/^[a-z][a-z_0-9]*[a-z0-9]:\s*/, "");
}

export interface Latch {
  lang: string;
}
/** A tap-latched take's latch, from a "sorv:latched" payload; none for anything else. */
export function latchFrom(payload: unknown): Latch | null {
  const p = payload as { latched?: unknown; kind?: unknown; lang?: unknown } | null;
  if (!p || p.latched !== true || p.kind !== "tap") return null;
  return { lang: typeof p.lang === "string" ? p.lang : "en" };
}

/** The label of a quick mode; any unlisted value reads as "structured". */
export function quickModeLabel(t: BarTexts, mode: string): string {
  if (mode === "prompt") return t.styles.quickPrompt;
  if (mode === "raw") return t.styles.quickRaw;
  return t.styles.quickStructured;
}

export interface LabelInput {
  state: string;
  pageLang: string;
  flash: string | null;
  latch: Latch | null;
  transcribingSeconds: number;
  reconnecting: boolean;
  errorMsg: string | null;
  /** The short text of the current microphone notice, in the notice's own language. */
  micShort: string;
}

/** The active pill's label: the first rule that applies. */
export function activeLabel(input: LabelInput, texts: TextsFor): string {
  const page = texts(barLanguage(input.pageLang));
  if (input.flash !== null) return quickModeLabel(page, input.flash);
  switch (input.state) {
    case "recording":
      return input.latch ? texts(barLanguage(input.latch.lang)).bar.tapListening : page.bar.recording;
    case "transcribing":
      if (input.reconnecting) return page.bar.reconnecting;
      if (input.transcribingSeconds >= 15) return page.bar.slowConnection;
      if (input.transcribingSeconds >= 6) return page.bar.stillUploading;
      return page.bar.transcribing;
    case "error":
      return input.errorMsg ?? page.bar.error;
    case "mic":
      return input.micShort;
    default:
      return "";
  }
}

/** The idle look's text, or none (then the idle marker shows). */
export function idleText(
  flash: string | null,
  hint: string | null,
  quickMode: string,
  t: BarTexts,
): string | null {
  if (flash !== null) return quickModeLabel(t, flash);
  if (hint === null) return null;
  if (quickMode !== "structured") return `${hint} · ${quickModeLabel(t, quickMode)}`;
  return hint;
}
