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

// The meter draws the same curves with CSS animations (pages.css): each bar's wave is an
// animation between its lowest and highest value, eased like a sine, and the level multiplies
// it. These are the animation's timings for the phase's pace at 60 frames a second.
const RADIANS_PER_SECOND = PHASE_STEP * 60;
/** Seconds of one whole wave while recording and while transcribing. */
export const WAVE_PERIOD = { recording: (2 * Math.PI) / RADIANS_PER_SECOND, transcribing: (2 * Math.PI) / (1.2 * RADIANS_PER_SECOND) };

/**
 * The animation delay (negative: already under way) that puts bar `i`'s wave where the sine
 * has it: the animation starts at its lowest value, a quarter turn before the sine's zero.
 */
export function waveDelay(state: string, i: number): number {
  if (state !== "recording" && state !== "transcribing") return 0;
  const shift = state === "recording" ? 0.7 * i : -0.6 * i; // radians ahead of bar 0
  const turn = 2 * Math.PI;
  const ahead = (((shift + Math.PI / 2) % turn) + turn) % turn;
  return -Number(((ahead / turn) * WAVE_PERIOD[state]).toFixed(4));
}

/** Steps of the level's scale: 1/1000 of a bar's height, far below a pixel; up to 1.2. */
export const SCALE_STEPS = 1000;
const MAX_STEP = 1.2 * SCALE_STEPS;
const scaleTexts = Array.from({ length: MAX_STEP + 1 }, (_, k) => `scaleY(${k / SCALE_STEPS})`);

/** The step of the level's scale (level times 1.2, within 0 and 1.2). */
export function levelStep(level: number): number {
  return Math.round(Math.min(MAX_STEP, Math.max(0, level * MAX_STEP)));
}

/** The transform of a step: the same text each time, so a level event makes no new string. */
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
