import { describe, expect, test } from "vitest";
import {
  blockedNoticeText,
  micNoticeInBanner,
  micNoticeIsWarning,
  micNoticeOnBar,
  micNoticeText,
} from "./notices";
import type { MicNoticeKind } from "./types";

describe("microphone notices", () => {
  test("device label: quoted name, or 'the microphone' without one", () => {
    expect(micNoticeText({ kind: "muted", device: "USB Mic", lang: "en" }).long).toBe(
      'No sound is reaching Sorvanel from "USB Mic". It looks muted or turned off — unmute it, or choose another mic under Settings → Audio.',
    );
    expect(micNoticeText({ kind: "no_sound", device: "", lang: "en" }).long).toContain(
      "Sorvanel is listening to the microphone and hasn't heard your voice.",
    );
    expect(micNoticeText({ kind: "fallback", lang: "en" }).long).toContain(
      "Your chosen microphone the microphone was not found",
    );
  });

  test("titles and short texts per kind; unknown languages read English", () => {
    const cases: [MicNoticeKind, string, string][] = [
      ["muted", "Microphone muted", "Mic is muted"],
      ["blocked", "Microphone blocked", "The system blocked the mic"],
      ["no_sound", "No sound recorded", "No sound recorded"],
      ["no_device", "Check your microphone", "No microphone found"],
      ["quick_take", "That was quick", "Hold the key, or tap once"],
      ["fallback", "Check your microphone", "Using the default mic"],
    ];
    for (const [kind, title, short] of cases) {
      expect(micNoticeText({ kind, lang: "xx" })).toMatchObject({ title, short });
    }
  });

  test("where each kind is shown", () => {
    const kinds: MicNoticeKind[] = ["muted", "blocked", "no_sound", "no_device", "quick_take", "fallback"];
    const row = (repeated: boolean) =>
      kinds.map((kind) => {
        const n = { kind, repeated };
        return [micNoticeOnBar(n), micNoticeInBanner(n), micNoticeIsWarning(n)];
      });
    expect(row(false)).toEqual([
      [true, true, false],
      [true, true, true],
      [true, false, false],
      [true, true, true],
      [true, false, false],
      [false, true, true],
    ]);
    expect(micNoticeInBanner({ kind: "no_sound", repeated: true })).toBe(true);
  });
});

describe("verification notice", () => {
  test("verify_required with and without the e-mail sent", () => {
    expect(blockedNoticeText({ code: "verify_required", email_sent: true, lang: "en" })).toEqual({
      title: "Confirm your email",
      short: "Confirm your email to dictate",
      long: "Confirm your email to keep dictating: we sent you a link.",
    });
    expect(blockedNoticeText({ code: "verify_required", email_sent: false, lang: "en" }).long).toBe(
      "Confirm your email to keep dictating.",
    );
  });

  test("an English server message replaces the long text; blanks do not", () => {
    expect(
      blockedNoticeText({ code: "verify_required", message: "  Check inbox  ", lang: "en" }).long,
    ).toBe("Check inbox");
    expect(blockedNoticeText({ code: "verify_required", message: "   ", lang: "en" }).long).toBe(
      "Confirm your email to keep dictating.",
    );
    // Other languages keep their own dictionary text.
    expect(blockedNoticeText({ code: "verify_required", message: "Hola", lang: "es" }).long).toBe(
      "Confirma tu correo para seguir dictando.",
    );
  });

  test("another code has no title and no short text", () => {
    const t = blockedNoticeText({ code: "plan_limit", message: "Limit reached", lang: "en" });
    expect(t.title).toBeUndefined();
    expect(t.short).toBeUndefined();
    expect(t.long).toBe("Limit reached");
  });
});
