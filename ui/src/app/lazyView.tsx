// Views loaded on first need: a 200 px placeholder while the module loads, a few quiet tries when
// a load fails, then a failure pane in the UI language with a button that tries again.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { useUiLanguage } from "../runtime";

export type ViewLoader<P> = () => Promise<{ default: ComponentType<P> }>;

/** The waits before the second and the third try of a view's load. */
export const VIEW_RETRY_DELAYS_MS: readonly number[] = [500, 2_000];

// The views already loaded, by their loader: shown at once when first needed.
const loadedViews = new Map<unknown, ComponentType<never>>();
// The load under way of each view, shared by its preload and its first showing.
const pendingViews = new Map<unknown, Promise<ComponentType<never>>>();

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Loads a view module, trying again after each of `delays`; rejects with the last failure. A
 * failed load is forgotten, so the next call starts over.
 */
export function loadView<P>(
  load: ViewLoader<P>,
  delays: readonly number[] = VIEW_RETRY_DELAYS_MS,
  wait: (ms: number) => Promise<void> = pause,
): Promise<ComponentType<P>> {
  const known = loadedViews.get(load);
  if (known) return Promise.resolve(known as ComponentType<P>);
  let pending = pendingViews.get(load);
  if (!pending) {
    pending = (async () => {
      for (let attempt = 0; ; attempt++) {
        try {
          const view = (await load()).default as ComponentType<never>;
          loadedViews.set(load, view);
          return view;
        } catch (e) {
          if (attempt >= delays.length) throw e;
          await wait(delays[attempt]!);
        }
      }
    })();
    pendingViews.set(load, pending);
    const settled = () => void pendingViews.delete(load);
    pending.then(settled, settled);
  }
  return pending as Promise<ComponentType<P>>;
}

/**
 * Starts loading a view module before it is needed (the boot does it while the core answers),
 * so the view shows without its placeholder and without a second wait. A failure shows when the
 * view itself is shown.
 */
export function preloadView<P>(load: ViewLoader<P>): void {
  loadView(load).catch(() => {});
}

export type LazyViewState<P> = { view: ComponentType<P> } | { failed: true } | { loading: true };

/** Loads a view module on first need; `retry` starts over after a failure. */
export function useLazyView<P>(load: ViewLoader<P>): { state: LazyViewState<P>; retry(): void } {
  const [state, setState] = useState<LazyViewState<P>>(() => {
    const known = loadedViews.get(load) as ComponentType<P> | undefined;
    return known ? { view: known } : { loading: true };
  });
  const [round, setRound] = useState(0);
  useEffect(() => {
    if ("view" in state) return;
    let live = true;
    loadView(load).then(
      (view) => live && setState({ view }),
      () => live && setState({ failed: true }),
    );
    return () => void (live = false);
  }, [round]);
  return {
    state,
    retry: () => {
      setState({ loading: true });
      setRound((r) => r + 1);
    },
  };
}

export function Placeholder() {
  return <div style={{ height: 200 }} data-placeholder />;
}

/** A view whose module could not be loaded: what happened, and a button that tries again. */
export function LoadFailed(props: { onRetry(): void }) {
  const { t } = useUiLanguage();
  return (
    <div class="sv-pane flex flex-col items-start gap-3" role="alert" data-load-failed>
      <p>{t.common.somethingWrong}</p>
      <button type="button" class="sv-btn sv-btn-primary" onClick={props.onRetry} data-load-retry>
        {t.common.retry}
      </button>
    </div>
  );
}

export function Lazy<P extends object>({ load, props }: { load: ViewLoader<P>; props: P }) {
  const { state, retry } = useLazyView(load);
  if ("view" in state) {
    const View = state.view;
    return <View {...props} />;
  }
  return "failed" in state ? <LoadFailed onRetry={retry} /> : <Placeholder />;
}
