// The account view in Chromium: totals, the name and password editors, sign-out order, delete
// refusals and the credential-store diagnostic. Commands are scripted.
import assert from "node:assert/strict";
import { test } from "node:test";
import { harnessForFile } from "./harness.mjs";
import { bootScript, err, ok, press, settingsWith, until } from "./support.mjs";

const { h, opened } = harnessForFile({ mode: "scripted" });

const settings = settingsWith({ user_email: "ana@example.com", user_name: "Ana" });

async function openAccount(script = {}) {
  await h.script({ ...bootScript({ settings }), update_settings: ok(settings), ...script });
  const { page } = await h.open("/", { clock: true, storage: { sorvanel_signed_in_here: "1", sorvanel_lifetime_v1: "x" } });
  opened.push(page);
  await page.click('[data-tab="account"]');
  await page.waitForSelector("[data-account-view]");
  return page;
}

test("totals: the all-time tile never shows less than the month", async () => {
  const page = await openAccount({
    get_stats: ok({ today_words: 12, week_words: 340, month_words: 1200, total_words: 800 }),
    get_me: ok({ lifetime: { words: 900 } }),
  });
  await page.waitForFunction(() => document.querySelector('[data-tile="all"] [data-tile-value]')?.textContent === "1,200");
  assert.deepEqual(
    await page.$$eval("[data-tile-value]", (els) => els.map((e) => e.textContent)),
    ["12", "340", "1,200", "1,200"],
  );
  // (the home view read the statistics too before the tab changed)
  const reads = h.callsOf("get_stats").length;
  await h.emit("sorv:final", { id: 9 });
  await until(() => h.callsOf("get_stats").length === reads + 1, { what: "stats re-read" });
});

test("name editor: an empty name stores the generated name; a failed patch keeps the editor open", async () => {
  const page = await openAccount();
  await page.click("[data-edit-name]");
  await page.fill("[data-name-input]", "   ");
  await page.click("[data-save-name]");
  await until(() => h.callsOf("update_settings").length === 1, { what: "patch" });
  assert.deepEqual(h.callsOf("update_settings")[0], { patch: { user_name: "Nimble Falcon" } });
  await page.waitForSelector("[data-name-editor]", { state: "detached" });
  await h.script({ update_settings: err("disk full") });
  await page.click("[data-edit-name]");
  await page.fill("[data-name-input]", "Ana María");
  await page.click("[data-save-name]");
  await until(() => h.callsOf("update_settings").length === 2, { what: "second patch" });
  await page.waitForTimeout(100);
  assert.ok(await page.$("[data-name-editor]"));
});

test("password editor: too short is refused here; the core's failures read by their reason", async () => {
  const page = await openAccount();
  await page.click("[data-set-password]");
  await page.fill("[data-new-password]", "1234567");
  await page.click("[data-save-password]");
  assert.equal(await page.textContent("[data-password-result]"), "Use at least 8 characters.");
  assert.equal(h.callsOf("set_password").length, 0);
  for (const [answer, text] of [
    [err("auth error 422: weak_password"), "That password is too easy to guess. Try a longer one."],
    [err("reauthentication_needed"), "For your security, sign out and sign back in, then set your password."],
    [ok(null), "Password saved. You can now also log in with your email and this password."],
  ]) {
    await h.script({ set_password: answer });
    if (!(await page.$("[data-new-password]"))) await page.click("[data-set-password]");
    await page.fill("[data-new-password]", "long enough pw");
    await page.click("[data-save-password]");
    await page.waitForFunction((t) => document.querySelector("[data-password-result]")?.textContent === t, text);
  }
  await until(() => h.events("account.password_set").length === 3, { what: "password events" });
  assert.deepEqual(
    h.events("account.password_set").map((p) => [p.ok, p.reason]),
    [[false, "weak"], [false, "reauth"], [true, undefined]],
  );
});

test("sign out clears the keys, signs out, empties the account in the settings, then shows the onboarding", async () => {
  const page = await openAccount({ sign_out: ok(null) });
  await page.click("[data-sign-out]");
  assert.match(await page.textContent("[data-hero]"), /this device won't remember the account/);
  await page.click("[data-confirm-sign-out]");
  await page.waitForSelector("[data-onboarding]");
  const order = h.calls().map((c) => c.cmd).filter((c) => c === "sign_out" || c === "update_settings");
  assert.deepEqual(order, ["sign_out", "update_settings"]);
  assert.deepEqual(h.callsOf("update_settings")[0], { patch: { user_email: "", user_name: "" } });
  assert.equal(await page.evaluate(() => localStorage.getItem("sorvanel_lifetime_v1")), null);
});

test("delete refusals: a team owner's text by its key, anything else the general text", async () => {
  const page = await openAccount();
  for (const [answer, want] of [
    [err("cannot delete: deleteRefusedTeam (owner)"), /^You own a team/],
    [err("server said deleteRefusedApple"), /^Accounts that sign in with Apple/],
    [err("boom"), /^Your account could not be deleted/],
  ]) {
    await h.script({ delete_account: answer });
    await page.click("[data-delete-account]");
    await page.waitForSelector("[data-delete-warning]");
    await page.click("[data-confirm-delete]");
    await page.waitForSelector("[data-delete-warning]", { state: "detached" });
    assert.match(await page.textContent("[data-delete-error]"), want);
  }
});

test("diagnostics: the two entries' status, or the failure", async () => {
  const page = await openAccount({
    debug_keychain: ok({ sorv_session: { status: "present" }, sorv_session_refresh: { status: "missing" } }),
  });
  await press(page, "Run diagnostics");
  await page.waitForSelector("[data-diagnostics-text]");
  assert.equal(await page.textContent("[data-diagnostics-text]"), "sorv_session=present · refresh=missing");
  await press(page, "Hide diagnostics");
  await h.script({ debug_keychain: err("no keyring") });
  await press(page, "Run diagnostics");
  await page.waitForFunction(() => document.querySelector("[data-diagnostics-text]")?.textContent === "error: no keyring");
});

// Chromium takes an `autofocus` attribute only for the first element of a document that carries
// it: each editor is opened twice, so the field must be focused by the page itself.
test("the name and password editors have the focus each time they open", async () => {
  const page = await openAccount();
  for (const [open, field] of [
    ["[data-edit-name]", "[data-name-input]"],
    ["[data-set-password]", "[data-new-password]"],
  ]) {
    for (const round of [1, 2]) {
      await page.click(open);
      await page.keyboard.press("End");
      await page.keyboard.type("xy");
      assert.match(await page.inputValue(field), /xy$/, `${field}, opening ${round}`);
      await page.keyboard.press("Escape");
      await page.waitForSelector(field, { state: "detached" });
    }
  }
});
