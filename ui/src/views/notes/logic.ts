// The notes view's pure pieces: note titles and the status text beside the editor.

export interface LocalNote {
  slot: string;
  body: string;
  base: string;
  revision: number;
}
export interface NoteSyncResult {
  state: LocalNote;
  outcome: "took_remote" | "kept_local" | "combined_appends" | "kept_both" | null;
}

export const TITLE_MAX = 60;
export const SYNC_DELAY_MS = 2_000;
export const SAVED_SHOWN_MS = 4_000;

/** The first line that is not blank, trimmed and cut to 60 characters; null when there is none. */
export function noteTitle(body: string): string | null {
  const line = body.split(/\r?\n/).find((l) => l.trim() !== "");
  if (line === undefined) return null;
  const trimmed = line.trim();
  const chars = [...trimmed];
  return chars.length > TITLE_MAX ? `${chars.slice(0, TITLE_MAX).join("")}…` : trimmed;
}

export type NoteStatus = "savedHere" | "fromOtherDevice" | "keptBoth" | "saving" | null;

export function noteStatus(o: {
  failed: boolean;
  syncStatus: "fromOtherDevice" | "keptBoth" | null;
  note: LocalNote;
  lastSaveAt: number | null;
  now: number;
}): NoteStatus {
  if (o.failed) return "savedHere";
  if (o.syncStatus) return o.syncStatus;
  if (o.note.body !== o.note.base) return "saving";
  if (o.lastSaveAt !== null && o.now - o.lastSaveAt < SAVED_SHOWN_MS) return "savedHere";
  return null;
}

/** The status a sync outcome leaves. */
export function outcomeStatus(outcome: NoteSyncResult["outcome"]): "fromOtherDevice" | "keptBoth" | null {
  if (outcome === "took_remote") return "fromOtherDevice";
  if (outcome === "kept_both") return "keptBoth";
  return null;
}
