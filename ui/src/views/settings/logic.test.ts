import { describe, expect, test } from "vitest";
import { dictionaryFor } from "../../runtime/i18n";
import { connectionVerdict, hostOf, hotkeyRejectionText, toggleSpoken } from "./logic";

const t = dictionaryFor("en");
const one = (n: number) => n.toFixed(1);

describe("connection verdicts (first match wins)", () => {
  test.each([
    [{ reach: { ok: true }, upload: { ok: true, ms: 1234 }, ipv4: { ok: true } }, true, "Everything reaches Sorvanel. A test upload took 1.2 s."],
    [{ reach: { ok: false, detail: "dns" }, upload: { ok: false }, ipv4: { ok: true } }, true, t.settings.connIpv6],
    [{ reach: { ok: true }, upload: { ok: false }, ipv4: { ok: false } }, false, t.settings.connUploadBlocked],
    [{ reach: { ok: false, detail: "tls" }, upload: { ok: false }, ipv4: { ok: false } }, false, `${t.settings.connTls}api.example.org in it, then try again.`],
    [{ reach: { ok: false, detail: "dns" }, upload: { ok: false }, ipv4: { ok: false } }, false, t.settings.connDns],
    [{ reach: { ok: false, detail: "timeout" }, ipv4: { ok: false } }, false, `${t.settings.connOffline}api.example.org.`],
    [{}, false, `${t.settings.connOffline}api.example.org.`],
  ])("%j", (answer, good, text) => {
    expect(connectionVerdict(answer, "api.example.org", t, "en", one)).toEqual({ good, text });
  });
});

describe("spoken languages", () => {
  test.each([
    [[], "en", ["en"]],
    [["en", "es"], "en", ["es"]],
    [["en", "es", "fr"], "de", ["en", "es", "fr", "de"]],
    [["en", "es", "fr", "de"], "ja", ["en", "es", "fr", "de"]],
    [["en", "es", "fr", "de"], "fr", ["en", "es", "de"]],
    [null, "it", ["it"]],
  ])("%j + %s → %j", (list, lang, want) => expect(toggleSpoken(list, lang)).toEqual(want));
});

test("host of the backend URL", () => {
  expect(hostOf("https://api.sorvanel.app/v1")).toBe("api.sorvanel.app");
  expect(hostOf("http://127.0.0.1:8080")).toBe("127.0.0.1:8080");
});

describe("a refused hotkey change", () => {
  test.each([
    ["hotkey_taken: Ctrl+Space is in use", t.settings.hotkeyTaken],
    ["hotkey_invalid: Shift+é", t.settings.hotkeyInvalid],
    // The disk refused the change: the core's words, not "can't use that key".
    [
      "settings_not_saved: Your change was not saved: the disk is full. Free some space and try again; your previous settings are still in use.",
      "Your change was not saved: the disk is full. Free some space and try again; your previous settings are still in use.",
    ],
  ])("%s", (error, shown) => {
    expect(hotkeyRejectionText(error, t)).toBe(shown);
  });
});
