// The shell's own local-storage keys, which no account may inherit from the one before it.
import { removeKey } from "../runtime";

/** The shell's keys cleared on every sign-in, sign-in after expiry and expiry. */
export function clearShellKeys(): void {
  for (const key of ["sorvanel_lifetime_v1", "sorvanel_review_prompted", "sorvanel_guide_skipped"]) removeKey(key);
}
