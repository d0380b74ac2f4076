// The controls and small helpers the tab views share: the view header, a section with its
// heading, a switch, a choice of a few values, an empty state, editable lists, a confirmation
// dialog, the copy button's clipboard write and flash, and the texts of failures and hotkeys.
// Every text they show is a Preact text node.
import { Fragment, type ComponentChildren } from "preact";
import { useEffect, useId, useLayoutEffect, useRef, useState } from "preact/hooks";
import { hotkeyParts } from "../app/boot";
import type { Mic } from "../app/shellContext";

export function ViewHeader(props: { eyebrow: string; title: string; lede?: string; children?: ComponentChildren }) {
  return (
    <header class="flex flex-wrap items-start justify-between gap-4" data-view-header>
      <div class="min-w-0 flex-1">
        <div class="sv-eyebrow">{props.eyebrow}</div>
        <h1 class="mt-1 text-3xl font-bold">{props.title}</h1>
        {props.lede && <p class="sv-muted mt-1 max-w-2xl">{props.lede}</p>}
      </div>
      {props.children}
    </header>
  );
}

export function Section(props: { title: string; note?: ComponentChildren; count?: ComponentChildren; children: ComponentChildren; id?: string }) {
  return (
    <section class="sv-pane flex flex-col gap-4" data-section={props.id}>
      <div>
        <div class="flex items-baseline justify-between gap-2">
          <h2 class="sv-eyebrow">{props.title}</h2>
          {props.count !== undefined && props.count !== null && (
            <span class="sv-muted text-xs" data-count>
              {props.count}
            </span>
          )}
        </div>
        {props.note && <p class="sv-muted mt-1 text-sm">{props.note}</p>}
      </div>
      {props.children}
    </section>
  );
}

export function Switch(props: { on: boolean; label: string; disabled?: boolean; busy?: boolean; onChange(on: boolean): void; id?: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.on}
      aria-busy={props.busy || undefined}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.on)}
      class="relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition-colors disabled:opacity-50"
      style={{ background: props.on ? "var(--acc)" : "color-mix(in srgb, var(--tx-mut) 35%, transparent)" }}
      data-switch={props.id}
    >
      <span
        class="inline-block h-5 w-5 rounded-full bg-white shadow transition-transform"
        style={{ transform: props.on ? "translateX(22px)" : "translateX(2px)" }}
      />
    </button>
  );
}

/** A row with a title, a description and a control on the right. */
export function SwitchRow(props: {
  title: string;
  desc?: ComponentChildren;
  on: boolean;
  disabled?: boolean;
  /** Its change is being saved: a click now is not taken. */
  busy?: boolean;
  onChange(on: boolean): void;
  id?: string;
}) {
  return (
    <div class="flex items-center justify-between gap-4" data-row={props.id}>
      <div class="min-w-0">
        <div class="font-semibold">{props.title}</div>
        {props.desc && <div class="sv-muted text-sm">{props.desc}</div>}
      </div>
      <Switch on={props.on} label={props.title} disabled={props.disabled} busy={props.busy} onChange={props.onChange} id={props.id} />
    </div>
  );
}

export interface Choice<V extends string> {
  value: V;
  label: string;
  hint?: string;
}

/** A choice of a few values shown side by side. */
export function Segmented<V extends string>(props: { value: unknown; choices: Choice<V>[]; onChange(v: V): void; id?: string; disabled?: boolean }) {
  return (
    <div class="flex flex-wrap gap-2" role="radiogroup" data-choice={props.id}>
      {props.choices.map((c) => {
        const on = props.value === c.value;
        return (
          <button
            key={c.value}
            type="button"
            role="radio"
            aria-checked={on}
            disabled={props.disabled}
            onClick={() => props.onChange(c.value)}
            class="sv-btn flex-col items-start"
            style={on ? { borderColor: "var(--acc)", background: "color-mix(in srgb, var(--acc) 14%, var(--surf))" } : undefined}
            data-value={c.value}
          >
            <span>{c.label}</span>
            {c.hint && <span class="sv-muted text-xs font-normal">{c.hint}</span>}
          </button>
        );
      })}
    </div>
  );
}

export function EmptyState(props: { title: string; children?: ComponentChildren }) {
  return (
    <div class="rounded-xl border border-dashed border-[var(--line)] p-6 text-center" data-empty>
      <div class="font-semibold">{props.title}</div>
      {props.children && <div class="sv-muted mt-1 text-sm">{props.children}</div>}
    </div>
  );
}

/** The microphones as the options of a select: each name, with a suffix on the system's default. */
export function MicOptions(props: { mics: Mic[]; defaultSuffix: string }) {
  return (
    <>
      {props.mics.map((m) => (
        <option key={m.id} value={m.id}>
          {m.name}
          {m.is_default ? props.defaultSuffix : ""}
        </option>
      ))}
    </>
  );
}

/** Saved rows as a list; the row being edited shows the editor in its place. */
export function EditableList<T extends { id: number }>(props: {
  rows: T[];
  editing: "new" | number | null;
  editor: ComponentChildren;
  row(item: T): ComponentChildren;
}) {
  return (
    <ul class="flex flex-col">
      {props.rows.map((r) => (
        <Fragment key={r.id}>{props.editing === r.id ? <li>{props.editor}</li> : props.row(r)}</Fragment>
      ))}
    </ul>
  );
}

/** A saved row's Edit and Delete buttons; Edit answers the Enter key as well as a click. */
export function RowActions(props: { edit: string; editTitle: string; remove: string; removeTitle: string; onEdit(): void; onRemove(): void }) {
  return (
    <div class="flex gap-2">
      <button class="sv-btn sv-btn-small" title={props.editTitle} onClick={() => props.onEdit()} onKeyDown={onEnter(props.onEdit)} data-edit>
        {props.edit}
      </button>
      <button class="sv-btn sv-btn-small sv-btn-danger" title={props.removeTitle} onClick={() => props.onRemove()} data-delete>
        {props.remove}
      </button>
    </div>
  );
}

/**
 * The editor of a saved row: a heading, the fields, the error, then Cancel and Save. `mark` names
 * its hooks: data-<mark>-editor on the pane, data-save-<mark> on Save.
 */
export function RowEditor(props: {
  mark: string;
  heading: string;
  error: string | null;
  cancel: string;
  save: string;
  onCancel(): void;
  onSave(): void;
  children: ComponentChildren;
}) {
  return (
    <div class="sv-pane flex flex-col gap-3" {...{ [`data-${props.mark}-editor`]: true }}>
      <h2 class="sv-eyebrow">{props.heading}</h2>
      {props.children}
      {props.error && (
        <p class="sv-error text-sm" data-editor-error>
          {props.error}
        </p>
      )}
      <div class="flex justify-end gap-2">
        <button class="sv-btn sv-btn-small" onClick={() => props.onCancel()}>
          {props.cancel}
        </button>
        <button class="sv-btn sv-btn-small sv-btn-primary" onClick={() => props.onSave()} {...{ [`data-save-${props.mark}`]: true }}>
          {props.save}
        </button>
      </div>
    </div>
  );
}

export const COPIED_MS = 1_500;

/** Writes text to the clipboard; false when the page may not. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

/** A flag that turns itself off `ms` after it was set; timers end with the component. */
export function useFlash(ms: number): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const flash = () => {
    if (timer.current) clearTimeout(timer.current);
    setOn(true);
    timer.current = setTimeout(() => setOn(false), ms);
  };
  return [on, flash];
}

/**
 * A ref whose element takes the focus each time `shown` changes to a value other than false or
 * null (an editor that opens, or opens again on another row). A layout effect: it runs once the
 * element is in the page and before the next key is handled, so nothing typed right after the
 * click is lost. The `autofocus` attribute would not do: it is honoured only for the first
 * element of a document that carries it, so a field that appears later would not get the focus.
 */
export function useFocusWhenShown<T extends HTMLElement>(shown: unknown) {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    if (shown !== false && shown !== null && shown !== undefined) ref.current?.focus();
  }, [shown]);
  return ref;
}

/** Keeps `live.current` false once the component is gone, so late answers change nothing. */
export function useLive() {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => void (live.current = false);
  }, []);
  return live;
}

/** The text of a failure: its message, an object's JSON text, or the value as text. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  if (e && typeof e === "object") {
    try {
      return JSON.stringify(e);
    } catch {
      return String(e);
    }
  }
  return String(e);
}

/** Row actions answer a click and the Enter key. */
export function onEnter(fn: () => void) {
  return (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      fn();
    }
  };
}

/** A hotkey shown as its parts (translated for the page language) joined by "+". */
export function hotkeyText(hotkey: string, lang: string): string {
  return hotkeyParts(hotkey, lang).join("+");
}

/**
 * Makes everything on the page but `keep` (and the elements that hold it) inert: it can be neither
 * reached by the keyboard nor clicked, and assistive technology leaves it out. Answers the undo,
 * which leaves elements that were inert before as they were.
 */
export function inertAllBut(keep: Element): () => void {
  const made: Element[] = [];
  for (let node: Element | null = keep; node && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement?.children ?? []) {
      if (sibling === node || sibling.hasAttribute("inert")) continue;
      sibling.setAttribute("inert", "");
      made.push(sibling);
    }
  }
  return () => made.forEach((e) => e.removeAttribute("inert"));
}

/**
 * An in-page confirmation: the question with Cancel and a confirming button. Either button closes
 * it (`onClose`); the confirming one then runs `onConfirm`. It is modal: while it is open the page
 * behind it is inert, the focus starts on Cancel and Tab and Shift+Tab go round its two buttons,
 * Escape cancels, and when it closes the focus goes back to the control that opened it.
 */
export function ConfirmDialog(props: { text: string; confirm: string; cancel: string; onConfirm(): void; onClose(): void; danger?: boolean }) {
  const overlay = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const textId = useId();
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;
  // A layout effect: the page behind is inert and the focus on Cancel before the next key.
  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const undoInert = overlay.current ? inertAllBut(overlay.current) : () => {};
    cancel.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        onClose.current();
      } else if (e.key === "Tab" || e.code === "Tab" || e.keyCode === 9) {
        // (WebKitGTK reports Shift+Tab without the key name "Tab": its code and key code tell.)
        const buttons = [...(box.current?.querySelectorAll<HTMLElement>("button:not([disabled])") ?? [])];
        if (buttons.length === 0) return;
        e.preventDefault();
        const at = buttons.indexOf(document.activeElement as HTMLElement);
        const next = at === -1 ? 0 : (at + (e.shiftKey ? buttons.length - 1 : 1)) % buttons.length;
        buttons[next].focus();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      undoInert();
      // A control the confirmed change removed (a deleted row's button) cannot take it back.
      if (opener?.isConnected) opener.focus();
    };
  }, []);
  const confirm = () => {
    props.onClose();
    props.onConfirm();
  };
  return (
    <div ref={overlay} class="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-6" data-confirm>
      <div ref={box} class="sv-pane flex w-full max-w-sm flex-col gap-4" role="alertdialog" aria-modal="true" aria-describedby={textId}>
        <p id={textId}>{props.text}</p>
        <div class="flex justify-end gap-2">
          <button ref={cancel} class="sv-btn sv-btn-small" onClick={props.onClose} data-confirm-no>
            {props.cancel}
          </button>
          <button class={`sv-btn sv-btn-small ${props.danger ? "sv-btn-danger" : "sv-btn-primary"}`} onClick={confirm} data-confirm-yes>
            {props.confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
