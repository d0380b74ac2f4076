// The page-side updater and the weekly self-restart. The main window's page asks the shell's
// updater for a newer signed build, downloads it, waits until the core is idle and the user is
// away, installs it and restarts; failures are retried, classified and reported, and after three
// failed attempts for one version the manual download is offered instead.
import { currentWindow, invoke } from "../shell";
import { api } from "./api";
import { APP_VERSION, BACKEND_URL } from "./config";
import { platformName } from "./platform";
import { pageStore } from "./store";
import { probeKey, readKey, removeKey, writeKey } from "./storage";
import { sendTelemetry } from "./telemetry";

export const CHECK_TIMEOUT_MS = 30_000;
export const CHECK_RETRY_WAITS_MS = [60_000, 300_000];
export const DOWNLOAD_RETRY_WAIT_MS = 30_000;
export const IDLE_THRESHOLD_S = 60;
export const LONGEST_INSTALL_WAIT_MS = 1_800_000;
export const INSTALL_POLL_MS = 5_000;
export const PROBE_TIMEOUT_MS = 8_000;
export const FALLBACK_THRESHOLD = 3;
export const PERIODIC_CHECK_MS = 360 * 60_000;
export const SELF_RESTART_PERIOD_MS = 604_800_000;
export const SELF_RESTART_IDLE_S = 1_800;
export const SELF_RESTART_POLL_MS = 900_000;
export const CLOCK_TOLERANCE_MS = 86_400_000;

const FAILURES_KEY = "sv_updater_failures";
const LAST_AT_KEY = "sorvanel.selfRestart.lastAt";
const PENDING_SHOW_KEY = "sorvanel.selfRestart.pendingShow";

export type CheckResult =
  | { status: "msix-managed" }
  | { status: "up-to-date" }
  | { status: "downloaded"; version: string; notes: string | null }
  | { status: "available"; version: string; notes: string | null; error: string }
  | { status: "error"; error: string; offline: boolean };

interface UpdateInfo {
  version: string;
  notes: string | null;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function messageOf(e: unknown): string {
  if (typeof e === "string") return e;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
}

function isOffline(): boolean {
  const nav = (globalThis as { navigator?: { onLine?: boolean } }).navigator;
  return nav?.onLine === false;
}

// ---- the failure record ------------------------------------------------------------------------

function readFailureRecord(): { v: string; n: number } | null {
  const text = readKey(FAILURES_KEY);
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const { v, n } = value as { v?: unknown; n?: unknown };
  if (typeof v !== "string" || typeof n !== "number" || !Number.isFinite(n) || n < 0) return null;
  return { v, n: Math.floor(n) };
}

export function updaterFailureCount(version: string = APP_VERSION): number {
  const r = readFailureRecord();
  return r && r.v === version ? r.n : 0;
}

export function recordUpdaterResult(result: { status: string; offline?: boolean }, version: string = APP_VERSION): number {
  const before = updaterFailureCount(version);
  let count = before;
  if (result.status === "error" && result.offline === true) count = before;
  else if (result.status === "error" || result.status === "available") count = before + 1;
  else if (result.status === "up-to-date" || result.status === "downloaded") count = 0;
  if (count === 0) removeKey(FAILURES_KEY);
  else writeKey(FAILURES_KEY, JSON.stringify({ v: version, n: count }));
  return count;
}

export const updaterFallbackDue = (version: string = APP_VERSION): boolean =>
  updaterFailureCount(version) >= FALLBACK_THRESHOLD;

// ---- classification and reporting ---------------------------------------------------------------

export type FailureKind = "signature" | "permission" | "download" | "offline" | "network" | "http" | "other";

export function classifyUpdaterFailure(message: string, offline: boolean = isOffline()): FailureKind {
  const m = message.toLowerCase();
  if (/signature|minisign|verif|public key/.test(m)) return "signature";
  if (/access is denied|permission|os error (5|32)\b|read-only|being used by another/.test(m)) return "permission";
  if (/decoding response body|unexpected eof|incomplete|connection reset|connection closed|connection aborted|broken pipe/.test(m)) {
    return "download";
  }
  if (offline) return "offline";
  if (/sending request|dns|resolve|timeout|timed out|time out|tls|certificate|connect|network|unreachable|proxy/.test(m)) {
    return "network";
  }
  if (/status|release json|\b[45]\d\d\b|not found/.test(m)) return "http";
  return "other";
}

function manifestProbePath(platform: string): string | null {
  if (platform === "linux-x86_64") return `/updates/linux-x86_64/${APP_VERSION}`;
  const ua = (globalThis as { navigator?: { userAgent?: string } }).navigator?.userAgent ?? "";
  return /windows/i.test(ua) ? `/updates/windows-x86_64/${APP_VERSION}` : null;
}

/** A diagnostic GET of this build's manifest under the pages' own backend, bypassing caches. */
export async function manifestProbe(): Promise<Record<string, unknown>> {
  const path = manifestProbePath(await platformName());
  if (!path) return {};
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(new Error("probe timed out")), PROBE_TIMEOUT_MS);
  try {
    const res = await fetch(BACKEND_URL + path, { cache: "no-store", signal: abort.signal });
    let manifest = false;
    if (res.status === 200) {
      try {
        const body = (await res.json()) as { version?: unknown };
        manifest = !!body && typeof body === "object" && typeof body.version === "string";
      } catch {
        manifest = false;
      }
    }
    return {
      probe_status: res.status,
      probe_type: (res.headers.get("content-type") ?? "").slice(0, 40),
      probe_manifest: manifest,
    };
  } catch (e) {
    return { probe_failed: messageOf(e).slice(0, 120) };
  } finally {
    clearTimeout(timer);
  }
}

async function reportFailure(phase: string, message: string, extra: Record<string, unknown> = {}): Promise<void> {
  console.warn(`[updater] ${phase} failed:`, message);
  const kind = classifyUpdaterFailure(message);
  if (phase === "check" && (kind === "http" || kind === "other")) {
    const probe = await manifestProbe();
    sendTelemetry("updater.error", { phase, kind, error: message.slice(0, 300), ...extra, ...probe });
  } else if (kind === "offline") {
    sendTelemetry("heal.updater_offline", { phase, ...extra });
  } else {
    sendTelemetry("updater.error", { phase, kind, error: message.slice(0, 300), ...extra });
  }
}

// ---- the shell's updater ------------------------------------------------------------------------

async function shellCheck(): Promise<UpdateInfo | null> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject("update check timed out"), CHECK_TIMEOUT_MS);
  });
  try {
    const answer = await Promise.race([invoke<unknown>("plugin:updater|check", { timeout: CHECK_TIMEOUT_MS }), timeout]);
    if (answer === null || answer === undefined) return null;
    const a = answer as { version?: unknown; body?: unknown; notes?: unknown };
    if (typeof a.version !== "string") throw "release json without a version";
    const notes = typeof a.body === "string" ? a.body : typeof a.notes === "string" ? a.notes : null;
    return { version: a.version, notes };
  } finally {
    clearTimeout(timer);
  }
}

const shellDownload = () => invoke<void>("plugin:updater|download");
const shellInstall = () => invoke<void>("plugin:updater|install");
const shellDownloadAndInstall = () => invoke<void>("plugin:updater|download_and_install");
const restartProcess = () => invoke<void>("plugin:process|restart");

// ---- installing only when allowed ---------------------------------------------------------------

export type InstallDecision = "install" | "wait";

/** Busy blocks; otherwise install when forced, idle unknown, idle long enough, or waited too long. */
export function installDecision(busy: boolean, idle: number | null, forced: boolean, waitedMs: number): InstallDecision {
  if (busy) return "wait";
  if (forced || idle === null || idle >= IDLE_THRESHOLD_S || waitedMs >= LONGEST_INSTALL_WAIT_MS) return "install";
  return "wait";
}

async function waitUntilInstallAllowed(version: string, run: { forced: boolean }): Promise<void> {
  const start = Date.now();
  let waited = false;
  for (;;) {
    const busy = await api.isBusy();
    let idle: number | null = null;
    if (!busy) {
      const answer = await api.systemIdleSeconds();
      idle = typeof answer === "number" && Number.isFinite(answer) ? answer : null;
    }
    if (installDecision(busy, idle, run.forced, Date.now() - start) === "install") {
      if (waited) {
        sendTelemetry("app.update_install_resumed", { version, waited_s: Math.round((Date.now() - start) / 1000) });
      }
      return;
    }
    if (!waited) sendTelemetry("app.update_install_deferred", { version, busy });
    waited = true;
    await sleep(INSTALL_POLL_MS);
  }
}

// ---- one check ----------------------------------------------------------------------------------

let running: { promise: Promise<CheckResult>; forced: boolean } | null = null;

/** Runs one update check (at most one at a time; a later call joins the running one). */
export function checkForUpdate(automatic = true): Promise<CheckResult> {
  if (running) {
    if (!automatic) running.forced = true;
    return running.promise;
  }
  const run = { forced: !automatic, promise: null as unknown as Promise<CheckResult> };
  run.promise = (async () => {
    try {
      const result = await runCheck(automatic, run);
      const count = recordUpdaterResult(result);
      pageStore.setUpdaterFallback(count >= FALLBACK_THRESHOLD);
      // Whether the system (its package manager) updates this install rather than the program.
      pageStore.setUpdatesBySystem(result.status === "msix-managed");
      return result;
    } finally {
      running = null;
    }
  })();
  running = run;
  return run.promise;
}

const msixPattern = /updater.*not.*found|plugin.*updater/i;

async function runCheck(automatic: boolean, run: { forced: boolean }): Promise<CheckResult> {
  if (await api.isMsixPackage()) return { status: "msix-managed" };
  let update: UpdateInfo | null;
  try {
    update = await shellCheck();
  } catch (first) {
    let message = messageOf(first);
    if (msixPattern.test(message)) return { status: "msix-managed" };
    if (!automatic) {
      await reportFailure("check", message);
      return { status: "error", error: message, offline: isOffline() };
    }
    let healed: UpdateInfo | null | undefined = undefined;
    for (let attempt = 1; attempt <= CHECK_RETRY_WAITS_MS.length; attempt++) {
      await sleep(CHECK_RETRY_WAITS_MS[attempt - 1]);
      try {
        healed = await shellCheck();
        sendTelemetry("heal.updater_retry", { healed: true, attempt });
        break;
      } catch (e) {
        message = messageOf(e);
        sendTelemetry("heal.updater_retry", { healed: false, attempt });
      }
    }
    if (healed === undefined) {
      await reportFailure("check", message, { attempts: 3 });
      return { status: "error", error: message, offline: isOffline() };
    }
    update = healed;
  }
  if (!update) return { status: "up-to-date" };

  const { version, notes } = update;
  let phase = "download";
  try {
    if (!automatic) {
      phase = "install";
      await shellDownloadAndInstall();
    } else {
      try {
        await shellDownload();
      } catch {
        await sleep(DOWNLOAD_RETRY_WAIT_MS);
        try {
          await shellDownload();
          sendTelemetry("heal.updater_retry", { healed: true, phase: "download" });
        } catch (second) {
          sendTelemetry("heal.updater_retry", { healed: false, phase: "download" });
          throw second;
        }
      }
      phase = "install";
      await waitUntilInstallAllowed(version, run);
      await shellInstall();
    }
    await restartProcess();
    return { status: "downloaded", version, notes };
  } catch (e) {
    const message = messageOf(e);
    await reportFailure(phase, message, { version });
    return { status: "available", version, notes, error: message };
  }
}

/** The automatic checks of the main window: one now, then every 360 minutes while not busy. */
export function startUpdateSchedule(onAvailable: (u: { version: string; notes: string | null }) => void): () => void {
  let stopped = false;
  const handle = (r: CheckResult) => {
    if (!stopped && r.status === "available" && r.version) onAvailable({ version: r.version, notes: r.notes });
  };
  void checkForUpdate(true).then(handle);
  const timer = setInterval(() => {
    void api.isBusy().then((busy) => {
      if (!busy && !stopped) void checkForUpdate(true).then(handle);
    });
  }, PERIODIC_CHECK_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

// ---- the weekly self-restart ----------------------------------------------------------------------

export type RestartDecision = "seed" | "wait" | "restart";

export function selfRestartDecision(now: number, lastAt: number | null, busy: boolean, idle: number | null): RestartDecision {
  if (lastAt === null || lastAt > now + CLOCK_TOLERANCE_MS) return "seed";
  if (now - lastAt < SELF_RESTART_PERIOD_MS || busy || idle === null || idle < SELF_RESTART_IDLE_S) return "wait";
  return "restart";
}

function readLastAt(): number | null {
  const text = readKey(LAST_AT_KEY);
  if (text === null || text.trim() === "") return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

/** Seeds the restart clock on first run, and brings the window forward after a self-restart. */
export async function showAfterSelfRestart(): Promise<void> {
  if (readLastAt() === null) writeKey(LAST_AT_KEY, String(Date.now()));
  const pending = probeKey(PENDING_SHOW_KEY);
  if (!pending.ok || pending.value !== "1") return;
  removeKey(PENDING_SHOW_KEY);
  const w = currentWindow();
  try {
    await w.show();
    await w.unminimize();
    await w.setFocus();
    sendTelemetry("app.self_restart_done", {});
  } catch (e) {
    sendTelemetry("app.self_restart_done", { show_failed: messageOf(e).slice(0, 200) });
  }
}

/** Every 15 minutes: restart the program when a week has passed, the core is idle and the user away. */
export function startSelfRestartSchedule(): () => void {
  let stopped = false;
  let underWay = false;
  const round = async () => {
    if (stopped || underWay) return;
    const now = Date.now();
    const lastAt = readLastAt();
    if (selfRestartDecision(now, lastAt, false, Infinity) !== "restart") {
      if (lastAt === null) writeKey(LAST_AT_KEY, String(now));
      return;
    }
    const busy = await api.isBusy();
    const answer = await api.systemIdleSeconds();
    const idle = typeof answer === "number" && Number.isFinite(answer) ? answer : null;
    if (stopped || selfRestartDecision(Date.now(), lastAt, busy, idle) !== "restart") return;
    underWay = true;
    const at = Date.now();
    writeKey(PENDING_SHOW_KEY, "1");
    writeKey(LAST_AT_KEY, String(at));
    sendTelemetry("app.self_restart", {
      idle_s: idle,
      days_since: lastAt === null ? null : Math.round((at - lastAt) / 86_400_000),
    });
    try {
      await restartProcess();
    } catch (e) {
      removeKey(PENDING_SHOW_KEY);
      sendTelemetry("app.self_restart_failed", { error: messageOf(e).slice(0, 200) });
      underWay = false;
    }
  };
  const timer = setInterval(() => void round(), SELF_RESTART_POLL_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}
