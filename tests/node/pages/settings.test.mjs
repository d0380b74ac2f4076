// The settings and keys views in Chromium against the real dispatcher: every control's patch
// reaches settings.json in the harness's data folder. Commands without a body yet (hotkey pausing,
// the idle bar, the connection test, provider keys, Claude Desktop) are per-command overrides.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { harnessForFile } from "./harness.mjs";
import { answered, callsMade, err, ok, readSettingsFile, realBootScript, settingsWith, until } from "./support.mjs";

const { h, opened } = harnessForFile({
  mode: "real",
  async cleanup(h) {
    // Back to the real dispatcher for the commands a test overrode.
    await h.script({ update_settings: null, get_settings: null, "plugin:updater|check": null });
  },
});

const base = {
  pause_hotkeys: ok(null),
  resume_hotkeys: ok(null),
  show_sorv_bar: ok(null),
  hide_sorv_bar: ok(null),
  mcp_client_status: ok([]),
  set_launch_at_startup: ok(null),
};

async function openSettings(script = {}) {
  await h.script({ ...realBootScript(), ...base, ...script });
  const { page, messages } = await h.open("/", { storage: { sorvanel_signed_in_here: "1", sorvanel_guide_skipped: "1" } });
  opened.push(page);
  await page.click('[data-tab="settings"]');
  await page.waitForSelector("[data-settings-view]");
  // The capability answer is in (the Claude Desktop row shows with it): before it, no capture
  // takes mouse buttons.
  await page.waitForSelector("[data-mcp-connect]");
  return { page, messages };
}

const captureText = (page, id) => page.textContent(`[data-capture="${id}"]`);
const fileValue = (key) => readSettingsFile(h)[key];
const pausesAndResumes = () => h.calls().map((c) => c.cmd).filter((c) => c === "pause_hotkeys" || c === "resume_hotkeys");

async function mouseButton(page, selector, button) {
  // Playwright's mouse has no side buttons; the DevTools protocol has.
  const box = await page.locator(selector).boundingBox();
  const cdp = await page.context().newCDPSession(page);
  const at = { x: box.x + 5, y: box.y + 5 };
  await cdp.send("Input.dispatchMouseEvent", { type: "mousePressed", button, buttons: 0, clickCount: 1, ...at });
  await cdp.send("Input.dispatchMouseEvent", { type: "mouseReleased", button, buttons: 0, clickCount: 1, ...at });
  await cdp.detach();
}

describe("hotkey capture", () => {
  test("Ctrl then Shift, Ctrl+Alt+K, é, Escape: each capture bracketed by pause and resume", async () => {
    const { page } = await openSettings();
    await page.click('[data-capture="hotkey"]');
    assert.equal(await captureText(page, "hotkey"), "Press keys or a mouse button… (Esc to cancel)");
    await page.keyboard.down("Control");
    await page.keyboard.up("Control");
    await page.waitForTimeout(50);
    // Ctrl alone writes nothing and keeps capturing.
    assert.equal(await captureText(page, "hotkey"), "Press keys or a mouse button… (Esc to cancel)");
    await page.keyboard.down("Control");
    await page.keyboard.down("Shift");
    await page.keyboard.up("Shift");
    await page.keyboard.up("Control");
    await until(() => fileValue("hotkey") === "Ctrl+Shift", { what: "Ctrl+Shift in settings.json" });
    await page.waitForFunction(() => document.querySelector('[data-capture="hotkey"]').textContent === "Ctrl+Shift");

    await page.click('[data-capture="hotkey"]');
    await page.keyboard.press("Control+Alt+k");
    await until(() => fileValue("hotkey") === "Ctrl+Alt+K", { what: "Ctrl+Alt+K" });
    // The page holds that write's answer before the next capture: a success that arrived after
    // the next key would clear the error text that key is about to show.
    await answered(page, "update_settings");

    await page.click('[data-capture="hotkey"]');
    // Shift+é (no key of the test's keyboard layout): the key event as the browser would send it.
    await page.keyboard.down("Shift");
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Input.dispatchKeyEvent", { type: "keyDown", key: "É", text: "É", modifiers: 8 });
    await cdp.detach();
    await page.keyboard.up("Shift");
    await page.waitForFunction(() => document.querySelector("[data-hotkey-error]")?.textContent.startsWith("Sorvanel can't use that key"));
    assert.equal(fileValue("hotkey"), "Ctrl+Alt+K");

    await page.click('[data-capture="hotkey"]');
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.querySelector('[data-capture="hotkey"]').getAttribute("aria-pressed") === "false");
    assert.equal(fileValue("hotkey"), "Ctrl+Alt+K");
    await until(() => pausesAndResumes().length === 8, { what: "four pauses and resumes" });
    assert.deepEqual(pausesAndResumes(), Array(4).fill(["pause_hotkeys", "resume_hotkeys"]).flat());
  });

  test("side buttons: written on the hands-free row, ignored on paste-last", async () => {
    const { page } = await openSettings();
    await page.click('[data-capture="hands_free_hotkey"]');
    await mouseButton(page, '[data-capture="hands_free_hotkey"]', "forward");
    await until(() => fileValue("hands_free_hotkey") === "Mouse5", { what: "Mouse5" });
    await page.click('[data-capture="hands_free_hotkey"]');
    await mouseButton(page, '[data-capture="hands_free_hotkey"]', "back");
    await until(() => fileValue("hands_free_hotkey") === "Mouse4", { what: "Mouse4" });

    const before = fileValue("paste_last_hotkey");
    await page.click('[data-capture="paste_last_hotkey"]');
    assert.equal(await captureText(page, "paste_last_hotkey"), "Press keys… (Esc to cancel)");
    await mouseButton(page, '[data-capture="paste_last_hotkey"]', "back");
    await page.waitForTimeout(100);
    assert.equal(await captureText(page, "paste_last_hotkey"), "Press keys… (Esc to cancel)");
    await page.keyboard.press("Escape");
    assert.equal(fileValue("paste_last_hotkey"), before);
    // Disable writes null.
    await page.click('[data-disable="hands_free_hotkey"]');
    await until(() => fileValue("hands_free_hotkey") === null, { what: "hands-free cleared" });
    await page.waitForSelector('[data-disable="hands_free_hotkey"]', { state: "detached" });
  });

  test("leaving the tab mid-capture resumes the hotkeys", async () => {
    const { page } = await openSettings();
    await page.click('[data-capture="hotkey"]');
    await until(() => pausesAndResumes().length === 1, { what: "pause" });
    await page.click('[data-tab="home"]');
    await until(() => pausesAndResumes().length === 2, { what: "resume" });
    assert.deepEqual(pausesAndResumes(), ["pause_hotkeys", "resume_hotkeys"]);
  });

  test("a hotkey_taken refusal shows its text and re-reads the settings", async () => {
    const { page } = await openSettings();
    const before = fileValue("hotkey");
    await h.script({ update_settings: err("hotkey_taken: Ctrl+Alt+T is grabbed by the desktop") });
    await page.click('[data-capture="hotkey"]');
    await page.keyboard.press("Control+Alt+t");
    await page.waitForSelector("[data-hotkey-error]");
    assert.match(await page.textContent("[data-hotkey-error]"), /^The desktop or another app is already using that key/);
    await until(() => h.callsOf("get_settings").length >= 2, { what: "settings re-read" });
    assert.equal(await captureText(page, "hotkey"), before);
  });
});

test("spoken languages: chips in click order, a fifth refused; language and app language", async () => {
  const { page } = await openSettings();
  for (const l of ["fr", "de", "en", "ja"]) {
    await page.click(`[data-spoken-chip="${l}"]`);
    await page.waitForFunction((lang) => document.querySelector(`[data-spoken-chip="${lang}"]`).getAttribute("aria-pressed") === "true", l);
  }
  assert.deepEqual(fileValue("spoken_languages"), ["fr", "de", "en", "ja"]);
  await page.click('[data-spoken-chip="it"]');
  await until(() => h.callsOf("update_settings").length === 5, { what: "fifth patch" });
  assert.deepEqual(fileValue("spoken_languages"), ["fr", "de", "en", "ja"]);
  await page.click('[data-spoken-chip="de"]');
  await until(() => fileValue("spoken_languages").length === 3, { what: "de removed" });
  await page.selectOption("[data-ui-language]", "fr");
  await until(() => fileValue("ui_language") === "fr", { what: "ui language" });
  await page.waitForFunction(() => document.documentElement.lang === "fr");
  await page.selectOption("[data-ui-language]", "auto");
  await until(() => fileValue("ui_language") === "auto", { what: "automatic" });
  await page.selectOption("[data-language]", "es");
  await until(() => fileValue("language") === "es", { what: "dictation language" });
  await page.waitForSelector("[data-spoken]", { state: "detached" });
});

test("switches and choices reach settings.json; the idle bar calls the bar commands; start at login", async () => {
  const { page } = await openSettings();
  await page.click('[data-switch="idle_bar_visible"]');
  await until(() => fileValue("idle_bar_visible") === false, { what: "idle bar off" });
  await until(() => h.callsOf("hide_sorv_bar").length === 1, { what: "hide" });
  // The switch turns once the core answers the patch; a click before that would switch it off again.
  await page.waitForFunction(() => document.querySelector('[data-switch="idle_bar_visible"]').getAttribute("aria-checked") === "false");
  await page.click('[data-switch="idle_bar_visible"]');
  await until(() => h.callsOf("show_sorv_bar").length === 1, { what: "show" });
  await page.click('[data-switch="keep_clipboard"]');
  await until(() => fileValue("keep_clipboard") === true, { what: "keep clipboard" });
  await page.click('[data-choice="theme"] [data-value="dark"]');
  await until(() => fileValue("theme") === "dark", { what: "theme" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  await page.click('[data-choice="hotkey_mode"] [data-value="toggle"]');
  await until(() => fileValue("hotkey_mode") === "toggle", { what: "mode" });
  await page.waitForSelector('[data-switch="tap_latches"]', { state: "detached" });
  const launch = fileValue("launch_at_startup");
  await page.click('[data-switch="launch_at_startup"]');
  await until(() => h.callsOf("set_launch_at_startup").length === 1, { what: "launch" });
  assert.deepEqual(h.callsOf("set_launch_at_startup")[0], { enabled: !launch });
  await page.waitForFunction((v) => document.querySelector('[data-switch="launch_at_startup"]').getAttribute("aria-checked") === String(v), !launch);
});

test("connection verdicts, the update row and the Claude Desktop row", async () => {
  const { page } = await openSettings({ mcp_client_status: ok([{ path: "/home/u/.config/Claude/claude_desktop_config.json", already_registered: true }]) });
  const cases = [
    [ok({ reach: { ok: true }, upload: { ok: true, ms: 2340 }, ipv4: { ok: true } }), "good", "Everything reaches Sorvanel. A test upload took 2.3 s."],
    [ok({ reach: { ok: false, detail: "dns" }, upload: { ok: false }, ipv4: { ok: true } }), "good", /IPv6 route/],
    [ok({ reach: { ok: true }, upload: { ok: false }, ipv4: { ok: false } }), "bad", /uploads stall/],
    [ok({ reach: { ok: false, detail: "tls" }, upload: { ok: false }, ipv4: { ok: false } }), "bad", /Allow api\.sorvanel\.app in it, then try again\.$/],
    [ok({ reach: { ok: false, detail: "dns" }, upload: { ok: false }, ipv4: { ok: false } }), "bad", /can't look up/],
    [ok({ reach: { ok: false, detail: "refused" }, upload: { ok: false }, ipv4: { ok: false } }), "bad", /blocks api\.sorvanel\.app\.$/],
    [err("<b>no route</b>"), "bad", "<b>no route</b>"],
  ];
  for (const [answer, kind, want] of cases) {
    await h.script({ test_connection: answer });
    await page.click("[data-conn-test]");
    await page.waitForSelector(`[data-conn-verdict="${kind}"]`);
    const text = await page.textContent("[data-conn-verdict]");
    if (want instanceof RegExp) assert.match(text, want);
    else assert.equal(text, want);
  }
  assert.equal(await page.$("[data-conn-verdict] b"), null);

  // The row reads the registration status when it opens.
  await page.waitForFunction(() => document.querySelector("[data-mcp-connect]")?.textContent === "Reconnect");
  await h.script({ register_mcp_client: err("Claude Desktop does not appear to be installed for this user") });
  await page.click("[data-mcp-connect]");
  await page.waitForFunction(() => document.querySelector("[data-mcp-outcome]")?.textContent === "Claude Desktop isn't installed for this user.");
  await h.script({ register_mcp_client: ok([{ path: "/home/u/.config/Claude/claude_desktop_config.json" }]) });
  await page.click("[data-mcp-connect]");
  await page.waitForSelector("[data-mcp-path]");
  assert.match(await page.textContent("[data-mcp-outcome]"), /^Connected — Restart Claude Desktop to finish\./);
  assert.equal(await page.textContent("[data-mcp-path]"), "/home/u/.config/Claude/claude_desktop_config.json");

  await h.script({ "plugin:updater|check": ok(null) });
  await page.click("[data-check-now]");
  await page.waitForFunction(() => document.querySelector("[data-update-status]")?.textContent === "You're on the latest version.");
});

test("the Updates row says who updates this install, and Check now agrees", async () => {
  const cases = [
    {
      name: "installed from a package: the system updates it",
      check: err("updater not found for this install: /usr/bin/sorvanel-desktop is managed by the system"),
      note: "Your package manager keeps Sorvanel up to date. Update your system to get a new version.",
      checked: "Updates are handled by your system's package manager. Update your system there — new versions arrive with your other updates.",
    },
    {
      name: "an install that updates itself",
      check: ok(null),
      note: "Sorvanel checks for updates every time you launch and installs them silently. You can also check manually here.",
      checked: "You're on the latest version.",
    },
  ];
  for (const c of cases) {
    const { page } = await openSettings({ "plugin:updater|check": c.check });
    await page.waitForFunction((note) => document.querySelector("[data-updates-note]")?.textContent === note, c.note, { timeout: 10000 }).catch(async () => {
      assert.equal(await page.textContent("[data-updates-note]"), c.note, c.name);
    });
    await page.click("[data-check-now]");
    await page.waitForSelector("[data-update-status]");
    assert.equal(await page.textContent("[data-update-status]"), c.checked, c.name);
    assert.equal(await page.textContent("[data-updates-note]"), c.note, c.name);
    await page.close();
  }
});

test("keys: add, replace and test", async () => {
  let stored = { groq: false, openai: false, anthropic: false };
  const settings = settingsWith({ user_email: "ana@example.com", proxy_url: "" });
  h.answer("has_api_key", ({ provider }) => stored[provider]);
  h.answer("set_api_key", ({ provider, key }) => {
    if (key === "bad") throw "keyring locked";
    stored[provider] = true;
    return null;
  });
  await h.script({ ...realBootScript(), get_settings: ok(settings), test_api_key: ok(true) });
  const { page } = await h.open("/", { storage: { sorvanel_signed_in_here: "1", sorvanel_guide_skipped: "1" } });
  opened.push(page);
  await page.click('[data-tab="keys"]');
  await page.waitForSelector("[data-keys-view]");
  const row = (p) => `[data-key-row="${p}"]`;
  assert.equal(await page.textContent(`${row("groq")} [data-toggle-editor]`), "Add");
  assert.equal(await page.$(`${row("groq")} [data-test-key]`), null);
  await page.click(`${row("groq")} [data-toggle-editor]`);
  // The editor takes the focus once it has rendered.
  await page.waitForFunction(() => document.activeElement?.hasAttribute("data-key-input"), null, { timeout: 5000 });
  assert.equal(await page.isDisabled(`${row("groq")} [data-save-key]`), true);
  await page.fill(`${row("groq")} [data-key-input]`, "bad");
  await page.click(`${row("groq")} [data-save-key]`);
  await until(() => h.callsOf("set_api_key").length === 1, { what: "failed save" });
  await page.waitForTimeout(50);
  assert.ok(await page.$(`${row("groq")} [data-key-editor]`));
  await page.fill(`${row("groq")} [data-key-input]`, "  gsk_123  ");
  await page.click(`${row("groq")} [data-save-key]`);
  await page.waitForSelector(`${row("groq")} [data-connected]`);
  assert.deepEqual(h.callsOf("set_api_key")[1], { provider: "groq", key: "gsk_123" });
  assert.equal(await page.textContent(`${row("groq")} [data-toggle-editor]`), "Replace");
  await page.click(`${row("groq")} [data-test-key]`);
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === "✓ OK", `${row("groq")} [data-test-result]`);
  await h.script({ test_api_key: err("401") });
  await page.click(`${row("groq")} [data-test-key]`);
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === "✗ Failed", `${row("groq")} [data-test-result]`);
  await page.click(`${row("groq")} [data-toggle-editor]`);
  assert.equal(await page.textContent(`${row("groq")} [data-toggle-editor]`), "Cancel");
  assert.equal(await page.$(`${row("groq")} [data-test-key]`), null);
});

// The verdict of a test belongs to the key that was tested: once that key is replaced, the row
// no longer says whether the key it now holds works, until that one is tested.
test("keys: replacing a tested key drops the old key's verdict", async () => {
  const settings = settingsWith({ user_email: "ana@example.com", proxy_url: "" });
  h.answer("has_api_key", ({ provider }) => provider === "groq");
  h.answer("set_api_key", () => null);
  let works = true;
  h.answer("test_api_key", () => works);
  await h.script({ ...realBootScript(), get_settings: ok(settings) });
  const { page } = await h.open("/", { storage: { sorvanel_signed_in_here: "1", sorvanel_guide_skipped: "1" } });
  opened.push(page);
  await page.click('[data-tab="keys"]');
  await page.waitForSelector("[data-keys-view]");
  const row = (p) => `[data-key-row="${p}"]`;
  const verdict = (p) => page.evaluate((sel) => document.querySelector(sel)?.textContent ?? null, `${row(p)} [data-test-result]`);
  await page.waitForSelector(`${row("groq")} [data-test-key]`);
  await page.click(`${row("groq")} [data-test-key]`);
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === "✓ OK", `${row("groq")} [data-test-result]`);

  // A new key that does not work: the row keeps no "✓ OK" of the old one.
  works = false;
  await page.click(`${row("groq")} [data-toggle-editor]`);
  await page.fill(`${row("groq")} [data-key-input]`, "gsk_mistyped");
  await page.click(`${row("groq")} [data-save-key]`);
  await page.waitForSelector(`${row("groq")} [data-key-editor]`, { state: "detached" });
  assert.deepEqual(h.callsOf("set_api_key").at(-1), { provider: "groq", key: "gsk_mistyped" });
  assert.equal(await verdict("groq"), null);
  await page.click(`${row("groq")} [data-test-key]`);
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === "✗ Failed", `${row("groq")} [data-test-result]`);

  // A failed save leaves the key, and its verdict, as they were.
  h.answer("set_api_key", () => {
    throw "keyring locked";
  });
  await page.click(`${row("groq")} [data-toggle-editor]`);
  await page.fill(`${row("groq")} [data-key-input]`, "gsk_other");
  await page.click(`${row("groq")} [data-save-key]`);
  await until(() => h.callsOf("set_api_key").length === 2, { what: "failed save" });
  await page.click(`${row("groq")} [data-toggle-editor]`);
  assert.equal(await verdict("groq"), "✗ Failed");
});

test("own keys: with the backend cleared the page posts no telemetry; with it back, it does", async () => {
  const { page } = await openSettings();
  const invoke = (cmd, args) => page.evaluate(([cmd, args]) => window.__sorvInvoke({ cmd, args, label: "main" }), [cmd, args]);
  // An uncaught error of the page is one of its telemetry events.
  const throwInPage = (message) => page.evaluate((m) => setTimeout(() => { throw new Error(m); }), message);
  const errorMessages = () => h.events("ui.unhandled_error").map((p) => p.message);

  await until(() => h.events("launch.start").length > 0, { what: "boot telemetry with a backend" });
  // An empty backend address: no backend, the user's own keys.
  await invoke("update_settings", { patch: { proxy_url: "" } });
  const asked = await callsMade(page, "backend_url");
  await throwInPage("while on own keys");
  // The event is decided once the page holds the core's answer to the question it asked for it
  // (earlier events asked too: all asked so far are answered).
  const leaked = () => errorMessages().filter((m) => m.endsWith("while on own keys"));
  await answered(page, "backend_url", asked);
  await invoke("update_settings", { patch: { proxy_url: "https://api.sorvanel.app" } });
  await throwInPage("with the backend back");
  // Events leave in order: once the later one is in, the earlier one would have been too.
  await until(() => errorMessages().some((m) => m.endsWith("with the backend back")), { what: "the later event" });
  assert.deepEqual(leaked(), []);
});
