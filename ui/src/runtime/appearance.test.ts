// Names and avatars against a fixture computed by an independent Python implementation
// (fixtures/make_appearance_fixture.py).
import { expect, test } from "vitest";
import { avatarFor, displayName, fnv1a } from "./appearance";
import cases from "./fixtures/appearance.json";

test.each(cases)("$email / '$name' → $display", (c) => {
  const key = c.email.trim().toLowerCase() || "anonymous";
  expect(fnv1a(key)).toBe(c.hash);
  expect(displayName(c.name, c.email)).toBe(c.display);
  expect(avatarFor(c.email)).toEqual(c.avatar);
});

test("FNV-1a reference values", () => {
  expect(fnv1a("")).toBe(2166136261);
  expect(fnv1a("a")).toBe(0xe40c292c);
  expect(fnv1a("foobar")).toBe(0xbf9cf968);
});
