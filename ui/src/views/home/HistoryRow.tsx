// One dictation of the home view's history: the text (clamped, with the original on request), its
// meta line, and the copy, teach-a-word and store-a-correction actions.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { api, dateFormat, displayLocale, sendTelemetry, type Dictionary, type Transcription } from "../../runtime";
import { COPIED_MS, copyText, onEnter, useFlash, useLive } from "../controls";

const SAVED_MS = 1_200;

export function HistoryRow(props: { row: Transcription; first: boolean; pasteLast: string | null; lang: string; t: Dictionary }) {
  const { row, t, lang } = props;
  const live = useLive();
  const polished = row.polished_text ?? "";
  const raw = row.raw_text ?? "";
  const shownPolished = polished !== "" ? polished : raw;
  const [showRaw, setShowRaw] = useState(false);
  const text = showRaw ? raw : shownPolished;
  const [expanded, setExpanded] = useState(false);
  const [cut, setCut] = useState(false);
  const [copied, flashCopied] = useFlash(COPIED_MS);
  const [edited, setEdited] = useState(row.edited_status === "edited");
  const [editedText, setEditedText] = useState<string | null>(row.edited_text ?? null);
  const [fixOpen, setFixOpen] = useState(false);
  const [heard, setHeard] = useState("");
  const [shouldBe, setShouldBe] = useState("");
  const [editOpen, setEditOpen] = useState(false);
  const [editText, setEditText] = useState("");
  const [saved, setSaved] = useState<"fix" | "edit" | null>(null);
  const body = useRef<HTMLParagraphElement>(null);

  useLayoutEffect(() => {
    const el = body.current;
    if (el && !expanded) setCut(el.scrollHeight > el.clientHeight + 1);
  }, [text, expanded]);

  const when = new Date(row.timestamp * 1000);
  const locale = displayLocale(lang);
  const meta = `${dateFormat(locale).format(when)}, ${dateFormat(locale, { hour: "numeric", minute: "2-digit" }).format(when)}`;

  const copy = async () => {
    if (await copyText(text)) flashCopied();
  };
  const saveFix = async () => {
    const wrong = heard.trim();
    const right = shouldBe.trim();
    if (!wrong || !right) return;
    try {
      await api.createDictEntry(wrong, right);
    } catch {
      return; // the inputs stay open
    }
    sendTelemetry("dictation.term_feedback", { wrong, right });
    if (!live.current) return;
    setSaved("fix");
    setTimeout(() => {
      if (!live.current) return;
      setSaved(null);
      setFixOpen(false);
      setHeard("");
      setShouldBe("");
    }, SAVED_MS);
  };
  const saveEdit = async () => {
    const next = editText.trim();
    if (!next) return;
    let answer: unknown;
    try {
      answer = await api.saveEditedResult(row.id, next, shownPolished);
    } catch {
      return; // the editor stays open
    }
    if (!live.current) return;
    setEdited(answer === "edited");
    setEditedText(next);
    setSaved("edit");
    setTimeout(() => {
      if (!live.current) return;
      setSaved(null);
      setEditOpen(false);
    }, SAVED_MS);
  };

  const action = (label: string, title: string | undefined, fn: () => void, id: string) => (
    <button class="sv-btn sv-btn-small" title={title} onClick={fn} onKeyDown={onEnter(fn)} data-action={id}>
      {label}
    </button>
  );

  return (
    <li class="flex flex-col gap-2 border-t border-[var(--line)] py-3 first:border-t-0" data-history-row={row.id}>
      <p
        ref={body}
        class="whitespace-pre-wrap break-words"
        style={expanded ? undefined : { display: "-webkit-box", WebkitLineClamp: 4, WebkitBoxOrient: "vertical", overflow: "hidden" }}
        data-row-text
      >
        {text}
      </p>
      {(cut || expanded) && (
        <button class="sv-muted self-start text-xs underline" onClick={() => setExpanded(!expanded)} data-show-more>
          {expanded ? t.history.showLess : t.history.showMore}
        </button>
      )}
      <div class="sv-muted flex flex-wrap items-center gap-2 text-xs">
        <span data-row-meta>{meta}</span>
        <span class="rounded-full border border-[var(--line)] px-2 py-0.5" data-words-badge>
          {t.history.wordsBadge(row.word_count, row.language || "?")}
        </span>
        {showRaw && <span class="rounded-full border border-[var(--line)] px-2 py-0.5">{t.history.originalBadge}</span>}
        {edited && (
          <span class="rounded-full border border-[var(--line)] px-2 py-0.5 text-[var(--v-em)]" data-edited-badge>
            {t.history.editedBadge}
          </span>
        )}
        {props.first && props.pasteLast && (
          <span class="rounded-full border border-[var(--line)] px-2 py-0.5" title={t.history.pasteLastTitle} data-paste-last>
            <span class="font-mono">{props.pasteLast}</span> {t.history.pasteLastHint}
          </span>
        )}
      </div>
      <div class="flex flex-wrap gap-2">
        {action(copied ? t.common.copied : t.common.copy, undefined, () => void copy(), "copy")}
        {raw !== "" && raw !== shownPolished &&
          action(showRaw ? t.history.polished : t.history.original, undefined, () => setShowRaw(!showRaw), "original")}
        {action(t.history.fixAWord, t.history.fixAWordTitle, () => setFixOpen(!fixOpen), "fix")}
        {action(
          t.history.editResult,
          t.history.editResultTitle,
          () => {
            setEditText(editedText ?? shownPolished);
            setEditOpen(!editOpen);
          },
          "edit",
        )}
      </div>
      {fixOpen && (
        <div class="flex flex-wrap items-center gap-2" data-fix-editor>
          <input class="sv-input max-w-[12rem]" placeholder={t.history.heardPlaceholder} value={heard} onInput={(e) => setHeard((e.target as HTMLInputElement).value)} data-heard />
          <input class="sv-input max-w-[12rem]" placeholder={t.history.shouldBePlaceholder} value={shouldBe} onInput={(e) => setShouldBe((e.target as HTMLInputElement).value)} data-should-be />
          <button class="sv-btn sv-btn-small sv-btn-primary" disabled={!heard.trim() || !shouldBe.trim()} onClick={() => void saveFix()} data-save-fix>
            {saved === "fix" ? t.history.saved : t.history.saveFix}
          </button>
          <button class="sv-btn sv-btn-small" onClick={() => setFixOpen(false)}>
            {t.common.cancel}
          </button>
        </div>
      )}
      {editOpen && (
        <div class="flex flex-col gap-2" data-edit-editor>
          <textarea class="sv-input" rows={3} value={editText} onInput={(e) => setEditText((e.target as HTMLTextAreaElement).value)} data-edit-text />
          <div class="flex gap-2">
            <button class="sv-btn sv-btn-small sv-btn-primary" disabled={!editText.trim()} onClick={() => void saveEdit()} data-save-edit>
              {saved === "edit" ? t.history.saved : t.history.saveEdit}
            </button>
            <button class="sv-btn sv-btn-small" onClick={() => setEditOpen(false)}>
              {t.common.cancel}
            </button>
          </div>
        </div>
      )}
    </li>
  );
}
