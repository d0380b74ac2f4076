// The snippets and dictionary views in Chromium against the real dispatcher: rows land in the
// SQLite file, switches in settings.json.
import assert from "node:assert/strict";
import { test } from "node:test";
import { harnessForFile } from "./harness.mjs";
import { err, readSettingsFile, realBootScript, sql, until } from "./support.mjs";

const USER = "ana@example.com";
const { h, opened } = harnessForFile({
  mode: "real",
  user: USER,
  async cleanup(h) {
    await h.script({ update_settings: null });
    sql(h, "DELETE FROM snippets; DELETE FROM dictionary;");
  },
});

async function openTab(tab, ready) {
  await h.script(realBootScript());
  const { page } = await h.open("/", { storage: { sorvanel_signed_in_here: "1", sorvanel_guide_skipped: "1" } });
  opened.push(page);
  await page.click(`[data-tab="${tab}"]`);
  await page.waitForSelector(ready);
  return page;
}

test("snippets: create, edit and delete reach SQLite; the trigger trimmed, the expansion kept", async () => {
  const page = await openTab("snippets", "[data-snippets-view]");
  await page.waitForSelector("[data-empty]");
  await page.click("[data-new-snippet]");
  await page.fill("[data-trigger]", "  ");
  await page.fill("[data-expansion]", "something");
  await page.click("[data-save-snippet]");
  assert.equal(await page.textContent("[data-editor-error]"), "Both fields required.");
  await page.fill("[data-trigger]", "  My Address ");
  await page.fill("[data-expansion]", "  12 Rue <b>Haute</b>\n75001 Paris\n");
  await page.click("[data-save-snippet]");
  await page.waitForSelector("[data-snippet]");
  assert.deepEqual(sql(h, "SELECT trigger, expansion FROM snippets"), [{ trigger: "My Address", expansion: "  12 Rue <b>Haute</b>\n75001 Paris\n" }]);
  assert.equal(await page.$("[data-snippet-expansion] b"), null);
  assert.match(await page.textContent("[data-count]"), /^1 saved$/);

  await page.click("[data-snippet] [data-edit]");
  await page.fill("[data-trigger]", "home address");
  await page.click("[data-save-snippet]");
  await page.waitForFunction(() => document.querySelector("[data-snippet-trigger]")?.textContent === "home address");
  assert.deepEqual(sql(h, "SELECT trigger FROM snippets"), [{ trigger: "home address" }]);

  await page.click("[data-snippet] [data-delete]");
  await page.waitForSelector("[data-empty]");
  assert.deepEqual(sql(h, "SELECT * FROM snippets"), []);
});

test("voice commands: switches land in settings.json in click order and revert on failure", async () => {
  const page = await openTab("snippets", "[data-snippets-view]");
  const off = () => readSettingsFile(h).voice_commands_off;
  // A switch takes no click while its last change is being saved: wait for the answer first.
  const settled = () => page.waitForSelector('[data-switch][aria-busy="true"]', { state: "detached" });
  await page.click('[data-switch="voice-comma"]');
  await until(() => JSON.stringify(off()) === '["comma"]', { what: "comma off" });
  await settled();
  await page.click('[data-switch="voice-period"]');
  await until(() => JSON.stringify(off()) === '["comma","period"]', { what: "period off" });
  await settled();
  await page.click('[data-switch="voice-period"]');
  await until(() => JSON.stringify(off()) === '["comma"]', { what: "period on again" });
  await settled();

  await h.script({ update_settings: err("disk full") });
  await page.click('[data-switch="voice-dash"]');
  await until(() => h.callsOf("get_settings").length >= 2, { what: "settings re-read" });
  await page.waitForFunction(() => document.querySelector('[data-switch="voice-dash"]').getAttribute("aria-checked") === "true");
  assert.deepEqual(off(), ["comma"]);
});

test("dictionary: rows in SQLite, search from six entries, packs in settings.json", async () => {
  const q = (v) => `'${v}'`;
  const seed = (n) =>
    sql(
      h,
      `INSERT INTO dictionary (term, replacement, created_at, user_key) VALUES ${Array.from({ length: n }, (_, i) => `(${q(`term${i}`)}, ${q(`Term${i}`)}, 0, ${q(USER)})`).join(",")};`,
    );
  seed(5);
  let page = await openTab("dictionary", "[data-entry]");
  assert.equal(await page.$("[data-search]"), null);
  await page.click("[data-add-term]");
  await page.fill("[data-term]", "nakamura");
  await page.fill("[data-replacement]", "Nakamura");
  await page.click("[data-save-term]");
  await page.waitForSelector("[data-search]");
  assert.equal(await page.locator("[data-entry]").count(), 6);
  await page.fill("[data-search]", "NAKA");
  await page.waitForFunction(() => document.querySelectorAll("[data-entry]").length === 1);
  await page.fill("[data-search]", "");

  const row = page.locator("[data-entry]", { hasText: "nakamura" });
  await row.locator("[data-edit]").click();
  await page.fill("[data-replacement]", "Nakamura-san");
  await page.click("[data-save-term]");
  await page.waitForSelector("text=Nakamura-san");
  assert.deepEqual(sql(h, "SELECT replacement FROM dictionary WHERE term = 'nakamura'"), [{ replacement: "Nakamura-san" }]);
  await page.locator("[data-entry]", { hasText: "nakamura" }).locator("[data-delete]").click();
  await until(() => sql(h, "SELECT * FROM dictionary WHERE term = 'nakamura'").length === 0, { what: "deleted" });
  await page.click("[data-add-term]");
  await page.click("[data-save-term]");
  assert.equal(await page.textContent("[data-editor-error]"), "Both fields required.");

  const packs = () => readSettingsFile(h).term_packs;
  // A pack switch takes no click while the last pack change is being saved: wait for its answer.
  const saved = (id) => page.waitForSelector(`[data-switch="${id}"]:not([aria-busy="true"])`);
  await page.click('[data-pack="medical"] [data-pack-card]');
  await page.click('[data-switch="medical_en"]');
  await until(() => JSON.stringify(packs()) === '["medical_en"]', { what: "medical" });
  await saved("medical_en");
  await page.click('[data-pack="legal"] [data-pack-card]');
  assert.equal(await page.$('[data-switch="medical_en"]'), null);
  await page.click('[data-switch="legal_es"]');
  await until(() => JSON.stringify(packs()) === '["medical_en","legal_es"]', { what: "legal" });
  await saved("legal_es");
  assert.equal(await page.textContent('[data-section="packs"] [data-count]'), "2 on");
  assert.equal(await page.textContent('[data-pack="medical"] [data-pack-status]'), "1 on");

  await h.script({ update_settings: err("disk full") });
  const patches = h.callsOf("update_settings").length;
  await page.click('[data-switch="legal_en"]');
  await until(() => h.callsOf("update_settings").length === patches + 1, { what: "failing patch" });
  await page.waitForFunction(() => document.querySelector('[data-switch="legal_en"]').getAttribute("aria-checked") === "false");
  assert.deepEqual(packs(), ["medical_en", "legal_es"]);
});

// Chromium takes an `autofocus` attribute only for the first element of a document that carries
// it: each editor is opened more than once, so the field must be focused by the page itself.
test("editors: the first field has the focus each time an editor opens, so typed keys land there", async () => {
  const cases = [
    { tab: "snippets", ready: "[data-snippets-view]", add: "[data-new-snippet]", mark: "snippet", field: "[data-trigger]", other: "[data-expansion]" },
    { tab: "dictionary", ready: "[data-dictionary-view]", add: "[data-add-term]", mark: "term", field: "[data-term]", other: "[data-replacement]" },
  ];
  for (const c of cases) {
    const page = await openTab(c.tab, c.ready);
    const typed = async (text) => {
      await page.keyboard.type(text);
      return page.inputValue(c.field);
    };
    await page.click(c.add);
    assert.equal(await typed("first"), "first", `${c.tab}: the first opening`);
    await page.click(`[data-${c.mark}-editor] button:not([data-save-${c.mark}])`); // Cancel
    await page.waitForSelector(c.field, { state: "detached" });
    await page.click(c.add);
    assert.equal(await typed("again"), "again", `${c.tab}: opened again`);
    // New once more on the open editor, after the focus went to its other field.
    await page.click(c.other);
    await page.click(c.add);
    assert.equal(await typed("third"), "third", `${c.tab}: New on an open editor`);
    await page.fill(c.other, "text");
    await page.click(`[data-save-${c.mark}]`);
    await page.waitForSelector(c.field, { state: "detached" });
    await page.click("[data-edit]");
    await page.keyboard.press("End");
    assert.equal(await typed(" edited"), "third edited", `${c.tab}: Edit on a row`);
    await page.close();
  }
});
