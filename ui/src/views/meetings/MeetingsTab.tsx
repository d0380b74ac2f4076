// The meetings tab: start and stop meeting recordings, the running recording with its elapsed time
// and input level, and the saved meetings with their notes or transcript, export and delete.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { api, dateFormat, localeTag, LevelMeter, onLevel, onMeetingFinished, pageStore, useUiLanguage, type Dictionary, type Settings } from "../../runtime";
import { useCaps } from "../../app/caps";
import { COPIED_MS, copyText, EmptyState, errorText, onEnter, Section, useFlash, useLive, ViewHeader } from "../controls";
import { clock, fileName, hasSections, type Sections } from "./logic";
import { Spinner } from "../../app/Spinner";

interface Meeting {
  id: string;
  title: string;
  started_at: number;
  duration_ms: number;
  kind: "in_person" | "video_call";
  notes: string;
  sections: Sections | null;
  transcript: string;
}

type Recorder = { phase: "idle" } | { phase: "choosing" } | { phase: "recording"; kind: string; startMs: number } | { phase: "processing" };
type ListState = { phase: "loading" } | { phase: "error"; text: string } | { phase: "list"; items: Meeting[] };

export default function MeetingsTab() {
  const { lang, t } = useUiLanguage();
  const live = useLive();
  const caps = useCaps();
  const [rec, setRec] = useState<Recorder>({ phase: "idle" });
  const [list, setList] = useState<ListState>({ phase: "loading" });
  const [output, setOutput] = useState("unknown");
  const [hintDismissed, setHintDismissed] = useState(true);
  const [gotIt, setGotIt] = useState(false);
  const [consent, setConsent] = useState(false);
  const [viewError, setViewError] = useState<string | null>(null);
  // A stop that fails leaves the meeting's audio on disk, and the core uploads and finishes it
  // later: the failure shown is then out of date. The meetings finished that way, and the last
  // failed stop (its meeting's id when known, and the text shown).
  const finishedLater = useRef(new Set<number>());
  const stopFailure = useRef<{ id: number | null; text: string } | null>(null);

  const load = async () => {
    setList({ phase: "loading" });
    try {
      const items = await api.listMeetings<Meeting[]>(50, 0);
      if (live.current) setList({ phase: "list", items: Array.isArray(items) ? items : [] });
    } catch (e) {
      if (live.current) setList({ phase: "error", text: errorText(e) });
    }
  };

  useEffect(() => {
    api.meetingState<{ kind?: string; elapsed_ms?: number } | null>().then(
      (st) => {
        if (live.current && st && typeof st === "object" && st.kind) setRec({ phase: "recording", kind: st.kind, startMs: st.elapsed_ms ?? 0 });
      },
      () => {},
    );
    api.outputKind<string>().then((k) => live.current && typeof k === "string" && setOutput(k), () => {});
    api.getSettings<Settings>().then((s) => live.current && setHintDismissed(s?.meeting_speaker_hint_dismissed === true), () => {});
    void load();
    // Audio a failed stop kept was uploaded after all: the meeting is saved, show it.
    const off = onMeetingFinished((id) => {
      if (!live.current) return;
      if (typeof id === "number") finishedLater.current.add(id);
      const failed = stopFailure.current;
      if (failed && (failed.id === null || failed.id === id)) {
        stopFailure.current = null;
        setViewError((shown) => (shown === failed.text ? null : shown));
      }
      void load();
    });
    return () => void off.then((o) => o());
  }, []);

  const start = async (kind: string) => {
    setViewError(null);
    try {
      await api.startMeeting(kind, true);
      if (live.current) setRec({ phase: "recording", kind, startMs: 0 });
    } catch (e) {
      if (!live.current) return;
      setRec({ phase: "idle" });
      setViewError(`${t.meetings.startFailed} ${errorText(e)}`);
    }
  };
  const discard = async () => {
    setRec({ phase: "idle" });
    try {
      await api.cancelMeeting();
    } catch (e) {
      if (live.current) setViewError(`${t.meetings.saveFailed} ${errorText(e)}`);
    }
  };
  const stop = async () => {
    setRec({ phase: "processing" });
    let id: number | null = null;
    try {
      const st = await api.meetingState<{ id?: unknown } | null>();
      if (st && typeof st === "object" && typeof st.id === "number") id = st.id;
    } catch {
      /* the stop tells */
    }
    try {
      await api.stopMeeting();
      if (live.current) await load();
    } catch (e) {
      if (!live.current) return;
      // Finished in the background before this answer came: nothing failed in the end.
      if (id !== null && finishedLater.current.has(id)) return;
      const text = `${t.meetings.saveFailed} ${errorText(e)}`;
      stopFailure.current = { id, text };
      setViewError(text);
    } finally {
      if (live.current) setRec({ phase: "idle" });
    }
  };
  const never = () => {
    setHintDismissed(true);
    void api.updateSettings({ meeting_speaker_hint_dismissed: true }).catch(() => {});
  };

  const videoOk = caps.callCapture === true;
  const needConsent = caps.participantConfirm === true;
  const kinds = [
    { kind: "in_person", title: t.meetings.inPersonTitle, desc: t.meetings.inPersonDesc, enabled: true },
    { kind: "video_call", title: t.meetings.videoCallTitle, desc: t.meetings.videoCallDesc, enabled: videoOk },
  ];

  return (
    <div class="flex flex-col gap-6" data-meetings-view>
      <ViewHeader eyebrow={t.meetings.eyebrow} title={t.meetings.title} lede={t.meetings.lede}>
        {rec.phase === "idle" && (
          <button
            class="sv-btn sv-btn-primary"
            onClick={() => {
              setViewError(null);
              setGotIt(false);
              setRec({ phase: "choosing" });
            }}
            data-new-meeting
          >
            {t.meetings.newMeeting}
          </button>
        )}
      </ViewHeader>

      {rec.phase === "choosing" && (
        <Section title={t.meetings.startTitle} note={t.meetings.startNote} id="picker">
          {output === "speakers" && !hintDismissed && !gotIt && (
            <div class="sv-notice flex flex-col gap-2" data-speaker-hint>
              <div class="font-semibold text-[var(--v-am)]">{t.meetings.speakerHintTitle}</div>
              <div class="sv-muted text-sm">{t.meetings.speakerHintBody}</div>
              <div class="flex gap-2">
                <button class="sv-btn sv-btn-small" onClick={() => setGotIt(true)} data-hint-got-it>
                  {t.meetings.speakerHintGotIt}
                </button>
                <button class="sv-btn sv-btn-small" onClick={never} data-hint-never>
                  {t.meetings.speakerHintNever}
                </button>
              </div>
            </div>
          )}
          {needConsent && (
            <label class="flex items-center gap-2 text-sm">
              <input type="checkbox" checked={consent} onChange={(e) => setConsent((e.target as HTMLInputElement).checked)} data-consent />
              {t.cloud.participantsConfirm}
            </label>
          )}
          <div class="grid gap-3 md:grid-cols-2">
            {kinds.map((k) => (
              <button
                key={k.kind}
                class="rounded-xl border border-[var(--line)] p-4 text-left disabled:opacity-50"
                disabled={!k.enabled || (needConsent && !consent)}
                onClick={() => void start(k.kind)}
                data-kind={k.kind}
              >
                <div class="flex items-center gap-2 font-semibold">
                  {k.title}
                  {!k.enabled && <span class="rounded-full border border-[var(--line)] px-2 py-0.5 text-[10px] font-bold">{t.settings.comingSoon}</span>}
                </div>
                <div class="sv-muted text-sm">{k.desc}</div>
              </button>
            ))}
          </div>
          {!videoOk && <p class="sv-muted text-sm">{t.cloud.micOnlyPlatform}</p>}
          <button class="sv-btn sv-btn-small self-start" onClick={() => setRec({ phase: "idle" })}>
            {t.common.cancel}
          </button>
        </Section>
      )}

      {rec.phase === "recording" && (
        <RecordingPane t={t} kind={rec.kind} startMs={rec.startMs} speakers={output === "speakers"} onStop={() => void stop()} onDiscard={() => void discard()} />
      )}

      {rec.phase === "processing" && (
        <section class="sv-pane flex items-center gap-3" data-processing>
          <Spinner />
          <div>
            <h2 class="sv-eyebrow">{t.meetings.processingTitle}</h2>
            <p class="sv-muted text-sm">{t.meetings.processingBody}</p>
          </div>
        </section>
      )}

      <Section
        title={t.meetings.yourMeetings}
        count={list.phase === "list" && list.items.length > 0 ? t.meetings.savedCount(list.items.length) : undefined}
        id="meetings"
      >
        {list.phase === "loading" && <EmptyState title={t.meetings.loadingTitle}>{t.meetings.loadingBody}</EmptyState>}
        {list.phase === "error" && (
          <div class="flex flex-col items-start gap-2" data-list-error>
            <div class="sv-error font-semibold">{t.meetings.errorTitle}</div>
            <div class="sv-muted text-sm">{list.text}</div>
            <button class="sv-btn sv-btn-small" onClick={() => void load()}>
              {t.common.retry}
            </button>
          </div>
        )}
        {list.phase === "list" &&
          (list.items.length === 0 ? (
            <EmptyState title={t.meetings.emptyTitle}>{t.meetings.emptyLead}</EmptyState>
          ) : (
            <ul class="flex flex-col gap-4">
              {list.items.map((m) => (
                <MeetingRow key={m.id} m={m} t={t} lang={lang} onError={setViewError} onDeleted={() => void load()} />
              ))}
            </ul>
          ))}
        {viewError && (
          <p class="sv-error text-sm" data-view-error>
            {viewError}
          </p>
        )}
      </Section>
    </div>
  );
}

function RecordingPane(props: { t: Dictionary; kind: string; startMs: number; speakers: boolean; onStop(): void; onDiscard(): void }) {
  const { t } = props;
  const [seconds, setSeconds] = useState(Math.floor(props.startMs / 1000));
  const [confirm, setConfirm] = useState(false);
  useEffect(() => {
    const timer = setInterval(() => setSeconds((s) => s + 1), 1_000);
    const off = onLevel((l) => pageStore.setLevel(typeof l === "number" ? l : 0));
    return () => {
      clearInterval(timer);
      void off.then((u) => u());
      pageStore.setLevel(0);
    };
  }, []);
  return (
    <section class="sv-pane flex flex-col gap-4" data-recording>
      <div class="flex items-center gap-2">
        <span class="inline-block h-2.5 w-2.5 animate-pulse rounded-full bg-rose-500" aria-hidden="true" />
        <h2 class="sv-eyebrow">{t.meetings.recordingTitle}</h2>
        <span class="text-xs font-bold text-rose-500">{t.meetings.live}</span>
      </div>
      {props.kind === "video_call" && props.speakers && <p class="text-sm text-[var(--v-am)]">{t.meetings.speakerLine}</p>}
      <div class="grid grid-cols-2 gap-3">
        <div class="rounded-xl border border-[var(--line)] p-3">
          <div class="sv-eyebrow">{t.meetings.elapsedLabel}</div>
          <div class="mt-1 font-mono text-2xl font-bold tabular-nums" data-elapsed>
            {clock(seconds)}
          </div>
        </div>
        <div class="rounded-xl border border-[var(--line)] p-3">
          <div class="sv-eyebrow">{t.meetings.levelLabel}</div>
          <LevelMeter state="recording" class="mt-2 h-8" />
        </div>
      </div>
      <div class="flex gap-2">
        {confirm ? (
          <>
            <button class="sv-btn sv-btn-small" onClick={() => setConfirm(false)}>
              {t.common.cancel}
            </button>
            <button class="sv-btn sv-btn-small sv-btn-danger" onClick={props.onDiscard} data-discard-confirm>
              {t.meetings.discardConfirm}
            </button>
          </>
        ) : (
          <button class="sv-btn sv-btn-small" onClick={() => setConfirm(true)} data-discard>
            {t.meetings.discard}
          </button>
        )}
        <button class="sv-btn sv-btn-small sv-btn-primary ml-auto" onClick={props.onStop} data-stop>
          {t.meetings.stop}
        </button>
      </div>
    </section>
  );
}

const EXPORTED_MS = 2_500;

function MeetingRow(props: { m: Meeting; t: Dictionary; lang: string; onError(text: string | null): void; onDeleted(): void }) {
  const { m, t, lang } = props;
  const live = useLive();
  const [transcript, setTranscript] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [cut, setCut] = useState(false);
  const [busy, setBusy] = useState(false);
  const [exported, setExported] = useState<string | null>(null);
  const [confirm, setConfirm] = useState(false);
  const [copied, flashCopied] = useFlash(COPIED_MS);
  const body = useRef<HTMLDivElement>(null);
  const exportTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (exportTimer.current && clearTimeout(exportTimer.current)), []);
  useLayoutEffect(() => {
    const el = body.current;
    if (el && !expanded) setCut(el.scrollHeight > el.clientHeight + 1);
  }, [transcript, expanded, m]);

  const when = new Date(m.started_at * 1000);
  const tag = localeTag(lang);
  const meta = `${dateFormat(tag).format(when)}, ${dateFormat(tag, { hour: "numeric", minute: "2-digit" }).format(when)}`;
  const structured = !transcript && hasSections(m.sections);
  const text = (transcript ? m.transcript : m.notes) ?? "";
  // A meeting with nothing to read (no sections, empty notes) shows no empty box.
  const hasBody = structured || text.trim() !== "";

  const exportAs = async (format: string) => {
    setBusy(true);
    try {
      const path = await api.exportMeeting<string>(m.id, format);
      if (!live.current) return;
      setExported(typeof path === "string" ? path : "");
      if (exportTimer.current) clearTimeout(exportTimer.current);
      exportTimer.current = setTimeout(() => live.current && setExported(null), EXPORTED_MS);
    } catch (e) {
      if (live.current) props.onError(`${t.meetings.exportFailed} ${errorText(e)}`);
    } finally {
      if (live.current) setBusy(false);
    }
  };
  const remove = async () => {
    setBusy(true);
    try {
      await api.deleteMeeting(m.id);
      props.onDeleted();
    } catch (e) {
      if (!live.current) return;
      props.onError(`${t.meetings.deleteFailed} ${errorText(e)}`);
      setConfirm(false);
    } finally {
      if (live.current) setBusy(false);
    }
  };
  const copy = async () => {
    if (await copyText(text)) flashCopied();
  };
  const act = (label: string, fn: () => void, id: string, title?: string, cls = "") => (
    <button class={`sv-btn sv-btn-small ${cls}`} title={title} onClick={fn} onKeyDown={onEnter(fn)} data-action={id}>
      {label}
    </button>
  );

  return (
    <li class="rounded-xl border border-[var(--line)] p-4" data-meeting={m.id}>
      <h3 class="font-semibold" data-meeting-title>
        {m.title}
      </h3>
      {hasBody && (
        <div class="mt-2 rounded-lg bg-[var(--bg)] p-3 text-sm" data-meeting-body={structured ? "sections" : transcript ? "transcript" : "notes"}>
          {/* The clamp sits inside the padding: on the padded box, a 15th line would show through its bottom padding. */}
          <div
            ref={body}
            style={expanded ? undefined : { display: "-webkit-box", WebkitLineClamp: 14, WebkitBoxOrient: "vertical", overflow: "hidden" }}
            data-meeting-clamp
          >
            {structured ? <SectionsView s={m.sections!} t={t} /> : <p class="whitespace-pre-wrap">{text}</p>}
          </div>
        </div>
      )}
      {hasBody && (cut || expanded) && (
        <button class="sv-muted mt-1 text-xs underline" onClick={() => setExpanded(!expanded)}>
          {expanded ? t.history.showLess : t.history.showMore}
        </button>
      )}
      <div class="sv-muted mt-2 flex flex-wrap items-center gap-2 text-xs">
        <span data-meeting-meta>{meta}</span>
        <span class="rounded-full border border-[var(--line)] px-2 py-0.5" data-duration>
          {clock(Math.round(m.duration_ms / 1000))}
        </span>
        <span class="rounded-full border border-[var(--line)] px-2 py-0.5">{m.kind === "video_call" ? t.meetings.videoCallTitle : t.meetings.inPersonTitle}</span>
        {transcript && <span class="rounded-full border border-[var(--line)] px-2 py-0.5">{t.meetings.transcriptBadge}</span>}
        <button class="underline" onClick={() => void copy()} data-action="copy">
          {copied ? t.common.copied : t.common.copy}
        </button>
      </div>
      <div class="mt-3 flex flex-wrap items-center gap-2">
        {busy ? (
          <span class="sv-muted flex items-center gap-2 text-sm" data-busy>
            <Spinner />
            {t.meetings.exportAction}
          </span>
        ) : (
          <>
            {act(t.meetings.exportWord, () => void exportAs("docx"), "export-docx", t.meetings.exportTitle)}
            {act(t.meetings.exportPdf, () => void exportAs("pdf"), "export-pdf", t.meetings.exportTitle)}
            {act(t.meetings.exportText, () => void exportAs("txt"), "export-txt", t.meetings.exportTitle)}
          </>
        )}
        {m.transcript && act(transcript ? t.meetings.hideTranscript : t.meetings.showTranscript, () => setTranscript(!transcript), "transcript")}
        {confirm ? (
          <>
            {act(t.common.cancel, () => setConfirm(false), "delete-cancel")}
            {act(t.meetings.confirmDelete, () => void remove(), "delete-confirm", undefined, "sv-btn-danger")}
          </>
        ) : (
          act(t.common.delete, () => setConfirm(true), "delete", t.meetings.deleteTitle, "sv-btn-danger")
        )}
        {exported !== null && (
          <span class="sv-ok text-sm" title={exported} data-exported>
            {`${t.meetings.exported} · ${fileName(exported)}`}
          </span>
        )}
      </div>
    </li>
  );
}

function SectionsView({ s, t }: { s: Sections; t: Dictionary }) {
  return (
    <div class="flex flex-col gap-2" data-sections>
      {s.summary && s.summary.trim() && <p data-summary>{s.summary}</p>}
      {!!s.key_points?.length && (
        <div>
          <div class="font-semibold">{t.meetings.keyPoints}</div>
          <ol class="ml-5 list-decimal">
            {s.key_points.map((k, i) => (
              <li key={i} data-key-point>
                {k.point}{" "}
                <span class="rounded-full border border-[var(--line)] px-1.5 text-[10px]" data-mentions>
                  {t.meetings.mentions(Math.max(1, typeof k.mentions === "number" ? k.mentions : 0))}
                </span>
              </li>
            ))}
          </ol>
        </div>
      )}
      {!!s.decisions?.length && (
        <div>
          <div class="font-semibold">{t.meetings.decisions}</div>
          <ul class="ml-5 list-disc">
            {s.decisions.map((d, i) => (
              <li key={i}>{d}</li>
            ))}
          </ul>
        </div>
      )}
      {!!s.action_items?.length && (
        <div>
          <div class="font-semibold">{t.meetings.actionItems}</div>
          <ul class="ml-5 list-disc">
            {s.action_items.map((d, i) => (
              <li key={i}>{d}</li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
