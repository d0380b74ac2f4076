// One subscription function per core event. Each resolves to its unsubscribe function.
import { listen, windowLabel } from "../shell";
import type { BlockedNotice, MicNotice, Transcription } from "./types";

type Unsubscribe = Promise<() => void>;

export const onState = (h: (state: string) => void): Unsubscribe => listen("sorv:state", h);
export const onLevel = (h: (level: number) => void): Unsubscribe => listen("sorv:level", h);
export const onLatched = (
  h: (p: { latched: boolean; kind: string; lang: string }) => void,
): Unsubscribe => listen("sorv:latched", h);
/** Only hover hints addressed to this very window. */
export const onPillHover = (h: (hint: string | null) => void): Unsubscribe =>
  listen("sorv:pill-hover", h, { target: windowLabel() });
export const onRetrying = (h: (cause: unknown) => void): Unsubscribe => listen("sorv:retrying", h);
export const onError = (h: (message: string) => void): Unsubscribe => listen("sorv:error", h);
/** Dictations kept on disk were sent again and are in the history now: {count, text}. */
export const onRecovered = (h: (notice: unknown) => void): Unsubscribe => listen("sorv:recovered", h);
export const onMic = (h: (notice: MicNotice) => void): Unsubscribe => listen("sorv:mic", h);
/** A meeting whose stop left audio on disk was uploaded and finished later: its id. */
export const onMeetingFinished = (h: (id: unknown) => void): Unsubscribe =>
  listen("sorv:meeting-finished", h);
export const onBlocked = (h: (notice: BlockedNotice) => void): Unsubscribe =>
  listen("sorv:blocked", h);
export const onAuthExpired = (h: (reason: string) => void): Unsubscribe =>
  listen("sorv:auth-expired", h);
export const onFinal = (h: (take: Transcription) => void): Unsubscribe => listen("sorv:final", h);
export const onQuickMode = (h: (mode: string) => void): Unsubscribe =>
  listen("sorv:quick-mode", h);
export const onUiLanguage = (h: (lang: string) => void): Unsubscribe =>
  listen("sorv:ui-language", h);
