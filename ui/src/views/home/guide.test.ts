import { describe, expect, test } from "vitest";
import { languageChoices, languagePatch, namePromptEmail, practiceLanguage } from "./Guide";

describe("the guide's language", () => {
  test.each([
    ["en", ["es", "en", "both", "other"]],
    ["es", ["es", "en", "both", "other"]],
    ["fr", ["fr", "en", "other"]],
  ])("choices for %s", (lang, want) => expect(languageChoices(lang)).toEqual(want));
  test.each([
    ["both", { language: "auto", spoken_languages: ["es", "en"] }],
    ["other", { language: "auto" }],
    ["de", { language: "de", spoken_languages: ["de"] }],
  ])("patch for %s", (choice, want) => expect(languagePatch(choice)).toEqual(want));
  test.each([
    ["fr", { language: "de" }, "en", "fr"],
    ["both", { language: "de" }, "en", "de"],
    [null, { language: "it", spoken_languages: ["pt"] }, "en", "pt"],
    [null, { language: "auto", spoken_languages: ["pt", "es"] }, "ja", "ja"],
  ])("practice language: choice %j, settings %j, page %s", (choice, settings, page, want) =>
    expect(practiceLanguage(choice, settings, page)).toBe(want),
  );
});

describe("the name prompt", () => {
  test.each([
    [{ email: "a@x.org" }, [], "a@x.org"],
    [{ email: "a@x.org", user_metadata: { full_name: " " } }, [], "a@x.org"],
    [{ email: "a@x.org", user_metadata: { name: "Ana" } }, [], null],
    [{ email: "a@x.org", user_metadata: { full_name: "Ana" } }, [], null],
    [{ email: "a@x.org", app_metadata: { provider: "google" } }, [], null],
    [{ email: "a@x.org", app_metadata: { provider: "email" } }, ["a@x.org"], null],
    [{ email: null }, [], null],
    [null, [], null],
  ])("%j asked %j → %j", (user, asked, want) => expect(namePromptEmail(user, asked)).toBe(want));
});
