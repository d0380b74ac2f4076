// The level meter's per-frame arithmetic, kept apart from drawing so it can be checked.

export const METER_BARS = 8;
export const PHASE_STEP = 0.08;
export const START_SCALE = 0.25;

/** Vertical scale of bar `i` for a take state, the store's level and the phase. */
export function barScale(state: string, level: number, phase: number, i: number): number {
  if (state === "recording") {
    return Math.max(0.15, Math.min(1, level * 1.2 * (0.7 + 0.3 * Math.sin(phase + 0.7 * i))));
  }
  if (state === "transcribing") return 0.4 + 0.4 * Math.sin(1.2 * phase - 0.6 * i);
  return START_SCALE;
}

/** Steps of a bar's scale: 1/1000 of its height, far below a pixel. */
export const SCALE_STEPS = 1000;
const scaleTexts = Array.from({ length: SCALE_STEPS + 1 }, (_, k) => `scaleY(${k / SCALE_STEPS})`);

/** The step nearest to `scale`, within 0 and 1. */
export function scaleStep(scale: number): number {
  return Math.round(Math.min(1, Math.max(0, scale)) * SCALE_STEPS);
}

/** The transform of a step: the same text each time, so a frame makes no new string. */
export function scaleText(step: number): string {
  return scaleTexts[step];
}

/** Colour of the bars per state (CSS background value). */
export function barColour(state: string): string {
  if (state === "recording") return "linear-gradient(160deg, #7c3aed, #ec4899)";
  if (state === "transcribing") return "#10b981";
  if (state === "error") return "#f43f5e";
  return "#a78bfa";
}
