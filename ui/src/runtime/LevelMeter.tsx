// The level meter: eight bars scaled on every animation frame from the store's level while a
// take records or transcribes, and set to rest once otherwise (no frame loop while nothing
// moves). Level events only touch the store; this element reads it inside its own frame loop,
// so a take at full event rate causes no redraw of the page.
//
// A frame allocates nothing: each bar's transform is one of a fixed set of texts, and is set
// only when its step changes. WebKit's web process keeps memory for script garbage made every
// frame (about 0.08 MB a take when each frame built eight new transform texts).
import { useEffect, useRef } from "preact/hooks";
import { barColour, barScale, METER_BARS, PHASE_STEP, scaleStep, scaleText, START_SCALE } from "./levelMath";
import { pageStore, usePageStore, type PageStore } from "./store";

/** States in which the bars move; in any other the meter draws once and rests. */
function moving(state: string): boolean {
  return state === "recording" || state === "transcribing";
}

export function LevelMeter(props: { state?: string; class?: string; store?: PageStore }) {
  const store = props.store ?? pageStore;
  const storeState = usePageStore((s) => s.state, store);
  const state = props.state ?? storeState;
  const bars = useRef<(HTMLSpanElement | null)[]>([]);
  const phase = useRef(0); // per frame, kept across state changes for the meter's life

  useEffect(() => {
    const shown = Array<number>(METER_BARS).fill(-1); // the step each bar shows
    const draw = () => {
      const level = store.get().level;
      for (let i = 0; i < METER_BARS; i++) {
        const bar = bars.current[i];
        const step = scaleStep(barScale(state, level, phase.current, i));
        if (bar && step !== shown[i]) {
          bar.style.transform = scaleText(step);
          shown[i] = step;
        }
      }
    };
    if (!moving(state)) {
      draw();
      return;
    }
    let frame = 0;
    const tick = () => {
      phase.current += PHASE_STEP;
      draw();
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [state, store]);

  return (
    <div
      class={`flex items-center justify-center gap-[3px] ${props.class ?? "h-6"}`}
      data-state={state}
      role="presentation"
    >
      {Array.from({ length: METER_BARS }, (_, i) => (
        <span
          key={i}
          ref={(el) => {
            bars.current[i] = el;
          }}
          data-bar={i}
          class="block h-full w-[3px] rounded-full"
          style={{
            background: barColour(state),
            transform: `scaleY(${START_SCALE})`,
            transition: "background 300ms",
          }}
        />
      ))}
    </div>
  );
}
