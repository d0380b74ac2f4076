// Hotkey capture: turns the key and mouse events seen while a capture button is active into a
// hotkey text ("Ctrl+Alt+K", "Ctrl+Shift", "Mouse4"), an unusable key, or nothing yet.
//
// Modifiers are written in the order Ctrl, Alt, Shift, Win. The Windows key arrives under several
// names depending on the browser engine and the desktop ("Meta", "OS", "Super", "Hyper"); all of
// them count as Win. Which modifier was pressed is read from the physical key (`code`) first: on
// X11 the left Alt key pressed while Shift is down reports the key name "Meta" (and `metaKey` on
// that one event), though the hotkey it makes is an Alt one.

export type Modifier = "Ctrl" | "Alt" | "Shift" | "Win";
const order: Modifier[] = ["Ctrl", "Alt", "Shift", "Win"];

const modifierKeys: Record<string, Modifier> = {
  Control: "Ctrl",
  Alt: "Alt",
  Shift: "Shift",
  Meta: "Win",
  OS: "Win",
  Super: "Win",
  Hyper: "Win",
};

export type CaptureStep =
  | { kind: "none" }
  | { kind: "cancel" }
  | { kind: "invalid" }
  | { kind: "write"; value: string };

const modifierCodes: Record<string, Modifier> = {
  ControlLeft: "Ctrl",
  ControlRight: "Ctrl",
  AltLeft: "Alt",
  AltRight: "Alt",
  ShiftLeft: "Shift",
  ShiftRight: "Shift",
  MetaLeft: "Win",
  MetaRight: "Win",
  OSLeft: "Win",
  OSRight: "Win",
};

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const unusable = new Set(["Unidentified", "Dead", "Process"]);
const singleAllowed = /^[A-Z0-9`\\[\],=\-.';/]$/;

/** The key part of a hotkey, or null when the key cannot be bound. */
export function keyName(key: string): string | null {
  if (unusable.has(key) || key === "") return null;
  if (key === " ") return "Space";
  if ([...key].length === 1) {
    const upper = key.toUpperCase();
    return singleAllowed.test(upper) ? upper : null;
  }
  return key;
}

export function joinModifiers(mods: Iterable<Modifier>): string {
  const set = new Set(mods);
  return order.filter((m) => set.has(m)).join("+");
}

/** The modifier a key event is for, by its physical key when known, else by its name. */
function modifierOf(e: KeyLike): Modifier | undefined {
  return (e.code && modifierCodes[e.code]) || modifierKeys[e.key];
}

const mouseNames: Record<number, string> = { 1: "Mouse3", 3: "Mouse4", 4: "Mouse5" };

/** The state of one capture. `keyboardHook`: a modifier-only hotkey may be taken. */
export class Capture {
  private held = new Set<Modifier>();
  private largest: Modifier[] = [];
  private otherKeySeen = false;

  constructor(
    private readonly mouseAllowed: boolean,
    private readonly keyboardHook: boolean,
  ) {}

  private heldNow(e: KeyLike): Set<Modifier> {
    const set = new Set(this.held);
    if (e.ctrlKey) set.add("Ctrl");
    if (e.altKey) set.add("Alt");
    if (e.shiftKey) set.add("Shift");
    // The Alt key itself may claim `metaKey` (see above); that is no Win key.
    if (e.metaKey && modifierOf(e) !== "Alt") set.add("Win");
    return set;
  }

  keyDown(e: KeyLike): CaptureStep {
    if (e.key === "Escape") return { kind: "cancel" };
    const mod = modifierOf(e);
    if (mod) {
      this.held.add(mod);
      const now = this.heldNow(e);
      if (now.size > this.largest.length) this.largest = order.filter((m) => now.has(m));
      return { kind: "none" };
    }
    this.otherKeySeen = true;
    const name = keyName(e.key);
    if (name === null) return { kind: "invalid" };
    const mods = joinModifiers(this.heldNow(e));
    return { kind: "write", value: mods ? `${mods}+${name}` : name };
  }

  keyUp(e: KeyLike): CaptureStep {
    const mod = modifierOf(e);
    if (mod) this.held.delete(mod);
    if (!this.otherKeySeen && this.keyboardHook && this.largest.length >= 2) {
      return { kind: "write", value: this.largest.join("+") };
    }
    return { kind: "none" };
  }

  /** A mouse press: the side and middle buttons are written when mouse buttons are allowed. */
  mouseDown(button: number): CaptureStep {
    if (!this.mouseAllowed) return { kind: "none" };
    const name = mouseNames[button];
    return name ? { kind: "write", value: name } : { kind: "none" };
  }
}
