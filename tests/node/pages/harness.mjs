// Browser test driver: starts the page harness (the program's asset table on 127.0.0.1, a command
// endpoint and a stand-in auth service), launches Debian's headless Chromium with a fresh
// profile, and gives the pages the function "__sorvInvoke" through which the transport module
// sends its calls. The page itself makes no network request for a command: its policy forbids it.
//
// What a test can set (see tests/node/pages/README.md):
// - script({cmd: {ok, value}}): a standing answer for a program command or a shell service
//   ("plugin:updater|check"); in "real" mode it overrides that one command of the real dispatcher.
// - answer(cmd, fn): a per-command answer computed in the test: fn(args, call) returns the value,
//   throws the error text, or returns a promise (a delayed or held answer). hold(cmd) gives a
//   handle whose next() waits for a call and whose release(value) / fail(text) answers it.
// - backend(fn): answers the pages' own calls to their built-in backend origin (telemetry,
//   e-mail code, update manifest); telemetry is recorded in telemetry() and answered 200 unless
//   fn answers first. Calls to the hosted auth service go to the harness's stand-in auth service;
//   addAuthUser() adds an account there and authRequests() lists what it received.
// - calls(): every call the pages made, in order.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, afterEach, before } from "node:test";
import { chromium } from "playwright-core";

export const BACKEND_ORIGIN = "https://api.sorvanel.app";
export const AUTH_ORIGIN = "https://auth.sorvanel.app";

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Debian's headless shell when installed: the same engine without the full browser around it,
// at about half the CPU time per page; the full browser otherwise.
const HEADLESS_SHELL = "/usr/lib/chromium/chromium-headless-shell";
function chromiumBinary() {
  if (process.env.SORV_CHROMIUM) return process.env.SORV_CHROMIUM;
  return existsSync(HEADLESS_SHELL) ? HEADLESS_SHELL : "/usr/bin/chromium";
}

function harnessBinary() {
  const bin = process.env.SORV_PAGE_HARNESS;
  if (!bin) throw new Error("SORV_PAGE_HARNESS is not set (path of the page_harness program)");
  return bin;
}

async function startProcess(scripted, backend) {
  const args = [...(scripted ? ["--scripted"] : []), ...(backend ? ["--backend"] : [])];
  const child = spawn(harnessBinary(), args, {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const ports = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("page_harness did not start")), 15000);
    child.once("exit", (code) => reject(new Error(`page_harness exited with ${code}`)));
    let dataDir = null;
    lines.on("line", (line) => {
      if (line.startsWith("DATA ")) dataDir = line.slice(5);
      const m = /^PORTS (\d+) (\d+) (\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ page: Number(m[1]), control: Number(m[2]), auth: Number(m[3]), dataDir });
      }
    });
  });
  return { child, ports };
}

/**
 * Starts a harness and a browser. mode "real" forwards program commands to the real
 * dispatcher; "scripted" answers them from `script()` and `answer()` only.
 * `locale` sets the browser's language (navigator.language), `colorScheme` its preference.
 * `backend` ("real" mode) runs the account features against a stand-in backend (signInAtBackend,
 * notesAnswer).
 */
export async function startHarness({ mode = "real", locale = "en-US", colorScheme = "light", backend = false } = {}) {
  const { child, ports } = await startProcess(mode === "scripted", backend);
  const origin = `http://127.0.0.1:${ports.page}`;
  const control = `http://127.0.0.1:${ports.control}`;
  const authUrl = `http://127.0.0.1:${ports.auth}`;
  const profile = mkdtempSync(join(tmpdir(), "sorv-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumBinary(),
    headless: true,
    args: CHROMIUM_ARGS,
    locale,
    colorScheme,
    viewport: { width: 1100, height: 760 },
  });
  const pages = new Map(); // page -> window label
  const overrides = new Map(); // cmd -> fn(args, call)
  const calls = [];
  const telemetry = [];
  let backendHandler = null;

  async function post(path, body) {
    const res = await fetch(control + path, { method: "POST", body: JSON.stringify(body) });
    if (!res.ok) throw new Error(`harness ${path}: ${res.status}`);
    return res.json();
  }

  // Delivers events as the shell does: to every page, or only to the window they name.
  async function deliver(events) {
    for (const e of events ?? []) {
      for (const [page, label] of pages) {
        if (e.target !== null && e.target !== label) continue;
        await page
          .evaluate(({ event, payload, target }) => window.__sorvShell?.event(event, payload, target), e)
          .catch(() => {});
      }
    }
  }

  // The page gets the answer as JSON text, as from the desktop shell (JSON.parse and
  // JSON.stringify keep the key order the core wrote).
  await context.exposeBinding("__sorvInvoke", async (source, message) => {
    const call = { cmd: message?.cmd, args: message?.args ?? {}, label: message?.label, url: source.frame.url() };
    calls.push(call);
    const override = overrides.get(call.cmd);
    if (override) {
      try {
        const value = await override(call.args, call);
        return JSON.stringify({ ok: true, value: value === undefined ? null : value });
      } catch (error) {
        return JSON.stringify({ ok: false, value: error instanceof Error ? error.message : error });
      } finally {
        call.answered = true;
      }
    }
    const answer = await post("/invoke", call);
    call.answered = true;
    void deliver(answer.events);
    return JSON.stringify({ ok: answer.ok, value: answer.value });
  });
  // Each page counts the calls it made and the answers it got, per command
  // (window.__sorvCalls.made / .answered): a test that must not move on before the page holds an
  // answer waits for it (answered() in support.mjs) instead of guessing how long the way back takes.
  await context.addInitScript(() => {
    const send = window.__sorvInvoke;
    if (typeof send !== "function") return;
    const counts = { made: {}, answered: {} };
    window.__sorvCalls = counts;
    window.__sorvInvoke = (message) => {
      const cmd = message?.cmd;
      counts.made[cmd] = (counts.made[cmd] ?? 0) + 1;
      return send(message).finally(() => {
        counts.answered[cmd] = (counts.answered[cmd] ?? 0) + 1;
      });
    };
  });

  // The pages' own calls at their built-in origins: the backend answered here, the hosted auth
  // service forwarded to the stand-in one.
  await context.route(`${BACKEND_ORIGIN}/**`, async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    let body = null;
    try {
      body = request.postDataJSON();
    } catch {
      body = request.postData();
    }
    const req = { method: request.method(), path: url.pathname, body, headers: request.headers() };
    if (req.path === "/telemetry/event") telemetry.push(body);
    const answer = backendHandler ? await backendHandler(req) : undefined;
    if (answer) {
      if (answer.abort) return route.abort(answer.abort);
      // As the backend answers the pages: cross-origin, with Retry-After readable.
      return route.fulfill({
        status: answer.status ?? 200,
        contentType: answer.contentType ?? "application/json",
        headers: {
          "access-control-allow-origin": "*",
          "access-control-expose-headers": "Retry-After",
          ...(answer.headers ?? {}),
        },
        body: typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body ?? {}),
      });
    }
    return route.fulfill({ status: req.path === "/telemetry/event" ? 200 : 404, contentType: "application/json", body: "{}" });
  });
  await context.route(`${AUTH_ORIGIN}/**`, async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const headers = { ...request.headers() };
    delete headers.host;
    const res = await fetch(authUrl + url.pathname + url.search, {
      method: request.method(),
      headers,
      body: ["GET", "HEAD"].includes(request.method()) ? undefined : request.postData() ?? undefined,
    });
    await route.fulfill({
      status: res.status,
      headers: { "content-type": res.headers.get("content-type") ?? "application/json", "access-control-allow-origin": "*" },
      body: await res.text(),
    });
  });

  return {
    origin,
    context,
    /** The real dispatcher's data folder ("settings.json", the history database). */
    dataDir: ports.dataDir,
    /**
     * Opens a page of the program (in `page` when given); `label` overrides the window label
     * the shell would set; `clock` installs Playwright's fake clock before the page loads (drive
     * it with page.clock).
     */
    async open(path, { label, clock = false, time, storage, page: given } = {}) {
      const page = given ?? (await context.newPage());
      const messages = [];
      page.on("console", (m) => messages.push({ type: m.type(), text: m.text() }));
      page.on("pageerror", (e) => messages.push({ type: "pageerror", text: String(e) }));
      if (label) await page.addInitScript((l) => (window.__SORV_WINDOW_LABEL__ = l), label);
      if (storage) {
        // The page's local storage as given, once per tab (a reload keeps what the page wrote).
        await page.addInitScript((items) => {
          if (sessionStorage.getItem("__sv_storage_set")) return;
          sessionStorage.setItem("__sv_storage_set", "1");
          localStorage.clear();
          for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
        }, storage);
      }
      if (clock) await page.clock.install(time !== undefined ? { time } : {});
      pages.set(page, label ?? (path.startsWith("/sorv-bar") ? "sorv-bar" : "main"));
      page.on("close", () => pages.delete(page));
      const response = await page.goto(origin + path);
      return { page, response, messages };
    },
    /** Files the local store's rows under this account, as a sign-in does ("real" mode). */
    async storeUser(email) {
      await post("/store-user", { email });
    },
    /** Signs an account in at the stand-in backend: tokens, the store's account, `proxy_url` (`backend` only). */
    async signInAtBackend(email) {
      await post("/backend/sign-in", { email });
    },
    /** The status every note route of the stand-in backend answers; null: the usual answers (`backend` only). */
    async notesAnswer(status) {
      await post("/backend/notes", { status });
    },
    /** Sends an event from the core (to every window, or to `target` only). */
    async emit(event, payload, target = null) {
      const answer = await post("/emit", { event, payload, target });
      await deliver(answer.events);
    },
    /** Sets standing answers: { command: { ok, value } } (program commands and shell services). */
    script: (answers) => post("/script", answers),
    /** A per-command answer computed in the test; null removes it. */
    answer(cmd, fn) {
      if (fn) overrides.set(cmd, fn);
      else overrides.delete(cmd);
    },
    /** Holds the calls of `cmd` until the test answers them, one by one. */
    hold(cmd) {
      const waiting = [];
      const arrivals = [];
      overrides.set(
        cmd,
        (args) =>
          new Promise((resolve, reject) => {
            const held = { args, resolve, reject };
            const next = arrivals.shift();
            if (next) next(held);
            else waiting.push(held);
          }),
      );
      const take = () => (waiting.length ? Promise.resolve(waiting.shift()) : new Promise((r) => arrivals.push(r)));
      let current = null;
      return {
        /** Waits for the next held call; resolves to its arguments. */
        async next() {
          current = await take();
          return current.args;
        },
        release(value = null) {
          current.resolve(value);
        },
        fail(text) {
          current.reject(text);
        },
      };
    },
    /** Answers the pages' calls to their backend: fn({method, path, body, headers}) → {status, body} or nothing. */
    backend(fn) {
      backendHandler = fn;
    },
    telemetry: () => telemetry,
    events: (name) => telemetry.filter((e) => e?.event === name).map((e) => e.properties),
    addAuthUser: (email, password, metadata = {}) => post("/auth/user", { email, password, metadata }),
    async authRequests() {
      return (await fetch(control + "/auth/requests")).json();
    },
    /** Every call the pages made, in order ({cmd, args, label, url}; `answered` once the answer is in). */
    calls: () => calls,
    /** The calls of one command, their arguments in order. */
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    /** Forgets the test's answers, calls, telemetry and backend handler (standing scripts stay). */
    reset() {
      overrides.clear();
      calls.length = 0;
      telemetry.length = 0;
      backendHandler = null;
    },
    async close() {
      await context.close().catch(() => {});
      child.stdin.end();
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * The set-up every page test file shares: one harness for the whole file, started before its first
 * test and closed after its last; after each test the pages the test opened are closed and the
 * harness forgets the test's answers. Options beyond startHarness's:
 * - user: files the local store's rows under this account ("real" mode);
 * - fakeClock: the file's pages run under the fake clock, which belongs to the browser context:
 *   it is let run again before the next test;
 * - prepare(h): runs once the harness has started;
 * - cleanup(h): runs after each test, last (emptying tables, dropping overrides).
 * Returns `h`, which stands for the harness once started (the hooks start it before any test
 * runs), and `opened`, the list a test puts the pages it opens on.
 */
export function harnessForFile({ user, fakeClock = false, prepare, cleanup, ...options } = {}) {
  let started = null;
  const opened = [];
  before(async () => {
    started = await startHarness(options);
    if (user) await started.storeUser(user);
    if (prepare) await prepare(started);
  });
  after(async () => started?.close());
  afterEach(async () => {
    if (fakeClock) await started.context.clock.resume().catch(() => {});
    for (const p of opened) await p.close().catch(() => {});
    opened.length = 0;
    started.reset();
    if (cleanup) await cleanup(started);
  });
  const h = new Proxy(
    {},
    {
      get(_, key) {
        if (!started) throw new Error(`harness used before it started (h.${String(key)})`);
        return started[key];
      },
    },
  );
  return { h, opened };
}
