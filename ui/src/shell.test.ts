import { afterEach, describe, expect, test, vi } from "vitest";
import { invoke, isInShell, listen } from "./shell";
import { mapPlatformName } from "./runtime/platform";

type Inbound = { event(name: string, payload: unknown, target?: string | null): void };
const g = globalThis as unknown as {
  __sorvInvoke?: unknown;
  __sorvShell: Inbound;
  location?: unknown;
  fetch: unknown;
};
const realFetch = g.fetch;

afterEach(() => {
  delete g.__sorvInvoke;
  delete g.location;
  g.fetch = realFetch;
});

// A page served by the desktop shell, whose command channel answers with `text`.
function servedByTheShell(text: string) {
  const fetch = vi.fn(async () => ({ text: async () => text }));
  g.location = { protocol: "sorv:", pathname: "/index.html" };
  g.fetch = fetch;
  return fetch;
}

describe("transport", () => {
  test("a page of the shell posts to its command channel, before the harness's function", async () => {
    const fetch = servedByTheShell('{"ok":true,"value":7}');
    g.__sorvInvoke = vi.fn();
    await expect(invoke("get_stats", { a: 1 })).resolves.toBe(7);
    expect(fetch).toHaveBeenCalledWith("ipc://localhost/invoke", {
      method: "POST",
      body: JSON.stringify({ cmd: "get_stats", args: { a: 1 }, label: "main" }),
    });
    expect(g.__sorvInvoke).not.toHaveBeenCalled();
  });

  test("a reply given as JSON text resolves with its value, keys in the order written", async () => {
    servedByTheShell('{"ok":true,"value":{"zeta":1,"alpha":{"y":2,"b":3},"lane":"x"}}');
    const value = await invoke<Record<string, unknown>>("platform_caps");
    expect(Object.keys(value)).toEqual(["zeta", "alpha", "lane"]);
    expect(Object.keys(value.alpha as object)).toEqual(["y", "b"]);
    servedByTheShell('{"ok":false,"value":"nope"}');
    await expect(invoke("get_settings")).rejects.toBe("nope");
  });

  test("a page served from anywhere else is not in the shell", async () => {
    g.location = { protocol: "http:", pathname: "/index.html" };
    expect(isInShell()).toBe(false);
  });

  test("outside the shell calls reject and the flag is false", async () => {
    expect(isInShell()).toBe(false);
    await expect(invoke("get_settings")).rejects.toBe("not running inside Sorvanel");
  });

  test("a malformed reply rejects instead of resolving with garbage", async () => {
    g.__sorvInvoke = async () => "oops";
    await expect(invoke("get_settings")).rejects.toBe("malformed reply from the shell");
  });

  test("events reach subscribers; a targeted subscription takes only its window's", async () => {
    const all: unknown[] = [];
    const mine: unknown[] = [];
    const stopAll = await listen("sorv:x", (p) => all.push(p));
    await listen("sorv:x", (p) => mine.push(p), { target: "sorv-bar" });
    g.__sorvShell.event("sorv:x", 1, null);
    g.__sorvShell.event("sorv:x", 2, "sorv-bar");
    g.__sorvShell.event("sorv:x", 3, "main");
    stopAll();
    g.__sorvShell.event("sorv:x", 4, null);
    expect(all).toEqual([1, 2, 3]);
    expect(mine).toEqual([2]);
  });

  test("a throwing handler does not stop the others", async () => {
    const seen: unknown[] = [];
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    await listen("sorv:y", () => {
      throw new Error("bad view");
    });
    await listen("sorv:y", (p) => seen.push(p));
    g.__sorvShell.event("sorv:y", "ok");
    expect(seen).toEqual(["ok"]);
    spy.mockRestore();
  });

  test("platform names", () => {
    expect(mapPlatformName("windows")).toBe("windows-x86_64");
    expect(mapPlatformName("macos")).toBe("darwin");
    expect(mapPlatformName("linux")).toBe("linux-x86_64");
  });
});
