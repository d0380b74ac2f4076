// Browser test driver: starts the page harness (the program's asset table on 127.0.0.1 and a
// command endpoint), launches Debian's Chromium headless with a fresh profile, and gives the
// pages the function "__sorvInvoke" through which the transport module sends its calls. The
// page itself makes no network request for a command: its policy forbids it.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function harnessBinary() {
  const bin = process.env.SORV_PAGE_HARNESS;
  if (!bin) throw new Error("SORV_PAGE_HARNESS is not set (path of the page_harness program)");
  return bin;
}

async function startProcess(scripted) {
  const child = spawn(harnessBinary(), scripted ? ["--scripted"] : [], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const ports = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("page_harness did not start")), 15000);
    child.once("exit", (code) => reject(new Error(`page_harness exited with ${code}`)));
    lines.on("line", (line) => {
      const m = /^PORTS (\d+) (\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ page: Number(m[1]), control: Number(m[2]) });
      }
    });
  });
  return { child, ports };
}

/**
 * Starts a harness and a browser. mode "real" forwards program commands to the real
 * dispatcher; "scripted" answers them from `script()`.
 */
export async function startHarness({ mode = "real" } = {}) {
  const { child, ports } = await startProcess(mode === "scripted");
  const origin = `http://127.0.0.1:${ports.page}`;
  const control = `http://127.0.0.1:${ports.control}`;
  const profile = mkdtempSync(join(tmpdir(), "sorv-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.SORV_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const pages = new Map(); // page -> window label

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
    const answer = await post("/invoke", {
      cmd: message?.cmd,
      args: message?.args ?? {},
      label: message?.label,
      url: source.frame.url(),
    });
    void deliver(answer.events);
    return JSON.stringify({ ok: answer.ok, value: answer.value });
  });

  return {
    origin,
    context,
    /**
     * Opens a page of the program (in `page` when given); `label` overrides the window label
     * the shell would set.
     */
    async open(path, { label, page: given } = {}) {
      const page = given ?? (await context.newPage());
      const messages = [];
      page.on("console", (m) => messages.push({ type: m.type(), text: m.text() }));
      page.on("pageerror", (e) => messages.push({ type: "pageerror", text: String(e) }));
      if (label) await page.addInitScript((l) => (window.__SORV_WINDOW_LABEL__ = l), label);
      pages.set(page, label ?? (path.startsWith("/sorv-bar") ? "sorv-bar" : "main"));
      const response = await page.goto(origin + path);
      page.on("close", () => pages.delete(page));
      return { page, response, messages };
    },
    /** Sends an event from the core (to every window, or to `target` only). */
    async emit(event, payload, target = null) {
      const answer = await post("/emit", { event, payload, target });
      await deliver(answer.events);
    },
    /** Sets scripted answers: { command: { ok, value } }. */
    script: (answers) => post("/script", answers),
    /** Every call that reached the harness, in order. */
    async calls() {
      return (await fetch(control + "/calls")).json();
    },
    async close() {
      await context.close().catch(() => {});
      child.stdin.end();
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
