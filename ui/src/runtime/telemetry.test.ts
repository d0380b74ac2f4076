// Page telemetry: the install id the events carry, the queue before it is known, the body.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { installMemoryStorage, installScriptedShell } from "./testShell";

let posted: Array<Record<string, unknown>>;

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers({ now: 1_700_000_000_000 });
  posted = [];
  vi.stubGlobal("fetch", async (_url: string, init?: { body?: string; keepalive?: boolean }) => {
    posted.push({ ...JSON.parse(init!.body!), keepalive: init!.keepalive });
    return new Response("{}");
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

type Case = {
  name: string;
  stored: string | null;
  failingStorage?: boolean;
  core: "answers" | "empty" | "fails" | "silent";
  firstId: string | RegExp;
  storedAfter: string | null | RegExp;
};

const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

test.each<Case>([
  { name: "first run, the core answers in time", stored: null, core: "answers", firstId: "core-id", storedAfter: "core-id" },
  { name: "a stored id leaves at once; the core's answer is kept for next time", stored: "page-id", core: "answers", firstId: "page-id", storedAfter: "core-id" },
  { name: "the core never answers: the local id after 3 s", stored: null, core: "silent", firstId: uuid, storedAfter: uuid },
  { name: "the core fails: the local id", stored: "page-id", core: "fails", firstId: "page-id", storedAfter: "page-id" },
  { name: "the core answers empty: the local id", stored: null, core: "empty", firstId: uuid, storedAfter: uuid },
  { name: "no storage and a silent core: unavailable", stored: null, failingStorage: true, core: "silent", firstId: "unavailable", storedAfter: null },
  { name: "no storage but the core answers: its id", stored: null, failingStorage: true, core: "answers", firstId: "core-id", storedAfter: null },
])("$name", async (c) => {
  const storage = installMemoryStorage();
  if (c.stored) storage.set("sv_install_id", c.stored);
  if (c.failingStorage) installMemoryStorage(true);
  const shell = installScriptedShell();
  shell.on("plugin:os|platform", () => "linux");
  shell.on("backend_url", () => "https://api.sorvanel.app");
  shell.on("resolve_install_id", (args) => {
    expect(args).toEqual({ webviewId: c.stored });
    if (c.core === "answers") return "core-id";
    if (c.core === "empty") return "";
    if (c.core === "fails") throw "no";
    return new Promise(() => {});
  });
  const t = await import("./telemetry");
  t.sendTelemetry("one", { a: 1, source: "caller" });
  t.sendTelemetry("two");
  await vi.advanceTimersByTimeAsync(c.core === "silent" ? 2_999 : 0);
  if (c.core === "silent" && c.stored === null) expect(posted).toEqual([]);
  await vi.advanceTimersByTimeAsync(10);
  expect(posted.map((p) => p.event)).toEqual(["one", "two"]);
  const first = posted[0].properties as Record<string, unknown>;
  if (typeof c.firstId === "string") expect(first.install_id).toBe(c.firstId);
  else expect(first.install_id).toMatch(c.firstId);
  expect(Object.keys(first)).toEqual(["install_id", "version", "platform", "source", "a"]);
  expect(first).toMatchObject({ version: "1.47.0", platform: "linux-x86_64", source: "caller" });
  expect((posted[1].properties as Record<string, unknown>).source).toBe("webview");
  expect(Object.keys(posted[0])).toEqual(["event", "user_id", "email", "properties", "timestamp_ms", "keepalive"]);
  expect(posted[0]).toMatchObject({ user_id: null, email: null, timestamp_ms: 1_700_000_000_000, keepalive: true });
  const after = storage.get("sv_install_id") ?? null;
  if (c.storedAfter instanceof RegExp) expect(after).toMatch(c.storedAfter);
  else if (!c.failingStorage) expect(after).toBe(c.storedAfter);
});

test("outside the shell nothing is sent; the identity rides on later events", async () => {
  installMemoryStorage();
  delete (globalThis as Record<string, unknown>).__sorvInvoke;
  const t = await import("./telemetry");
  t.sendTelemetry("ignored");
  await vi.advanceTimersByTimeAsync(5_000);
  expect(posted).toEqual([]);
  const shell = installScriptedShell();
  shell.on("plugin:os|platform", () => "linux");
  shell.on("resolve_install_id", () => "core-id");
  shell.on("backend_url", () => "https://api.sorvanel.app");
  t.setTelemetryIdentity(null, "ana@example.com");
  t.sendTelemetry("after");
  await vi.advanceTimersByTimeAsync(10);
  expect(posted).toEqual([expect.objectContaining({ event: "after", email: "ana@example.com", user_id: null })]);
});

test("only while the core has a backend: own keys, or no answer from the core, post nothing", async () => {
  installMemoryStorage();
  const shell = installScriptedShell();
  shell.on("plugin:os|platform", () => "linux");
  shell.on("resolve_install_id", () => "core-id");
  let backend: unknown = null; // own keys
  shell.on("backend_url", () => {
    if (backend === "fails") throw "no";
    return backend;
  });
  const t = await import("./telemetry");
  t.sendTelemetry("own-keys");
  await vi.advanceTimersByTimeAsync(10);
  backend = "https://api.sorvanel.app";
  t.sendTelemetry("backend");
  backend = "fails";
  t.sendTelemetry("unknown");
  backend = "https://api.sorvanel.app";
  t.sendTelemetry("backend again");
  await vi.advanceTimersByTimeAsync(10);
  expect(posted.map((p) => p.event)).toEqual(["backend", "backend again"]);
});
