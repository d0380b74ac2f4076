// Texts from outside (history, notes, meetings, team e-mails, errors) are rendered as Preact text
// nodes; no page source may hand markup to the browser.
import { expect, test } from "vitest";

const sources = import.meta.glob<string>(["../**/*.ts", "../**/*.tsx", "!../**/*.test.ts"], {
  query: "?raw",
  import: "default",
  eager: true,
});

test("no innerHTML or dangerouslySetInnerHTML in the page sources", () => {
  expect(Object.keys(sources)).toContain("../app/App.tsx");
  const pattern = new RegExp(["inner", "outer", "insertAdjacent", "dangerouslySetInner"].map((p) => `${p}HTML`).join("|"));
  const found = Object.entries(sources)
    .filter(([, text]) => pattern.test(text))
    .map(([file]) => file);
  expect(found).toEqual([]);
});
