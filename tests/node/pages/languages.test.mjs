// Checks in all six languages of the main window's views: no text overflows its box, and no
// English is left where the page language has its own words. The second check compares each view
// with the same view in English: a text shown in both (as text, placeholder, tooltip or
// accessible label) is English left over, unless it is the language's own word for it (a text of
// its dictionary), the view's data (what the scripted answers hold), a name, or one of the texts
// the program keeps in English in every language.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { harnessForFile } from "./harness.mjs";
import { screenViews } from "./views.mjs";

const { h, opened } = harnessForFile({ mode: "scripted" });

// Every string the views' scripted answers and events carry: the data a view shows as it came.
const data = new Set();
const collect = (value) => {
  if (typeof value === "string") data.add(value.trim());
  else if (value && typeof value === "object") Object.values(value).forEach(collect);
};
const recording = new Proxy(
  {},
  {
    get(_, key) {
      if (key === "script") return (answers) => (collect(answers), h.script(answers));
      if (key === "emit") return (event, payload, target) => (collect(payload), h.emit(event, payload, target));
      if (key === "answer") return (cmd, fn) => h.answer(cmd, fn && ((...a) => { const v = fn(...a); collect(v); return v; }));
      return h[key];
    },
  },
);
const views = screenViews(recording, opened);
const VIEWS = ["onboarding", "signup", "password", "reset", "boot", "shell", "account", "home", "notes", "meetings", "snippets", "dictionary", "styles", "settings", "team", "keys"];

// Texts every language shows in English: the API Keys rows, the snippet editor's buttons, "Load
// older", the formatting lab, the session-expired toast and a snippet's use count; and names (of
// the product, of the languages in their own words, of the desktop AI client).
const KEPT_ENGLISH = [
  /^(Groq|OpenAI|Anthropic|Primary STT \(fast \+ cheap\)|Whisper API fallback|Claude Haiku 4\.5 cleanup|Connected|Test|Add|Replace|Cancel|Save|paste api key|Testing…|✓ OK|✗ Failed)$/,
  /^Load older$/,
  /^(FORMATTING LAB|Compare levels|chat register|Running \w+…)$/,
  /^Owner tool\. /,
  /^Your session expired — please sign in again\.$/,
  /^\d+× used$/,
  /^(Sorvanel|Claude Desktop|English|Español|Français|Deutsch|Português( \(Brasil\))?|Italiano|日本語)$/,
  // Dates and times in the web view's own locale, which Spanish pages use (as English ones do).
  /^\d{1,2}\/\d{1,2}\/\d{4}, \d{1,2}:\d{2}\s?[AP]M$/,
];

// The built-in voice commands exist in English and Spanish: every page but a Spanish one names
// them by their English phrase.
const ENGLISH_VOICE_PHRASE =
  /^“(period|comma|question mark|exclamation point|colon|semicolon|new line|new paragraph|open quote … close quote|open paren … close paren|dash|number one … number two)”$/;

/** The texts a page shows: visible text nodes, and the placeholders, tooltips and accessible labels of visible elements. */
function shownTexts(page) {
  return page.evaluate(() => {
    const seen = [];
    const visible = (el) => {
      if (!el || el.closest("[hidden], script, style")) return false;
      const style = getComputedStyle(el);
      return style.visibility !== "hidden" && style.display !== "none" && el.getClientRects().length > 0;
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent.trim();
      if (text && visible(n.parentElement)) seen.push(text);
    }
    for (const el of document.body.querySelectorAll("[placeholder], [title], [aria-label]")) {
      if (!visible(el)) continue;
      for (const name of ["placeholder", "title", "aria-label"]) {
        const text = el.getAttribute(name)?.trim();
        if (text) seen.push(text);
      }
    }
    return seen;
  });
}

/** The text leaves of a language's dictionary, trimmed. */
function dictionaryTexts(page, lang) {
  return page.evaluate(async (lang) => {
    const g = Object.assign({}, ...(await Promise.all([...document.querySelectorAll('script[src*="/assets/"], link[rel="modulepreload"][href*="/assets/"]')].map((e) => import(e.src || e.href)))));
    await g.loadDictionary?.(lang);
    const leaves = (node) => (node && typeof node === "object" ? Object.values(node).flatMap(leaves) : [node]);
    return leaves(g.dictionaryFor(lang)).filter((t) => typeof t === "string").map((t) => t.trim());
  }, lang);
}

// The texts of each view in English, read once.
const englishTexts = new Map();
async function english(view) {
  if (!englishTexts.has(view)) {
    const page = await views[view]("en", "light");
    await page.evaluate(() => document.fonts.ready);
    englishTexts.set(view, new Set(await shownTexts(page)));
    await page.close();
  }
  return englishTexts.get(view);
}

/** English texts left in a view shown in `lang`; `en` the texts of the view in English. */
async function leftInEnglish(en, page, lang) {
  const own = new Set(await dictionaryTexts(page, lang));
  // The generated display name of an account's address is a name, in every language.
  const names = new Set(await page.evaluate(async (addresses) => {
    const g = Object.assign({}, ...(await Promise.all([...document.querySelectorAll('script[src*="/assets/"], link[rel="modulepreload"][href*="/assets/"]')].map((e) => import(e.src || e.href)))));
    return addresses.map((a) => g.generatedName(a));
  }, [...data].filter((d) => /^[^\s@]+@[^\s@]+$/.test(d))));
  const isData = (text) => names.has(text) || [...data].some((d) => d.includes(text));
  return [...new Set(await shownTexts(page))].filter(
    (text) =>
      en.has(text) &&
      (text.match(/\p{Script=Latin}/gu) ?? []).length >= 2 &&
      !own.has(text) &&
      !isData(text) &&
      !KEPT_ENGLISH.some((re) => re.test(text)) &&
      !(lang !== "es" && ENGLISH_VOICE_PHRASE.test(text)),
  );
}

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
    test(`${lang}: every view fits${lang === "en" ? "" : " and has no English left beyond the texts kept in English"}`, async () => {
      const found = [];
      for (const view of VIEWS) {
        // The English view first: the events a view's set-up sends reach every open page.
        const en = lang === "en" ? null : await english(view);
        const page = await views[view](lang, "light");
        await page.evaluate(() => document.fonts.ready);
        for (const p of await problems(page, lang)) {
          const english = /^English: "(.*)"$/s.exec(p)?.[1];
          if (english === undefined || !KEPT_ENGLISH.some((re) => re.test(english))) found.push(`${view}: ${p}`);
        }
        if (en) for (const text of await leftInEnglish(en, page, lang)) found.push(`${view}: English: "${text}"`);
        await page.close();
      }
      assert.deepEqual(found, []);
    });
  }
});
