// The busy spinner: a ring with one open quarter that moves on by a quarter turn four times a
// second (a whole turn a second). The turn is the four frames of an animated picture that masks
// the spinner's box, so the ring takes the colour of the text around it. WebKit, drawing without
// compositing, repaints only that box when the picture's frame changes, and no script, style
// update or animation frame runs for it. Turning the ring from a script timer at the same pace
// cost about a third more, and a CSS or Web Animations animation (stepped or not) is restyled and
// repainted on every display frame. Each frame still costs the whole program about 3 ms of
// processor time, which is why the ring turns in quarters: the sign-in page can wait on the
// browser with one for minutes. The picture comes from scripts/spinner_ring.py.
export function Spinner(props: { class?: string }) {
  return <span class={props.class ? `sv-spinner ${props.class}` : "sv-spinner"} aria-hidden="true" />;
}
