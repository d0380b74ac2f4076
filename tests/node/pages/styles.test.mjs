// The style view in Chromium against the real dispatcher: each control's patch reaches
// settings.json; the formatting lab's calls are scripted.
import assert from "node:assert/strict";
import { test } from "node:test";
import { harnessForFile } from "./harness.mjs";
import { err, ok, readSettingsFile, realBootScript, until } from "./support.mjs";

const { h, opened } = harnessForFile({ mode: "real" });

async function openStyles(script = {}) {
  await h.script({ ...realBootScript(), get_me: ok({ email: "ana@example.com", is_owner: false }), ...script });
  const { page } = await h.open("/", { storage: { sorvanel_signed_in_here: "1", sorvanel_guide_skipped: "1" } });
  opened.push(page);
  await page.click('[data-tab="styles"]');
  await page.waitForSelector("[data-styles-view]");
  return page;
}
const file = (key) => readSettingsFile(h)[key];
const checked = (page, id) => page.getAttribute(`[data-switch="${id}"]`, "aria-checked");

test("each control writes its key to settings.json; no formatting lab for others than owners", async () => {
  const page = await openStyles({ get_me: err("offline") });
  const steps = [
    ['[data-switch="smart_formatting"]', "smart_formatting", false],
    ['[data-choice="fmt_mode"] [data-value="smart"]', "fmt_mode", "smart"],
    ['[data-switch="fmt_fillers"]', "fmt_fillers", false],
    ['[data-switch="fmt_selfcorrect"]', "fmt_selfcorrect", false],
    ['[data-switch="fmt_ampm"]', "fmt_ampm", true],
    ['[data-switch="fmt_handles"]', "fmt_handles", false],
    ['[data-switch="fmt_chatcasual"]', "fmt_chatcasual", true],
    ['[data-switch="fmt_chatcasual_auto"]', "fmt_chatcasual_auto", false],
    ['[data-switch="quick_mode_double_ctrl"]', "quick_mode_double_ctrl", false],
    ['[data-choice="quick_mode"] [data-value="prompt"]', "quick_mode", "prompt"],
    ['[data-card="mode-build"]', "mode", "build"],
    ['[data-card="style-concise"]', "style", "concise"],
    ['[data-switch="intent_enabled"]', "intent_enabled", false],
    ['[data-switch="tone_enabled"]', "tone_enabled", false],
  ];
  for (const [selector, key, want] of steps) {
    await page.click(selector);
    await until(() => file(key) === want, { what: `${key} = ${want}` });
    // The page shows the change once the core's answer is in (a switch its value, a choice or a
    // card itself as picked): what is asserted next depends on it.
    await page.waitForFunction(
      ({ selector, want }) => {
        const e = document.querySelector(selector);
        return (e?.getAttribute("aria-checked") ?? e?.getAttribute("aria-pressed")) === (typeof want === "boolean" ? String(want) : "true");
      },
      { selector, want },
    );
  }
  assert.match(await page.textContent("[data-quick-note]"), /^Turns a spoken ramble/);
  // The intent layer off: no card is active though the mode is kept; on again: Build is active.
  assert.equal(await page.$('[data-section="intent"] [data-active]'), null);
  await page.click('[data-switch="intent_enabled"]');
  await page.waitForSelector('[data-card="mode-build"] [data-active]');
  assert.equal(await page.$('[data-section="lab"]'), null);
});

test("with AI cleanup off the formatting and the cards are inert; the quick mode still works and follows the core", async () => {
  const page = await openStyles();
  await page.click('[data-switch="polish_enabled"]');
  await until(() => file("polish_enabled") === false, { what: "cleanup off" });
  await page.waitForFunction(() => document.querySelector('[data-switch="polish_enabled"]').getAttribute("aria-checked") === "false");
  const before = h.callsOf("update_settings").length;
  await page.click('[data-card="style-formal"]', { force: true });
  await page.click('[data-switch="smart_formatting"]', { force: true });
  await page.waitForTimeout(150);
  assert.equal(h.callsOf("update_settings").length, before);
  await page.click('[data-choice="quick_mode"] [data-value="raw"]');
  await until(() => file("quick_mode") === "raw", { what: "quick mode raw" });
  await page.waitForFunction(() => document.querySelector('[data-choice="quick_mode"] [data-value="raw"]').getAttribute("aria-checked") === "true");
  await h.emit("sorv:quick-mode", "structured");
  await page.waitForFunction(() => document.querySelector('[data-choice="quick_mode"] [data-value="structured"]').getAttribute("aria-checked") === "true");
  await page.click('[data-switch="polish_enabled"]');
  await until(() => file("polish_enabled") === true, { what: "cleanup on" });
});

test("formatting lab: owners only; a failing second level shows the literal result and the error", async () => {
  let calls = 0;
  h.answer("format_text", ({ fmtMode, chatCasual, text }) => {
    calls++;
    if (fmtMode === "standard") throw "<i>formatter</i> unavailable";
    return { text: `${fmtMode}: ${text}\nsecond line`, cleanup_ms: 41, guard: fmtMode === "literal" ? "length" : null, chatCasual };
  });
  const page = await openStyles({ get_me: ok({ email: "ana@example.com", is_owner: true }) });
  await page.waitForSelector('[data-section="lab"]');
  await page.fill("[data-lab-text]", "  okay quick update  ");
  await page.click("[data-lab-chat]");
  await page.click("[data-lab-run]");
  await page.waitForSelector("[data-lab-error]");
  assert.equal(calls, 2);
  assert.deepEqual(h.callsOf("format_text")[0], { text: "okay quick update", fmtMode: "literal", chatCasual: true });
  assert.equal(await page.textContent('[data-lab-result="literal"] .sv-eyebrow'), "LITERAL · 41ms · guard: length");
  assert.equal(await page.textContent('[data-lab-result="literal"] [data-lab-text-out]'), "literal: okay quick update\nsecond line");
  assert.equal(await page.textContent("[data-lab-error]"), "<i>formatter</i> unavailable");
  assert.equal(await page.$('[data-lab-result="smart"]'), null);
  assert.equal(await page.$("[data-lab-error] i"), null);
});
