import { describe, expect, test } from "vitest";
import { noteStatus, noteTitle } from "./logic";

describe("note titles", () => {
  test.each([
    ["\n\n  Groceries\nmilk", "Groceries"],
    ["", null],
    ["   \n\t\n", null],
    ["a".repeat(60), "a".repeat(60)],
    ["b".repeat(61), `${"b".repeat(60)}…`],
    ["  <b>bold</b>  ", "<b>bold</b>"],
  ])("%j → %j", (body, want) => expect(noteTitle(body)).toBe(want));
});

describe("status text (first match wins)", () => {
  const note = { slot: "default", body: "x", base: "x", revision: 1 };
  test.each([
    [{ failed: true, syncStatus: "keptBoth" as const, note, lastSaveAt: null, now: 0 }, "savedHere"],
    [{ failed: false, syncStatus: "fromOtherDevice" as const, note: { ...note, body: "y" }, lastSaveAt: null, now: 0 }, "fromOtherDevice"],
    [{ failed: false, syncStatus: null, note: { ...note, body: "y" }, lastSaveAt: null, now: 0 }, "saving"],
    [{ failed: false, syncStatus: null, note, lastSaveAt: 1_000, now: 4_999 }, "savedHere"],
    [{ failed: false, syncStatus: null, note, lastSaveAt: 1_000, now: 5_000 }, null],
  ])("%j", (input, want) => expect(noteStatus(input)).toBe(want));
});
