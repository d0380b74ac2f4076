import { describe, expect, test } from "vitest";
import { barColour, barScale, METER_BARS, PHASE_STEP, scaleStep, scaleText, SCALE_STEPS } from "./levelMath";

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

  test("a bar's transform text is its scale to within half a step, kept within 0 and 1", () => {
    const cases: [number, string][] = [
      [0.15, "scaleY(0.15)"],
      [0.25, "scaleY(0.25)"],
      [1, "scaleY(1)"],
      [1.4, "scaleY(1)"],
      [0, "scaleY(0)"],
      [-0.2, "scaleY(0)"],
    ];
    for (const [scale, text] of cases) expect(scaleText(scaleStep(scale))).toBe(text);
    for (let k = 0; k <= 2000; k++) {
      const scale = k / 2000;
      const shown = Number(/scaleY\(([0-9.]+)\)/.exec(scaleText(scaleStep(scale)))?.[1]);
      expect(Math.abs(shown - scale)).toBeLessThanOrEqual(0.5 / SCALE_STEPS + 1e-12);
    }
  });
});
