// The snippets tab: the user's voice shortcuts (a spoken trigger replaced by a stored text) and
// the switches of the built-in voice commands.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, pageStore, usePageStore, useUiLanguage, type Settings } from "../../runtime";
import { EditableList, EmptyState, errorText, RowActions, RowEditor, Section, SwitchRow, useFocusWhenShown, useLive, ViewHeader } from "../controls";
import { toggleVoiceCommand, voiceCommands, voiceRow } from "./voiceCommands";

interface Snippet {
  id: number;
  trigger: string;
  expansion: string;
  uses: number;
}

export default function SnippetsTab() {
  const { lang, t } = useUiLanguage();
  const live = useLive();
  const settings = usePageStore((s) => s.settings);
  const [list, setList] = useState<Snippet[]>([]);
  const [editing, setEditing] = useState<"new" | number | null>(null);
  // Counts the editor's openings: each one, also New again on an open editor, focuses its field.
  const [openings, setOpenings] = useState(0);
  const firstField = useFocusWhenShown<HTMLInputElement>(editing === null ? null : openings);
  const [trigger, setTrigger] = useState("");
  const [expansion, setExpansion] = useState("");
  const [error, setError] = useState<string | null>(null);
  const busy = useRef(false);
  // The voice command whose change is being saved (shown as busy).
  const [saving, setSaving] = useState<string | null>(null);

  const read = async (): Promise<void> => {
    const rows = await api.listSnippets<Snippet[]>();
    if (live.current) setList(Array.isArray(rows) ? rows : []);
  };
  useEffect(() => {
    read().catch((e) => live.current && setError(`Couldn't load snippets: ${errorText(e)}`));
  }, []);

  const open = (what: "new" | Snippet) => {
    setOpenings((n) => n + 1);
    setError(null);
    if (what === "new") {
      setEditing("new");
      setTrigger("");
      setExpansion("");
    } else {
      setEditing(what.id);
      setTrigger(what.trigger);
      setExpansion(what.expansion);
    }
  };
  const close = () => {
    setEditing(null);
    setError(null);
  };
  const save = async () => {
    if (!trigger.trim() || !expansion.trim()) {
      setError(t.snippets.bothRequired);
      return;
    }
    try {
      if (editing === "new") await api.createSnippet(trigger.trim(), expansion);
      else await api.updateSnippet(editing, trigger.trim(), expansion);
    } catch (e) {
      if (live.current) setError(`Couldn't save: ${errorText(e)}`);
      return;
    }
    if (!live.current) return;
    close();
    try {
      await read();
    } catch (e) {
      if (live.current) setError(`Saved, but couldn't refresh the list: ${errorText(e)}`);
    }
  };
  const remove = async (id: number) => {
    try {
      await api.deleteSnippet(id);
    } catch {
      return;
    }
    if (!live.current) return;
    if (editing === id) close();
    await read().catch(() => {});
  };

  const toggleVoice = async (id: string, on: boolean) => {
    const current = pageStore.get().settings;
    if (busy.current || !current) return;
    busy.current = true;
    setSaving(id);
    const next = toggleVoiceCommand(current.voice_commands_off, id, on);
    pageStore.setSettings({ ...current, voice_commands_off: next });
    try {
      pageStore.setSettings(await api.updateSettings<Settings>({ voice_commands_off: next }));
    } catch {
      try {
        pageStore.setSettings(await api.getSettings<Settings>());
      } catch {
        /* the copy stays */
      }
    } finally {
      busy.current = false;
      if (live.current) setSaving(null);
    }
  };

  const editor = (
    <RowEditor mark="snippet" heading={t.snippets.newHeading} error={error} cancel="Cancel" save="Save" onCancel={close} onSave={() => void save()}>
      <input
        ref={firstField}
        class="sv-input"
        placeholder={t.snippets.triggerPlaceholder}
        value={trigger}
        onInput={(e) => setTrigger((e.target as HTMLInputElement).value)}
        data-trigger
      />
      <textarea
        class="sv-input"
        rows={3}
        placeholder={t.snippets.expansionPlaceholder}
        value={expansion}
        onInput={(e) => setExpansion((e.target as HTMLTextAreaElement).value)}
        data-expansion
      />
    </RowEditor>
  );

  const off = Array.isArray(settings?.voice_commands_off) ? (settings!.voice_commands_off as string[]) : [];
  return (
    <div class="flex flex-col gap-6" data-snippets-view>
      <ViewHeader eyebrow={t.snippets.eyebrow} title={t.snippets.title} lede={t.snippets.lede}>
        <button class="sv-btn sv-btn-primary" onClick={() => open("new")} data-new-snippet>
          {t.snippets.newSnippet}
        </button>
      </ViewHeader>
      {editing === "new" && editor}
      <Section title={t.snippets.yourSnippets} count={list.length > 0 ? t.snippets.savedCount(list.length) : undefined} id="snippets">
        {list.length === 0 && editing !== "new" ? (
          <EmptyState title={t.snippets.emptyTitle}>
            {t.snippets.emptyLead}
            <b>{t.snippets.emptyTrigger}</b>
            {t.snippets.emptyArrow}
            <b>{t.snippets.emptyExpansion}</b>
            {t.snippets.emptyTail}
          </EmptyState>
        ) : (
          <EditableList
            rows={list}
            editing={editing}
            editor={editor}
            row={(sn) => (
              <li class="flex items-start justify-between gap-3 border-t border-[var(--line)] py-3 first:border-t-0" data-snippet={sn.id}>
                <div class="min-w-0 flex-1">
                  <p class="whitespace-pre-wrap break-words" data-snippet-expansion>
                    {sn.expansion}
                  </p>
                  <div class="mt-1 flex flex-wrap items-center gap-2 text-xs">
                    <span class="rounded-full border border-[var(--line)] px-2 py-0.5 font-mono" data-snippet-trigger>
                      {sn.trigger}
                    </span>
                    {sn.uses > 0 && <span class="sv-muted">{`${sn.uses}× used`}</span>}
                  </div>
                </div>
                <RowActions
                  edit={t.common.edit}
                  editTitle={t.snippets.editTitle}
                  remove={t.common.delete}
                  removeTitle={t.snippets.deleteTitle}
                  onEdit={() => open(sn)}
                  onRemove={() => void remove(sn.id)}
                />
              </li>
            )}
          />
        )}
      </Section>
      {error && editing === null && (
        <p class="sv-error text-sm" data-view-error>
          {error}
        </p>
      )}
      <Section title={t.snippets.voiceTitle} count={t.snippets.voiceBuiltIn} note={t.snippets.voiceHelp} id="voice">
        <div class="flex flex-col gap-3">
          {voiceCommands.map((c) => {
            const r = voiceRow(c, lang, t);
            return (
              <div key={c.id} class="flex items-center gap-3" data-voice={c.id}>
                <span class="w-16 shrink-0 text-center font-mono text-lg">{r.symbol}</span>
                <div class="flex-1">
                  <SwitchRow id={`voice-${c.id}`} title={r.label} desc={r.desc} on={!off.includes(c.id)} busy={saving === c.id} onChange={(on) => void toggleVoice(c.id, on)} />
                </div>
              </div>
            );
          })}
        </div>
      </Section>
    </div>
  );
}
