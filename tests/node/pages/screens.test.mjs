// Screenshots of the main window's views (light and dark; the onboarding and the shell also in
// Japanese and German, home and settings in Japanese and French).
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { harnessForFile } from "./harness.mjs";
import { screenViews } from "./views.mjs";

const shots = process.env.SORV_SCREENSHOTS || join(process.cwd(), "screenshots");
mkdirSync(shots, { recursive: true });

const { h, opened } = harnessForFile({ mode: "scripted" });
const views = screenViews(h, opened);

async function snap(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(250);
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

describe("screenshots", () => {
  const cases = [];
  for (const view of Object.keys(views)) for (const theme of ["light", "dark"]) cases.push([view, "en", theme]);
  for (const view of ["onboarding", "shell"]) for (const lang of ["ja", "de"]) cases.push([view, lang, "light"]);
  for (const view of ["home", "settings"]) for (const lang of ["ja", "fr"]) cases.push([view, lang, "light"]);
  for (const [view, lang, theme] of cases) {
    test(`${view} ${lang} ${theme}`, async () => {
      await h.context.pages()[0]?.emulateMedia?.({ colorScheme: theme });
      const page = await views[view](lang, theme);
      await page.emulateMedia({ colorScheme: theme });
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      await snap(page, `${view}-${lang}-${theme}`);
    });
  }
});
