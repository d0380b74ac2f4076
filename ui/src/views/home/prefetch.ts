// The home view's first figures and history rows, asked for as soon as the boot knows that an
// account is signed in: they arrive while the boot still waits for the account's identity, and
// the home view takes them instead of asking again when it first shows.
import { api, type Transcription } from "../../runtime";
import type { Stats } from "./logic";

/** Rows the history shows at first, and adds per "show more". */
export const HISTORY_STEP = 30;

type Early = { stats: Promise<Stats>; history: Promise<Transcription[]> };
let early: Early | null = null;

export function prefetchHomeLists(): void {
  const stats = api.getStats<Stats>();
  const history = api.listHistory<Transcription[]>(HISTORY_STEP, 0);
  // A failure is the home view's to handle, when it takes these.
  stats.catch(() => {});
  history.catch(() => {});
  early = { stats, history };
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
