import { describe, expect, test } from "vitest";
import { dictionaryFor, loadDictionary } from "../../runtime/i18n";
import { filterEntries } from "../dictionary/DictionaryTab";
import { toggleVoiceCommand, voiceCommands, voiceRow } from "./voiceCommands";

describe("voice command switches", () => {
  test.each([
    [[], "period", false, ["period"]],
    [["period"], "period", true, []],
    [["comma"], "period", false, ["comma", "period"]],
    [["period", "comma"], "period", false, ["comma", "period"]],
    [null, "dash", true, []],
  ])("%j, %s on=%s → %j", (off, id, on, want) => expect(toggleVoiceCommand(off, id, on)).toEqual(want));

  test("rows by page language", async () => {
    await loadDictionary("es");
    const question = voiceCommands.find((c) => c.id === "question")!;
    expect(voiceRow(question, "en", dictionaryFor("en"))).toEqual({
      symbol: "?",
      label: "“question mark”",
      desc: "In Spanish: “signo de interrogación” → ¿ … ?",
    });
    const es = voiceRow(question, "es", dictionaryFor("es"));
    expect(es.symbol).toBe("¿ … ?");
    expect(es.label).toBe("“signo de interrogación”");
    expect(es.desc.endsWith("“question mark” → ?")).toBe(true);
    const newline = voiceRow(voiceCommands.find((c) => c.id === "newline")!, "en", dictionaryFor("en"));
    expect(newline.desc).toBe("In Spanish: “nueva línea” · Line break");
  });
});

test("dictionary search ignores case in term and replacement", () => {
  const list = [
    { term: "nakamura", replacement: "Nakamura" },
    { term: "kubernetes", replacement: "Kubernetes" },
    { term: "ines", replacement: "Inés" },
  ];
  expect(filterEntries(list, "NAKA").map((e) => e.term)).toEqual(["nakamura"]);
  expect(filterEntries(list, "inés").map((e) => e.term)).toEqual(["ines"]);
  expect(filterEntries(list, "")).toHaveLength(3);
});
