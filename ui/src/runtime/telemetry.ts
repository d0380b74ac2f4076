// The main window's own telemetry: events go straight to the backend's "/telemetry/event" with the
// same install id as the core's, reconciled once per page through `resolve_install_id`. Only while
// the core has a backend: in own-key mode (the core's `backend_url` answers null) nothing is posted.
import { invoke, isInShell } from "../shell";
import { currentAuthUser } from "./authClient";
import { APP_VERSION, BACKEND_URL } from "./config";
import { platformName } from "./platform";
import { readKey, writeKey } from "./storage";

const INSTALL_KEY = "sv_install_id";
const RESOLVE_WAIT_MS = 3000;

type Properties = Record<string, unknown>;
type Pending = { body: Record<string, unknown>; properties: Properties; base: string };

let identity: { userId: string | null; email: string | null } = { userId: null, email: null };
let resolved: string | null = null; // the install id the page's events carry, once known
let resolving = false;
let queue: Pending[] = [];
let lookingUpUser = false;
let inOrder: Promise<unknown> = Promise.resolve(); // events are queued in the order they were made

// Whether the core talks to a backend now, as the core itself decides; when it cannot say, the
// event stays on the machine.
function backendConfigured(): Promise<boolean> {
  return invoke<unknown>("backend_url").then(
    (url) => typeof url === "string" && url !== "",
    () => false,
  );
}

/** The sender identity for later events (null user id and the account's e-mail after a sign-in). */
export function setTelemetryIdentity(userId: string | null, email: string | null): void {
  identity = { userId, email };
}

function uuid(): string {
  const c = (globalThis as { crypto?: Crypto }).crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const b = new Uint8Array(16);
  c!.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The stored id, or a new one written first; "unavailable" when it cannot be stored.
function localId(stored: string | null): string {
  if (stored) return stored;
  const id = uuid();
  return writeKey(INSTALL_KEY, id) ? id : "unavailable";
}

function settle(id: string): void {
  if (resolved !== null) return;
  resolved = id;
  const waiting = queue;
  queue = [];
  for (const p of waiting) post(p);
}

function startResolution(): void {
  if (resolving) return;
  resolving = true;
  const stored = readKey(INSTALL_KEY) || null;
  if (stored) settle(stored);
  const timer = setTimeout(() => settle(localId(stored)), RESOLVE_WAIT_MS);
  invoke<unknown>("resolve_install_id", { webviewId: stored }).then(
    (answer) => {
      clearTimeout(timer);
      if (typeof answer === "string" && answer !== "") {
        writeKey(INSTALL_KEY, answer);
        settle(answer);
      } else {
        settle(localId(stored));
      }
    },
    () => {
      clearTimeout(timer);
      settle(localId(stored));
    },
  );
}

function post(p: Pending): void {
  const body = { ...p.body, properties: { install_id: resolved, ...p.properties } };
  // Common properties first, then the caller's, which replace common ones of the same name.
  try {
    void fetch(`${p.base}/telemetry/event`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      keepalive: true,
    }).catch(() => {});
  } catch {
    /* dropped */
  }
}

// Names the signed-in user on later events, once the hosted auth client knows them.
function lookUpUser(): void {
  if (identity.userId !== null || lookingUpUser) return;
  lookingUpUser = true;
  void currentAuthUser().then((user) => {
    lookingUpUser = false;
    if (user && identity.userId === null) identity = { userId: user.id, email: user.email };
  });
}

/** Queues or sends one event; never fails. Outside the desktop shell it does nothing. */
export function sendTelemetry(event: string, properties: Properties = {}, base: string = BACKEND_URL): void {
  if (!isInShell()) return;
  startResolution();
  const at = Date.now();
  const body = { event, user_id: identity.userId, email: identity.email, properties: {}, timestamp_ms: at };
  // Asked when the event happens: a switch to own keys stops the very next event.
  const ready = Promise.all([platformName(), backendConfigured()]);
  inOrder = inOrder.then(async () => {
    const [platform, configured] = await ready;
    if (!configured) return;
    lookUpUser();
    const pending: Pending = {
      body,
      properties: { version: APP_VERSION, platform, source: "webview", ...properties },
      base,
    };
    if (resolved !== null) post(pending);
    else queue.push(pending);
  });
}

function firstChars(text: unknown, n: number): string | undefined {
  return typeof text === "string" && text !== "" ? text.slice(0, n) : undefined;
}

/** Uncaught errors and unhandled rejections of the page go out as telemetry. */
export function installPageErrorReporters(target: Window = window): void {
  target.addEventListener("error", (e: ErrorEvent) => {
    const stack = firstChars((e.error as { stack?: unknown } | null)?.stack, 2000);
    sendTelemetry("ui.unhandled_error", {
      message: e.message,
      filename: e.filename,
      lineno: e.lineno,
      colno: e.colno,
      ...(stack !== undefined ? { stack } : {}),
    });
  });
  target.addEventListener("unhandledrejection", (e: PromiseRejectionEvent) => {
    const reason = e.reason as { message?: unknown; stack?: unknown } | unknown;
    const message =
      reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string"
        ? ((reason as { message: string }).message)
        : String(reason);
    const stack = firstChars(reason && typeof reason === "object" ? (reason as { stack?: unknown }).stack : undefined, 2000);
    sendTelemetry("ui.unhandled_rejection", { message, ...(stack !== undefined ? { stack } : {}) });
  });
}

/** Test seam: forget the page's telemetry state. */
export function resetTelemetryForTests(): void {
  identity = { userId: null, email: null };
  resolved = null;
  resolving = false;
  queue = [];
  lookingUpUser = false;
  inOrder = Promise.resolve();
}
