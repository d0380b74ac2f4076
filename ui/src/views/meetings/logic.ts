// The meetings view's pure pieces: elapsed and duration display, the exported file's name, and
// whether a meeting's structured notes have content.

/** h:mm:ss from one hour on, else m:ss. */
export function clock(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${sec}` : `${m}:${sec}`;
}

/** The last segment of a path after a slash or a backslash. */
export function fileName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

export interface Sections {
  summary?: string | null;
  key_points?: Array<{ point: string; mentions?: number }> | null;
  decisions?: string[] | null;
  action_items?: string[] | null;
}

export function hasSections(s: Sections | null | undefined): s is Sections {
  if (!s) return false;
  return !!(s.summary && s.summary.trim()) || !!s.key_points?.length || !!s.decisions?.length || !!s.action_items?.length;
}

