// The level meter: eight bars scaled on every animation frame from the store's level. Level
// events only touch the store; this element reads it inside its own frame loop, so a take at
// full event rate causes no redraw of the page.
import { useEffect, useRef } from "preact/hooks";
import { barColour, barScale, METER_BARS, PHASE_STEP, START_SCALE } from "./levelMath";
import { pageStore, usePageStore, type PageStore } from "./store";

export function LevelMeter(props: { state?: string; class?: string; store?: PageStore }) {
  const store = props.store ?? pageStore;
  const storeState = usePageStore((s) => s.state, store);
  const state = props.state ?? storeState;
  const bars = useRef<(HTMLSpanElement | null)[]>([]);
  const phase = useRef(0); // per frame, kept across state changes for the meter's life

  useEffect(() => {
    let frame = 0;
    const tick = () => {
      phase.current += PHASE_STEP;
      const level = store.get().level;
      bars.current.forEach((bar, i) => {
        if (bar) bar.style.transform = `scaleY(${barScale(state, level, phase.current, i)})`;
      });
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
