// A check in all six languages that no text of the main window's views overflows its box and no
// English text is left where the language has its own.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { harnessForFile } from "./harness.mjs";
import { screenViews } from "./views.mjs";

const { h, opened } = harnessForFile({ mode: "scripted" });
const views = screenViews(h, opened);

// Texts that overflow their element, and English dictionary texts shown where the language's
// dictionary says something else.
// The page runtime's interface: the exports of the page's modules together.
async function problems(page, lang) {
  return page.evaluate(async (lang) => {
    const g = Object.assign({}, ...(await Promise.all([...document.querySelectorAll('script[src*="/assets/"], link[rel="modulepreload"][href*="/assets/"]')].map((e) => import(e.src || e.href)))));
    const leaves = (node, path = []) =>
      node && typeof node === "object" ? Object.entries(node).flatMap(([k, v]) => leaves(v, [...path, k])) : [[path.join("."), node]];
    const english = new Map(leaves(g.dictionaryFor("en")));
    const own = new Map(leaves(g.dictionaryFor(lang)));
    const untranslated = new Set();
    for (const [key, text] of english) {
      if (typeof text === "string" && text.trim().length > 3 && own.get(key) !== text) untranslated.add(text.trim());
    }
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent.trim();
      const el = n.parentElement;
      if (!text || !el || el.closest("[hidden], script, style")) continue;
      const style = getComputedStyle(el);
      if (style.visibility === "hidden" || style.display === "none" || el.getClientRects().length === 0) continue;
      if (lang !== "en" && untranslated.has(text)) out.push(`English: "${text}"`);
      if (el.closest(".truncate")) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const r = range.getBoundingClientRect();
      const box = el.getBoundingClientRect();
      if (r.width === 0) continue;
      if (r.right > box.right + 1 || r.left < box.left - 1 || r.right > window.innerWidth + 1) {
        out.push(`overflow: "${text.slice(0, 60)}" (${Math.round(r.right - box.right)} px)`);
      }
    }
    return out;
  }, lang);
}

describe("six languages", () => {
  for (const lang of ["en", "es", "fr", "de", "pt", "ja"]) {
    test(`${lang}: onboarding, sign-up, boot screen, shell, account and the tab views fit and are translated`, async () => {
      const found = [];
      for (const view of ["onboarding", "signup", "boot", "shell", "account", "home", "notes", "meetings", "snippets", "dictionary", "styles", "settings", "team"]) {
        const page = await views[view](lang, "light");
        await page.evaluate(() => document.fonts.ready);
        for (const p of await problems(page, lang)) found.push(`${view}: ${p}`);
        await page.close();
      }
      assert.deepEqual(found, []);
    });
  }
});
