import { describe, expect, test } from "vitest";
import { barColour, barScale, levelStep, METER_BARS, PHASE_STEP, scaleText, WAVE_PERIOD, waveDelay } from "./levelMath";

const phases = Array.from({ length: 400 }, (_, k) => k * PHASE_STEP);

describe("level meter arithmetic", () => {
  test("recording at level 0.5 keeps every bar between 0.24 and 0.6", () => {
    for (const p of phases) {
      for (let i = 0; i < METER_BARS; i++) {
        const s = barScale("recording", 0.5, p, i);
        expect(s).toBeGreaterThanOrEqual(0.24);
        expect(s).toBeLessThanOrEqual(0.6);
      }
    }
  });

  test("recording at level 0 shows 0.15; full level never exceeds 1", () => {
    for (const p of phases) {
      for (let i = 0; i < METER_BARS; i++) {
        expect(barScale("recording", 0, p, i)).toBe(0.15);
        expect(barScale("recording", 1, p, i)).toBeLessThanOrEqual(1);
      }
    }
  });

  test("transcribing waves between 0 and 0.8 whatever the level; other states rest", () => {
    for (const p of phases) {
      const s = barScale("transcribing", 0.9, p, 3);
      expect(s).toBeCloseTo(0.4 + 0.4 * Math.sin(1.2 * p - 1.8));
      expect(barScale("idle", 0.9, p, 3)).toBe(0.25);
      expect(barScale("error", 0.9, p, 3)).toBe(0.25);
    }
  });

  test("colours follow the state", () => {
    expect(barColour("recording")).toBe("linear-gradient(160deg, #7c3aed, #ec4899)");
    expect(barColour("transcribing")).toBe("#10b981");
    expect(barColour("error")).toBe("#f43f5e");
    expect(barColour("idle")).toBe("#a78bfa");
    expect(barColour("mic")).toBe("#a78bfa");
  });

  test("the level's transform is the level times 1.2, kept within 0 and 1.2, to a thousandth", () => {
    const cases: [number, string][] = [
      [0, "scaleY(0)"],
      [0.5, "scaleY(0.6)"],
      [0.125, "scaleY(0.15)"],
      [1, "scaleY(1.2)"],
      [3, "scaleY(1.2)"],
      [-0.2, "scaleY(0)"],
    ];
    for (const [level, text] of cases) expect(scaleText(levelStep(level))).toBe(text);
  });

  // The CSS wave: from its lowest to its highest value and back in one period, eased like a
  // sine, started `waveDelay` seconds early.
  const cssWave = (t: number, delay: number, period: number, low: number, high: number) => {
    const u = ((((t - delay) % period) + period) % period) / period;
    const x = u < 0.5 ? 2 * u : 2 - 2 * u;
    return low + ((high - low) * (1 - Math.cos(Math.PI * x))) / 2;
  };

  test("each bar's CSS wave is where the per-frame sine has it, at every moment", () => {
    for (let frame = 0; frame < 400; frame++) {
      const t = frame / 60;
      const phase = frame * PHASE_STEP;
      for (let i = 0; i < METER_BARS; i++) {
        const recording = cssWave(t, waveDelay("recording", i), WAVE_PERIOD.recording, 0.4, 1);
        expect(recording).toBeCloseTo(0.7 + 0.3 * Math.sin(phase + 0.7 * i), 3);
        // With the level's factor and the floor and ceiling, the bar the user sees.
        const level = 0.55;
        expect(Math.max(0.15, Math.min(1, level * 1.2 * recording))).toBeCloseTo(barScale("recording", level, phase, i), 3);
        const transcribing = cssWave(t, waveDelay("transcribing", i), WAVE_PERIOD.transcribing, 0, 0.8);
        expect(transcribing).toBeCloseTo(barScale("transcribing", 0, phase, i), 3);
      }
    }
    expect(waveDelay("error", 3)).toBe(0);
  });
});
