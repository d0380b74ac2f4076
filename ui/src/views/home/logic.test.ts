import { describe, expect, test } from "vitest";
import { celebrationMs, countWords, figures, formatCount, practiceOutcome, practiceWords, streakOf } from "./logic";

const now = new Date(2026, 4, 20, 15, 0, 0);

describe("figures", () => {
  test("lifetime plus the totals before the server: 1,500 words, pace 136, 27 minutes", () => {
    const f = figures(
      { today_words: 5, week_words: 6, month_words: 7, avg_wpm: 999 },
      { words: 1200, audio_seconds: 600, dictations: 4, active_dates: [] },
      { words: 300, speech_ms: 60_000, dates: [] },
      now,
    );
    expect(f).toMatchObject({ words: 1500, pace: 136, minutesSaved: 27, streak: 1, today: 5, week: 6, month: 7 });
  });
  test("without a lifetime the statistics stand; pace capped at 260, streak at least 1", () => {
    expect(figures({ total_words: 50, minutes_saved: 3, avg_wpm: 400, streak_days: 0 }, null, null, now)).toMatchObject({
      words: 50,
      minutesSaved: 3,
      pace: 260,
      streak: 1,
      hasDictated: true,
    });
    expect(figures(null, null, null, now)).toMatchObject({ words: 0, hasDictated: false, pace: 0 });
  });
  test.each([
    [["2026-05-20", "2026-05-19", "2026-05-18"], 3],
    [["2026-05-19", "2026-05-18"], 2],
    [["2026-05-18", "2026-05-17"], 0],
    [[], 0],
  ])("streak of %j is %i", (dates, want) => expect(streakOf(dates, now)).toBe(want));
  test("pre-server dates join the streak", () => {
    const f = figures(null, { words: 10, audio_seconds: 10, active_dates: ["2026-05-20"] }, { dates: ["2026-05-19"] }, now);
    expect(f.streak).toBe(2);
  });
});

describe("number display", () => {
  test.each([
    [12_345, "en", "12.3k"],
    [9_999, "en", "9,999"],
    [10_000, "es", "10.0k"],
    [12_399, "en", "12.4k"],
    [1_500, "de", "1.500"],
    [12_345, "fr", "12,3\u00a0k"],
    [12_345, "ja", "1.2万"],
  ])("%i in %s", (n, lang, want) => expect(formatCount(n, lang)).toBe(want));
});

describe("practice words", () => {
  test.each([
    ["seven kanji count four", { word_count: 7, polished_text: "東京都新宿区" + "駅" }, 4],
    ["the core's count without Han or kana", { word_count: 9, polished_text: "a b c" }, 9],
    ["counted when the core gives none", { word_count: 0, polished_text: "Hi, I'm here — ok?" }, 4],
    ["mixed pieces", { word_count: 3, polished_text: "明日10時の打ち合わせ" }, 6],
  ])("%s", (_, row, want) => expect(practiceWords(row)).toBe(want));
  test("kana marks count as kana", () => expect(countWords("ーー々々")).toBe(2));
  test.each([
    [false, 12, "ignored"],
    [true, 10, "done"],
    [undefined, 9, "short"],
  ])("delivered %j, %i words: %s", (delivered, words, want) => expect(practiceOutcome(delivered, words)).toBe(want));
  test("celebration lengths", () => expect([celebrationMs(true, true), celebrationMs(true, false), celebrationMs(false, false)]).toEqual([3200, 2400, 1600]));
});
