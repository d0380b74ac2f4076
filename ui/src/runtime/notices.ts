// Texts of the microphone and verification notices, in the language the notice names.
import { barDictionaryFor } from "./i18n/bar";
import type { BlockedNotice, MicNotice, NoticeText } from "./types";

const micKeys = {
  muted: "muted",
  blocked: "blocked",
  no_sound: "noSound",
  no_device: "noDevice",
  quick_take: "quickTake",
  fallback: "fallback",
} as const;

export function micNoticeText(notice: MicNotice): NoticeText {
  const bar = barDictionaryFor(notice.lang).bar;
  const device = notice.device ? `"${notice.device}"` : bar.micDefaultDevice;
  const build = bar.mic[micKeys[notice.kind] ?? "noSound"];
  return build(device);
}

/** The bar leaves the "fallback" notice to the main window. */
export const micNoticeOnBar = (n: MicNotice): boolean => n.kind !== "fallback";

export function micNoticeInBanner(n: MicNotice): boolean {
  if (n.kind === "quick_take") return false;
  if (n.kind === "no_sound") return n.repeated === true;
  return true;
}

export const micNoticeIsWarning = (n: MicNotice): boolean =>
  n.kind === "blocked" || n.kind === "no_device" || n.kind === "fallback";

export function blockedNoticeText(notice: BlockedNotice): NoticeText {
  const bar = barDictionaryFor(notice.lang).bar;
  let text: NoticeText =
    notice.code === "verify_required"
      ? bar.planVerify(notice.email_sent === true)
      : { long: "" };
  const message = (notice.message ?? "").trim();
  if (notice.lang === "en" && message !== "") text = { ...text, long: message };
  return text;
}
