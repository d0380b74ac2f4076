// The home view's first figures and history rows, asked for as soon as the boot knows that an
// account is signed in: they arrive while the boot still waits for the account's identity, and
// the home view takes them instead of asking again when it first shows. Answers already in by
// then are drawn in the view's first frame.
import { api, type Transcription } from "../../runtime";
import type { Stats } from "./logic";

/** Rows the history shows at first, and adds per "show more". */
export const HISTORY_STEP = 30;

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
