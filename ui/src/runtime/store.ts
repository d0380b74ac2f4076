// The per-window page store: one observable record; views select a field and redraw only
// when that field's value changes (identity comparison).
import { useEffect, useState } from "preact/hooks";
import type { MicNotice, Settings, Transcription } from "./types";

export type TakeState = "idle" | "recording" | "transcribing" | "error" | "mic" | (string & {});

export interface PageState {
  state: TakeState;
  level: number;
  lastFinal: Transcription | null;
  settings: Settings | null;
  errorMsg: string | null;
  mic: MicNotice | null;
  updateAvailable: { version: string; notes: string } | null;
  updaterFallback: boolean;
  /** The last update check found the install updated by the system, not by the program. */
  updatesBySystem: boolean;
  signupLocale: string | null;
  guideUp: boolean;
}

type Listener = (next: PageState, prev: PageState) => void;

export function createPageStore(initial: Partial<PageState> = {}) {
  let current: PageState = {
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
    ...initial,
  };
  const listeners = new Set<Listener>();

  const get = () => current;
  const set = (partial: Partial<PageState>) => {
    const prev = current;
    current = { ...current, ...partial };
    for (const l of [...listeners]) l(current, prev);
  };
  const subscribe = (l: Listener) => {
    listeners.add(l);
    return () => void listeners.delete(l);
  };

  return {
    get,
    set,
    subscribe,
    setState: (state: TakeState) =>
      set(state === "error" ? { state } : { state, errorMsg: null }),
    setLevel: (level: number) => set({ level }),
    setFinal: (lastFinal: Transcription | null) => set({ lastFinal }),
    setSettings: (settings: Settings | null) => set({ settings }),
    setError: (errorMsg: string | null) => set({ errorMsg }),
    setMic: (mic: MicNotice | null) => set({ mic }),
    setUpdateAvailable: (updateAvailable: PageState["updateAvailable"]) => set({ updateAvailable }),
    setUpdaterFallback: (updaterFallback: boolean) => set({ updaterFallback }),
    setUpdatesBySystem: (updatesBySystem: boolean) => set({ updatesBySystem }),
    setSignupLocale: (signupLocale: string | null) => set({ signupLocale }),
    setGuideUp: (guideUp: boolean) => set({ guideUp }),
  };
}

export type PageStore = ReturnType<typeof createPageStore>;

/** Calls `onChange` whenever the selected value changes identity; returns the unsubscribe. */
export function watch<T>(store: PageStore, select: (s: PageState) => T, onChange: (v: T) => void) {
  return store.subscribe((next, prev) => {
    const a = select(next);
    if (!Object.is(a, select(prev))) onChange(a);
  });
}

/** This window's store. */
export const pageStore = createPageStore();

/** A view's selection of one value of the store; redraws only when it changes. */
export function usePageStore<T>(select: (s: PageState) => T, store: PageStore = pageStore): T {
  const [value, setValue] = useState(() => select(store.get()));
  useEffect(() => {
    setValue(() => select(store.get()));
    return watch(store, select, (v) => setValue(() => v));
  }, [store]);
  return value;
}
