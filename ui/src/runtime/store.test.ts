import { describe, expect, test } from "vitest";
import { createPageStore, watch } from "./store";

describe("page store", () => {
  test("starts with the documented values", () => {
    const s = createPageStore().get();
    expect(s).toEqual({
      state: "idle",
      level: 0,
      lastFinal: null,
      settings: null,
      errorMsg: null,
      mic: null,
      updateAvailable: null,
      updaterFallback: false,
      updatesBySystem: false,
      signupLocale: null,
      guideUp: false,
    });
  });

  test("setState clears the error text unless the new state is error", () => {
    const store = createPageStore();
    store.setError("mic unplugged");
    store.setState("error");
    expect(store.get().errorMsg).toBe("mic unplugged");
    store.setState("recording");
    expect(store.get()).toMatchObject({ state: "recording", errorMsg: null });
    store.setError("x");
    store.setLevel(0.3);
    expect(store.get().errorMsg).toBe("x"); // other setters touch only their field
  });

  test("watchers fire only when their field changes identity", () => {
    const store = createPageStore();
    const seen: number[] = [];
    const stop = watch(store, (s) => s.level, (v) => seen.push(v));
    store.setLevel(0.5);
    store.setLevel(0.5);
    store.setState("recording");
    store.setLevel(0.7);
    stop();
    store.setLevel(0.9);
    expect(seen).toEqual([0.5, 0.7]);
  });
});
