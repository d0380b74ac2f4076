// The home view's first figures and history rows, asked for as soon as the boot knows that an
// account is signed in: they arrive while the boot still waits for the account's identity, and
// the home view takes them instead of asking again when it first shows. Answers already in by
// then are drawn in the view's first frame.
import { api, type Transcription } from "../../runtime";
import type { Stats } from "./logic";

/** Rows the history shows at first, and adds per "show more". */
export const HISTORY_STEP = 30;
/** The most rows one `list_history` call answers. */
export const HISTORY_PAGE_MAX = 500;

/** An answer asked for early, and its value once it has arrived. */
export type EarlyAnswer<T> = { promise: Promise<T>; arrived?: { value: T } };
type Early = { stats: EarlyAnswer<Stats>; history: EarlyAnswer<Transcription[]> };
let early: Early | null = null;

function ask<T>(promise: Promise<T>): EarlyAnswer<T> {
  const answer: EarlyAnswer<T> = { promise };
  // A failure is the home view's to handle, when it takes these.
  promise.then(
    (value) => void (answer.arrived = { value }),
    () => {},
  );
  return answer;
}

/**
 * The account's newest `limit` dictations. One call answers at most HISTORY_PAGE_MAX rows, so a
 * longer list is read page by page; a row that a new dictation pushed into the next page while
 * the pages were read is kept once.
 */
export async function readHistory(limit: number): Promise<Transcription[]> {
  const rows: Transcription[] = [];
  const seen = new Set<unknown>();
  let offset = 0;
  while (rows.length < limit) {
    const want = Math.min(HISTORY_PAGE_MAX, limit - rows.length);
    const page = await api.listHistory<Transcription[]>(want, offset);
    if (!Array.isArray(page)) throw new Error("list_history answered something other than a list");
    for (const row of page) {
      if (seen.has(row?.id)) continue;
      seen.add(row?.id);
      rows.push(row);
    }
    if (page.length < want) break;
    offset += page.length;
  }
  return rows;
}

export function prefetchHomeLists(): void {
  early = { stats: ask(api.getStats<Stats>()), history: ask(api.listHistory<Transcription[]>(HISTORY_STEP, 0)) };
}

/** Forgets answers no view took (the boot went another way, or the account changed). */
export function dropHomePrefetch(): void {
  early = null;
}

/** The answers asked for early, once; none for another history length. */
export function takeHomePrefetch(limit: number): Early | null {
  const taken = early;
  early = null;
  return taken && limit === HISTORY_STEP ? taken : null;
}
