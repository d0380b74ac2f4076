import { expect, test } from "vitest";
import { clock, fileName, hasSections } from "./logic";

test.each([
  [0, "0:00"],
  [59, "0:59"],
  [3_599, "59:59"],
  [3_600, "1:00:00"],
  [3_725, "1:02:05"],
])("%i s → %s", (s, want) => expect(clock(s)).toBe(want));

test.each([
  ["/home/ana/Documents/Sorvanel/Weekly sync.docx", "Weekly sync.docx"],
  ["C:\\Users\\ana\\Documents\\notes.pdf", "notes.pdf"],
  ["plain.txt", "plain.txt"],
])("file name of %s", (path, want) => expect(fileName(path)).toBe(want));

test("sections count only with content", () => {
  expect(hasSections(null)).toBe(false);
  expect(hasSections({ summary: " ", key_points: [], decisions: [], action_items: [] })).toBe(false);
  expect(hasSections({ decisions: ["Ship"] })).toBe(true);
});
