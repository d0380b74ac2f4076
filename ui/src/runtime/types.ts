// Records the core sends to the pages, with the field names it uses.

export interface Transcription {
  id: number;
  timestamp: number;
  raw_text: string;
  polished_text: string;
  language: string;
  app_context: string;
  duration_ms: number;
  speech_ms: number;
  word_count: number;
  edited_text: string | null;
  edited_status: string | null;
  delivered?: boolean;
}

/** The settings record as "settings.json" holds it (snake_case keys). */
export type Settings = Record<string, unknown>;
/** A partial settings record for `updateSettings`. */
export type SettingsPatch = Record<string, unknown>;

export type MicNoticeKind = "muted" | "blocked" | "no_sound" | "no_device" | "quick_take" | "fallback";

export interface MicNotice {
  kind: MicNoticeKind;
  device?: string | null;
  lang?: string;
  repeated?: boolean;
}

export interface BlockedNotice {
  code: string;
  email_sent?: boolean;
  message?: string;
  lang?: string;
}

export interface NoticeText {
  title?: string;
  short?: string;
  long: string;
}
