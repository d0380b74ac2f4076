// The notes view in Chromium under a fake clock, against the real dispatcher's local notes (a real
// SQLite file); the account sync (notes_sync_all) and the delete everywhere are scripted, except
// where the sync runs for real against the stand-in backend.
import assert from "node:assert/strict";
import { test } from "node:test";
import { harnessForFile } from "./harness.mjs";
import { advance, answered, callsMade, ok, pauseClock, realBootScript, sql, until } from "./support.mjs";

const USER = "ana@example.com";
const { h, opened } = harnessForFile({
  mode: "real",
  user: USER,
  backend: true,
  fakeClock: true,
  cleanup: async (h) => {
    await h.notesAnswer(null);
    sql(h, "DELETE FROM notes;");
  },
});

// The account's copy of the default note as a sync answers it: empty, unchanged.
const syncedDefault = [{ state: { slot: "default", body: "", base: "", revision: 0 }, outcome: null }];

async function openNotes(script = { notes_sync_all: ok(syncedDefault), notes_delete: ok(null) }) {
  await h.script({ ...realBootScript(), ...script });
  const { page } = await h.open("/", { clock: true, storage: { sorvanel_signed_in_here: "1", sorvanel_guide_skipped: "1" } });
  opened.push(page);
  await advance(page, 500, 50);
  await page.click('[data-tab="notes"]');
  await page.waitForSelector("[data-notes-view]");
  await until(() => h.callsOf("notes_sync_all").length === 1, { what: "first sync" });
  // From here on page time moves only when the test moves it.
  await pauseClock(page);
  return page;
}
const value = (page) => page.inputValue("[data-note-text]");

test("typing: one local save per keystroke, one sync 2 s after the last; the title follows", async () => {
  const page = await openNotes();
  await page.click("[data-note-text]");
  await page.keyboard.type("\n\n  Groceries\nmilk");
  await until(() => h.callsOf("notes_save_slot").length === 18, { what: "18 saves" });
  assert.ok(h.callsOf("notes_save_slot").every((a) => a.slot === "default"));
  assert.equal(h.callsOf("notes_save_slot").at(-1).body, "\n\n  Groceries\nmilk");
  assert.equal(await page.textContent("[data-editor-title]"), "Groceries");
  assert.equal(await page.textContent("[data-note-status]"), "Saving…");
  // (a window focus also syncs: count from here)
  const syncs = h.callsOf("notes_sync_all").length;
  await advance(page, 1_900);
  assert.equal(h.callsOf("notes_sync_all").length, syncs, JSON.stringify(h.calls().map((c) => c.cmd).filter((c) => c.startsWith("notes")).slice(-8)));
  await advance(page, 200);
  await until(() => h.callsOf("notes_sync_all").length === syncs + 1, { what: "sync 2 s after the last key" });
  await advance(page, 3_000);
  assert.equal(h.callsOf("notes_sync_all").length, syncs + 1);
  assert.deepEqual(sql(h, "SELECT slot, body FROM notes"), [{ slot: "default", body: "\n\n  Groceries\nmilk" }]);
  assert.equal(await page.textContent('[data-note="default"] [data-note-title]'), "Groceries");
});

test("sync answers: took_remote replaces the text; none leaves it; keys typed during a sync are kept and synced again", async () => {
  const page = await openNotes({ notes_delete: ok(null) });
  // The first sync found no command body (a failure); the later ones are held and answered here.
  const held = h.hold("notes_sync_all");
  await page.click("[data-note-text]");
  await page.keyboard.type("hello");
  await advance(page, 2_100);
  await held.next();
  held.release([{ state: { slot: "default", body: "hello from the phone", base: "hello from the phone", revision: 3 }, outcome: "took_remote" }]);
  await page.waitForFunction(() => document.querySelector("[data-note-text]").value === "hello from the phone");
  assert.equal(await page.textContent("[data-note-status]"), "Updated from your other device");

  await page.keyboard.type("!");
  await advance(page, 2_100);
  await held.next();
  held.release([{ state: { slot: "default", body: "something else", base: "something else", revision: 4 }, outcome: null }]);
  await advance(page, 200);
  assert.equal(await value(page), "hello from the phone!");

  // The race: a sync starts, more keys arrive, then the answer comes back.
  await page.keyboard.type(" one");
  await advance(page, 2_100);
  await held.next();
  await page.keyboard.type(" two");
  const savesBefore = h.callsOf("notes_save_slot").length;
  held.release([{ state: { slot: "default", body: "hello from the phone! one", base: "hello from the phone! one", revision: 5 }, outcome: "kept_local" }]);
  await held.next();
  assert.equal(await value(page), "hello from the phone! one two");
  assert.ok(h.callsOf("notes_save_slot").slice(savesBefore).some((a) => a.body === "hello from the phone! one two"));
  held.release([{ state: { slot: "default", body: "hello from the phone! one two", base: "hello from the phone! one two", revision: 6 }, outcome: "kept_local" }]);
  await advance(page, 200);
  assert.equal(await value(page), "hello from the phone! one two");
});

test("new note, delete and clear; the default note has no delete button; markup shows as text", async () => {
  const page = await openNotes();
  assert.equal(await page.$('[data-note="default"] [data-delete-note]'), null);
  await page.click("[data-new-note]");
  await until(() => sql(h, "SELECT slot FROM notes").length === 2, { what: "new note row" });
  await page.waitForFunction(() => document.querySelectorAll("[data-note]").length === 2);
  const slot = sql(h, "SELECT slot FROM notes WHERE slot <> 'default'")[0].slot;
  await page.waitForFunction(() => document.activeElement?.hasAttribute("data-note-text"));
  await page.keyboard.type("<img src=x onerror=alert(1)>Second");
  await page.waitForFunction(() => document.querySelector("[data-editor-title]").textContent === "<img src=x onerror=alert(1)>Second");
  assert.equal(await page.$("[data-editor-title] img"), null);

  await page.click(`[data-note="${slot}"] [data-delete-note]`);
  assert.equal(await page.textContent("[data-confirm] p"), "Delete this note everywhere? This cannot be undone.");
  await page.click("[data-confirm-yes]");
  await until(() => h.callsOf("notes_delete").length === 1, { what: "delete" });
  assert.deepEqual(h.callsOf("notes_delete")[0], { slot });
  await until(() => h.callsOf("notes_load_slot").some((a, i, all) => i === all.length - 1 && a.slot === "default"), { what: "default opened" });
  // Typing before the default note's answer is in would go to the deleted note: wait for the
  // (empty) default note in the editor.
  await page.waitForFunction(() => document.querySelector("[data-note-text]").value === "");

  await page.click("[data-note-text]");
  await page.keyboard.type("to be cleared");
  // The same modal confirmation as everywhere: Escape keeps the text and gives the focus back.
  await page.focus("[data-clear-note]");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-confirm]");
  assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute("data-confirm-no")), true);
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-confirm]", { state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute("data-clear-note")), true);
  assert.equal(await value(page), "to be cleared");
  await page.click("[data-clear-note]");
  await page.click("[data-confirm-yes]");
  await page.waitForFunction(() => document.querySelector("[data-note-text]").value === "");
  assert.equal(await page.isDisabled("[data-clear-note]"), true);
  await until(() => sql(h, "SELECT body FROM notes WHERE slot = 'default'")[0]?.body === "", { what: "cleared" });
});

// The core leaves a slot whose sync failed out of its answer: the open note missing from it has not
// reached the account, and the view says where it is (on this device) until a sync succeeds.
test("the account's notes service down (503): the open note reads Saved on this device until a sync succeeds", async () => {
  await h.signInAtBackend(USER);
  await h.notesAnswer(503);
  const page = await openNotes({ notes_sync_all: null, notes_delete: ok(null) });
  await answered(page, "notes_sync_all");
  await page.waitForFunction(() => document.querySelector("[data-note-status]")?.textContent === "Saved on this device");
  await page.click("[data-note-text]");
  await page.keyboard.type("milk");
  assert.equal(await page.textContent("[data-note-status]"), "Saved on this device");
  let syncs = await callsMade(page, "notes_sync_all");
  await advance(page, 2_100);
  await answered(page, "notes_sync_all", syncs);
  await page.waitForFunction(() => document.querySelector("[data-note-status]")?.textContent === "Saved on this device");
  assert.deepEqual(sql(h, "SELECT slot, body, base FROM notes"), [{ slot: "default", body: "milk", base: "" }]);

  await h.notesAnswer(null);
  await page.keyboard.type(" and eggs");
  syncs = await callsMade(page, "notes_sync_all");
  await advance(page, 2_100);
  await answered(page, "notes_sync_all", syncs);
  await page.waitForSelector("[data-note-status]", { state: "detached" });
  assert.deepEqual(sql(h, "SELECT body, base FROM notes WHERE slot = 'default'"), [{ body: "milk and eggs", base: "milk and eggs" }]);
});
