// The notes tab: a small multi-note editor. Every keystroke is saved locally; the core merges
// with the account two seconds after typing stops, on focus, on Save and after Clear.
//
// The open note missing from a sync's answer failed to sync, like a sync that failed as a whole.
// A sync answer replaces the editor's text only while the editor still holds the text the sync
// started from; keystrokes typed while the sync was in flight are kept, saved and synced again.
// Local saves go out one after another (a later keystroke's save never lands before an earlier
// one's), and a sync starts once the saves before it are done.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, useUiLanguage } from "../../runtime";
import { ConfirmDialog, copyText, Section, useLive, ViewHeader } from "../controls";
import { noteStatus, noteTitle, outcomeStatus, SAVED_SHOWN_MS, SYNC_DELAY_MS, type LocalNote, type NoteSyncResult } from "./logic";

const emptyNote = (slot = "default"): LocalNote => ({ slot, body: "", base: "", revision: 0 });

export default function NotesTab() {
  const { t } = useUiLanguage();
  const live = useLive();
  const [list, setList] = useState<LocalNote[]>([]);
  const [note, setNote] = useState<LocalNote>(emptyNote());
  const [text, setText] = useState("");
  const [syncStatus, setSyncStatus] = useState<"fromOtherDevice" | "keptBoth" | null>(null);
  const [failed, setFailed] = useState(false);
  const [lastSaveAt, setLastSaveAt] = useState<number | null>(null);
  const [confirm, setConfirm] = useState<{ kind: "delete"; slot: string } | { kind: "clear" } | null>(null);
  const [, redraw] = useState(0);
  const editor = useRef<HTMLTextAreaElement>(null);
  // What the callbacks need at the moment they run (state values would be stale in timers).
  const cur = useRef({ slot: "default", text: "", note: emptyNote() });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const saves = useRef<Promise<unknown>>(Promise.resolve());
  /** Saves the text locally after the saves before it; failures are ignored. */
  const saveLocal = (slot: string, body: string) => {
    saves.current = saves.current.then(() => api.notesSaveSlot(slot, body).catch(() => {}));
    return saves.current;
  };

  const cancelTimer = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const setEditorText = (body: string) => {
    cur.current.text = body;
    setText(body);
  };
  const setOpenNote = (n: LocalNote) => {
    cur.current.note = n;
    setNote(n);
  };

  const readList = () => api.notesList<LocalNote[]>().then((l) => live.current && setList(Array.isArray(l) ? l : []), () => {});

  const sync = async (): Promise<void> => {
    await saves.current;
    if (!live.current) return;
    const startedFrom = cur.current.text;
    const slot = cur.current.slot;
    let results: NoteSyncResult[];
    try {
      const answer = await api.notesSyncAll<NoteSyncResult[]>();
      results = Array.isArray(answer) ? answer : [];
    } catch {
      if (!live.current) return;
      setFailed(true);
      setSyncStatus(null);
      return;
    }
    if (!live.current) return;
    const stillOpen = cur.current.slot === slot;
    const mine = stillOpen ? results.find((r) => r?.state?.slot === slot) : undefined;
    // The core leaves a slot whose sync failed out of its answer: for the open note that is a
    // failed sync (its text is on this device only), not one still under way.
    setFailed(stillOpen && !mine);
    let again = false;
    if (mine) {
      if (cur.current.text === startedFrom) {
        setOpenNote(mine.state);
        if (mine.outcome) setEditorText(mine.state.body);
      } else {
        // Typed while the sync ran: keep the editor's text, save it and sync again.
        setOpenNote({ ...mine.state, body: cur.current.text });
        again = true;
      }
      setSyncStatus(outcomeStatus(mine.outcome));
    } else {
      setSyncStatus(null);
    }
    await readList();
    if (again && live.current) {
      await saveLocal(cur.current.slot, cur.current.text);
      if (live.current) await sync();
    }
  };
  const syncRef = useRef(sync);
  syncRef.current = sync;

  const openSlot = async (slot: string) => {
    cancelTimer();
    let n: LocalNote;
    try {
      n = await api.notesLoadSlot<LocalNote>(slot);
    } catch {
      return;
    }
    if (!live.current || !n) return;
    cur.current.slot = n.slot ?? slot;
    setOpenNote({ ...emptyNote(slot), ...n });
    setEditorText(typeof n.body === "string" ? n.body : "");
    setSyncStatus(null);
    setLastSaveAt(null);
  };

  useEffect(() => {
    void (async () => {
      await readList();
      await openSlot("default");
      if (live.current) await syncRef.current();
    })();
    const onFocus = () => void syncRef.current();
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      cancelTimer();
    };
  }, []);

  // The "saved" status fades 4 s after a Save press.
  useEffect(() => {
    if (lastSaveAt === null) return;
    const left = SAVED_SHOWN_MS - (Date.now() - lastSaveAt);
    if (left <= 0) return;
    const id = setTimeout(() => redraw((n) => n + 1), left);
    return () => clearTimeout(id);
  }, [lastSaveAt]);

  const onType = (body: string) => {
    setEditorText(body);
    setOpenNote({ ...cur.current.note, body });
    void saveLocal(cur.current.slot, body);
    cancelTimer();
    timer.current = setTimeout(() => {
      timer.current = null;
      void syncRef.current();
    }, SYNC_DELAY_MS);
  };

  const save = async () => {
    cancelTimer();
    await saveLocal(cur.current.slot, cur.current.text);
    await sync();
    if (live.current) setLastSaveAt(Date.now());
  };
  const newNote = async () => {
    await save();
    let created: LocalNote | null = null;
    try {
      created = await api.notesNew<LocalNote>();
    } catch {
      return;
    }
    if (!live.current || !created) return;
    await readList();
    await openSlot(created.slot);
    editor.current?.focus();
  };
  const remove = async (slot: string) => {
    await api.notesDelete(slot).catch(() => {});
    if (!live.current) return;
    await readList();
    if (cur.current.slot === slot) await openSlot("default");
  };
  const clear = async () => {
    await saveLocal(cur.current.slot, "");
    if (!live.current) return;
    setEditorText("");
    setOpenNote({ ...cur.current.note, body: "" });
    await sync();
  };

  const status = noteStatus({ failed, syncStatus, note, lastSaveAt, now: Date.now() });
  const title = noteTitle(text) ?? t.notes.untitled;
  return (
    <div class="flex flex-col gap-6" data-notes-view>
      <ViewHeader eyebrow={t.tabs.notes} title={t.notes.subtitle} lede={t.notes.hint} />
      <div class="grid gap-4 md:grid-cols-[260px_1fr]">
        <Section title={t.notes.allNotes} id="note-list">
          <button class="sv-btn sv-btn-small self-start" onClick={() => void newNote()} data-new-note>
            {t.notes.newNote}
          </button>
          <ul class="flex max-h-[420px] flex-col gap-1 overflow-y-auto">
            {list.map((n) => (
              <li key={n.slot} class="group flex items-center gap-1" data-note={n.slot}>
                <button
                  class={`min-w-0 flex-1 truncate rounded-lg px-2 py-1.5 text-left ${n.slot === note.slot ? "sv-tab-on" : "sv-tab"}`}
                  onClick={() => void openSlot(n.slot)}
                  data-note-title
                >
                  {n.slot === note.slot ? title : (noteTitle(n.body ?? "") ?? t.notes.untitled)}
                </button>
                {n.slot !== "default" && (
                  <button
                    class="sv-error rounded px-1.5 opacity-0 group-hover:opacity-100 focus:opacity-100"
                    aria-label={t.notes.delete}
                    title={t.notes.delete}
                    onClick={() => setConfirm({ kind: "delete", slot: n.slot })}
                    data-delete-note
                  >
                    ✕
                  </button>
                )}
              </li>
            ))}
          </ul>
        </Section>
        <section class="sv-pane flex min-w-0 flex-col gap-3" data-note-editor>
          <div class="flex items-baseline justify-between gap-2">
            <h2 class="truncate text-lg font-semibold" data-editor-title>
              {title}
            </h2>
            {status && (
              <span class="sv-muted shrink-0 text-xs" data-note-status>
                {t.notes[status]}
              </span>
            )}
          </div>
          <textarea
            ref={editor}
            class="sv-input min-h-[420px] flex-1"
            spellcheck={true}
            value={text}
            onInput={(e) => onType((e.target as HTMLTextAreaElement).value)}
            data-note-text
          />
          <div class="flex gap-2">
            <button class="sv-btn sv-btn-small sv-btn-primary" onClick={() => void save()} data-save-note>
              {t.notes.save}
            </button>
            <button class="sv-btn sv-btn-small" disabled={text === ""} onClick={() => void copyText(text)} data-copy-note>
              {t.notes.copy}
            </button>
            <button class="sv-btn sv-btn-small sv-btn-danger ml-auto" disabled={text === ""} onClick={() => setConfirm({ kind: "clear" })} data-clear-note>
              {t.notes.clear}
            </button>
          </div>
        </section>
      </div>
      {confirm && (
        <ConfirmDialog
          text={confirm.kind === "delete" ? t.notes.deleteConfirm : t.notes.clearConfirm}
          confirm={confirm.kind === "delete" ? t.notes.delete : t.notes.clear}
          cancel={t.common.cancel}
          danger
          onClose={() => setConfirm(null)}
          onConfirm={() => {
            if (confirm.kind === "delete") void remove(confirm.slot);
            else void clear();
          }}
        />
      )}
    </div>
  );
}
