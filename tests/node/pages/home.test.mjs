// The home view in Chromium against the real dispatcher on a real SQLite file: statistics and
// history from seeded rows, the row actions, the figures. Commands without a body yet (get_me,
// the hotkey status, the microphone check) are per-command overrides.
import assert from "node:assert/strict";
import { test } from "node:test";
import { harnessForFile } from "./harness.mjs";
import { answered, ok, realBootScript, seedHistory, sql, until } from "./support.mjs";

const USER = "ana@example.com";
const { h, opened } = harnessForFile({
  mode: "real",
  user: USER,
  cleanup: (h) => sql(h, "DELETE FROM transcriptions; DELETE FROM dictionary;"),
});

const now = Math.floor(Date.now() / 1000);

async function openHome(script = {}) {
  await h.script({
    ...realBootScript(),
    get_me: ok({ email: USER, is_owner: false, verify: { state: "verified" } }),
    microphone_blocked: ok(false),
    hotkey_status: ok({ primary: true, hands_free: true, primary_tap_latch: true }),
    ...script,
  });
  const { page, messages } = await h.open("/", { storage: { sorvanel_signed_in_here: "1" } });
  opened.push(page);
  await page.waitForSelector("[data-home-view]");
  return { page, messages };
}

const rows = (n, words = 3) => Array.from({ length: n }, (_, i) => ({ text: `dictation number ${i + 1}`, words, at: now - 3600 * (n - i) }));

test("history: 30 rows offer Load older (limit 60 asked), 29 do not; statistics from the rows", async () => {
  seedHistory(h, USER, rows(30));
  let { page } = await openHome();
  await page.waitForSelector("[data-load-older]");
  assert.equal(await page.locator("[data-history-row]").count(), 30);
  assert.equal(await page.textContent("[data-history-row]:first-child [data-row-text]"), "dictation number 30");
  await page.click("[data-load-older]");
  await until(() => h.callsOf("list_history").some((a) => a.limit === 60 && a.offset === 0), { what: "limit 60" });
  await page.waitForSelector("[data-load-older]", { state: "detached" });
  await page.close();

  sql(h, "DELETE FROM transcriptions WHERE id = (SELECT MIN(id) FROM transcriptions)");
  ({ page } = await openHome({ get_me: ok({ email: USER }) }));
  await page.waitForFunction(() => document.querySelectorAll("[data-history-row]").length === 29);
  assert.equal(await page.$("[data-load-older]"), null);
  // Without a lifetime the statistics stand: 29 rows of 3 words.
  await page.waitForFunction(() => document.querySelector('[data-counter="all"] [data-counter-value]')?.textContent === "87");
});

test("history: Load older reaches past the 500 rows one read answers, down to the oldest row", async () => {
  seedHistory(h, USER, rows(530));
  const { page } = await openHome();
  await page.waitForSelector("[data-load-older]");
  for (let limit = 60; limit <= 510; limit += 30) {
    await page.click("[data-load-older]");
    await page.waitForFunction((n) => document.querySelectorAll("[data-history-row]").length === n, limit);
  }
  // 510 rows shown, the oldest of them the 510th newest, and more are offered.
  assert.equal(await page.textContent("[data-history-row]:last-child [data-row-text]"), "dictation number 21");
  await page.click("[data-load-older]");
  await page.waitForFunction(() => document.querySelectorAll("[data-history-row]").length === 530);
  assert.equal(await page.textContent("[data-history-row]:last-child [data-row-text]"), "dictation number 1");
  await page.waitForSelector("[data-load-older]", { state: "detached" });
  assert.ok(h.callsOf("list_history").every((a) => a.limit <= 500), "no read asks for more than 500 rows");
});

test("row actions: copy to the clipboard, teach a word, edit result with its badge", async () => {
  await h.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: h.origin });
  seedHistory(h, USER, [{ text: "Send it to Kathrin tomorrow.", raw: "send it to catherine tomorrow", words: 5, at: now - 60 }]);
  const { page } = await openHome();
  const row = "[data-history-row]";
  await page.waitForSelector(row);
  await page.click(`${row} [data-action="copy"]`);
  await page.waitForFunction(() => document.querySelector('[data-action="copy"]').textContent === "Copied");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "Send it to Kathrin tomorrow.");
  // The original text, then back.
  await page.click(`${row} [data-action="original"]`);
  assert.equal(await page.textContent(`${row} [data-row-text]`), "send it to catherine tomorrow");
  await page.click(`${row} [data-action="original"]`);

  await page.click(`${row} [data-action="fix"]`);
  await page.fill("[data-heard]", "  catherine ");
  await page.fill("[data-should-be]", "Kathrin");
  await page.click("[data-save-fix]");
  await until(() => sql(h, "SELECT term, replacement FROM dictionary").length === 1, { what: "dictionary row" });
  assert.deepEqual(sql(h, "SELECT term, replacement FROM dictionary"), [{ term: "catherine", replacement: "Kathrin" }]);
  await until(() => h.events("dictation.term_feedback").length === 1, { what: "feedback event" });
  assert.deepEqual(h.events("dictation.term_feedback")[0], { ...h.events("dictation.term_feedback")[0], wrong: "catherine", right: "Kathrin" });
  await page.waitForSelector("[data-fix-editor]", { state: "detached" });

  await page.click(`${row} [data-action="edit"]`);
  assert.equal(await page.inputValue("[data-edit-text]"), "Send it to Kathrin tomorrow.");
  await page.fill("[data-edit-text]", "Send it to Kathrin on Tuesday. ");
  await page.click("[data-save-edit]");
  await page.waitForSelector("[data-edited-badge]");
  assert.deepEqual(sql(h, "SELECT edited_text, edited_status FROM transcriptions"), [
    { edited_text: "Send it to Kathrin on Tuesday.", edited_status: "edited" },
  ]);
  assert.deepEqual(h.callsOf("save_edited_result")[0], {
    id: h.callsOf("save_edited_result")[0].id,
    editedText: "Send it to Kathrin on Tuesday.",
    polishedText: "Send it to Kathrin tomorrow.",
  });
  // The row keeps showing the polished text.
  assert.equal(await page.textContent(`${row} [data-row-text]`), "Send it to Kathrin tomorrow.");
});

test("figures: lifetime 1,200 words in 600 s plus 300 words in 60 s before the cutoff", async () => {
  const firstAt = now - 86_400 * 10;
  seedHistory(h, USER, [
    { text: "before one", words: 100, at: firstAt - 300, speech_ms: 20_000 },
    { text: "before two", words: 200, at: firstAt - 200, speech_ms: 40_000 },
  ]);
  const { page } = await openHome({
    get_me: ok({ email: USER, lifetime: { words: 1200, audio_seconds: 600, dictations: 40, active_dates: [], first_at: firstAt } }),
  });
  await until(() => h.callsOf("pre_server_totals").some((a) => a.cutoff === firstAt), { what: "pre-server totals" });
  await page.waitForFunction(() => document.querySelector('[data-counter="all"] [data-counter-value]')?.textContent === "1,500");
  assert.equal(await page.textContent('[data-card="pace"] [data-card-value]'), "136 wpm");
  assert.equal(await page.textContent('[data-card="saved"] [data-card-value]'), "27m");
  assert.match(await page.textContent('[data-card="pace"]'), /3\.4× faster than typing\./);
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("sorvanel_lifetime_v1")).words), 1200);
});

test("12,345 words show as 12.3k; markup in a history row shows as text", async () => {
  seedHistory(h, USER, [{ text: '<img src=x onerror="window.__pwned=1"><b>bold</b>', words: 2, at: now - 60 }]);
  const { page } = await openHome({ get_me: ok({ email: USER, lifetime: { words: 12_345, audio_seconds: 3600 } }) });
  await page.waitForFunction(() => document.querySelector('[data-counter="all"] [data-counter-value]')?.textContent === "12.3k");
  await page.waitForSelector("[data-history-row]");
  assert.equal(await page.textContent("[data-row-text]"), '<img src=x onerror="window.__pwned=1"><b>bold</b>');
  assert.equal(await page.$("[data-row-text] b, [data-row-text] img"), null);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test("a history that cannot be read is not shown as an empty one", async () => {
  seedHistory(h, USER, rows(2));
  h.answer("list_history", () => {
    throw "db: database disk image is malformed";
  });
  const { page } = await openHome();
  await page.waitForSelector("[data-history-failed]");
  assert.match(await page.textContent("[data-history-failed]"), /couldn't be read/);
  assert.equal(await page.$("[data-history-empty]"), null);
});

test("a finished dictation refreshes statistics and history", async () => {
  const { page } = await openHome({ get_me: ok({ email: USER, lifetime: { words: 500, audio_seconds: 300 } }) });
  await page.waitForSelector("[data-history-empty]");
  seedHistory(h, USER, [{ text: "fresh words", words: 2, at: now }]);
  await h.emit("sorv:final", { id: 1, polished_text: "fresh words", word_count: 2, delivered: true });
  await page.waitForSelector("[data-history-row]");
});

test("the home view is drawn with the figures and rows the boot read while the identity was looked up", async () => {
  seedHistory(h, USER, rows(3));
  const identity = h.hold("hydrate_identity");
  await h.script({
    ...realBootScript(),
    get_me: ok({ email: USER, is_owner: false, verify: { state: "verified" } }),
    microphone_blocked: ok(false),
    hotkey_status: ok({ primary: true, hands_free: true, primary_tap_latch: true }),
  });
  const page = await h.context.newPage();
  opened.push(page);
  // Each time the document changes while the home view is in it: its rows and its word count.
  await page.addInitScript(() => {
    window.__homeStates = [];
    new MutationObserver(() => {
      if (!document.querySelector("[data-home-view]")) return;
      window.__homeStates.push({
        rows: document.querySelectorAll("[data-history-row]").length,
        words: document.querySelector('[data-counter="all"] [data-counter-value]')?.textContent ?? null,
      });
    }).observe(document, { childList: true, subtree: true, characterData: true });
  });
  await h.open("/", { page, storage: { sorvanel_signed_in_here: "1" } });
  await identity.next();
  await answered(page, "get_stats");
  await answered(page, "list_history");
  identity.fail("offline");
  await page.waitForSelector("[data-history-row]");
  const states = await page.evaluate(() => window.__homeStates);
  assert.ok(states.length > 0);
  assert.deepEqual(
    states.filter((s) => s.rows !== 3 || s.words !== "9"),
    [],
  );
});
