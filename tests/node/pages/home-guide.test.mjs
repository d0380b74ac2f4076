// The home view's first-dictation guide, celebration, name prompt and banners in Chromium, with
// the commands scripted (the guide's and the account's commands have no bodies yet).
import assert from "node:assert/strict";
import { test } from "node:test";
import { harnessForFile } from "./harness.mjs";
import { bootScript, err, ok, pauseClock, settingsWith, settle, until } from "./support.mjs";

const { h, opened } = harnessForFile({ mode: "scripted", fakeClock: true });

const fresh = settingsWith({ user_email: "new@example.com", user_name: "", language: "auto", spoken_languages: [] });
const noStats = { today_words: 0, week_words: 0, month_words: 0, total_words: 0, total_count: 0 };

async function openHome({ settings = fresh, script = {}, storage = {} } = {}) {
  await h.script({
    ...bootScript({ settings }),
    get_stats: ok(noStats),
    list_history: ok([]),
    get_me: ok({ email: settings.user_email, verify: { state: "verified" } }),
    microphone_blocked: ok(false),
    hotkey_status: ok({ primary: true, hands_free: true, primary_tap_latch: true }),
    update_settings: ok(settings),
    list_mics: ok([{ id: "usb", name: "USB Mic", is_default: true }]),
    ...script,
  });
  const { page } = await h.open("/", { clock: true, storage: { sorvanel_signed_in_here: "1", ...storage } });
  opened.push(page);
  return page;
}

const take = (text, words, extra = {}) => ({ id: 1, polished_text: text, raw_text: text, word_count: words, speech_ms: 4200, duration_ms: 5000, delivered: true, ...extra });

test("guide: the language step, then short, undelivered and done practice dictations, then the celebration", async () => {
  const page = await openHome();
  await page.waitForSelector('[data-guide="language"]');
  assert.deepEqual(await page.$$eval("[data-guide-language]", (els) => els.map((e) => e.dataset.guideLanguage)), ["es", "en", "both", "other"]);
  await page.click('[data-guide-language="both"]');
  await page.waitForSelector('[data-guide="practice"]');
  assert.deepEqual(h.callsOf("update_settings")[0], { patch: { language: "auto", spoken_languages: ["es", "en"] } });
  // The practice field takes the focus once it has rendered.
  await page.waitForFunction(() => document.activeElement?.hasAttribute("data-guide-field"));
  assert.match(await page.textContent("[data-guide-heading]"), /^Hold Ctrl\+Space and read this:$/);

  await h.emit("sorv:final", take("one two three four five six seven eight nine", 9));
  await page.waitForSelector('[data-guide-status="short"]');
  assert.equal(await page.textContent('[data-guide-status="short"]'), "Only 9 words came through. Read the whole sentence, and keep holding until the last word.");
  await h.emit("sorv:final", take("a whole lot of words that never reached the field at all", 12, { delivered: false }));
  await until(() => h.events("firstrun.undelivered").length === 1, { what: "undelivered" });
  assert.equal(await page.inputValue("[data-guide-field]"), "one two three four five six seven eight nine");

  // From here on page time (and with it the celebration's timer) moves only when the test moves it.
  await pauseClock(page);
  await h.emit("sorv:final", take("one two three four five six seven eight nine ten", 10));
  await page.waitForSelector("[data-celebration]");
  assert.equal(await page.textContent("[data-celebration-stats]"), "10 words in 4 s. Now do the same in any app.");
  // Figures and the tap hint: 3.2 s.
  await settle(page, 3_100);
  assert.ok(await page.$("[data-celebration]"));
  await settle(page, 200);
  assert.equal(await page.$("[data-celebration]"), null);
  assert.equal(await page.$("[data-guide]"), null);
  assert.deepEqual(h.events("firstrun.short").map((e) => e.words), [9]);
  assert.deepEqual(h.events("firstrun.done").map((e) => [e.words, e.ms]), [[10, 4200]]);
});

test("guide: seven kanji count as four words; a pinned language skips the language step; skip is remembered", async () => {
  const page = await openHome({ settings: { ...fresh, language: "ja", hotkey_mode: "toggle" } });
  await page.waitForSelector('[data-guide="practice"]');
  assert.match(await page.textContent("[data-guide-sentence]"), /^お疲れさまです/);
  assert.match(await page.textContent("[data-guide-heading]"), /^Tap Ctrl\+Space, read this, then tap it again:$/);
  await h.emit("sorv:final", take("東京都新宿区駅", 1));
  await page.waitForFunction(() => document.querySelector('[data-guide-status="short"]')?.textContent.startsWith("Only 4 words"));
  await page.click("[data-guide-skip]");
  await page.waitForSelector("[data-guide]", { state: "detached" });
  assert.equal(await page.evaluate(() => localStorage.getItem("sorvanel_guide_skipped")), "1");
  await until(() => h.events("firstrun.skip").length === 1, { what: "skip" });
  assert.deepEqual(h.events("firstrun.skip")[0], { ...h.events("firstrun.skip")[0], step: "practice", tried: false, short_words: 4 });
});

test("guide waits for the account and never shows with another hotkey", async () => {
  h.hold("get_me");
  let page = await openHome({ script: { get_me: undefined } });
  await page.waitForSelector("[data-home-view]");
  await settle(page, 500);
  assert.equal(await page.$("[data-guide]"), null);
  await page.close();
  h.reset();
  page = await openHome({ settings: { ...fresh, hotkey: "Ctrl+Alt+D" } });
  await page.waitForSelector("[data-home-view]");
  await settle(page, 500);
  assert.equal(await page.$("[data-guide]"), null);
});

test("banners: blocked microphone, dead hotkey, unconfirmed e-mail, update available", async () => {
  const page = await openHome({
    settings: { ...fresh, hotkey: "Ctrl+Alt+D" },
    script: {
      microphone_blocked: ok(true),
      hotkey_status: ok({ primary: false, hands_free: true }),
      get_me: ok({ email: "new@example.com", verify: { state: "grace", link_sent: true } }),
      verify_resend: ok({ sent: false, reason: "already_verified" }),
      open_mic_settings: ok(null),
    },
  });
  await page.waitForSelector('[data-alert="mic-blocked"]');
  await until(() => h.events("mic.blocked_precheck").length === 1, { what: "precheck" });
  // A dead primary hotkey is asked again 1.5 s later before the alert shows.
  await settle(page, 1_600);
  await page.waitForSelector('[data-alert="hotkey-dead"]');
  assert.equal(h.callsOf("hotkey_status").length >= 2, true);
  await page.waitForSelector("[data-home-verify]");
  assert.equal(
    await page.textContent("[data-home-verify] span"),
    "Confirm your email to keep dictating: we sent a link to new@example.com.",
  );
  await page.click("[data-verify-send]");
  await page.waitForSelector("[data-home-verify]", { state: "detached" });

  await page.click('[data-alert="hotkey-dead"] button');
  await page.waitForSelector("[data-settings-view]");
  await page.click('[data-tab="home"]');
  await page.evaluate(() => 0);
  await h.script({ "plugin:updater|check": err("network down") });
  await page.evaluate(async () => {
    // The page runtime's interface: the exports of the page's modules together.
    (Object.assign({}, ...(await Promise.all([...document.querySelectorAll('script[src*="/assets/"], link[rel="modulepreload"][href*="/assets/"]')].map((e) => import(e.src || e.href)))))).pageStore.setUpdateAvailable({ version: "1.48.0", notes: "" });
  });
  await page.waitForSelector("[data-update-available]");
  assert.match(await page.textContent("[data-update-available]"), /Update available — version 1\.48\.0/);
  await page.click("[data-update-dismiss]");
  await page.waitForSelector("[data-update-available]", { state: "detached" });
});
