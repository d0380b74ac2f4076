import { describe, expect, test } from "vitest";
import { Capture, keyName, type KeyLike } from "./capture";

const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key: k,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe("key names", () => {
  test.each([
    ["k", "K"],
    [" ", "Space"],
    ["F5", "F5"],
    ["ArrowUp", "ArrowUp"],
    ["/", "/"],
    ["`", "`"],
    ["[", "["],
    ["é", null],
    ["É", null],
    ["!", null],
    ["Dead", null],
    ["Unidentified", null],
    ["Process", null],
  ])("%j → %j", (k, want) => expect(keyName(k)).toBe(want));
});

describe("a capture", () => {
  test("Ctrl, then Shift, then a release writes Ctrl+Shift", () => {
    const c = new Capture(true, true);
    expect(c.keyDown(key("Control", { ctrlKey: true }))).toEqual({ kind: "none" });
    expect(c.keyDown(key("Shift", { ctrlKey: true, shiftKey: true }))).toEqual({ kind: "none" });
    expect(c.keyUp(key("Shift", { ctrlKey: true }))).toEqual({ kind: "write", value: "Ctrl+Shift" });
  });

  test("Shift, then the Alt key reported as Meta (X11), then a release writes Alt+Shift", () => {
    const c = new Capture(true, true);
    c.keyDown(key("Shift", { code: "ShiftLeft", shiftKey: true }));
    c.keyDown(key("Meta", { code: "AltLeft", shiftKey: true, metaKey: true }));
    expect(c.keyUp(key("Meta", { code: "AltLeft", shiftKey: true, altKey: true }))).toEqual({
      kind: "write",
      value: "Alt+Shift",
    });
  });

  test("Ctrl alone and released writes nothing and keeps capturing", () => {
    const c = new Capture(true, true);
    c.keyDown(key("Control", { ctrlKey: true }));
    expect(c.keyUp(key("Control"))).toEqual({ kind: "none" });
    expect(c.keyDown(key("k", { ctrlKey: true }))).toEqual({ kind: "write", value: "Ctrl+K" });
  });

  test("modifier pairs need the keyboard hook", () => {
    const c = new Capture(true, false);
    c.keyDown(key("Control", { ctrlKey: true }));
    c.keyDown(key("Alt", { ctrlKey: true, altKey: true }));
    expect(c.keyUp(key("Alt", { ctrlKey: true }))).toEqual({ kind: "none" });
  });

  test.each([
    [[key("Control", { ctrlKey: true }), key("Alt", { ctrlKey: true, altKey: true }), key("k", { ctrlKey: true, altKey: true })], "Ctrl+Alt+K"],
    [[key("Super"), key("k")], "Win+K"],
    [[key("Meta", { metaKey: true }), key("k", { metaKey: true })], "Win+K"],
    [[key("Shift", { shiftKey: true }), key("Alt", { shiftKey: true, altKey: true }), key("F5", { shiftKey: true, altKey: true })], "Alt+Shift+F5"],
    [[key(" ", { ctrlKey: true })], "Ctrl+Space"],
    // X11: the left Alt key pressed after Shift reports "Meta" (and metaKey on that one event).
    [[key("Shift", { code: "ShiftLeft", shiftKey: true }), key("Meta", { code: "AltLeft", shiftKey: true, metaKey: true }), key("X", { code: "KeyX", shiftKey: true, altKey: true })], "Alt+Shift+X"],
    [[key("Super", { code: "OSLeft" }), key("k", { code: "KeyK" })], "Win+K"],
    [[key("Meta", { code: "MetaLeft", metaKey: true }), key("k", { code: "KeyK", metaKey: true })], "Win+K"],
  ])("keys %# write %s", (events, want) => {
    const c = new Capture(false, true);
    let last;
    for (const e of events) last = c.keyDown(e);
    expect(last).toEqual({ kind: "write", value: want });
  });

  test("Shift+é is unusable; Escape cancels", () => {
    const c = new Capture(true, true);
    c.keyDown(key("Shift", { shiftKey: true }));
    expect(c.keyDown(key("É", { shiftKey: true }))).toEqual({ kind: "invalid" });
    expect(new Capture(true, true).keyDown(key("Escape"))).toEqual({ kind: "cancel" });
  });

  test("mouse buttons: middle and side only, and only where allowed", () => {
    const c = new Capture(true, true);
    expect([0, 1, 2, 3, 4].map((b) => c.mouseDown(b))).toEqual([
      { kind: "none" },
      { kind: "write", value: "Mouse3" },
      { kind: "none" },
      { kind: "write", value: "Mouse4" },
      { kind: "write", value: "Mouse5" },
    ]);
    expect(new Capture(false, true).mouseDown(4)).toEqual({ kind: "none" });
  });
});
