// The one module that knows how the pages talk to the desktop shell. Everything else calls
// `invoke`, `listen` and the small helpers below.
//
// Commands: the program's own commands and the shell's "plugin:..." services travel as one
// message {cmd, args, label} and come back as {ok, value}, written as JSON text: parsed here,
// objects keep the key order the core gave them. In the desktop program (pages served from "sorv:")
// the message is the body of a POST to the shell's command channel, "ipc://localhost/invoke",
// which the shell answers itself: no web request leaves the program. In browser tests it goes to
// the function "__sorvInvoke" that the test harness exposes to the page.
//
// Events: the shell calls `__sorvShell.event(name, payload, target)` in every page (in the desktop
// program from its own small script, which asks the channel for them); target is null for an event
// sent to every window, else the label of the one window it was sent to.

export type Reply = { ok: boolean; value: unknown };
type Message = { cmd: string; args: Record<string, unknown>; label: string };
type Poster = (message: Message) => Promise<Reply>;
type Handler = (payload: unknown, target: string | null) => void;

interface ShellGlobals {
  __sorvInvoke?: (message: Message) => Promise<unknown>;
  __SORV_WINDOW_LABEL__?: string;
  __sorvShell?: unknown;
  location?: { pathname: string; protocol: string };
  fetch?: (url: string, init: { method: string; body: string }) => Promise<{ text(): Promise<string> }>;
}

const kCommandChannel = "ipc://localhost/invoke";

const g = globalThis as unknown as ShellGlobals;

// A reply as the transport delivers it: JSON text, parsed in order; anything unreadable
// becomes null (and is refused below).
function readReply(raw: unknown): Reply {
  if (typeof raw !== 'string') return raw as Reply;
  try {
    return JSON.parse(raw) as Reply;
  } catch {
    return null as unknown as Reply;
  }
}

// The body goes as plain text, so the request needs no preflight; a command's failure comes back
// as its answer, a refused or cut-off request as a rejection.
async function postToShell(message: Message): Promise<Reply> {
  const response = await g.fetch!(kCommandChannel, { method: "POST", body: JSON.stringify(message) });
  return readReply(await response.text());
}

function poster(): Poster | null {
  if (g.location?.protocol === "sorv:" && typeof g.fetch === "function") return postToShell;
  if (typeof g.__sorvInvoke === "function") {
    const bound = g.__sorvInvoke;
    return async (m) => readReply(await bound(m));
  }
  return null;
}

/** True when the page runs inside the desktop shell (false in a plain browser). */
export function isInShell(): boolean {
  return poster() !== null;
}

/** The label of this page's window, as the shell set it or as the page's path implies. */
export function windowLabel(): string {
  if (typeof g.__SORV_WINDOW_LABEL__ === "string") return g.__SORV_WINDOW_LABEL__;
  return g.location?.pathname.startsWith("/sorv-bar") ? "sorv-bar" : "main";
}

/** Invokes a command with a JSON object of arguments; rejects with the command's error value. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const post = poster();
  if (!post) throw "not running inside Sorvanel";
  const reply = await post({ cmd, args, label: windowLabel() });
  if (!reply || typeof reply !== "object" || !("ok" in reply)) throw "malformed reply from the shell";
  if (!reply.ok) throw reply.value;
  return reply.value as T;
}

const listeners = new Map<string, Set<Handler>>();

/**
 * Subscribes to a core event. With `target`, only events addressed to that window label are
 * handed over; without it, events for any window. Resolves to the unsubscribe function.
 */
export function listen<T>(
  event: string,
  handler: (payload: T) => void,
  options: { target?: string } = {},
): Promise<() => void> {
  const wrapped: Handler = (payload, target) => {
    if (options.target !== undefined && target !== options.target) return;
    handler(payload as T);
  };
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(wrapped);
  return Promise.resolve(() => {
    listeners.get(event)?.delete(wrapped);
  });
}

const channels = new Map<number, (message: unknown) => void>();
let nextChannel = 1;

/** A callback channel for progress reports of a long shell operation; pass `id` along. */
export function createChannel(onMessage: (message: unknown) => void): { id: number; close(): void } {
  const id = nextChannel++;
  channels.set(id, onMessage);
  return { id, close: () => void channels.delete(id) };
}

/** The calling page's own window. */
export function currentWindow() {
  const label = windowLabel();
  return {
    label,
    show: () => invoke<void>("plugin:window|show", { label }),
    unminimize: () => invoke<void>("plugin:window|unminimize", { label }),
    setFocus: () => invoke<void>("plugin:window|set_focus", { label }),
  };
}

/** The operating system's name as the shell reports it. */
export function osPlatform(): Promise<string> {
  return invoke<string>("plugin:os|platform");
}

// What the shell calls from outside. Defined once, not writable by page code.
const inbound = Object.freeze({
  event(name: string, payload: unknown, target: string | null = null): void {
    for (const h of [...(listeners.get(name) ?? [])]) {
      try {
        h(payload, target);
      } catch (e) {
        console.error(`handler of ${name} failed`, e);
      }
    }
  },
  channel(id: number, message: unknown): void {
    channels.get(id)?.(message);
  },
});
if (!("__sorvShell" in g)) {
  Object.defineProperty(g, "__sorvShell", { value: inbound, writable: false, configurable: false });
}
