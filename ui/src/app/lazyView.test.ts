import { afterEach, describe, expect, test, vi } from "vitest";
import type { ComponentType } from "preact";
import { loadView, preloadView, VIEW_RETRY_DELAYS_MS } from "./lazyView";

const View: ComponentType<object> = () => null;

/** A view module loader that fails its first `failures` calls (every call when Infinity). */
function flakyLoader(failures: number) {
  let calls = 0;
  const load = async () => {
    calls += 1;
    if (calls <= failures) throw new TypeError(`Failed to fetch dynamically imported module (try ${calls})`);
    return { default: View };
  };
  return { load, calls: () => calls };
}

// Node's process, which the page's type library does not describe.
type RejectionEvents = { on(event: string, fn: (reason: unknown) => void): void; off(event: string, fn: (reason: unknown) => void): void };
const nodeProcess = (globalThis as unknown as { process: RejectionEvents }).process;

function recordedWaits() {
  const waits: number[] = [];
  return { waits, wait: async (ms: number) => void waits.push(ms) };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("loadView", () => {
  test("a chunk that fails once loads on the second try, after the first wait", async () => {
    const { load, calls } = flakyLoader(1);
    const { waits, wait } = recordedWaits();
    await expect(loadView(load, VIEW_RETRY_DELAYS_MS, wait)).resolves.toBe(View);
    expect(calls()).toBe(2);
    expect(waits).toEqual([VIEW_RETRY_DELAYS_MS[0]]);
    // Loaded once, it is not fetched again.
    await expect(loadView(load, VIEW_RETRY_DELAYS_MS, wait)).resolves.toBe(View);
    expect(calls()).toBe(2);
  });

  test("a chunk that keeps failing rejects after every try; the next call starts over", async () => {
    const { load, calls } = flakyLoader(Infinity);
    const { waits, wait } = recordedWaits();
    await expect(loadView(load, VIEW_RETRY_DELAYS_MS, wait)).rejects.toThrow(/try 3/);
    expect(calls()).toBe(VIEW_RETRY_DELAYS_MS.length + 1);
    expect(waits).toEqual([...VIEW_RETRY_DELAYS_MS]);
    await expect(loadView(load, VIEW_RETRY_DELAYS_MS, wait)).rejects.toThrow(/try 6/);
  });

  test("a retry after the failure loads the chunk once it can be fetched", async () => {
    const { load, calls } = flakyLoader(3);
    const { wait } = recordedWaits();
    await expect(loadView(load, VIEW_RETRY_DELAYS_MS, wait)).rejects.toThrow();
    await expect(loadView(load, VIEW_RETRY_DELAYS_MS, wait)).resolves.toBe(View);
    expect(calls()).toBe(4);
  });

  test("the preload and the first showing share one load", async () => {
    vi.useFakeTimers();
    const { load, calls } = flakyLoader(1);
    preloadView(load);
    const shown = loadView(load);
    await vi.runAllTimersAsync();
    await expect(shown).resolves.toBe(View);
    expect(calls()).toBe(2);
  });

  test("a preload that keeps failing leaves no unhandled rejection", async () => {
    vi.useFakeTimers();
    const { load, calls } = flakyLoader(Infinity);
    const unhandled: unknown[] = [];
    const onUnhandled = (reason: unknown) => void unhandled.push(reason);
    nodeProcess.on("unhandledRejection", onUnhandled);
    try {
      preloadView(load);
      await vi.runAllTimersAsync();
      vi.useRealTimers();
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(calls()).toBe(VIEW_RETRY_DELAYS_MS.length + 1);
      expect(unhandled).toEqual([]);
    } finally {
      nodeProcess.off("unhandledRejection", onUnhandled);
    }
  });
});
