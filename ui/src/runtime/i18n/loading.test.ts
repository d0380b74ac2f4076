// The main window's dictionaries other than English arrive when first asked for.
import { describe, expect, test } from "vitest";
import { dictionaryFor, loadDictionary } from ".";

describe("loadDictionary", () => {
  test("a language is English until its dictionary has arrived, then its own", async () => {
    expect(dictionaryFor("de")).toBe(dictionaryFor("en"));
    const asked = [loadDictionary("de"), loadDictionary("de")];
    const [first, second] = await Promise.all(asked);
    expect(second).toBe(first);
    expect(dictionaryFor("de")).toBe(first);
    expect(first.common.save).toBe("Speichern");
    expect(dictionaryFor("fr")).toBe(dictionaryFor("en"));
  });

  test("English and unknown languages need no fetch", async () => {
    expect(await loadDictionary("en")).toBe(dictionaryFor("en"));
    expect(await loadDictionary("it")).toBe(dictionaryFor("en"));
    expect(await loadDictionary(undefined)).toBe(dictionaryFor("en"));
  });
});
