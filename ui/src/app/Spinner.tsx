// The busy spinner: a ring with one open quarter that turns clockwise once a second in three
// steps. The turn is the three frames of an animated picture that masks the spinner's box, so
// the ring takes the colour of the text around it. WebKit, drawing without compositing, repaints
// only that box when the picture's frame changes, and no script, style update or animation
// frame runs for it. Turning the ring from a script timer at the same pace cost about a third
// more, and a CSS or Web Animations animation (stepped or not) is restyled and repainted on
// every display frame. Each frame still costs the whole program 2 to 3 ms of processor time
// (the web process paints it and hands it to this program, which draws it on the screen),
// which is why the ring turns in as few steps as still show which way it turns: the sign-in
// page can wait on the browser with one for minutes. The picture comes from
// scripts/spinner_ring.py. `still` draws the same ring without turning it, for a wait that has
// gone on so long that the page counts as at rest: nothing on it then costs a frame.
export function Spinner(props: { class?: string; still?: boolean }) {
  const kind = props.still ? "sv-spinner sv-spinner-still" : "sv-spinner";
  return <span class={props.class ? `${kind} ${props.class}` : kind} aria-hidden="true" />;
}
