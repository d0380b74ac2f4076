// The bar page in headless Chromium, served by the harness under the product's policy, with
// scripted command answers and the core's events sent by the test. Time is the page's own
// fake clock, moved by the test.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import { startHarness } from "./harness.mjs";
import { pauseClock, until } from "./support.mjs";

function violations(messages) {
  return messages.filter(
    (m) => m.type === "error" || m.type === "pageerror" || /Content.Security.Policy/i.test(m.text),
  );
}

describe("the bar page", () => {
  let h;
  before(async () => {
    h = await startHarness({ mode: "scripted" });
    await h.script({
      ui_language: { ok: true, value: "en" },
      get_settings: { ok: true, value: { quick_mode: "structured" } },
      start_recording: { ok: true, value: null },
      stop_recording: { ok: true, value: null },
      cycle_quick_mode: { ok: true, value: "prompt" },
      settle_sorv_bar_notice: { ok: true, value: null },
    });
  });
  after(async () => {
    await h?.close();
  });
  // Pages left open by a failed test would still take the next test's events.
  const opened = [];
  afterEach(async () => {
    for (const page of opened.splice(0)) await page.close().catch(() => {});
  });

  // A bar page of the window's size on a paused fake clock, its effects run (so it listens to
  // events); `calls()` lists the commands it sent since it opened. Only the test moves the
  // clock. (The size is set after loading: a page resized before its first load draws no frames
  // in this Chromium.)
  async function openBar({ label, scale } = {}) {
    const before = (await h.calls()).length;
    const page = await h.context.newPage();
    opened.push(page);
    await page.clock.install({ time: 0 });
    if (scale) {
      // A display scale is set before loading: Chromium tells no media query listener of a later
      // emulated change.
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Emulation.setDeviceMetricsOverride", {
        width: 320,
        height: 96,
        deviceScaleFactor: scale,
        mobile: false,
      });
    }
    const bar = await h.open("/sorv-bar.html", { label, page });
    if (!scale) await page.setViewportSize({ width: 320, height: 96 });
    // Paused a moment after the page's present time (loading may take long on a busy machine).
    await pauseClock(page);
    await page.waitForSelector('[data-look="idle"]');
    const calls = async () => (await h.calls()).slice(before).map((c) => c.cmd);
    // The first calls cross two processes: wait for them in real time, however long a busy
    // machine takes, moving the paused clock a little between looks.
    await until(async () => (await calls()).length >= 2 || (await page.clock.runFor(20), false), {
      what: "the bar's first calls",
    });
    assert.deepEqual((await calls()).sort(), ["get_settings", "ui_language"]);
    return { ...bar, calls };
  }

  // A click in the middle of a part (the mouse itself: element clicks wait for animation frames,
  // which the paused clock holds back).
  // The pill pops in with a CSS animation (moved down and scaled), which runs on real time
  // whatever the fake clock says: measured before it ends, the middle is not where the part will
  // be when the click lands on a slow machine. So the part's and its ancestors' animations end
  // first.
  async function clickPart(page, part, options) {
    await page.$eval(`[data-part="${part}"]`, async (e) => {
      for (let n = e; n; n = n.parentElement) {
        await Promise.all(n.getAnimations().map((a) => a.finished.catch(() => {})));
      }
    });
    const r = await page.$eval(`[data-part="${part}"]`, (e) => e.getBoundingClientRect().toJSON());
    await page.mouse.click(r.x + r.width / 2, r.y + r.height / 2, options);
  }

  // The text of a part of the page once it reads `want` (events render a moment later).
  async function expectText(page, part, want) {
    const read = () => page.textContent(`[data-part="${part}"]`).catch(() => null);
    await until(async () => (await read()) === want, { what: `${part} to read ${want}` }).catch(() => {});
    assert.equal(await read(), want, part);
  }

  test("idle: a left click starts a take, a right click switches the mode without a menu", async () => {
    const { page, calls, messages } = await openBar();
    await page.waitForSelector('[data-part="marker"]');
    await page.evaluate(() => {
      window.__menus = [];
      window.addEventListener("contextmenu", (e) => window.__menus.push(e.defaultPrevented));
    });
    await page.mouse.click(160, 60);
    await page.mouse.click(20, 20, { button: "right" });
    // The calls travel from the page to the test: wait for both (and a moment for any extra one).
    await until(async () => (await calls()).length >= 4, { what: "the clicks' calls" });
    await page.waitForTimeout(100);
    assert.deepEqual((await calls()).slice(2), ["start_recording", "cycle_quick_mode"]);
    assert.deepEqual(await page.evaluate(() => window.__menus), [true]);
    assert.deepEqual(violations(messages), []);
    await page.close();
  });

  test("recording: the stop button sends exactly one stop, the pill one too", async () => {
    const { page, calls } = await openBar();
    await h.emit("sorv:state", "recording");
    await page.waitForSelector('[data-part="stop"]');
    await expectText(page, "label", "Recording…");
    assert.equal(await page.getAttribute('[data-part="pill"]', "title"), "Click to stop dictating");
    assert.equal(await page.getAttribute('[data-part="stop"]', "aria-label"), "Stop dictating");
    const stops = async () => (await calls()).filter((c) => c === "stop_recording").length;
    await clickPart(page, "stop");
    await until(async () => (await stops()) >= 1, { what: "stop" });
    await page.waitForTimeout(100);
    assert.deepEqual((await calls()).filter((c) => c === "stop_recording"), ["stop_recording"]);
    await clickPart(page, "label");
    await until(async () => (await stops()) >= 2, { what: "second stop" });
    await page.waitForTimeout(100);
    assert.equal((await calls()).filter((c) => c === "stop_recording").length, 2);
    // A right click on the pill switches the mode; a left click while transcribing does nothing.
    await clickPart(page, "pill", { button: "right" });
    await until(async () => (await calls()).includes("cycle_quick_mode"), { what: "mode switch" });
    await h.emit("sorv:state", "transcribing");
    await page.waitForSelector('[data-part="stop"]', { state: "detached" });
    await clickPart(page, "pill");
    await page.waitForTimeout(100);
    const after = await calls();
    assert.equal(after.filter((c) => c === "stop_recording").length, 2);
    assert.equal(after.filter((c) => c === "start_recording").length, 0);
    assert.equal(after.filter((c) => c === "cycle_quick_mode").length, 1);
    await page.close();
  });

  test("at a device pixel ratio of 1.5 the idle marker is still 52 x 7 device pixels", async () => {
    const { page } = await openBar({ scale: 1.5 });
    assert.equal(await page.evaluate(() => window.devicePixelRatio), 1.5);
    // 34.67 x 4.67 CSS pixels, to the layout's 1/64 px.
    const box = await page.$eval('[data-part="marker"]', (m) => {
      const r = m.getBoundingClientRect();
      return { w: r.width, h: r.height, bottom: window.innerHeight - r.bottom };
    });
    assert.ok(Math.abs(box.w - 52 / 1.5) <= 1 / 64, `width ${box.w}`);
    assert.ok(Math.abs(box.h - 7 / 1.5) <= 1 / 64, `height ${box.h}`);
    assert.equal(box.bottom, 4);
    await page.close();
  });

  test("a screenshot without background is transparent outside the pill", async () => {
    const { page } = await openBar();
    await h.emit("sorv:state", "recording");
    await page.waitForSelector('[data-part="stop"]');
    await page.clock.runFor(500); // the entrance animation ends
    await page.waitForTimeout(450);
    const pill = await page.$eval('[data-part="pill"]', (p) => {
      const r = p.getBoundingClientRect();
      return { x: r.x, y: r.y, w: r.width, h: r.height };
    });
    const png = await page.screenshot({ omitBackground: true });
    await page.close();
    // Decode the picture in a blank page of the browser and read its alpha channel.
    const blank = await h.context.newPage();
    const alpha = await blank.evaluate(async ({ data, pill }) => {
      const img = new Image();
      img.src = `data:image/png;base64,${data}`;
      await img.decode();
      const canvas = new OffscreenCanvas(img.width, img.height);
      const ctx = canvas.getContext("2d");
      ctx.drawImage(img, 0, 0);
      const px = ctx.getImageData(0, 0, img.width, img.height).data;
      let outside = 0;
      let inside = 0;
      for (let y = 0; y < img.height; y++) {
        for (let x = 0; x < img.width; x++) {
          const a = px[(y * img.width + x) * 4 + 3];
          const inPill = x >= pill.x - 16 && x <= pill.x + pill.w + 16 && y >= pill.y - 16;
          if (!inPill && a !== 0) outside++;
          if (x > pill.x + 4 && x < pill.x + pill.w - 4 && y > pill.y + 4 && y < pill.y + pill.h - 4 && a > 0) inside++;
        }
      }
      return { outside, inside, size: [img.width, img.height] };
    }, { data: png.toString("base64"), pill });
    await blank.close();
    assert.deepEqual(alpha.size, [320, 96]);
    assert.equal(alpha.outside, 0);
    assert.ok(alpha.inside > 100, `pill pixels ${alpha.inside}`);
  });

  test("notices: four seconds each from their arrival, ended at once by a state", async () => {
    const { page, calls } = await openBar();
    await h.emit("sorv:error", "hotkey_taken: Ctrl+Space is taken");
    await page.waitForSelector('[data-look="active"]');
    await expectText(page, "label", "Ctrl+Space is taken");
    await page.clock.runFor(3000);
    await h.emit("sorv:error", "Second failure");
    await expectText(page, "label", "Second failure");
    await page.clock.runFor(3900); // 6.9 s after the first: the second still shows
    await expectText(page, "label", "Second failure");
    assert.deepEqual((await calls()).filter((c) => c === "settle_sorv_bar_notice"), []);
    await page.clock.runFor(200);
    await page.waitForSelector('[data-look="idle"]');
    await until(async () => (await calls()).includes("settle_sorv_bar_notice"), { what: "notice settled" });
    assert.equal((await calls()).filter((c) => c === "settle_sorv_bar_notice").length, 1, (await calls()).join());

    // A recording state during a notice replaces it at once; no settle follows.
    await h.emit("sorv:mic", { kind: "muted", device: "USB Mic", lang: "en" });
    await expectText(page, "label", "Mic is muted");
    await h.emit("sorv:state", "recording");
    await expectText(page, "label", "Recording…");
    await page.clock.runFor(5000);
    assert.equal((await calls()).filter((c) => c === "settle_sorv_bar_notice").length, 1);
    await expectText(page, "label", "Recording…");

    // A blocked microphone shows in amber; a fallback notice changes nothing.
    await h.emit("sorv:mic", { kind: "blocked", device: null, lang: "en" });
    await expectText(page, "label", "The system blocked the mic");
    assert.match(await page.getAttribute('[data-part="label"]', "class"), /sorvbar-warn/);
    await h.emit("sorv:state", "idle");
    await h.emit("sorv:mic", { kind: "fallback", device: "Headset", lang: "en" });
    assert.equal(await page.$('[data-look="idle"]') !== null, true);
    // A verification refusal shows its short text; another code shows "Error".
    await h.emit("sorv:blocked", { code: "verify_required", email_sent: true, message: "", lang: "en" });
    await expectText(page, "label", "Confirm your email to dictate");
    await h.emit("sorv:blocked", { code: "plan_limit", message: "Over the limit", lang: "en" });
    await expectText(page, "label", "Error");
    await h.emit("sorv:error", "audio:");
    await expectText(page, "label", "");
    await page.close();
  });

  test("transcribing: the label moves on with the seconds and after a retry", async () => {
    const { page } = await openBar();
    await h.emit("sorv:state", "transcribing");
    await expectText(page, "label", "Transcribing…");
    await page.clock.runFor(5900); // the clock starts with the state's effect, a frame later
    await expectText(page, "label", "Transcribing…");
    await page.clock.runFor(200);
    await expectText(page, "label", "Still uploading…");
    await page.clock.runFor(9000);
    await expectText(page, "label", "Slow connection…");
    await h.emit("sorv:retrying", null);
    await expectText(page, "label", "Reconnecting…");
    await h.emit("sorv:state", "idle");
    await h.emit("sorv:state", "transcribing");
    await expectText(page, "label", "Transcribing…");
    // An earlier take's upload retried while a newer take records: the newer take's transcribing
    // is not "Reconnecting…".
    await h.emit("sorv:state", "recording");
    await expectText(page, "label", "Recording…");
    await page.clock.runFor(100);
    await h.emit("sorv:retrying", "network");
    await page.clock.runFor(100);
    await h.emit("sorv:state", "transcribing");
    await expectText(page, "label", "Transcribing…");
    await h.emit("sorv:retrying", "network");
    await expectText(page, "label", "Reconnecting…");
    await page.close();
  });

  test("quick-mode flashes last 1,400 ms from their own event; hints name the mode", async () => {
    const { page } = await openBar();
    await h.emit("sorv:quick-mode", "prompt");
    await expectText(page, "hint", "Prompting");
    await page.clock.runFor(1000);
    await h.emit("sorv:quick-mode", "raw");
    await expectText(page, "hint", "Raw");
    await page.clock.runFor(1300);
    await expectText(page, "hint", "Raw");
    await page.clock.runFor(200);
    await page.waitForSelector('[data-part="marker"]');

    // The hint of this window only; with "raw" it names the mode.
    await h.emit("sorv:pill-hover", "Hold Ctrl+Space", "sorv-bar-2");
    assert.ok(await page.$('[data-part="marker"]'));
    await h.emit("sorv:pill-hover", "Hold Ctrl+Space", "sorv-bar");
    await expectText(page, "hint", "Hold Ctrl+Space · Raw");
    await h.emit("sorv:quick-mode", "structured");
    await page.clock.runFor(1500);
    await expectText(page, "hint", "Hold Ctrl+Space");
    await h.emit("sorv:pill-hover", null, "sorv-bar");
    await page.waitForSelector('[data-part="marker"]');
    await page.close();
  });

  test("a tap-latched take speaks the latch's language; a running take shows idle until told", async () => {
    const { page } = await openBar();
    await h.emit("sorv:state", "recording");
    await h.emit("sorv:latched", { latched: true, kind: "tap", lang: "ja" });
    const ja = await page.evaluate(async () => {
      const g = await import(document.querySelector('link[rel="modulepreload"][href*="/assets/pagecore-"]').href);
      return g.barDictionaryFor("ja").bar.tapListening;
    });
    await expectText(page, "label", ja);
    await h.emit("sorv:latched", { latched: true, kind: "tap", lang: "en" });
    await expectText(page, "label", "Listening · tap to stop");
    await h.emit("sorv:state", "transcribing");
    await h.emit("sorv:state", "recording");
    await expectText(page, "label", "Recording…");
    await page.close();

    const late = await openBar();
    assert.ok(await late.page.$('[data-part="marker"]'));
    await late.page.close();
  });

  // Every bar is a page of its own in the web process: the main window's runtime (its six
  // dictionaries, the sign-in client, the updater) would cost each bar that memory again.
  test("a bar loads its own script and the shared page core, nothing of the main window's", async () => {
    const page = await h.context.newPage();
    opened.push(page);
    const scripts = [];
    page.on("request", (r) => {
      const path = new URL(r.url()).pathname;
      if (path.endsWith(".js")) scripts.push(path);
    });
    await h.open("/sorv-bar.html", { page });
    await page.waitForSelector('[data-look="idle"]');
    assert.ok(scripts.some((path) => path.startsWith("/assets/sorv-bar-")), scripts.join(" "));
    assert.deepEqual(
      scripts.filter((path) => !/^\/assets\/(sorv-bar|pagecore)-/.test(path)),
      [],
    );
    await page.close();
  });
});
