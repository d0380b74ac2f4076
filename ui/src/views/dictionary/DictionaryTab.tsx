// The dictionary tab: the user's custom terms (what the recogniser hears → what gets typed) and
// the specialty term packs per language.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, useUiLanguage, type Settings } from "../../runtime";
import { EditableList, EmptyState, errorText, RowActions, RowEditor, Section, Switch, useFocusWhenShown, useLive, ViewHeader } from "../controls";

interface Entry {
  id: number;
  term: string;
  replacement: string;
}

export const packKeys = ["medical", "engineering", "legal", "finance", "science", "psychology", "education", "construction", "marketing"] as const;

/** Entries whose term or replacement holds the search, ignoring case. */
export function filterEntries<T extends { term: string; replacement: string }>(list: T[], search: string): T[] {
  const q = search.toLowerCase();
  if (!q) return list;
  return list.filter((e) => e.term.toLowerCase().includes(q) || e.replacement.toLowerCase().includes(q));
}

export default function DictionaryTab() {
  const { t } = useUiLanguage();
  const live = useLive();
  const [list, setList] = useState<Entry[]>([]);
  const [search, setSearch] = useState("");
  const [editing, setEditing] = useState<"new" | number | null>(null);
  // Counts the editor's openings: each one, also New again on an open editor, focuses its field.
  const [openings, setOpenings] = useState(0);
  const firstField = useFocusWhenShown<HTMLInputElement>(editing === null ? null : openings);
  const [term, setTerm] = useState("");
  const [replacement, setReplacement] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [packs, setPacks] = useState<string[]>([]);
  const [openPack, setOpenPack] = useState<string | null>(null);
  const busy = useRef(false);
  // The pack whose change is being saved (shown as busy: a click on a switch now is not taken).
  const [saving, setSaving] = useState<string | null>(null);

  const read = () => api.listDict<Entry[]>().then((rows) => live.current && setList(Array.isArray(rows) ? rows : []), () => {});
  useEffect(() => {
    void read();
    api.getSettings<Settings>().then(
      (s) => live.current && setPacks(Array.isArray(s?.term_packs) ? (s.term_packs as string[]) : []),
      () => {},
    );
  }, []);

  const open = (what: "new" | Entry) => {
    setOpenings((n) => n + 1);
    setError(null);
    setEditing(what === "new" ? "new" : what.id);
    setTerm(what === "new" ? "" : what.term);
    setReplacement(what === "new" ? "" : what.replacement);
  };
  const close = () => {
    setEditing(null);
    setError(null);
  };
  const save = async () => {
    if (!term.trim() || !replacement.trim()) {
      setError(t.dictionary.bothRequired);
      return;
    }
    try {
      if (editing === "new") await api.createDictEntry(term, replacement);
      else await api.updateDictEntry(editing, term, replacement);
    } catch (e) {
      if (live.current) setError(errorText(e));
      return;
    }
    if (!live.current) return;
    close();
    await read();
  };
  const remove = async (id: number) => {
    try {
      await api.deleteDictEntry(id);
    } catch {
      return;
    }
    if (!live.current) return;
    if (editing === id) close();
    await read();
  };
  const togglePack = async (id: string) => {
    if (busy.current) return;
    busy.current = true;
    setSaving(id);
    const before = packs;
    const next = before.includes(id) ? before.filter((p) => p !== id) : [...before, id];
    setPacks(next);
    try {
      await api.updateSettings({ term_packs: next });
    } catch {
      if (live.current) setPacks(before);
    } finally {
      busy.current = false;
      if (live.current) setSaving(null);
    }
  };

  const editor = (
    <RowEditor mark="term" heading={t.dictionary.termHeading} error={error} cancel={t.common.cancel} save={t.common.save} onCancel={close} onSave={() => void save()}>
      <div class="grid gap-3 md:grid-cols-2">
        <label class="flex flex-col gap-1">
          <span class="sv-eyebrow">{t.dictionary.whatItHears}</span>
          <input ref={firstField} class="sv-input font-mono" placeholder={t.dictionary.heardPlaceholder} value={term} onInput={(e) => setTerm((e.target as HTMLInputElement).value)} data-term />
        </label>
        <label class="flex flex-col gap-1">
          <span class="sv-eyebrow">{t.dictionary.whatGetsTyped}</span>
          <input class="sv-input" placeholder={t.dictionary.typedPlaceholder} value={replacement} onInput={(e) => setReplacement((e.target as HTMLInputElement).value)} data-replacement />
        </label>
      </div>
    </RowEditor>
  );

  const shown = filterEntries(list, search);
  return (
    <div class="flex flex-col gap-6" data-dictionary-view>
      <ViewHeader eyebrow={t.dictionary.eyebrow} title={t.dictionary.title} lede={t.dictionary.lede}>
        <button class="sv-btn sv-btn-primary" onClick={() => open("new")} data-add-term>
          {t.dictionary.addTerm}
        </button>
      </ViewHeader>
      {editing === "new" && editor}
      <Section title={t.dictionary.yourTerms} count={t.dictionary.savedCount(list.length)} id="terms">
        {list.length > 5 && (
          <input class="sv-input" type="search" placeholder={t.dictionary.searchPlaceholder} value={search} onInput={(e) => setSearch((e.target as HTMLInputElement).value)} data-search />
        )}
        {list.length === 0 && editing !== "new" ? (
          <EmptyState title={t.dictionary.emptyTitle}>
            {t.dictionary.emptyLead}
            <b>{t.dictionary.emptyHeard}</b>
            {t.dictionary.emptyMid}
            <b>{t.dictionary.emptyTyped}</b>
            {t.dictionary.emptyTail}
          </EmptyState>
        ) : (
          <EditableList
            rows={shown}
            editing={editing}
            editor={editor}
            row={(e) => (
              <li class="flex flex-wrap items-center justify-between gap-3 border-t border-[var(--line)] py-2 first:border-t-0" data-entry={e.id}>
                <div class="flex min-w-0 flex-wrap items-center gap-2">
                  <span class="font-mono" data-entry-term>
                    {e.term}
                  </span>
                  <span class="sv-muted text-xs">{t.dictionary.typedAs}</span>
                  <span class="rounded-full border border-[var(--line)] px-2 py-0.5 text-sm" data-entry-replacement>
                    {e.replacement}
                  </span>
                </div>
                <RowActions
                  edit={t.common.edit}
                  editTitle={t.dictionary.editTerm}
                  remove={t.common.delete}
                  removeTitle={t.dictionary.deleteTerm}
                  onEdit={() => open(e)}
                  onRemove={() => void remove(e.id)}
                />
              </li>
            )}
          />
        )}
      </Section>
      <Section title={t.dictionary.packsTitle} count={packs.length > 0 ? t.dictionary.packsOnCount(packs.length) : undefined} id="packs">
        <div class="flex flex-col gap-2">
          {packKeys.map((key) => {
            const on = ["en", "es"].filter((l) => packs.includes(`${key}_${l}`)).length;
            const isOpen = openPack === key;
            const text = t.dictionary.packs[key];
            return (
              <div key={key} class="rounded-xl border border-[var(--line)]" data-pack={key}>
                <button class="flex w-full items-center gap-3 p-3 text-left" aria-expanded={isOpen} onClick={() => setOpenPack(isOpen ? null : key)} data-pack-card>
                  <span
                    class="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg text-sm font-bold"
                    style={{ background: on > 0 ? "var(--acc)" : "var(--line)", color: on > 0 ? "#fff" : "var(--tx-mut)" }}
                    aria-hidden="true"
                  >
                    {text.label.slice(0, 1)}
                  </span>
                  <span class="min-w-0 flex-1">
                    <span class="block font-semibold">{text.label}</span>
                    <span class="sv-muted block text-sm">{text.desc}</span>
                  </span>
                  <span class="sv-muted text-sm" data-pack-status>
                    {on > 0 ? t.dictionary.packOn(on) : t.dictionary.packOff}
                  </span>
                  <span aria-hidden="true">{isOpen ? "▾" : "▸"}</span>
                </button>
                {isOpen && (
                  <div class="flex flex-wrap gap-6 border-t border-[var(--line)] p-3">
                    {(
                      [
                        ["en", "English"],
                        ["es", "Español"],
                      ] as const
                    ).map(([l, name]) => (
                      <label key={l} class="flex items-center gap-2">
                        <Switch on={packs.includes(`${key}_${l}`)} label={name} busy={saving === `${key}_${l}`} onChange={() => void togglePack(`${key}_${l}`)} id={`${key}_${l}`} />
                        <span>{name}</span>
                      </label>
                    ))}
                  </div>
                )}
              </div>
            );
          })}
        </div>
      </Section>
    </div>
  );
}
