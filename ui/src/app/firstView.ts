// The main window tells the core once when its first real view (the sign-in page, or the home
// view with its figures and history rows) is on screen, so the core's log shows how long the
// start took.
import { invoke } from "../shell";

let reported = false;

/** Reports the first real view after the frame that shows it has been drawn; later calls do nothing. */
export function reportFirstView(): void {
  if (reported) return;
  reported = true;
  // The callback runs before the next frame is drawn; the timer after it.
  requestAnimationFrame(() => setTimeout(() => void invoke("first_view_painted").catch(() => {}), 0));
}
