import { describe, expect, test } from "vitest";
import { activeLabel, cleanErrorText, idleText, latchFrom, type BarTexts, type LabelInput } from "./barLogic";

// A stub dictionary: every text names its language and key, so a test sees which one was used.
const stub = (lang: string): BarTexts => {
  const t = (key: string) => `${lang}:${key}`;
  return {
    bar: {
      tapListening: t("tapListening"),
      recording: t("recording"),
      transcribing: t("transcribing"),
      stillUploading: t("stillUploading"),
      slowConnection: t("slowConnection"),
      reconnecting: t("reconnecting"),
      error: t("error"),
    },
    styles: { quickStructured: t("structured"), quickPrompt: t("prompt"), quickRaw: t("raw") },
  };
};

const base: LabelInput = {
  state: "recording",
  pageLang: "en",
  flash: null,
  latch: null,
  transcribingSeconds: 0,
  reconnecting: false,
  errorMsg: null,
  micShort: "Mic is muted",
};

describe("the tap latch speaks the latch's language", () => {
  test.each([
    ["a Japanese latch on an English page", { latch: { lang: "ja" } }, "ja:tapListening"],
    ["a French latch on a German page", { pageLang: "de", latch: { lang: "fr" } }, "fr:tapListening"],
    ["an unknown latch language falls back to English", { pageLang: "de", latch: { lang: "xx" } }, "en:tapListening"],
    ["no latch: the page's language", { pageLang: "pt" }, "pt:recording"],
    ["an unknown page language reads as English", { pageLang: "klingon" }, "en:recording"],
    ["a flash comes first, in the page's language", { pageLang: "es", latch: { lang: "ja" }, flash: "raw" }, "es:raw"],
  ] as const)("%s", (_name, change, label) => {
    expect(activeLabel({ ...base, ...change }, stub)).toBe(label);
  });

  test("latchFrom keeps only latched tap payloads", () => {
    expect(latchFrom({ latched: true, kind: "tap", lang: "ja" })).toEqual({ lang: "ja" });
    expect(latchFrom({ latched: true, kind: "hands_free", lang: "ja" })).toBeNull();
    expect(latchFrom({ latched: false, kind: "tap", lang: "ja" })).toBeNull();
    expect(latchFrom(null)).toBeNull();
  });
});

describe("the other labels", () => {
  test.each([
    ["transcribing, first seconds", { state: "transcribing", transcribingSeconds: 5 }, "en:transcribing"],
    ["transcribing from 6 s", { state: "transcribing", transcribingSeconds: 6 }, "en:stillUploading"],
    ["transcribing from 15 s", { state: "transcribing", transcribingSeconds: 15 }, "en:slowConnection"],
    ["after a retry", { state: "transcribing", transcribingSeconds: 20, reconnecting: true }, "en:reconnecting"],
    ["an error with a text", { state: "error", errorMsg: "Mic busy" }, "Mic busy"],
    ["an error with an empty text", { state: "error", errorMsg: "" }, ""],
    ["an error without a text", { state: "error" }, "en:error"],
    ["a microphone notice", { state: "mic" }, "Mic is muted"],
    ["an unknown mode flashes as structured", { state: "idle", flash: "fancy" }, "en:structured"],
  ] as const)("%s", (_name, change, label) => {
    expect(activeLabel({ ...base, ...change }, stub)).toBe(label);
  });
});

test.each([
  ["hotkey_taken: Ctrl+Space is taken", "Ctrl+Space is taken"],
  ["not_signed_in:   sign in to start dictating.", "sign in to start dictating."],
  ["a1: x", "x"],
  ["a: single letter code stays", "a: single letter code stays"],
  ["Inject: capital first stays", "Inject: capital first stays"],
  ["no colon here at all", "no colon here at all"],
  ["code_: ends in an underscore", "code_: ends in an underscore"],
  ["audio:", ""],
  ["inject: one: two", "one: two"],
])("error text %j shows %j", (text, shown) => {
  expect(cleanErrorText(text)).toBe(shown);
});

test.each([
  [null, null, "structured", null],
  [null, "Hold F9", "structured", "Hold F9"],
  [null, "Hold F9", "raw", "Hold F9 · en:raw"],
  [null, "Hold F9", "prompt", "Hold F9 · en:prompt"],
  ["prompt", "Hold F9", "raw", "en:prompt"],
  ["raw", null, "structured", "en:raw"],
] as const)("idle look: flash %j, hint %j, mode %j → %j", (flash, hint, mode, text) => {
  expect(idleText(flash, hint, mode, stub("en"))).toBe(text);
});
