// The busy spinner: a ring with one open quarter that moves on by a quarter turn four times a
// second (a whole turn a second). The turn is the four frames of an animated picture that masks
// the spinner's box, so the ring takes the colour of the text around it. WebKit, drawing without
// compositing, repaints only that box when the picture's frame changes, and no script, style
// update or animation frame runs for it; a timer that turned the ring from script cost about half
// as much again, and a CSS animation (stepped or not) restyles and repaints on every display
// frame. The sign-in page can wait on the browser with one for minutes. The picture comes from
// scripts/spinner_ring.py.
export function Spinner(props: { class?: string }) {
  return <span class={props.class ? `sv-spinner ${props.class}` : "sv-spinner"} aria-hidden="true" />;
}
