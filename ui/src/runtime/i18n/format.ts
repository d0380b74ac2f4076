// Number and duration helpers that the dictionaries' text builders call, each language its own.

export type DurationUnit = "s" | "min" | "h";

/**
 * Whole seconds (at least 1, rounded up) while the unrounded time is below 90 s, then minutes
 * below 5,400 s, else hours; all rounded up. The thresholds look at the unrounded time, so
 * 89.2 s still counts as "90s" and not as "2 min".
 */
export function durationParts(seconds: number): { n: number; unit: DurationUnit } {
  const raw = Number.isFinite(seconds) ? seconds : 0;
  const s = Math.max(1, Math.ceil(raw));
  if (raw < 90) return { n: s, unit: "s" };
  if (raw < 5400) return { n: Math.ceil(s / 60), unit: "min" };
  return { n: Math.ceil(s / 3600), unit: "h" };
}

/** "90s" (English), "90 s" (Spanish, German, Portuguese), "90\u00a0s" (French); minutes and hours with a blank. */
export function compactDuration(seconds: number, separator: string): string {
  const { n, unit } = durationParts(seconds);
  return unit === "s" ? `${n}${separator}s` : `${n} ${unit}`;
}

/** Spoken duration: the number and its unit's word, singular or plural by the language's rules. */
export function spokenDuration(lang: string, seconds: number, words: Record<DurationUnit, [string, string]>): string {
  const { n, unit } = durationParts(seconds);
  const [one, other] = words[unit];
  return `${n} ${plural(lang, n, one, other)}`;
}

/** Japanese: the number followed by 秒, 分 or 時間. */
export function japaneseDuration(seconds: number): string {
  const { n, unit } = durationParts(seconds);
  return `${n}${unit === "s" ? "秒" : unit === "min" ? "分" : "時間"}`;
}

// The plural rules the dictionaries' texts follow, by UI language. Portuguese takes Portugal's
// rule (the singular for 1 alone): Brazil's gives 0 the singular too, which these texts do not.
const pluralLocales: Partial<Record<string, string>> = { pt: "pt-PT" };
const pluralRules = new Map<string, Intl.PluralRules>();

/** The plural category of `n` in a UI language ("one", "other", and "many" in French and Spanish). */
export function pluralCategory(lang: string, n: number): Intl.LDMLPluralRule {
  let rules = pluralRules.get(lang);
  if (rules === undefined) pluralRules.set(lang, (rules = new Intl.PluralRules(pluralLocales[lang] ?? lang)));
  return rules.select(n);
}

/**
 * `one` where the language's rules call `n` singular, else `other`: English, Spanish, German and
 * Portuguese take the singular for 1 alone, French for 0 and 1, Japanese never.
 */
export function plural(lang: string, n: number, one: string, other: string): string {
  return pluralCategory(lang, n) === "one" ? one : other;
}

/** French and German decimal text: the first "." becomes ",". */
export function decimalComma(text: string | number): string {
  return String(text).replace(".", ",");
}

// Formatters by locale and options, each built once for the page's life. A toLocaleString call
// with a locale builds a new formatter every time: a large native object that is freed only when
// the garbage collector gets to it, and lists draw two for each row on every redraw, so a page
// that redraws its history at each take grew by megabytes per take.
const dateFormats = new Map<string, Intl.DateTimeFormat>();
const numberFormats = new Map<string, Intl.NumberFormat>();

function cachedFormat<F>(formats: Map<string, F>, locale: string | undefined, options: object, make: () => F): F {
  const key = `${locale ?? ""}|${JSON.stringify(options)}`;
  let format = formats.get(key);
  if (format === undefined) formats.set(key, (format = make()));
  return format;
}

/** The date and time formatter for a locale (the default one when undefined) and options. */
export function dateFormat(locale: string | undefined, options: Intl.DateTimeFormatOptions = {}): Intl.DateTimeFormat {
  return cachedFormat(dateFormats, locale, options, () => new Intl.DateTimeFormat(locale, options));
}

/** The number formatter for a locale (the default one when undefined) and options. */
export function numberFormat(locale: string | undefined, options: Intl.NumberFormatOptions = {}): Intl.NumberFormat {
  return cachedFormat(numberFormats, locale, options, () => new Intl.NumberFormat(locale, options));
}

/** A number formatted with a locale tag; the number as it comes when formatting fails. */
export function localeNumber(value: number | string, tag: string): string {
  const n = typeof value === "number" ? value : Number(value);
  if (!Number.isFinite(n)) return String(value);
  try {
    return numberFormat(tag).format(n);
  } catch {
    return String(value);
  }
}

/** Team role names for the seats line; an unknown role is shown as it comes. */
export function roleName(role: string, names: Partial<Record<string, string>>): string {
  return names[role] ?? role;
}

/** Portuguese device phrase: "o microfone" becomes "do microfone", any other label "de " plus the label. */
export function portugueseFrom(device: string): string {
  return device.startsWith("o ") ? `do ${device.slice(2)}` : `de ${device}`;
}
