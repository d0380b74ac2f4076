// English texts of the pages (the reference dictionary).
import type { NoticeText } from "../types";

const micDefaultDevice = "the microphone";

export const en = {
  styles: {
    quickStructured: "Structured",
    quickPrompt: "Prompting",
    quickRaw: "Raw",
  },
  bar: {
    tapListening: "Listening · tap to stop",
    recording: "Recording…",
    transcribing: "Transcribing…",
    stillUploading: "Still uploading…",
    slowConnection: "Slow connection…",
    reconnecting: "Reconnecting…",
    error: "Error",
    micDefaultDevice,
    mic: {
      muted: (device: string): NoticeText => ({
        title: "Microphone muted",
        short: "Mic is muted",
        long: `No sound is reaching Sorvanel from ${device}. It looks muted or turned off — unmute it, or choose another mic under Settings → Audio.`,
      }),
      blocked: (_device: string): NoticeText => ({
        title: "Microphone blocked",
        short: "The system blocked the mic",
        long: "The system is not letting Sorvanel use the microphone. Turn it on under Settings → Privacy → Microphone → “Microphone Access”.",
      }),
      noSound: (device: string): NoticeText => ({
        title: "No sound recorded",
        short: "No sound recorded",
        long: `Sorvanel is listening to ${device} and hasn't heard your voice. If you talk into a different mic (like a headset), choose it under Settings → Audio.`,
      }),
      noDevice: (_device: string): NoticeText => ({
        title: "Check your microphone",
        short: "No microphone found",
        long: "The sound server reports no working microphone. Plug one in, or enable it under Sound settings → Input.",
      }),
      quickTake: (_device: string): NoticeText => ({
        title: "That was quick",
        short: "Hold the key, or tap once",
        long: "That was quick. Hold the key while you talk, or tap once and it keeps listening.",
      }),
      fallback: (device: string): NoticeText => ({
        title: "Check your microphone",
        short: "Using the default mic",
        long: `Your chosen microphone ${device} was not found, so Sorvanel is recording from the system default instead. Pick another under Settings → Audio.`,
      }),
    },
    planVerify: (emailSent: boolean): NoticeText => ({
      title: "Confirm your email",
      short: "Confirm your email to dictate",
      long: emailSent
        ? "Confirm your email to keep dictating: we sent you a link."
        : "Confirm your email to keep dictating.",
    }),
  },
};

export type Dictionary = typeof en;
