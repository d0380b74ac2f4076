// English texts of the bar window (its labels and microphone notices) and the quick modes' names:
// the reference of the other languages. The bar page loads only these; the main window's
// dictionary includes them.
import type { NoticeText } from "../../types";

export const enBar = {
  styles: {
    quickStructured: "Structured",
    quickPrompt: "Prompting",
    quickRaw: "Raw",
  },
  bar: {
    tapListening: "Listening · tap to stop",
    holdToSpeak: "Hold to speak",
    listening: "Listening…",
    recording: "Recording…",
    transcribing: "Transcribing…",
    stillUploading: "Still uploading…",
    slowConnection: "Slow connection…",
    reconnecting: "Reconnecting…",
    error: "Error",
    checkMic: "Check your mic",
    copied: "Copied",
    micDefaultDevice: "the microphone",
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
    micMac: {
      muted: (device: string): NoticeText => ({
        title: "Microphone muted",
        short: "Mic is muted",
        long: `No sound is reaching Sorvanel from ${device}. Unmute it, or choose another mic under Settings → Audio.`,
      }),
      blocked: (_device: string): NoticeText => ({
        title: "Microphone blocked",
        short: "macOS blocked the mic",
        long: "macOS is not letting Sorvanel use the microphone. Turn it on under System Settings → Privacy & Security → Microphone.",
      }),
      noDevice: (_device: string): NoticeText => ({
        title: "Check your microphone",
        short: "No microphone found",
        long: "macOS reports no working microphone. Plug one in, or pick one under System Settings → Sound → Input.",
      }),
      fallback: (device: string): NoticeText => ({
        title: "Check your microphone",
        short: "Using the default mic",
        long: `Your chosen microphone ${device} was not found, so Sorvanel is recording from the Mac's default instead. Pick another under Settings → Audio.`,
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
