// The level meter: eight bars. While a take records, each bar is the level (times 1.2) times
// its own wave between 0.4 and 1, never below 0.15 nor above the meter's height; while it
// transcribes, the bars wave between 0 and 0.8 whatever the level; otherwise they rest at a
// quarter of the height.
//
// The waves are CSS animations and the level is set once per level event: no script runs per
// frame. A frame loop kept WebKit's web process from collecting the pages' script garbage
// (each level event makes some), so it grew by about 0.08 MB a take.
//
// Each bar is a slot of the meter's height with rounded ends that clips what lies above it (the
// product reaching past 1 shows as a full bar); in it a floor bar at 0.15 while recording, and
// the moving bar: an element scaled by the level holding one scaled by the wave.
import { useEffect, useRef } from "preact/hooks";
import { barColour, levelStep, METER_BARS, SCALE_STEPS, scaleText, WAVE_PERIOD, waveDelay } from "./levelMath";
import { pageStore, usePageStore, type PageStore } from "./store";

export function LevelMeter(props: { state?: string; class?: string; store?: PageStore }) {
  const store = props.store ?? pageStore;
  const storeState = usePageStore((s) => s.state, store);
  const state = props.state ?? storeState;
  const levels = useRef<(HTMLSpanElement | null)[]>([]);
  const recording = state === "recording";

  // While recording, the level scales every bar; it is read from the store on each change.
  useEffect(() => {
    const show = (step: number) => {
      for (const el of levels.current) if (el) el.style.transform = scaleText(step);
    };
    if (!recording) {
      show(SCALE_STEPS); // the waves alone
      return;
    }
    let shown = levelStep(store.get().level);
    show(shown);
    return store.subscribe((next) => {
      const step = levelStep(next.level);
      if (step !== shown) show((shown = step));
    });
  }, [recording, store]);

  const background = barColour(state);
  const moving = recording || state === "transcribing";
  const wave = moving ? `sorv-meter-wave-${state}` : "";
  const duration = moving ? `${(WAVE_PERIOD[state as "recording" | "transcribing"] / 2).toFixed(4)}s` : undefined;
  return (
    <div
      class={`flex items-center justify-center gap-[3px] ${props.class ?? "h-6"}`}
      data-state={state}
      role="presentation"
    >
      {Array.from({ length: METER_BARS }, (_, i) => (
        <span key={i} data-bar={i} class="sorv-meter-slot relative block h-full w-[3px] overflow-hidden rounded-full">
          {recording && (
            <span
              data-part="floor"
              class="sorv-meter-floor absolute inset-0 rounded-full"
              style={{ background, transition: "background 300ms" }}
            />
          )}
          <span
            ref={(el) => {
              levels.current[i] = el;
            }}
            data-part="level"
            class="absolute inset-0"
          >
            <span
              data-part="wave"
              class={`sorv-meter-wave block h-full w-full rounded-full ${wave}`}
              style={{ background, transition: "background 300ms", animationDelay: `${waveDelay(state, i)}s`, animationDuration: duration }}
            />
          </span>
        </span>
      ))}
    </div>
  );
}
