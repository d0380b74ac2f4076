// The onboarding and sign-in page in Chromium: tabs, the e-mail code (send, paste, cooldown,
// 429 answers, languages), remembered accounts, password sign-in and reset at the stand-in auth
// service, and the browser sign-in's wait and failure. The pages' backend calls are answered at
// their own origin; commands are scripted.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { AUTH_ORIGIN, harnessForFile } from "./harness.mjs";
import { advance, bootScript, err, ok, pauseClock, press, settingsWith, stepUntil, until } from "./support.mjs";

const { h, opened } = harnessForFile({
  mode: "scripted",
  fakeClock: true,
  prepare: (h) => h.addAuthUser("pat@example.com", "correct horse", { full_name: "  Pat Jones ", locale: "fr-FR" }),
});

// `paused`: from the onboarding on, page time moves only when the test moves it (the code's
// cooldown counts down from the send's answer, which may come seconds later on a busy machine).
async function openSignedOut({ storage = { sorvanel_signed_in_here: "1", sorvanel_auto_signin_v1: "1" }, script = {}, lang = "en", paused = false } = {}) {
  await h.script({
    ...bootScript({ signedIn: false, settings: settingsWith({ ui_language: lang }) }),
    set_api_key: ok(null),
    save_credentials: ok(null),
    update_settings: ok(settingsWith({ ui_language: lang, user_email: "x@y.z" })),
    start_signin: ok(null),
    ...script,
  });
  const { page } = await h.open("/", { clock: true, storage });
  opened.push(page);
  await page.waitForSelector("[data-onboarding]");
  // The texts follow the settings' language, which arrives after the first render.
  await page.waitForFunction((l) => document.documentElement.lang === l, lang);
  if (paused) await pauseClock(page);
  return page;
}

// The backend's e-mail code endpoints, answering from a table per path.
function codeBackend(answers) {
  const seen = [];
  h.backend((req) => {
    if (!req.path.startsWith("/auth/email-code/")) return undefined;
    seen.push({ path: req.path, body: req.body });
    const list = answers[req.path];
    const a = Array.isArray(list) ? list.shift() : list;
    return a ?? { status: 500, body: {} };
  });
  return seen;
}

describe("tabs and first appearance", () => {
  test("a device that never signed in starts on Create account and opens the browser once", async () => {
    const page = await openSignedOut({ storage: {} });
    assert.equal(await page.getAttribute("[data-onboarding]", "data-mode"), "signup");
    await until(() => h.callsOf("start_signin").length === 1, { what: "auto open" });
    assert.deepEqual(h.callsOf("start_signin")[0], { page: "create", provider: null });
    await page.waitForSelector("text=Signing you in through your browser");
    // The event leaves once the page knows its install id; a reload before that would drop it.
    await until(() => h.events("signin.auto_open").length === 1, { what: "auto_open event" });
    await page.reload();
    await page.waitForSelector("[data-onboarding]");
    await page.waitForTimeout(300);
    assert.equal(h.callsOf("start_signin").length, 1);
    assert.equal(h.events("signin.auto_open").length, 1);
  });

  test("remembered accounts switch to Sign in until a tab is picked; a stale password opens the form", async () => {
    const page = await openSignedOut({
      storage: { sorvanel_auto_signin_v1: "1" },
      script: {
        list_saved_accounts: ok([{ email: "old@example.com", last_used_at: 1, display_name: "Old Friend" }]),
        signin_with_saved_account: err("auth error: 400 invalid_grant"),
      },
    });
    await page.waitForSelector('[data-onboarding][data-mode="signin"] [data-saved-account="old@example.com"]');
    await page.click('[data-saved-account="old@example.com"]');
    await page.waitForSelector("[data-error]");
    assert.equal(await page.textContent("[data-error]"), "Your password for old@example.com has changed. Sign in fresh below.");
    assert.equal(await page.inputValue("[data-pw-email]"), "old@example.com");
    await page.click('[data-forget="old@example.com"]');
    await page.waitForSelector("[data-saved-accounts]", { state: "detached" });
    assert.deepEqual(h.callsOf("forget_account"), [{ email: "old@example.com" }]);
    assert.equal(h.callsOf("signin_with_saved_account").length, 1);
  });
});

describe("e-mail code", () => {
  test("send, paste a sentence with the code, sign in; a second send within 60 s makes no request", async () => {
    const seen = codeBackend({
      "/auth/email-code/send": { status: 200, body: {} },
      "/auth/email-code/verify": { status: 200, body: { access_token: "acc-1", refresh_token: "ref-1", is_new: true } },
    });
    const page = await openSignedOut({ script: { hydrate_identity: ok(settingsWith({ user_name: "Ana" })) }, paused: true });
    await page.fill("[data-email]", "  Ana@Example.COM ");
    await page.click("[data-send-code]");
    await page.waitForSelector("[data-code-form]");
    assert.match(await page.textContent("[data-code-form]"), /We sent a 6-digit code to ana@example.com, enter it below\./);
    assert.equal(await page.textContent("[data-resend]"), "Resend code in 60s");
    await press(page, "Use a different email");
    await page.fill("[data-email]", "ana@example.com");
    await page.click("[data-send-code]");
    await page.waitForSelector("[data-code-form]");
    assert.equal(seen.length, 1);
    await page.fill("[data-code]", "my code is 123456 thanks");
    await until(() => seen.length === 2, { what: "verify" });
    assert.deepEqual(seen[1], { path: "/auth/email-code/verify", body: { email: "ana@example.com", code: "123456", lang: "en" } });
    await until(() => h.callsOf("update_settings").length === 1, { what: "account recorded" });
    assert.deepEqual(h.callsOf("set_api_key"), [
      { provider: "sorv_session", key: "acc-1" },
      { provider: "sorv_session_refresh", key: "ref-1" },
    ]);
    assert.deepEqual(h.callsOf("update_settings")[0], { patch: { user_email: "ana@example.com", user_name: "Ana" } });
    await page.waitForSelector("[data-tab]");
    await until(() => h.events("signin.completed").length === 1, { what: "completed" });
    assert.deepEqual(h.events("signin.completed")[0], { ...h.events("signin.completed")[0], via: "code", is_new: true, page: "signin" });
  });

  // Chromium takes an `autofocus` attribute only for the first element of a document that carries
  // it: the field appears three times here, so the page itself must focus it.
  test("the e-mail field has the focus whenever it appears, and the page's own rule checks it", async () => {
    codeBackend({ "/auth/email-code/send": { status: 200, body: {} } });
    const page = await openSignedOut();
    const typedHere = async (text) => {
      await page.keyboard.press("End");
      await page.keyboard.type(text);
      return page.inputValue("[data-email]");
    };
    assert.equal(await typedHere("ana"), "ana");
    // No engine bubble: the form leaves the check to the page, whose text is in the page's language.
    await page.keyboard.press("Enter");
    await page.waitForSelector("[data-error]");
    assert.equal(await page.textContent("[data-error]"), "That email doesn't look right. Check it and try again.");
    await page.fill("[data-email]", "a@b");
    await page.click("[data-send-code]");
    await page.waitForFunction(() => document.querySelector("[data-error]")?.textContent === "That email doesn't look right. Check it and try again.");
    assert.equal(h.calls().filter((c) => c.cmd === "start_signin").length, 0);

    await page.click("[data-use-password]");
    await page.fill("[data-pw-email]", "pat");
    await page.fill("[data-password]", "secret");
    const asked = (await h.authRequests()).length;
    await page.click("[data-password-submit]");
    await until(async () => (await h.authRequests()).length === asked + 1, { what: "the form sent without an engine bubble" });
    await page.click("[data-code-instead]");
    assert.equal(await typedHere("@example.com"), "pat@example.com");

    await page.click("[data-send-code]");
    await page.waitForSelector("[data-code-form]");
    await page.click("[data-change-email]");
    assert.equal(await typedHere("bo@example.com"), "bo@example.com");
  });

  test("the cooldown counts down and frees the resend button; seven digits give the first six", async () => {
    codeBackend({ "/auth/email-code/send": { status: 200, body: {} }, "/auth/email-code/verify": { status: 400, body: { code: "invalid_code" } } });
    const page = await openSignedOut({ paused: true });
    await page.fill("[data-email]", "ana@example.com");
    await page.click("[data-send-code]");
    await page.waitForSelector("[data-code-form]");
    // The countdown ticks from its first frame on: let that frame come before time moves.
    await page.clock.runFor(20);
    await advance(page, 30_000, 1_000);
    assert.equal(await page.textContent("[data-resend]"), "Resend code in 30s");
    await advance(page, 30_000, 1_000);
    assert.equal(await page.textContent("[data-resend]"), "Resend code");
    assert.equal(await page.isEnabled("[data-resend]"), true);
    await page.fill("[data-code]", "1234567");
    await page.waitForSelector("[data-error]");
    assert.equal(await page.textContent("[data-error]"), "That code isn't right. Check the email and try again.");
    assert.equal(await page.inputValue("[data-code]"), "");
  });

  test("429 answers: a cooldown of 60 s without a wait given; an expired code's address is not told 'already sent'", async () => {
    const seen = codeBackend({
      "/auth/email-code/send": [
        { status: 200, body: {} },
        { status: 429, body: { code: "too_many", reason: "cooldown", error: "Slow down" } },
      ],
      "/auth/email-code/verify": { status: 400, body: { code: "expired_code", error: "Expired" } },
    });
    const page = await openSignedOut({ paused: true });
    await page.fill("[data-email]", "ana@example.com");
    await page.click("[data-send-code]");
    await page.waitForSelector("[data-code-form]");
    await page.fill("[data-code]", "654321");
    await page.waitForSelector("text=Expired");
    // The expired code ended the cooldown: a new send goes out and is refused with a cooldown.
    await press(page, "Use a different email");
    await page.fill("[data-email]", "ana@example.com");
    await page.click("[data-send-code]");
    await page.waitForSelector("[data-code-form]");
    assert.equal(seen.filter((s) => s.path.endsWith("/send")).length, 2);
    assert.match(await page.textContent("[data-code-form]"), /If we already sent a code to ana@example.com/);
    assert.equal(await page.textContent("[data-error]"), "Slow down");
    assert.equal(await page.textContent("[data-resend]"), "Resend code in 60s");
    assert.equal(await page.$("[data-info]"), null);
  });

  test("languages: Spanish shows the server's text, French its own; a retry-after in hours", async () => {
    for (const [lang, want] of [
      ["es", "Correo no válido (servidor)"],
      ["fr", "Cet e-mail ne semble pas valide. Vérifiez-le et réessayez."],
    ]) {
      const seen = codeBackend({ "/auth/email-code/send": { status: 400, body: { code: "bad_email", error: "Correo no válido (servidor)" } } });
      const page = await openSignedOut({ lang });
      await page.fill("[data-email]", "x@y.zz");
      await page.click("[data-send-code]");
      await page.waitForSelector("[data-error]");
      assert.equal(await page.textContent("[data-error]"), want);
      assert.equal(seen[0].body.lang, lang);
      await page.close();
    }
    codeBackend({ "/auth/email-code/send": { status: 429, body: { code: "too_many", reason: "other" }, headers: { "Retry-After": "5400" } } });
    const page = await openSignedOut({ lang: "de" });
    await page.fill("[data-email]", "x@y.zz");
    await page.click("[data-send-code]");
    await page.waitForSelector("[data-error]");
    assert.equal(await page.textContent("[data-error]"), "Zu viele Versuche. Warte 2 Stunden und versuch es dann erneut.");
  });
});

describe("password and browser", () => {
  test("password sign-in at the auth service stores the session, the credentials and the name", async () => {
    const page = await openSignedOut();
    await page.click("[data-use-password]");
    await page.fill("[data-pw-email]", "pat@example.com");
    await page.fill("[data-password]", "wrong one");
    await page.click("[data-password-submit]");
    await page.waitForSelector("[data-error]");
    assert.match(await page.textContent("[data-error]"), /^Wrong email or password\./);
    await page.fill("[data-password]", "correct horse");
    await page.click("[data-password-submit]");
    await until(() => h.callsOf("update_settings").length === 1, { what: "account recorded" });
    assert.deepEqual(h.callsOf("save_credentials"), [{ email: "pat@example.com", password: "correct horse" }]);
    assert.deepEqual(h.callsOf("set_api_key").map((a) => a.provider), ["sorv_session", "sorv_session_refresh"]);
    assert.match(h.callsOf("set_api_key")[0].key, /^[\w-]+\.[\w-]+\.[\w-]+$/);
    assert.deepEqual(h.callsOf("update_settings")[0], { patch: { user_email: "pat@example.com", user_name: "Pat Jones" } });
  });

  test("password reset sends the reset e-mail with the redirect and shows the address as typed", async () => {
    const page = await openSignedOut();
    await page.click("[data-use-password]");
    await page.click("[data-forgot]");
    await page.click("[data-password-submit]");
    assert.equal(await page.textContent("[data-error]"), "Enter your email above first.");
    await page.fill("[data-pw-email]", "Pat@Example.com");
    await page.click("[data-password-submit]");
    await page.waitForSelector("[data-info]");
    assert.equal(await page.textContent("[data-info]"), "Password reset link sent to Pat@Example.com. Check your inbox (and spam folder).");
    const recover = (await h.authRequests()).filter((r) => r.target.startsWith("/auth/v1/recover"));
    assert.equal(recover.length, 1);
    assert.match(recover[0].target, /redirect_to=https%3A%2F%2Fsorvanel\.app%2Fauth%2Fupdate-password/);
    assert.equal(JSON.parse(recover[0].body).email, "Pat@Example.com");
  });

  test("Sorvanel out of reach: the e-mail code, the password sign-in and the reset all say so in the same words", async () => {
    const paths = [
      {
        name: "e-mail code",
        async run(page) {
          await page.fill("[data-email]", "pat@example.com");
          await page.click("[data-send-code]");
        },
      },
      {
        name: "password sign-in",
        async run(page) {
          await page.click("[data-use-password]");
          await page.fill("[data-pw-email]", "pat@example.com");
          await page.fill("[data-password]", "correct horse");
          await page.click("[data-password-submit]");
        },
      },
      {
        name: "password reset",
        async run(page) {
          await page.click("[data-use-password]");
          await page.click("[data-forgot]");
          await page.fill("[data-pw-email]", "pat@example.com");
          await page.click("[data-password-submit]");
        },
      },
    ];
    for (const path of paths) {
      const page = await openSignedOut();
      h.backend(() => ({ abort: "internetdisconnected" }));
      await page.route(`${AUTH_ORIGIN}/**`, (route) => route.abort("internetdisconnected"));
      await path.run(page);
      await page.waitForSelector("[data-error]");
      assert.equal(await page.textContent("[data-error]"), "We couldn't reach Sorvanel. Check your connection and try again.", path.name);
      await page.close();
    }
  });

  test("browser wait: the provider's line, the hint after 60 s, and a failure with its text", async () => {
    const page = await openSignedOut();
    await page.click('[data-provider="google"]');
    await page.waitForSelector("[data-browser-wait]");
    assert.deepEqual(h.callsOf("start_signin"), [{ page: "signin", provider: "google" }]);
    assert.match(await page.textContent("[data-browser-wait]"), /continue with Google/);
    assert.equal(await page.$("[data-browser-wait] .sv-spinner-still"), null);
    await advance(page, 60_000, 60_000);
    await page.waitForSelector("[data-browser-slow]");
    // A wait that long is at rest: the ring stands still (its own picture, not the turning one).
    const ring = await page.$eval("[data-browser-wait] .sv-spinner", (e) => ({ still: e.classList.contains("sv-spinner-still"), mask: getComputedStyle(e).maskImage }));
    assert.deepEqual(ring, { still: true, mask: "none" });
    await h.emit("sorv:signin-error", "access_denied");
    await page.waitForSelector("[data-error]");
    assert.equal(await page.textContent("[data-error]"), "Browser sign-in didn't complete. Try again. access_denied");
    await page.waitForSelector("[data-browser-wait]", { state: "detached" });
  });

  test("the browser wait's spinner turns clockwise once a second in three steps by itself while the page's clock stands, and nothing else on the card changes", async () => {
    const page = await openSignedOut({ paused: true });
    await page.click('[data-provider="google"]');
    await stepUntil(page, "[data-browser-wait] .sv-spinner");
    const spinner = page.locator("[data-browser-wait] .sv-spinner");
    // Where the open quarter of a ring points, in degrees clockwise from the right (the screen's
    // y grows downwards), for each picture: null for a picture that is not a ring with one clearly
    // open quarter (its 30-degree sector holds clearly less ink than any sector 90 degrees or more
    // away). Ink is the distance from the colour of a corner, which lies outside the ring.
    const openAt = (pictures) =>
      page.evaluate(async (list) => {
        const at = [];
        for (const source of list) {
          const picture = source.data
            ? await createImageBitmap(new Blob([Uint8Array.from(atob(source.data), (c) => c.charCodeAt(0))]))
            : source;
          const canvas = new OffscreenCanvas(picture.width ?? picture.displayWidth, picture.height ?? picture.displayHeight);
          const g = canvas.getContext("2d");
          g.drawImage(picture, 0, 0);
          const { data: px, width, height } = g.getImageData(0, 0, canvas.width, canvas.height);
          const sectors = new Array(12).fill(0);
          let sx = 0;
          let sy = 0;
          const [bgR, bgG, bgB, bgA] = [px[0], px[1], px[2], px[3]];
          for (let y = 0; y < height; y++) {
            for (let x = 0; x < width; x++) {
              const i = (y * width + x) * 4;
              const ink = Math.abs(px[i] - bgR) + Math.abs(px[i + 1] - bgG) + Math.abs(px[i + 2] - bgB) + Math.abs(px[i + 3] - bgA);
              const dx = x + 0.5 - width / 2;
              const dy = y + 0.5 - height / 2;
              sectors[Math.floor((((Math.atan2(dy, dx) * 180) / Math.PI + 360) % 360) / 30)] += ink;
              sx += ink * dx;
              sy += ink * dy;
            }
          }
          const gap = (((Math.atan2(-sy, -sx) * 180) / Math.PI + 360) % 360 + 360) % 360;
          const own = sectors[Math.floor(gap / 30) % 12];
          const away = sectors.filter((_, k) => Math.abs(((k * 30 + 15 - gap + 540) % 360) - 180) >= 90);
          at.push(own * 3 < Math.min(...away) ? gap : null);
        }
        return at;
      }, pictures);
    // Which of the three steps (0, 120, 240 degrees) an open quarter shows, or -1 off them.
    const step = (gap) => {
      if (gap === null) return -1;
      const k = Math.round(gap / 120) % 3;
      return Math.abs(((gap - k * 120 + 540) % 360) - 180) <= 20 ? k : -1;
    };

    // The picture itself: three frames of a third of a second each, whose open quarter moves on
    // clockwise by a third of a turn from one frame to the next.
    const url = await spinner.evaluate((e) => new URL(getComputedStyle(e).maskImage.match(/url\("?([^")]+)"?\)/)[1], document.baseURI).href);
    const png = url.startsWith("data:") ? Buffer.from(url.split(",")[1], "base64") : await (await page.request.get(url)).body();
    const frames = await page.evaluate(async (b64) => {
      const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const decoder = new ImageDecoder({ data, type: "image/png" });
      await decoder.tracks.ready;
      const count = decoder.tracks.selectedTrack.frameCount;
      const list = [];
      for (let i = 0; i < count; i++) {
        const { image } = await decoder.decode({ frameIndex: i });
        const canvas = new OffscreenCanvas(image.displayWidth, image.displayHeight);
        canvas.getContext("2d").drawImage(image, 0, 0);
        const blob = await canvas.convertToBlob({ type: "image/png" });
        const bytes = new Uint8Array(await blob.arrayBuffer());
        list.push({ data: btoa(String.fromCharCode(...bytes)), duration: image.duration });
        image.close();
      }
      return list;
    }, png.toString("base64"));
    assert.equal(frames.length, 3);
    for (const f of frames) assert.ok(Math.abs(f.duration - 1e6 / 3) < 1000, `a frame of ${f.duration} us`);
    assert.deepEqual((await openAt(frames)).map(step), [0, 1, 2]);

    // On the page: script drives nothing of it (no animation runs, and the page's timers and
    // frame callbacks stand still with its clock), yet every picture of the spinner is the ring
    // with one open quarter, and the open quarter comes round to all three steps. Beside it the
    // card stays as it is.
    assert.equal(await page.evaluate(() => document.getAnimations().length), 0);
    const cardShot = () => page.locator("[data-card]").screenshot({ mask: [spinner] });
    const card = await cardShot();
    const seen = new Set();
    await until(
      async () => {
        const [gap] = await openAt([{ data: (await spinner.screenshot()).toString("base64") }]);
        assert.notEqual(step(gap), -1, `a picture of the spinner whose open quarter is at ${gap}`);
        seen.add(step(gap));
        return seen.size === 3;
      },
      { timeout: 30000, what: "the open quarter at each of the three steps" },
    );
    assert.ok((await cardShot()).equals(card), "the card beside the spinner changed");
  });

  test("a browser start that fails shows the command's text; a success signs in", async () => {
    const page = await openSignedOut({ script: { start_signin: err("could not open the browser") } });
    await page.click('[data-provider="microsoft"]');
    await page.waitForSelector("[data-error]");
    assert.equal(await page.textContent("[data-error]"), "could not open the browser");
    await h.script({ start_signin: ok(null) });
    await page.click('[data-provider="apple"]');
    await page.waitForSelector("[data-browser-wait]");
    await h.emit("sorv:signin-success", null);
    await page.waitForSelector("[data-tab]");
    await until(() => h.events("signin.completed").length === 1, { what: "completed" });
    assert.equal(h.events("signin.completed")[0].provider, "apple");
  });

  test("a browser that cannot be opened: the opener's text in the UI language's words, no more waiting, the address to open by hand kept until a new sign-in, and the attempt still signs in", async () => {
    const address = "https://sorvanel.app/auth/desktop?lang=de&cb=http%3A%2F%2F127.0.0.1%3A43123%2Fcb%2Fab";
    const page = await openSignedOut({ lang: "de" });
    const failToOpen = async () => {
      await h.emit("sorv:signin-address", address);
      throw "open browser: Operation not supported";
    };
    h.answer("start_signin", failToOpen);
    await page.click('[data-provider="google"]');
    await page.waitForSelector("[data-signin-address]");
    assert.equal(await page.textContent("[data-error]"), "Dein Browser konnte nicht geöffnet werden. open browser: Operation not supported");
    assert.match(await page.textContent("[data-signin-by-hand]"), /^Öffne diese Adresse in deinem Browser/);
    assert.equal(await page.textContent("[data-signin-address]"), address);
    // The page no longer waits (no spinner), but the core's sign-in stays up for the address.
    await page.waitForSelector("[data-browser-wait]", { state: "detached" });
    // A later message (a mistyped e-mail) leaves the address where it is.
    await page.fill("[data-email]", "ana@example");
    await page.click("[data-send-code]");
    await page.waitForFunction(() => document.querySelector("[data-error]")?.textContent.startsWith("Diese E-Mail"));
    assert.equal(await page.textContent("[data-signin-address]"), address);
    assert.equal(h.callsOf("cancel_signin").length, 0);
    await h.emit("sorv:signin-success", null);
    await page.waitForSelector("[data-tab]");
    await until(() => h.events("signin.completed").length === 1, { what: "completed" });
    assert.equal(h.events("signin.completed")[0].provider, "google");

    // A new sign-in takes the old address away.
    const again = await openSignedOut();
    await again.click('[data-provider="apple"]');
    await again.waitForSelector("[data-signin-address]");
    h.answer("start_signin", () => null);
    await again.click('[data-provider="microsoft"]');
    await again.waitForSelector("[data-browser-wait]");
    assert.equal(await again.$("[data-signin-address]"), null);
  });
});
