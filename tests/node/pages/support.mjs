// Shared pieces of the main-window browser tests: the settings record the core would answer,
// the scripted answers of a boot that ends signed in or signed out, and small waits.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";

const source = new URL("../../../", import.meta.url);
export const defaultSettings = JSON.parse(readFileSync(new URL("tests/fixtures/settings/defaults.json", source), "utf8"));

export function settingsWith(fields = {}) {
  return { ...defaultSettings, theme: "light", ui_language: "en", ...fields };
}

export const ok = (value = null) => ({ ok: true, value });
export const err = (text) => ({ ok: false, value: text });

/** The commands a main-window boot makes, answered for a signed-in or signed-out account. */
export function bootScript({ signedIn = true, settings = settingsWith({ user_email: "ana@example.com", user_name: "Ana" }) } = {}) {
  return {
    get_settings: ok(settings),
    refresh_session: ok(signedIn),
    hydrate_identity: ok(settings),
    signup_locale: ok(null),
    has_api_key: ok(false),
    set_tray_language: ok(null),
    hotkey_status: ok({ primary_tap_latch: true }),
    platform_caps: ok({ lane: "windows-direct", os: "linux" }),
    is_msix_package: ok(false),
    is_busy: ok(false),
    system_idle_seconds: ok(0),
    resolve_install_id: ok("install-1"),
    backend_url: ok("https://api.sorvanel.app"),
    list_saved_accounts: ok([]),
    cancel_signin: ok(null),
    get_stats: ok({ today_words: 12, week_words: 340, month_words: 1200, total_words: 800 }),
    get_me: ok({ lifetime: { words: 900, audio_seconds: 100, dictations: 10, active_dates: 3 } }),
    list_mics: ok([]),
    "plugin:updater|check": ok(null),
  };
}

/** Polls `fn` until it returns a truthy value (real time; for answers that travel between processes). */
export async function until(fn, { timeout = 10000, step = 20, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, step));
  }
}

/** How many calls of `cmd` the page made so far (counted in the page). */
export const callsMade = (page, cmd) => page.evaluate((c) => window.__sorvCalls?.made[c] ?? 0, cmd);

/**
 * Waits until the page made more than `after` calls of `cmd` and holds the answers of all of them
 * (they cross two processes, which takes seconds on a busy machine).
 */
export async function answered(page, cmd, after = 0) {
  await page.waitForFunction(
    ([c, after]) => {
      const counts = window.__sorvCalls;
      const made = counts?.made[c] ?? 0;
      return made > after && (counts.answered[c] ?? 0) === made;
    },
    [cmd, after],
  );
}

/** The text of the first element matching `selector`, or null. */
export const textOf = (page, selector) => page.locator(selector).first().textContent({ timeout: 5000 });

/** Lets the page run its pending work without moving the fake clock far. */
export async function settle(page, ms = 0) {
  await page.clock.runFor(ms);
  await page.waitForTimeout(30);
}

/** Moves the fake clock `ms` forward in steps, letting answers that travel between processes arrive in between. */
export async function advance(page, ms, step = 100) {
  for (let done = 0; done < ms; done += step) {
    await page.clock.runFor(Math.min(step, ms - done));
    await page.waitForTimeout(15);
  }
}

/**
 * Stops the page's fake clock where it stands, so that from here on only the test moves it: a
 * clock installed running follows real time, and on a busy machine seconds pass between two steps.
 */
export async function pauseClock(page) {
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 100);
      return;
    } catch (e) {
      // More than the margin passed in between: read the time again.
      if (!/past/.test(String(e))) throw e;
    }
  }
}

/**
 * Under a paused fake clock: moves it in small steps until `selector` matches (the page's effects
 * wait for animation frames, which the paused clock holds back), so that little page time passes
 * once it shows.
 */
export async function stepUntil(page, selector, { step = 20, state = "attached" } = {}) {
  const matches = async () => ((await page.$(selector)) !== null) === (state === "attached");
  await until(
    async () => {
      if (await matches()) return true;
      await page.clock.runFor(step);
      return false;
    },
    { what: `${selector} ${state}` },
  );
}

/** Clicks the button whose accessible name is exactly `name`. */
export const press = (page, name) => page.getByRole("button", { name, exact: true }).click();

/**
 * The boot's commands for the real dispatcher: the ones it has no body for yet are scripted, the
 * settings and the local store are the real ones (in the harness's data folder).
 */
export function realBootScript() {
  const script = bootScript();
  for (const cmd of ["get_settings", "hydrate_identity", "get_stats", "list_mics", "is_msix_package", "platform_caps", "backend_url"]) delete script[cmd];
  script.hydrate_identity = err("not in this test");
  script.platform_caps = ok({ lane: "windows-direct", os: "linux" });
  return script;
}

/** The settings file the real dispatcher writes. */
export function readSettingsFile(h) {
  try {
    return JSON.parse(readFileSync(`${h.dataDir}/settings.json`, "utf8"));
  } catch (e) {
    if (e.code === "ENOENT") return {}; // nothing written yet
    throw e;
  }
}

/** Runs SQL on the real dispatcher's local store (sorv.sqlite in the harness's data folder). */
export function sql(h, statement) {
  const out = execFileSync("sqlite3", ["-json", "-cmd", ".timeout 5000", `${h.dataDir}/sorv.sqlite`, statement], { encoding: "utf8" });
  return out.trim() === "" ? [] : JSON.parse(out);
}

/** Inserts dictations for an account: rows of {text, words, at, speech_ms?, raw?}. */
export function seedHistory(h, user, rows) {
  const q = (v) => `'${String(v).replaceAll("'", "''")}'`;
  const values = rows
    .map((r) => `(${q(user)}, ${r.at}, ${q(r.raw ?? r.text)}, ${q(r.text)}, 'en', 'editor', ${r.duration_ms ?? 5000}, ${r.speech_ms ?? 4000}, ${r.words})`)
    .join(",");
  sql(h, `INSERT INTO transcriptions (user_key, timestamp, raw_text, polished_text, language, app_context, duration_ms, speech_ms, word_count) VALUES ${values};`);
}
