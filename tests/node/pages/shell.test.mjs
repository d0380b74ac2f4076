// The main window's shell in Chromium under a fake clock: boot states, tabs, the top stack
// (toast, verification banner, microphone notice), the expired session, the updater and the
// weekly self-restart. Commands are scripted through the harness.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { harnessForFile } from "./harness.mjs";
import { advance, answered, bootScript, err, ok, pauseClock, press, settingsWith, settle, until } from "./support.mjs";

const { h, opened } = harnessForFile({ mode: "scripted", fakeClock: true });

async function openMain(script = bootScript(), storage = { sorvanel_signed_in_here: "1", "sorvanel.selfRestart.lastAt": String(Date.now()) }) {
  await h.script(script);
  const { page, messages } = await h.open("/", { clock: true, storage });
  opened.push(page);
  return { page, messages };
}

const launchStarts = () => h.events("launch.start").map((p) => p.attempt);

describe("boot", () => {
  test("signed in: the application with the tabs the backend URL allows", async () => {
    for (const [proxy, want] of [
      ["https://api.sorvanel.app", ["home", "notes", "meetings", "snippets", "dictionary", "styles", "account", "team", "settings"]],
      ["", ["home", "notes", "snippets", "dictionary", "styles", "account", "keys", "settings"]],
    ]) {
      const settings = settingsWith({ user_email: "ana@example.com", user_name: "", proxy_url: proxy });
      const { page } = await openMain(bootScript({ settings }));
      await page.waitForSelector("[data-tab]");
      assert.deepEqual(await page.$$eval("[data-tab]", (els) => els.map((e) => e.dataset.tab)), want);
      // The generated name of the e-mail stands for an empty user name.
      assert.equal(await page.textContent("[data-display-name]"), "Nimble Falcon");
      // The page's telemetry leaves before the page closes.
      const before = proxy ? 0 : 1;
      await until(() => h.events("launch.success").length > before, { what: "launch.success" });
      await page.close();
    }
    assert.deepEqual(h.events("launch.success")[0], { ...h.events("launch.success")[0], signed_in: true });
    assert.ok(h.callsOf("set_tray_language").some((a) => a.lang === "en"));
  });

  test("a slow session check shows the stuck stage and help row at 12 s; Try again starts attempt 1", async () => {
    const script = bootScript();
    delete script.refresh_session;
    const held = h.hold("refresh_session");
    const { page } = await openMain(script);
    await held.next();
    await page.waitForSelector('[data-boot-stage="connecting"]');
    assert.equal(await page.$("[data-help-row]"), null);
    await settle(page, 8_000);
    // 8 s in one stage: the help row, still "Connecting".
    await page.waitForSelector('[data-boot-stage="connecting"] [data-help-row]');
    await settle(page, 4_000);
    await page.waitForSelector('[data-boot-stage="stuck"]');
    assert.equal(await page.textContent("[data-boot-text]"), "This is taking longer than expected.");
    await until(() => h.events("auth.refresh_slow").length === 1, { what: "refresh_slow" });
    assert.deepEqual(h.events("auth.refresh_slow").map((p) => p.ms), [12000]);
    await press(page, "Try again");
    await held.next();
    await page.waitForSelector('[data-boot-stage="loading-settings"], [data-boot-stage="connecting"]');
    await until(() => launchStarts().length === 2, { what: "second launch.start" });
    assert.deepEqual(launchStarts(), [0, 1]);
    held.release(true);
    await page.waitForSelector("[data-tab]");
  });

  test("a session check that keeps failing: one automatic re-attempt 2 s later, never a third", async () => {
    const script = bootScript();
    script.refresh_session = err("network down");
    const { page } = await openMain(script);
    await advance(page, 120 + 300 + 700 + 1500 + 100, 50);
    await until(() => h.events("launch.boot_reattempt").length === 1, { what: "re-attempt" });
    assert.deepEqual(h.events("auth.refresh_error")[0], { ...h.events("auth.refresh_error")[0], reason: "rejected", attempts: 5, message: "network down" });
    await advance(page, 2_000, 500);
    await until(() => launchStarts().length === 2, { what: "attempt 1" });
    await advance(page, 120 + 300 + 700 + 1500 + 3_000, 50);
    await page.waitForSelector('[data-boot-stage="stuck"] [data-help-row]');
    assert.deepEqual(launchStarts(), [0, 1]);
    assert.equal(h.events("launch.boot_reattempt").length, 1);
  });

  test("settings that come after three failures; a signed-out answer shows the onboarding at once", async () => {
    const script = bootScript({ signedIn: false });
    delete script.get_settings;
    let tries = 0;
    h.answer("get_settings", () => {
      tries++;
      if (tries <= 3) throw "busy";
      return settingsWith();
    });
    const { page } = await openMain(script, { sorvanel_signed_in_here: "1", sorvanel_auto_signin_v1: "1" });
    await page.waitForSelector("[data-onboarding]");
    await advance(page, 120 + 300 + 700 + 100, 50);
    await until(() => h.events("heal.settings_retry").length === 1, { what: "heal" });
    assert.equal(h.events("heal.settings_retry")[0].attempt, 4);
  });

  test("Sign in fresh leaves the boot screen for the onboarding", async () => {
    const script = bootScript();
    delete script.refresh_session;
    h.hold("refresh_session");
    const { page } = await openMain(script, { sorvanel_signed_in_here: "1", sorvanel_auto_signin_v1: "1" });
    await settle(page, 8_000);
    await press(page, "Sign in fresh");
    await page.waitForSelector("[data-onboarding]");
    await until(() => h.events("auth.user_skip").length === 1, { what: "user skip" });
  });
});

describe("navigation", () => {
  test("the first view the window shows is there at once; a view fades in when the tab changes", async () => {
    const { page } = await openMain();
    // Whether the view has the fade-in animation applied; a running animation may already have
    // ended by the time a busy machine asks.
    const animated = (view) => page.$eval(`[data-view="${view}"]`, (e) => getComputedStyle(e).animationName !== "none");
    await page.waitForSelector('[data-view="home"]');
    assert.equal(await animated("home"), false);
    await page.click('[data-tab="notes"]');
    await page.waitForSelector('[data-view="notes"]');
    assert.equal(await animated("notes"), true);
    await page.click('[data-tab="home"]');
    await page.waitForSelector('[data-view="home"]');
    assert.equal(await animated("home"), true);
  });
});

describe("window-wide reactions", () => {
  test("dictation error toast: codes, tracking and the 12 s removal", async () => {
    const { page } = await openMain();
    await page.waitForSelector("[data-tab]");
    await page.click('[data-tab="notes"]');
    await h.emit("sorv:error", "inject: could not type");
    await page.waitForSelector("[data-toast]");
    assert.match(await page.textContent("[data-toast]"), /^Dictation error: could not type/);
    await h.emit("sorv:error", "accessibility_required: grant it");
    await page.waitForSelector('[data-view="home"]');
    await h.emit("sorv:error", "Something odd happened");
    await page.waitForFunction(() => document.querySelector("[data-toast]")?.textContent.includes("Something odd happened"));
    await until(() => h.events("dictation.unknown").length === 1, { what: "tracked error" });
    assert.equal(h.events("dictation.inject").length, 0);
    assert.equal(h.events("dictation.unknown")[0].full_message, "Something odd happened");
    await settle(page, 12_000);
    await page.waitForSelector("[data-toast]", { state: "detached" });
    // Texts from the core show as text, never as markup.
    await h.emit("sorv:error", 'audio: <img src="x" onerror="window.__ran=1"><b>loud</b>');
    await page.waitForSelector("[data-toast]");
    assert.match(await page.textContent("[data-toast]"), /<img src="x" onerror="window.__ran=1"><b>loud<\/b>/);
    assert.equal(await page.$("[data-toast] img, [data-toast] b"), null);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
  });

  test("recovered dictations: the core's text as a notice, not an error, gone after 12 s", async () => {
    const { page } = await openMain();
    await page.waitForSelector("[data-tab]");
    await h.emit("sorv:recovered", { count: 2, text: "2 Diktate wiederhergestellt: Sie finden sie im Verlauf" });
    await page.waitForSelector("[data-recovered]");
    assert.match(await page.textContent("[data-recovered]"), /^2 Diktate wiederhergestellt/);
    assert.equal(await page.$("[data-toast]"), null);
    await settle(page, 12_000);
    await page.waitForSelector("[data-recovered]", { state: "detached" });
    // A notice without a text shows nothing.
    await h.emit("sorv:recovered", { count: 1 });
    await settle(page, 50);
    assert.equal(await page.$("[data-recovered]"), null);
  });

  test("recovered texts with nobody signed in: shown over the sign-in page, each copied, kept until dismissed", async () => {
    await h.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: h.origin });
    const { page } = await openMain({ ...bootScript({ signedIn: false }), list_saved_accounts: ok([]) });
    await page.waitForSelector("[data-onboarding]");
    await h.emit("sorv:recovered", {
      count: 2,
      text: "2 dictations recovered: copy them below; the paste-last hotkey pastes the newest",
      texts: ["Call the dentist on Monday.", "<b>Buy milk</b>"],
    });
    await page.waitForSelector("[data-recovered]");
    assert.match(await page.textContent("[data-recovered]"), /^2 dictations recovered/);
    assert.deepEqual(await page.$$eval("[data-recovered-text]", (els) => els.map((e) => e.firstChild.textContent)), [
      "Call the dentist on Monday.",
      "<b>Buy milk</b>",
    ]);
    assert.equal(await page.$("[data-recovered] b"), null);  // text, never markup
    const copies = await page.$$("[data-recovered-copy]");
    await copies[1].click();
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === "<b>Buy milk</b>", { what: "copied" });
    // Texts that are nowhere else do not time out.
    await settle(page, 60_000);
    assert.ok(await page.$("[data-recovered]"));
    await press(page, "Dismiss");
    await page.waitForSelector("[data-recovered]", { state: "detached" });
  });

  test("notices of the start that come together: each shown; one to act on stays until dismissed", async () => {
    const { page } = await openMain({ ...bootScript({ signedIn: false }), list_saved_accounts: ok([]) });
    await page.waitForSelector("[data-onboarding]");
    await h.emit("sorv:recovered", {
      count: 0,
      text: "Your settings file could not be read, so Sorvanel started with its default settings.",
      stays: true,
    });
    await h.emit("sorv:recovered", { count: 1, text: "1 dictation recovered: it is in your history" });
    await until(async () => (await page.$$("[data-recovered]")).length === 2, { what: "both notices" });
    assert.deepEqual(await page.$$eval("[data-recovered] > span:first-child", (els) => els.map((e) => e.textContent)), [
      "Your settings file could not be read, so Sorvanel started with its default settings.",
      "1 dictation recovered: it is in your history",
    ]);
    // The recovered one goes after its 12 s; the one to act on stays.
    await settle(page, 60_000);
    assert.deepEqual(await page.$$eval("[data-recovered] > span:first-child", (els) => els.map((e) => e.textContent)), [
      "Your settings file could not be read, so Sorvanel started with its default settings.",
    ]);
    await page.click("[data-recovered]");
    await page.waitForSelector("[data-recovered]", { state: "detached" });
  });

  test("microphone notice: no_sound only when repeated; a newer notice replaces and lives its own 15 s", async () => {
    const { page } = await openMain();
    await page.waitForSelector("[data-tab]");
    // Each notice's 15 s count only when the test moves the clock.
    await pauseClock(page);
    await h.emit("sorv:mic", { kind: "no_sound", device: "", lang: "en", repeated: false });
    await settle(page, 50);
    assert.equal(await page.$("[data-mic-notice]"), null);
    await h.emit("sorv:mic", { kind: "no_sound", device: "USB Mic", lang: "en", repeated: true });
    await page.waitForSelector('[data-mic-notice="no_sound"]');
    assert.match(await page.textContent("[data-mic-notice]"), /listening to "USB Mic"/);
    await settle(page, 10_000);
    await h.emit("sorv:mic", { kind: "muted", lang: "de" });
    await page.waitForSelector('[data-mic-notice="muted"]');
    assert.match(await page.textContent("[data-mic-notice]"), /Mikrofon stumm/);
    await settle(page, 10_000);
    assert.ok(await page.$('[data-mic-notice="muted"]'));
    await settle(page, 5_100);
    assert.equal(await page.$("[data-mic-notice]"), null);
  });

  test("verification banner: resend outcome, hidden by the next finished take", async () => {
    const { page } = await openMain({ ...bootScript(), verify_resend: ok({ sent: false, reason: "throttled" }) });
    await page.waitForSelector("[data-tab]");
    await h.emit("sorv:blocked", { code: "verify_required", email_sent: true, message: "  ", lang: "en" });
    await page.waitForSelector("[data-verify-banner]");
    assert.match(await page.textContent("[data-verify-banner]"), /we sent you a link/);
    await press(page, "Resend email");
    await page.waitForSelector('[data-verify-outcome="throttled"]');
    await h.emit("sorv:final", { id: 1, raw_text: "hi", polished_text: "Hi." });
    await page.waitForSelector("[data-verify-banner]", { state: "detached" });
  });

  test("an expired session shows the onboarding; the hotkey while signed out is only counted", async () => {
    const { page } = await openMain({ ...bootScript(), list_saved_accounts: ok([]) });
    await page.waitForSelector("[data-tab]");
    await h.emit("sorv:auth-expired", "refresh_failed");
    await page.waitForSelector("[data-onboarding]");
    await h.emit("sorv:auth-expired", "no_session_for_dictation");
    await until(() => h.events("auth.signed_out_hotkey").length === 1, { what: "signed-out hotkey" });
    assert.deepEqual(h.events("auth.expired_midsession").map((p) => p.reason), ["refresh_failed"]);
  });

  test("theme and side buttons", async () => {
    const { page } = await openMain(bootScript({ settings: settingsWith({ theme: "dark", user_email: "a@b.c" }) }));
    await page.waitForSelector("[data-tab]");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    const prevented = await page.evaluate(() => {
      const e = new MouseEvent("mouseup", { button: 3, cancelable: true, bubbles: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, true);
  });
});

describe("updater and self-restart", () => {
  test("an automatic check installs once the user is idle and restarts", async () => {
    const script = {
      ...bootScript(),
      "plugin:updater|check": ok({ version: "1.48.0", date: "2026-03-01", body: "Faster" }),
      "plugin:updater|download": ok(null),
      "plugin:updater|install": ok(null),
      "plugin:process|restart": ok(null),
      system_idle_seconds: ok(10),
    };
    const { page } = await openMain(script);
    await page.waitForSelector("[data-tab]");
    await until(() => h.callsOf("plugin:updater|download").length === 1, { what: "download" });
    // The first poll after the download finds the user active and defers the install: wait for
    // that before the user goes idle (under load the poll can come late).
    for (let i = 0; i < 40 && h.events("app.update_install_deferred").length === 0; i++) await advance(page, 500, 250);
    await until(() => h.events("app.update_install_deferred").length === 1, { what: "deferred" }).catch((e) => { throw new Error(`${e.message}; sent: ${h.telemetry().map((x) => x?.event)}`); });
    await settle(page, 5_000);
    assert.equal(h.callsOf("plugin:updater|install").length, 0);
    script.system_idle_seconds = ok(61);
    await h.script(script);
    // The next polls see the user idle; each poll's answers cross processes, so time moves in steps.
    for (let i = 0; i < 20 && h.callsOf("plugin:process|restart").length === 0; i++) await advance(page, 1_000, 500);
    await until(() => h.callsOf("plugin:process|restart").length === 1, { what: "restart" });
    assert.equal(h.callsOf("plugin:updater|install").length, 1);
    assert.equal(h.events("app.update_install_deferred")[0].busy, false);
  });

  test("a system-managed install is no failure; a failing install leaves the banner's update", async () => {
    const { page } = await openMain({
      ...bootScript(),
      "plugin:updater|check": err("updater not found for this install: /usr/bin/sorvanel is managed by the system"),
    });
    await page.waitForSelector("[data-tab]");
    // The check's answer first: 400 s at once would otherwise time the check out (30 s) and retry it.
    await answered(page, "plugin:updater|check");
    await settle(page, 400_000);
    assert.equal(h.events("updater.error").length, 0);
    assert.equal(h.callsOf("plugin:updater|check").length, 1);
    const updated = await page.evaluate(() => localStorage.getItem("sv_updater_failures"));
    assert.equal(updated, null);
  });

  test("the weekly self-restart fires after 15 minutes when a week has passed, then shows the window", async () => {
    const week = 8 * 86_400_000;
    const { page } = await openMain(
      { ...bootScript(), system_idle_seconds: ok(1800), "plugin:process|restart": ok(null) },
      { sorvanel_signed_in_here: "1", "sorvanel.selfRestart.lastAt": String(Date.now() - week) },
    );
    await page.waitForSelector("[data-tab]");
    await settle(page, 900_000);
    await until(() => h.callsOf("plugin:process|restart").length === 1, { what: "self-restart" });
    assert.equal(await page.evaluate(() => localStorage.getItem("sorvanel.selfRestart.pendingShow")), "1");
    // Its telemetry travels on its own (the platform name, then the post): wait for it too.
    await until(async () => {
      await settle(page, 50);
      return h.events("app.self_restart").length === 1;
    }, { what: "self-restart telemetry" });
    assert.equal(h.events("app.self_restart")[0].days_since, 8);
    await page.reload();
    await until(() => h.callsOf("plugin:window|set_focus").length === 1, { what: "shown after restart" });
    assert.deepEqual(
      h.calls().filter((c) => c.cmd.startsWith("plugin:window")).map((c) => c.cmd),
      ["plugin:window|show", "plugin:window|unminimize", "plugin:window|set_focus"],
    );
  });
});

describe("views loaded on first need", () => {
  // Moves the fake clock until `selector` shows: the load's retries wait on page timers.
  const runUntil = (page, selector, what) =>
    until(async () => {
      await page.clock.runFor(100);
      return page.$(selector);
    }, { what, timeout: 20_000 });
  const notesChunk = "**/assets/NotesTab-*.js";
  const notesView = '[data-view="notes"] [data-view-header]';

  test("a view whose module fails once loads on the quiet second try", async () => {
    const { page, messages } = await openMain();
    await page.waitForSelector("[data-tab]");
    let failed = 0;
    await page.route(notesChunk, (route) => (failed++ === 0 ? route.abort("connectionreset") : route.continue()));
    await page.click('[data-tab="notes"]');
    await runUntil(page, notesView, "notes view after a failed fetch");
    assert.equal(failed, 2);
    assert.equal(await page.$("[data-load-failed]"), null);
    assert.deepEqual(messages.filter((m) => m.type === "pageerror"), []);
  });

  test("a view whose module keeps failing shows the failure in the UI language; Retry loads it", async () => {
    const settings = settingsWith({ user_email: "ana@example.com", user_name: "Ana", ui_language: "fr" });
    const { page, messages } = await openMain(bootScript({ settings }));
    await page.waitForSelector("[data-tab]");
    let fetches = 0;
    await page.route(notesChunk, (route) => {
      fetches += 1;
      return route.abort("connectionreset");
    });
    await page.click('[data-tab="notes"]');
    await runUntil(page, '[data-view="notes"] [data-load-failed]', "the failure pane");
    assert.equal(fetches, 3);
    assert.equal(await page.textContent("[data-load-failed] p"), "Un problème est survenu. Réessayez.");
    assert.equal(await page.textContent("[data-load-retry]"), "Réessayer");
    // Every failure is handled: none reaches the window as an unhandled rejection.
    assert.deepEqual(messages.filter((m) => m.type === "pageerror"), []);
    await page.unroute(notesChunk);
    await page.click("[data-load-retry]");
    await runUntil(page, notesView, "notes view after Retry");
    assert.equal(await page.$("[data-load-failed]"), null);
  });
});
