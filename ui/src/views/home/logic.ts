// The home view's figures and counts: the combined lifetime, minutes saved, pace, streak, the
// compact number display, the greeting's period and the practice dictation's word count.
import { localeTag, numberFormat } from "../../runtime";

export interface Lifetime {
  words?: number;
  audio_seconds?: number;
  dictations?: number;
  active_dates?: string[];
  first_at?: string | number | null;
}
export interface Stats {
  total_words?: number;
  today_words?: number;
  week_words?: number;
  month_words?: number;
  total_count?: number;
  streak_days?: number;
  minutes_saved?: number;
  avg_wpm?: number;
}
export interface PreServer {
  words?: number;
  speech_ms?: number;
  dates?: string[];
}

export const TYPING_WPM = 40;
export const PACE_CAP = 260;

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** The local date "YYYY-MM-DD" of a time. */
export function localDate(d: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

/** Consecutive days ending today, or yesterday when today is absent. */
export function streakOf(dates: Iterable<string>, now: Date): number {
  const set = new Set(dates);
  const day = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  if (!set.has(localDate(day))) day.setDate(day.getDate() - 1);
  let n = 0;
  while (set.has(localDate(day))) {
    n++;
    day.setDate(day.getDate() - 1);
  }
  return n;
}

export interface Figures {
  words: number;
  hasDictated: boolean;
  minutesSaved: number;
  pace: number;
  streak: number;
  today: number;
  week: number;
  month: number;
}

export function figures(stats: Stats | null, lifetime: Lifetime | null | undefined, pre: PreServer | null, now: Date): Figures {
  const known = !!lifetime;
  let words: number;
  let minutesSaved: number;
  let pace: number;
  let streak: number;
  if (known) {
    words = num(lifetime!.words) + num(pre?.words);
    const audio = num(lifetime!.audio_seconds) + Math.round(num(pre?.speech_ms) / 1000);
    const dates = [...(Array.isArray(lifetime!.active_dates) ? lifetime!.active_dates : []), ...(Array.isArray(pre?.dates) ? pre!.dates! : [])];
    minutesSaved = Math.max(0, Math.round(words / TYPING_WPM - audio / 60));
    pace = audio > 0 ? Math.round((words * 60) / audio) : num(stats?.avg_wpm);
    streak = streakOf(dates, now);
  } else {
    words = num(stats?.total_words);
    minutesSaved = num(stats?.minutes_saved);
    pace = num(stats?.avg_wpm);
    streak = num(stats?.streak_days);
  }
  return {
    words,
    hasDictated: words > 0,
    minutesSaved,
    pace: Math.min(pace, PACE_CAP),
    streak: Math.max(streak, 1),
    today: num(stats?.today_words),
    week: num(stats?.week_words),
    month: num(stats?.month_words),
  };
}

/** A count: 12.3k from 10,000 on (compact notation outside English and Spanish), else grouped. */
export function formatCount(n: number, lang: string): string {
  if (n >= 10_000) {
    if (lang === "en" || lang === "es") return `${(n / 1000).toFixed(1)}k`;
    return numberFormat(localeTag(lang), { notation: "compact", maximumFractionDigits: 1 }).format(n);
  }
  return numberFormat(localeTag(lang)).format(n);
}

export const PERIOD_MS = 21_600_000;
export const periodOf = (ms: number) => Math.floor(ms / PERIOD_MS);

// Han, Hiragana, Katakana and the marks ー, ｰ, 々.
const cjk = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}ーｰ々]/gu;
const cjkTest = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}ーｰ々]/u;
const letterOrDigit = /[\p{L}\p{N}]/u;

/** Words of a text where Han and kana count two characters as a word. */
export function countWords(text: string): number {
  let n = 0;
  for (const piece of text.split(/\s+/)) {
    if (!letterOrDigit.test(piece)) continue;
    if (!cjkTest.test(piece)) {
      n += 1;
      continue;
    }
    const chars = piece.match(cjk)?.length ?? 0;
    const rest = piece.replace(cjk, " ").split(/\s+/).filter((p) => letterOrDigit.test(p)).length;
    n += Math.ceil(chars / 2) + rest;
  }
  return n;
}

/** The practice dictation's words: the core's count unless the text holds Han or kana. */
export function practiceWords(row: { word_count?: unknown; polished_text?: unknown }): number {
  const text = typeof row.polished_text === "string" ? row.polished_text : "";
  const wc = row.word_count;
  if (typeof wc === "number" && wc > 0 && !cjkTest.test(text)) return wc;
  return countWords(text);
}

export type PracticeOutcome = "ignored" | "done" | "short";
export function practiceOutcome(delivered: unknown, words: number): PracticeOutcome {
  if (delivered === false) return "ignored";
  return words >= 10 ? "done" : "short";
}

/** The celebration's length: figures and tap hint, figures only, nothing. */
export function celebrationMs(hasFigures: boolean, tapHint: boolean): number {
  if (hasFigures && tapHint) return 3_200;
  return hasFigures ? 2_400 : 1_600;
}

export const hourMinuteSuffix: Record<string, [string, string]> = {
  en: ["h", "m"],
  es: ["h", "m"],
  fr: ["\u202fh", "\u202fmin"],
  de: ["\u00a0Std.", "\u00a0Min."],
  pt: ["\u00a0h", "\u00a0min"],
  ja: ["時間", "分"],
};
