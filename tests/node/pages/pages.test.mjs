// Both pages in headless Chromium, served by the harness under the product's own policy.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { startHarness } from "./harness.mjs";
import { until } from "./support.mjs";

// Tests reach the page's shared runtime by importing the module the page preloads: the same
// module instance (store, subscriptions, transport) the page itself uses.

function violations(messages) {
  return messages.filter(
    (m) => m.type === "error" || m.type === "pageerror" || /Content.Security.Policy/i.test(m.text),
  );
}

// The height of each meter bar as drawn, as a share of the meter's: the taller of its floor bar
// and its moving bar, clipped by its slot.
async function barScales(page) {
  return page.$$eval("[data-bar]", (slots) =>
    slots.map((slot) => {
      const full = slot.getBoundingClientRect().height;
      const height = (part) => slot.querySelector(`[data-part="${part}"]`)?.getBoundingClientRect().height ?? 0;
      return Math.round((Math.max(height("floor"), Math.min(full, height("wave"))) / full) * 1000) / 1000;
    }),
  );
}

describe("pages against the real dispatcher", () => {
  let h;
  before(async () => {
    h = await startHarness({ mode: "real" });
  });
  after(async () => {
    await h?.close();
  });

  test("both pages load under the policy with no violation", async () => {
    for (const path of ["/", "/sorv-bar.html"]) {
      const { page, response, messages } = await h.open(path);
      const policy = response.headers()["content-security-policy"];
      assert.match(policy, /connect-src ipc: /);
      assert.doesNotMatch(policy.split("connect-src")[1], /'self'/);
      await page.waitForSelector("#root > *"); // the page drew its view
      // Style sheets and the font face applied: the page's own CSS is in force.
      await page.evaluate(() => document.fonts.ready);
      const sheets = await page.evaluate(() => document.styleSheets.length);
      assert.ok(sheets >= (path === "/" ? 2 : 2), `${path}: ${sheets} style sheets`);
      await page.waitForTimeout(200);
      assert.deepEqual(violations(messages), [], `${path}: console reported problems`);
      await page.close();
    }
  });

  test("the bar's nonce style applies and a fresh nonce comes with every load", async () => {
    const a = await h.open("/sorv-bar.html");
    const b = await h.open("/sorv-bar.html");
    const nonce = (r) => /'nonce-(\d+)'/.exec(r.headers()["content-security-policy"])[1];
    assert.notEqual(nonce(a.response), nonce(b.response));
    const overflow = await a.page.evaluate(() => getComputedStyle(document.body).overflow);
    assert.equal(overflow, "hidden");
    // An inline style element without the nonce is refused on the bar page.
    const applied = await a.page.evaluate(async () => {
      const s = document.createElement("style");
      s.textContent = "body { outline: 3px solid red }";
      document.head.appendChild(s);
      await new Promise((r) => setTimeout(r, 50));
      return getComputedStyle(document.body).outlineStyle;
    });
    assert.equal(applied, "none");
    await a.page.close();
    await b.page.close();
  });

  test("inline scripts do not run; no eval source; no network request for commands", async () => {
    const { page, response, messages } = await h.open("/");
    assert.doesNotMatch(response.headers()["content-security-policy"], /unsafe-eval/);
    const result = await page.evaluate(async () => {
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.body.appendChild(s);
      let fetched = "no";
      try {
        await fetch("/index.html");
        fetched = "yes";
      } catch {
        fetched = "blocked";
      }
      return { inline: window.__inlineRan === true, fetched };
    });
    assert.deepEqual(result, { inline: false, fetched: "blocked" });
    assert.ok(messages.some((m) => /Content Security Policy/i.test(m.text)));
    await page.close();
  });

  // The page runtime's interface: the exports of the page's modules together.
  test("an invoke round-trips through the real dispatcher", async () => {
    const { page } = await h.open("/");
    const settings = await page.evaluate(async () => {
      const g = Object.assign({}, ...(await Promise.all([...document.querySelectorAll('script[src*="/assets/"], link[rel="modulepreload"][href*="/assets/"]')].map((e) => import(e.src || e.href)))));
      return g.api.getSettings();
    });
    assert.equal(typeof settings, "object");
    assert.ok("hotkey" in settings, JSON.stringify(settings));
    assert.ok("cloud_consent_version" in settings);

    const updated = await page.evaluate(async () => {
      const g = Object.assign({}, ...(await Promise.all([...document.querySelectorAll('script[src*="/assets/"], link[rel="modulepreload"][href*="/assets/"]')].map((e) => import(e.src || e.href)))));
      return g.api.updateSettings({ theme: "dark" });
    });
    assert.equal(updated.theme, "dark");

    const unknown = await page.evaluate(async () => {
      const g = Object.assign({}, ...(await Promise.all([...document.querySelectorAll('script[src*="/assets/"], link[rel="modulepreload"][href*="/assets/"]')].map((e) => import(e.src || e.href)))));
      return g.invoke("no_such_command").catch((e) => `rejected: ${e}`);
    });
    assert.equal(unknown, "rejected: Command no_such_command not found");

    const calls = (await h.calls()).filter((c) => c.label === "main" && c.cmd !== "plugin:os|platform");
    const names = calls.map((c) => c.cmd);
    assert.ok(names.includes("get_settings") && names.includes("update_settings"), names.join());
    assert.deepEqual(calls.find((c) => c.cmd === "update_settings").args, { patch: { theme: "dark" } });
    await page.close();
  });

  test("answers reach the page with their keys in the order the commands wrote them", async () => {
    const source = new URL("../../../", import.meta.url);
    const lanes = JSON.parse(readFileSync(new URL("ui/lanes.json", source), "utf8"));
    const settingsFile = JSON.parse(
      readFileSync(new URL("tests/fixtures/settings/defaults.json", source), "utf8"),
    );
    const { page } = await h.open("/");
    const keys = await page.evaluate(async () => {
      const g = Object.assign({}, ...(await Promise.all([...document.querySelectorAll('script[src*="/assets/"], link[rel="modulepreload"][href*="/assets/"]')].map((e) => import(e.src || e.href)))));
      const caps = await g.invoke("platform_caps");
      const settings = await g.invoke("get_settings");
      return { caps: Object.keys(caps), settings: Object.keys(settings) };
    });
    // The features as the matrix lists them, then "lane" and "os"; the settings in file order.
    assert.deepEqual(keys.caps, [...Object.keys(lanes.features), "lane", "os"]);
    assert.equal(keys.settings.length, 40);
    assert.deepEqual(keys.settings, Object.keys(settingsFile));
    await page.close();
  });

  test("a refused plugin key answers the exact refusal text; granted ones pass", async () => {
    const { page } = await h.open("/sorv-bar.html");
    const out = await page.evaluate(async () => {
      const g = Object.assign({}, ...(await Promise.all([...document.querySelectorAll('script[src*="/assets/"], link[rel="modulepreload"][href*="/assets/"]')].map((e) => import(e.src || e.href)))));
      const r = (cmd) => g.invoke(cmd, {}).then((v) => ({ ok: v }), (e) => ({ err: e }));
      return {
        setSize: await r("plugin:window|set_size"),
        drag: await r("plugin:window|start_dragging"),
        shortcut: await r("plugin:global-shortcut|register"),
        platform: await r("plugin:os|platform"),
      };
    });
    assert.deepEqual(out.setSize, { err: "Command plugin:window|set_size not allowed by ACL" });
    assert.deepEqual(out.drag, { err: "Command plugin:window|start_dragging not allowed by ACL" });
    assert.deepEqual(out.shortcut, { err: "Command plugin:global-shortcut|register not allowed by ACL" });
    assert.deepEqual(out.platform, { ok: "linux" });
    await page.close();
  });

  test("window labels: sorv-bar-2 may call shell services, another label may not", async () => {
    for (const [label, allowed] of [["sorv-bar-2", true], ["settings", false]]) {
      const { page } = await h.open("/sorv-bar.html", { label });
      const r = await page.evaluate(async () => {
        const g = Object.assign({}, ...(await Promise.all([...document.querySelectorAll('script[src*="/assets/"], link[rel="modulepreload"][href*="/assets/"]')].map((e) => import(e.src || e.href)))));
        return g.currentWindow().show().then(() => "ok", (e) => e);
      });
      assert.equal(r, allowed ? "ok" : "Command plugin:window|show not allowed by ACL", label);
      await page.close();
    }
  });

  test("a page not served from the program's origin reaches no command", async () => {
    const page = await h.context.newPage();
    await page.goto("data:text/html,<p>elsewhere</p>");
    const before = (await h.calls()).length;
    const r = JSON.parse(
      await page.evaluate(() =>
        window.__sorvInvoke({ cmd: "update_settings", args: { patch: { theme: "light" } }, label: "main" }),
      ),
    );
    assert.equal(r.ok, false);
    assert.equal(r.value, "Command update_settings not allowed by ACL");
    const { page: own } = await h.open("/");
    const theme = await own.evaluate(async () => {
      const g = Object.assign({}, ...(await Promise.all([...document.querySelectorAll('script[src*="/assets/"], link[rel="modulepreload"][href*="/assets/"]')].map((e) => import(e.src || e.href)))));
      return (await g.api.getSettings()).theme;
    });
    assert.notEqual(theme, "light");
    assert.ok((await h.calls()).length > before);
    await page.close();
    await own.close();
  });

  test("an event reaches its page and the level meter follows sorv:level", async () => {
    const { page } = await h.open("/sorv-bar.html");
    await page.waitForSelector('[data-look="idle"]');
    // The bar shows its meter on the active pill only.
    assert.equal(await page.$("[data-bar]"), null);

    await h.emit("sorv:state", "recording");
    await page.waitForSelector('[data-state="recording"]');
    // The bars follow the level: wait until they rose, then watch them over a few frames.
    const scalesAll = (lo, hi) =>
      until(async () => (await barScales(page)).every((s) => s >= lo && s <= hi), { timeout: 20000, what: `bars within ${lo}-${hi}` });
    await h.emit("sorv:level", 0.5);
    await scalesAll(0.239, 0.601);
    const seen = new Set();
    for (let i = 0; i < 5; i++) {
      const scales = await barScales(page);
      assert.equal(scales.length, 8);
      for (const s of scales) assert.ok(s >= 0.239 && s <= 0.601, `scale ${s} at level 0.5`);
      seen.add(scales.join());
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    }
    assert.ok(seen.size > 1, "the bars did not move");
    await h.emit("sorv:level", 0);
    await scalesAll(0.15, 0.15);
    assert.deepEqual(await barScales(page), Array(8).fill(0.15));

    // Out of recording the bars rest at their start scale.
    await h.emit("sorv:state", "error");
    await page.waitForSelector('[data-state="error"]');
    await scalesAll(0.25, 0.25);
    assert.deepEqual(await barScales(page), Array(8).fill(0.25));
    await page.close();
  });

  test("the level meter moves by CSS animations alone, and nothing moves once the take ends", async () => {
    // Every animation-frame request the page makes is counted, and which are still waiting.
    const { page: first } = await h.open("/sorv-bar.html");
    const page = await first.context().newPage();
    await first.close();
    await page.addInitScript(() => {
      const request = window.requestAnimationFrame.bind(window);
      const cancel = window.cancelAnimationFrame.bind(window);
      const frames = (window.__frames = { waiting: new Set(), ran: 0 });
      window.requestAnimationFrame = (callback) => {
        const id = request((t) => {
          frames.waiting.delete(id);
          frames.ran += 1;
          callback(t);
        });
        frames.waiting.add(id);
        return id;
      };
      window.cancelAnimationFrame = (id) => {
        frames.waiting.delete(id);
        cancel(id);
      };
      // Two frames of the test's own, outside the count.
      window.__twoFrames = () => new Promise((done) => request(() => request(done)));
    });
    await h.open("/sorv-bar.html", { page });
    await page.waitForSelector('[data-look="idle"]');
    // No script asks for frames: once the page's own updates are done, two frames pass without
    // a frame callback of the page's.
    const noFrameLoop = async () => {
      await page.waitForFunction(() => window.__frames.waiting.size === 0, null, { polling: 20 });
      const ran = await page.evaluate(() => window.__frames.ran);
      await page.evaluate(() => window.__twoFrames());
      assert.equal(await page.evaluate(() => window.__frames.ran), ran, "the page ran a frame callback");
    };
    const meterAnimations = () =>
      page.evaluate(() => document.getAnimations().filter((a) => a instanceof CSSAnimation && a.playState === "running" && a.effect?.target?.closest?.("[data-bar]")).length);

    for (const state of ["recording", "transcribing"]) {
      await h.emit("sorv:state", state);
      await page.waitForSelector(`[data-state="${state}"]`);
      await h.emit("sorv:level", 0.5);
      // The bars move from frame to frame, each by its own animation.
      const before = (await barScales(page)).join();
      await until(async () => (await barScales(page)).join() !== before, { timeout: 20000, what: `bars moving while ${state}` });
      assert.equal(await meterAnimations(), 8, `one wave per bar while ${state}`);
      await noFrameLoop();
    }

    // The take ends with a notice: the bars rest and nothing of the meter runs; then idle.
    await h.emit("sorv:state", "error");
    await page.waitForSelector('[data-state="error"]');
    assert.equal(await meterAnimations(), 0);
    assert.deepEqual(await barScales(page), Array(8).fill(0.25));
    await noFrameLoop();
    await h.emit("sorv:state", "idle");
    await page.waitForSelector('[data-look="idle"]');
    await noFrameLoop();
    await page.close();
  });

  test("an event for one window reaches only that window's pill-hover subscription", async () => {
    const { page: bar } = await h.open("/sorv-bar.html");
    const { page: main } = await h.open("/");
    const subscribe = async (page) =>
      page.evaluate(async () => {
        const g = Object.assign({}, ...(await Promise.all([...document.querySelectorAll('script[src*="/assets/"], link[rel="modulepreload"][href*="/assets/"]')].map((e) => import(e.src || e.href)))));
        window.__hints = [];
        await g.onPillHover((hint) => window.__hints.push(hint));
      });
    await subscribe(bar);
    await subscribe(main);
    await h.emit("sorv:pill-hover", "to the bar", "sorv-bar");
    await h.emit("sorv:pill-hover", "to everyone", null);
    await bar.waitForTimeout(50);
    assert.deepEqual(await bar.evaluate(() => window.__hints), ["to the bar"]);
    assert.deepEqual(await main.evaluate(() => window.__hints), []);
    await bar.close();
    await main.close();
  });
});

describe("pages against scripted answers", () => {
  let h;
  before(async () => {
    h = await startHarness({ mode: "scripted" });
  });
  after(async () => {
    await h?.close();
  });

  test("wrapper defaults and fallbacks reach the harness as sent", async () => {
    await h.script({
      list_history: { ok: true, value: [] },
      start_signin: { ok: true, value: null },
      is_busy: { ok: false, value: "core unreachable" },
    });
    const { page } = await h.open("/");
    const out = await page.evaluate(async () => {
      const g = Object.assign({}, ...(await Promise.all([...document.querySelectorAll('script[src*="/assets/"], link[rel="modulepreload"][href*="/assets/"]')].map((e) => import(e.src || e.href)))));
      return {
        history: await g.api.listHistory(),
        signin: await g.api.startSignin(),
        busy: await g.api.isBusy(),
        idle: await g.api.systemIdleSeconds(),
      };
    });
    assert.deepEqual(out, { history: [], signin: null, busy: true, idle: null });
    const calls = await h.calls();
    const args = (cmd) => calls.find((c) => c.cmd === cmd).args;
    assert.deepEqual(args("list_history"), { limit: 50, offset: 0 });
    assert.deepEqual(args("start_signin"), { page: "signin", provider: null });
    await page.close();
  });
});
