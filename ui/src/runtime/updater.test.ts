// The updater's failure record, failure classes, install wait, self-restart decision, and whole
// checks against a scripted shell under fake timers.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { installMemoryStorage, installScriptedShell, type ScriptedShell } from "./testShell";

type Updater = typeof import("./updater");

let updater: Updater;
let storage: Map<string, string>;
let shell: ScriptedShell;
let sent: Array<{ event: string; properties: Record<string, unknown> }>;

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers({ now: new Date("2026-03-01T12:00:00Z") });
  storage = installMemoryStorage();
  shell = installScriptedShell();
  shell.on("plugin:os|platform", () => "linux");
  shell.on("resolve_install_id", () => "core-id");
  shell.on("backend_url", () => "https://api.sorvanel.app");
  shell.on("is_msix_package", () => false);
  sent = [];
  vi.stubGlobal("fetch", async (url: string, init?: { body?: string }) => {
    if (url.endsWith("/telemetry/event")) {
      const body = JSON.parse(init!.body!);
      sent.push({ event: body.event, properties: body.properties });
    }
    return new Response("{}", { status: 404, headers: { "content-type": "application/json" } });
  });
  updater = await import("./updater");
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const events = (name: string) => sent.filter((e) => e.event === name).map((e) => e.properties);

describe("failure record", () => {
  test.each([
    [null, 0],
    ["not json", 0],
    ["[1]", 0],
    ['{"v":1,"n":2}', 0],
    ['{"v":"1.47.0","n":-1}', 0],
    ['{"v":"1.47.0","n":"2"}', 0],
    ['{"v":"1.47.0","n":2.9}', 2],
    ['{"v":"1.46.0","n":5}', 0],
  ])("stored %s counts %s for 1.47.0", (text, want) => {
    if (text !== null) storage.set("sv_updater_failures", text);
    expect(updater.updaterFailureCount()).toBe(want);
  });

  test("results move the count; offline errors and store-managed installs do not", () => {
    const steps: Array<[Record<string, unknown>, number]> = [
      [{ status: "error", offline: false }, 1],
      [{ status: "error", offline: true }, 1],
      [{ status: "available" }, 2],
      [{ status: "msix-managed" }, 2],
      [{ status: "error", offline: false }, 3],
    ];
    for (const [result, want] of steps) {
      expect(updater.recordUpdaterResult(result as never)).toBe(want);
    }
    expect(updater.updaterFallbackDue()).toBe(true);
    expect(storage.get("sv_updater_failures")).toBe('{"v":"1.47.0","n":3}');
    expect(updater.recordUpdaterResult({ status: "up-to-date" })).toBe(0);
    expect(storage.has("sv_updater_failures")).toBe(false);
  });

  test("a storage that fails reads as zero and never throws", () => {
    installMemoryStorage(true);
    expect(updater.updaterFailureCount()).toBe(0);
    expect(updater.recordUpdaterResult({ status: "error" })).toBe(1);
  });
});

describe("classification", () => {
  test.each([
    ["signature verification failed", false, "signature"],
    ["Minisign key mismatch", false, "signature"],
    ["Access is denied. (os error 5)", false, "permission"],
    ["os error 32", false, "permission"],
    ["os error 325", false, "other"],
    ["error decoding response body", false, "download"],
    ["connection reset by peer", true, "download"],
    ["error sending request", true, "offline"],
    ["error sending request for url", false, "network"],
    ["operation timed out", false, "network"],
    ["server returned status 503", false, "http"],
    ["got 404 from server", false, "http"],
    ["code 4040", false, "other"],
    ["release json without a version", false, "http"],
    ["something odd", false, "other"],
  ])("%s (offline %s) → %s", (message, offline, kind) => {
    expect(updater.classifyUpdaterFailure(message, offline)).toBe(kind);
  });
});

describe("decisions", () => {
  test.each([
    [true, null, true, 9e9, "wait"],
    [false, null, false, 0, "install"],
    [false, 59, false, 0, "wait"],
    [false, 60, false, 0, "install"],
    [false, 5, true, 0, "install"],
    [false, 5, false, 1_800_000, "install"],
    [false, 5, false, 1_799_999, "wait"],
  ])("install: busy %s idle %s forced %s waited %s → %s", (busy, idle, forced, waited, want) => {
    expect(updater.installDecision(busy, idle, forced, waited)).toBe(want);
  });

  const day = 86_400_000;
  const now = Date.UTC(2026, 2, 1);
  test.each([
    [null, false, 5000, "seed"],
    [now + 2 * day, false, 5000, "seed"],
    [now + day - 1, false, 5000, "wait"],
    [now - 8 * day, false, 1800, "restart"],
    [now - 8 * day, false, 1799, "wait"],
    [now - 8 * day, true, 5000, "wait"],
    [now - 8 * day, false, null, "wait"],
    [now - 6 * day, false, 5000, "wait"],
  ])("self-restart: lastAt %s busy %s idle %s → %s", (lastAt, busy, idle, want) => {
    expect(updater.selfRestartDecision(now, lastAt, busy, idle)).toBe(want);
  });
});

describe("checks", () => {
  test("a manual check joins an automatic one waiting for the user, which installs at the next poll", async () => {
    const order: string[] = [];
    shell.on("plugin:updater|check", () => ({ version: "1.48.0", date: "2026-03-01", body: "Fixes" }));
    shell.on("plugin:updater|download", () => void order.push("download"));
    shell.on("plugin:updater|install", () => void order.push("install"));
    shell.on("plugin:process|restart", () => void order.push("restart"));
    shell.on("is_busy", () => false);
    shell.on("system_idle_seconds", () => 3);
    const automatic = updater.checkForUpdate(true);
    await vi.advanceTimersByTimeAsync(12_000);
    expect(order).toEqual(["download"]);
    const manual = updater.checkForUpdate(false);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await manual).toEqual({ status: "downloaded", version: "1.48.0", notes: "Fixes" });
    expect(await automatic).toBe(await manual);
    expect(order).toEqual(["download", "install", "restart"]);
    expect(shell.calls.filter((c) => c.cmd === "plugin:updater|check")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(events("app.update_install_deferred")).toEqual([expect.objectContaining({ version: "1.48.0", busy: false })]);
    expect(events("app.update_install_resumed")).toEqual([expect.objectContaining({ version: "1.48.0", waited_s: 15 })]);
  });

  test("an idle query that fails lets the install go ahead at once", async () => {
    shell.on("plugin:updater|check", () => ({ version: "1.48.0", body: null }));
    shell.on("plugin:updater|download", () => null);
    shell.on("plugin:updater|install", () => null);
    shell.on("plugin:process|restart", () => null);
    shell.on("is_busy", () => false);
    shell.fail("system_idle_seconds", "no idle time");
    const result = updater.checkForUpdate(true);
    await vi.advanceTimersByTimeAsync(10);
    expect(await result).toEqual({ status: "downloaded", version: "1.48.0", notes: null });
  });

  test("a busy core holds the install however long it stays busy", async () => {
    shell.on("plugin:updater|check", () => ({ version: "1.48.0" }));
    shell.on("plugin:updater|download", () => null);
    shell.on("plugin:updater|install", () => null);
    shell.on("is_busy", () => true);
    let done = false;
    void updater.checkForUpdate(true).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(done).toBe(false);
    expect(shell.calls.some((c) => c.cmd === "plugin:updater|install")).toBe(false);
  });

  test("three failed manual checks make the fallback due; an offline failure does not count", async () => {
    shell.fail("plugin:updater|check", "server returned status 500");
    for (let i = 0; i < 2; i++) expect((await updater.checkForUpdate(false)).status).toBe("error");
    vi.stubGlobal("navigator", { onLine: false, userAgent: "X11; Linux" });
    expect(await updater.checkForUpdate(false)).toMatchObject({ status: "error", offline: true });
    expect(updater.updaterFailureCount()).toBe(2);
    vi.stubGlobal("navigator", { onLine: true, userAgent: "X11; Linux" });
    await updater.checkForUpdate(false);
    expect(updater.updaterFallbackDue()).toBe(true);
    const { pageStore } = await import("./store");
    expect(pageStore.get().updaterFallback).toBe(true);
    shell.on("plugin:updater|check", () => null);
    expect(await updater.checkForUpdate(false)).toEqual({ status: "up-to-date" });
    expect(storage.has("sv_updater_failures")).toBe(false);
  });

  test("a system-managed install answers msix-managed and leaves the count alone", async () => {
    storage.set("sv_updater_failures", '{"v":"1.47.0","n":1}');
    shell.fail("plugin:updater|check", "updater not found for this install: /usr/bin/sorvanel is managed by the system");
    expect(await updater.checkForUpdate(true)).toEqual({ status: "msix-managed" });
    expect(updater.updaterFailureCount()).toBe(1);
  });

  test("an automatic check retries after 60 s and 300 s, then reports with the manifest probe", async () => {
    shell.fail("plugin:updater|check", "server returned status 500");
    const result = updater.checkForUpdate(true);
    await vi.advanceTimersByTimeAsync(60_000 + 300_000 + 100);
    expect(await result).toMatchObject({ status: "error", error: "server returned status 500" });
    expect(events("heal.updater_retry").map((p) => [p.healed, p.attempt])).toEqual([
      [false, 1],
      [false, 2],
    ]);
    expect(events("updater.error")).toEqual([
      expect.objectContaining({ phase: "check", kind: "http", attempts: 3, probe_status: 404, probe_manifest: false, platform: "linux-x86_64" }),
    ]);
  });

  test("a failed download is tried once more after 30 s; a second failure ends as available", async () => {
    shell.on("plugin:updater|check", () => ({ version: "1.48.0", body: "n" }));
    shell.fail("plugin:updater|download", "unexpected EOF");
    const result = updater.checkForUpdate(true);
    await vi.advanceTimersByTimeAsync(30_100);
    expect(await result).toEqual({ status: "available", version: "1.48.0", notes: "n", error: "unexpected EOF" });
    expect(events("heal.updater_retry")).toEqual([expect.objectContaining({ healed: false, phase: "download" })]);
    expect(events("updater.error")).toEqual([expect.objectContaining({ phase: "download", kind: "download", version: "1.48.0" })]);
  });
});

describe("self-restart", () => {
  test("first run seeds the clock and no restart comes within the week", async () => {
    shell.on("is_busy", () => false);
    shell.on("system_idle_seconds", () => 99_999);
    shell.on("plugin:process|restart", () => null);
    await updater.showAfterSelfRestart();
    expect(storage.get("sorvanel.selfRestart.lastAt")).toBe(String(Date.now()));
    const stop = updater.startSelfRestartSchedule();
    await vi.advanceTimersByTimeAsync(6 * 86_400_000);
    expect(shell.calls.some((c) => c.cmd === "plugin:process|restart")).toBe(false);
    await vi.advanceTimersByTimeAsync(86_400_000 + 900_000);
    expect(shell.calls.filter((c) => c.cmd === "plugin:process|restart")).toHaveLength(1);
    expect(storage.get("sorvanel.selfRestart.pendingShow")).toBe("1");
    expect(events("app.self_restart")).toEqual([expect.objectContaining({ idle_s: 99_999, days_since: 7 })]);
    stop();
  });

  test("after a self-restart the window is shown and focused once", async () => {
    storage.set("sorvanel.selfRestart.lastAt", "1");
    storage.set("sorvanel.selfRestart.pendingShow", "1");
    for (const cmd of ["plugin:window|show", "plugin:window|unminimize", "plugin:window|set_focus"]) shell.on(cmd, () => null);
    await updater.showAfterSelfRestart();
    await updater.showAfterSelfRestart();
    expect(shell.calls.map((c) => c.cmd).filter((c) => c.startsWith("plugin:window"))).toEqual([
      "plugin:window|show",
      "plugin:window|unminimize",
      "plugin:window|set_focus",
    ]);
    expect(storage.has("sorvanel.selfRestart.pendingShow")).toBe(false);
    await vi.advanceTimersByTimeAsync(3_100);
    expect(events("app.self_restart_done")).toHaveLength(1);
  });

  test("a failed restart is reported, pendingShow removed, and the next try waits a week", async () => {
    storage.set("sorvanel.selfRestart.lastAt", String(Date.now() - 8 * 86_400_000));
    shell.on("is_busy", () => false);
    shell.on("system_idle_seconds", () => 2_000);
    shell.fail("plugin:process|restart", "exec failed");
    updater.startSelfRestartSchedule();
    await vi.advanceTimersByTimeAsync(900_000 * 3);
    expect(shell.calls.filter((c) => c.cmd === "plugin:process|restart")).toHaveLength(1);
    expect(storage.has("sorvanel.selfRestart.pendingShow")).toBe(false);
    expect(events("app.self_restart_failed")).toEqual([expect.objectContaining({ error: "exec failed" })]);
  });
});
