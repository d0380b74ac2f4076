// The busy spinner: a ring with one open quarter that turns by an eighth of a turn eight times
// a second. A timer turns it rather than a CSS animation: WebKit, drawing without compositing,
// restyles and repaints an animated element on every display frame even when its steps change
// the picture only eight times a second, which cost about twice the processor time for the same
// picture (the sign-in page can wait on the browser with one for minutes).
import { useEffect, useRef } from "preact/hooks";

const STEPS = 8;
const STEP_MS = 1000 / STEPS;

export function Spinner(props: { class?: string }) {
  const ring = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    let step = 0;
    const timer = setInterval(() => {
      step = (step + 1) % STEPS;
      if (ring.current) ring.current.style.transform = `rotate(${(step * 360) / STEPS}deg)`;
    }, STEP_MS);
    return () => clearInterval(timer);
  }, []);
  return <span ref={ring} class={props.class ? `sv-spinner ${props.class}` : "sv-spinner"} aria-hidden="true" />;
}
