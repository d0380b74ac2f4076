// The six dictionaries against each other: same key tree, a text where English has a text and a
// builder of the same arity where English has one, every argument visible in the output, no empty
// text, and a text equal to English only where that is right in the language too.
import { describe, expect, test } from "vitest";
import { dictionaryFor, loadDictionary, uiLanguages } from ".";
import { barDictionaryFor } from "./bar";

await Promise.all(uiLanguages.map(loadDictionary));

type Node = unknown;

function leaves(node: Node, path: string[] = []): Array<[string, unknown]> {
  if (node && typeof node === "object") {
    return Object.entries(node as Record<string, unknown>).flatMap(([k, v]) => leaves(v, [...path, k]));
  }
  return [[path.join("."), node]];
}

// Distinct sentinels per argument: numbers that survive locale formatting unchanged, and texts
// that no dictionary contains. Builders take texts unless listed here with their numbers.
const numberSentinels = [7, 13, 29];
const textSentinels = ["ZQX-one", "ZQX-two", "ZQX-three"];
const numericArgs: Record<string, boolean[]> = {
  "auth.codeResendIn": [true],
  "auth.errCodeTooMany": [true],
  "home.guideDoneStats": [true, true],
  "home.guidePracticeShort": [true],
  "home.shown": [true],
  "history.wordsBadge": [true, false],
  "meetings.savedCount": [true],
  "meetings.mentions": [true],
  "snippets.savedCount": [true],
  "dictionary.savedCount": [true],
  "dictionary.packsOnCount": [true],
  "dictionary.packOn": [true],
  "team.seatsUsed": [true, true, false],
  "team.seatsLeft": [true],
};

function sentinelsFor(key: string, arity: number): Array<number | string> {
  const kinds = numericArgs[key] ?? [];
  return Array.from({ length: arity }, (_, i) => (kinds[i] ? numberSentinels[i] : textSentinels[i]));
}

function call(fn: (...a: unknown[]) => unknown, args: unknown[]): string {
  const out = fn(...args);
  return typeof out === "string" ? out : JSON.stringify(out);
}

// English texts that other languages may keep as they are: names, codes and short labels that
// read the same in that language.
const sameAsEnglish: Record<string, RegExp> = {
  any: /^(account\.badgeAdmin|settings\.themeAuto|auth\.headSignupAccent|team\.haveInviteToken|snippets\.emptyTail|dictionary\.emptyTail|settings\.mcpTitle|styles\.ampmOn|meetings\.exportWord|meetings\.exportPdf|home\.guideLangBoth|team\.admin|settings\.tagline.*|dictionary\.emptyHeard|dictionary\.emptyTyped|snippets\.emptyExpansion)$/,
  es: /^(common\.delete|styles\.levelLiteral|styles\.levelNoteLiteral|styles\.tones\.(formal|casual)\.label|history\.original(Badge)?|dictionary\.packs\.legal\.label|bar\.error|settings\.audioTitle)$/,
  fr: /^(tabs\.notes|tabs\.styles|styles\.levelStandard|styles\.levelNoteStandard|history\.original(Badge)?|notes\.hint|settings\.audioTitle|meetings\.hideTranscript|home\.guideDoneStats)$/,
  de: /^(tabs\.meetings|tabs\.team|meetings\.title|meetings\.live|styles\.levelStandard|styles\.levelNoteStandard|history\.original|history\.originalBadge|team\.title|settings\.teamPaneTitle|settings\.audioTitle|settings\.updatesTitle|meetings\.exportText|styles\.quickPrompt)$/,
  pt: /^(styles\.tones\.(formal|casual)\.label|styles\.levelLiteral|styles\.levelNoteLiteral|history\.original(Badge)?|styles\.quickPrompt)$/,
  ja: /^$/,
};

const english = new Map(leaves(dictionaryFor("en")));

describe("dictionaries", () => {
  // The inventory's 716 keys, the two of the sign-in page's open-by-hand address, the home
  // view's line for a history that cannot be read, and four texts of the sign-in page (another
  // account, removing a remembered one, back to log in, the reset link sent).
  test("English has the 723 keys of the inventory, 17 namespaces", () => {
    expect(english.size).toBe(723);
    expect(english.has("home.historyFailed")).toBe(true);
    expect(Object.keys(dictionaryFor("en"))).toHaveLength(17);
    expect(english.has("account.badgeAdmin")).toBe(true);
  });

  test.each(uiLanguages.filter((l) => l !== "en"))("%s has the same key tree as English", (lang) => {
    const other = new Map(leaves(dictionaryFor(lang)));
    expect([...other.keys()]).toEqual([...english.keys()]);
  });

  test.each(uiLanguages)("%s: texts are texts, builders take English's arguments and show each", (lang) => {
    const problems: string[] = [];
    for (const [key, value] of leaves(dictionaryFor(lang))) {
      const ref = english.get(key);
      if (typeof ref === "string") {
        if (typeof value !== "string") problems.push(`${key}: not a text`);
        else if (value.trim() === "") problems.push(`${key}: empty`);
        continue;
      }
      const refFn = ref as (...a: unknown[]) => unknown;
      if (typeof value !== "function") {
        problems.push(`${key}: not a builder`);
        continue;
      }
      const fn = value as (...a: unknown[]) => unknown;
      if (fn.length !== refFn.length) problems.push(`${key}: ${fn.length} arguments, English ${refFn.length}`);
      const args = sentinelsFor(key, refFn.length);
      const refOut = call(refFn, args);
      const out = call(fn, args);
      for (let i = 0; i < refFn.length; i++) {
        // An argument English shows must show in every language (the notice builders of kinds
        // without a device, and the verification notice's flag, show none).
        if (refOut.includes(String(args[i])) && !out.includes(String(args[i]))) {
          problems.push(`${key}: argument ${i + 1} not in the output`);
        }
      }
      if (out.trim() === "") problems.push(`${key}: empty output`);
    }
    expect(problems).toEqual([]);
  });

  test.each(uiLanguages.filter((l) => l !== "en"))("%s repeats English only where the allowlist says so", (lang) => {
    const same = leaves(dictionaryFor(lang))
      .filter(([key, value]) => typeof value === "string" && value === english.get(key))
      .map(([key]) => key)
      .filter((key) => !sameAsEnglish.any.test(key) && !sameAsEnglish[lang].test(key))
      // Brand and product names that every language writes alike.
      .filter((key) => !/^(meetings\.exportWord|meetings\.exportPdf)$/.test(key));
    expect(same).toEqual([]);
  });
});

// The bar page loads only the bar's texts: they must be the very texts the main window shows.
describe("the bar's texts", () => {
  test.each([...uiLanguages, "xx", "toString", undefined])("%s: the dictionary's own bar texts and quick modes", (lang) => {
    const bar = barDictionaryFor(lang);
    const full = dictionaryFor(lang);
    expect(bar.bar).toBe(full.bar);
    expect(bar.styles).toEqual({
      quickStructured: full.styles.quickStructured,
      quickPrompt: full.styles.quickPrompt,
      quickRaw: full.styles.quickRaw,
    });
  });
});
