// The style tab: AI cleanup, the quick mode, smart formatting with its level and details, the
// intent and the tone; for account owners a formatting lab that runs a text at the three levels.
import { useContext, useEffect, useState } from "preact/hooks";
import { api, useUiLanguage, type Dictionary } from "../../runtime";
import { useCaps } from "../../app/caps";
import { ShellContext } from "../../app/shellContext";
import { errorText, Section, Segmented, Switch, SwitchRow, useLive, ViewHeader } from "../controls";

export const intents = ["refine", "personalize", "collaborate", "build", "speak", "summarize"] as const;
export const tones = ["formal", "professional", "casual", "friendly", "verycasual", "excited", "empathetic", "concise"] as const;
const levels = ["literal", "standard", "smart"] as const;

const inert = (off: boolean) => (off ? { opacity: 0.45, pointerEvents: "none" as const } : undefined);

export default function StylesTab() {
  const shell = useContext(ShellContext)!;
  const { t } = useUiLanguage();
  const caps = useCaps();
  const s = shell.settings;
  const patch = (p: Record<string, unknown>) => void shell.applyPatch(p).catch(() => {});
  const cleanup = s.polish_enabled === true;
  const intentOn = s.intent_enabled === true;
  const toneOn = s.tone_enabled === true;
  const quick = typeof s.quick_mode === "string" ? s.quick_mode : "structured";
  const quickNote = quick === "prompt" ? t.styles.quickNotePrompt : quick === "raw" ? t.styles.quickNoteRaw : t.styles.quickNoteStructured;

  return (
    <div class="flex flex-col gap-6" data-styles-view>
      <ViewHeader eyebrow={t.styles.eyebrow} title={t.styles.title} lede={t.styles.lede}>
        <div class="sv-pane flex w-72 items-center gap-3 !p-4" data-cleanup-tile>
          <div class="min-w-0 flex-1">
            <div class="font-semibold">{t.styles.aiCleanup}</div>
            <div class="sv-muted text-xs">{cleanup ? t.styles.aiCleanupOn : t.styles.aiCleanupOff}</div>
          </div>
          <Switch id="polish_enabled" on={cleanup} label={t.styles.aiCleanup} onChange={(on) => patch({ polish_enabled: on })} />
        </div>
      </ViewHeader>

      <Section title={t.styles.quickMode} id="quick">
        <Segmented
          id="quick_mode"
          value={quick}
          choices={[
            { value: "structured", label: t.styles.quickStructured },
            { value: "prompt", label: t.styles.quickPrompt },
            { value: "raw", label: t.styles.quickRaw },
          ]}
          onChange={(v) => patch({ quick_mode: v })}
        />
        <p class="sv-muted text-sm" data-quick-note>
          {quickNote}
        </p>
        {caps.doubleTapQuickMode === true ? (
          <SwitchRow
            id="quick_mode_double_ctrl"
            title={t.styles.quickDoubleCtrl}
            desc={t.styles.quickDoubleCtrlDesc}
            on={s.quick_mode_double_ctrl === true}
            onChange={(on) => patch({ quick_mode_double_ctrl: on })}
          />
        ) : (
          caps.quickModeRightClick === true && <p class="sv-muted text-sm">{t.styles.quickRightClickOnly}</p>
        )}
      </Section>

      <Section title={t.styles.formatting} id="formatting">
        <div class="flex flex-col gap-4" style={inert(!cleanup)} data-formatting-body>
          <SwitchRow
            id="smart_formatting"
            title={t.styles.smartFormatting}
            desc={s.smart_formatting === true ? t.styles.smartFormattingOn : t.styles.smartFormattingOff}
            on={s.smart_formatting === true}
            onChange={(on) => patch({ smart_formatting: on })}
          />
          <div class="flex flex-col gap-2">
            <span class="sv-eyebrow">{t.styles.formattingLevel}</span>
            <Segmented
              id="fmt_mode"
              value={s.fmt_mode}
              choices={[
                { value: "literal", label: t.styles.levelLiteral },
                { value: "standard", label: t.styles.levelStandard },
                { value: "smart", label: t.styles.levelSmart },
              ]}
              onChange={(v) => patch({ fmt_mode: v })}
            />
            <p class="sv-muted text-sm">
              <b>{t.styles.levelNoteLiteral}</b>
              {t.styles.levelNoteMid}
              <b>{t.styles.levelNoteStandard}</b>
              {t.styles.levelNoteMid2}
              <b>{t.styles.levelNoteSmart}</b>
              {t.styles.levelNoteTail}
            </p>
          </div>
          <SwitchRow id="fmt_fillers" title={t.styles.fillers} desc={t.styles.fillersDesc} on={s.fmt_fillers === true} onChange={(on) => patch({ fmt_fillers: on })} />
          <SwitchRow id="fmt_selfcorrect" title={t.styles.selfCorrect} desc={t.styles.selfCorrectDesc} on={s.fmt_selfcorrect === true} onChange={(on) => patch({ fmt_selfcorrect: on })} />
          <SwitchRow id="fmt_ampm" title={t.styles.ampm} desc={s.fmt_ampm === true ? t.styles.ampmOn : t.styles.ampmOff} on={s.fmt_ampm === true} onChange={(on) => patch({ fmt_ampm: on })} />
          <SwitchRow id="fmt_handles" title={t.styles.handles} desc={t.styles.handlesDesc} on={s.fmt_handles === true} onChange={(on) => patch({ fmt_handles: on })} />
          <SwitchRow
            id="fmt_chatcasual"
            title={t.styles.chatEverywhere}
            desc={s.fmt_chatcasual === true ? t.styles.chatOn : t.styles.chatOff}
            on={s.fmt_chatcasual === true}
            onChange={(on) => patch({ fmt_chatcasual: on })}
          />
          {caps.appAware === true && (
            <SwitchRow
              id="fmt_chatcasual_auto"
              title={t.styles.autoChat}
              desc={t.styles.autoChatDesc}
              on={s.fmt_chatcasual_auto === true}
              onChange={(on) => patch({ fmt_chatcasual_auto: on })}
            />
          )}
        </div>
      </Section>

      <FormattingLab />

      <LayerPane
        t={t}
        title={t.styles.intent}
        layerLabel={t.styles.intentLayer}
        layerKey="intent_enabled"
        layerOn={intentOn}
        cleanup={cleanup}
        onLayer={(on) => patch({ intent_enabled: on })}
        id="intent"
      >
        {intents.map((id) => (
          <StyleCard
            key={id}
            id={`mode-${id}`}
            label={t.styles.modes[id].label}
            description={t.styles.modes[id].description}
            active={cleanup && intentOn && s.mode === id}
            disabled={!cleanup || !intentOn}
            activeText={t.styles.active}
            onClick={() => patch({ mode: id })}
          />
        ))}
      </LayerPane>

      <LayerPane
        t={t}
        title={t.styles.tone}
        layerLabel={t.styles.toneLayer}
        layerKey="tone_enabled"
        layerOn={toneOn}
        cleanup={cleanup}
        onLayer={(on) => patch({ tone_enabled: on })}
        id="tone"
      >
        {tones.map((id) => (
          <StyleCard
            key={id}
            id={`style-${id}`}
            label={t.styles.tones[id].label}
            description={t.styles.tones[id].description}
            example={t.styles.tones[id].example}
            active={cleanup && toneOn && s.style === id}
            disabled={!cleanup || !toneOn}
            activeText={t.styles.active}
            onClick={() => patch({ style: id })}
          />
        ))}
      </LayerPane>
    </div>
  );
}

function LayerPane(props: {
  t: Dictionary;
  title: string;
  layerLabel: string;
  layerKey: string;
  layerOn: boolean;
  cleanup: boolean;
  onLayer(on: boolean): void;
  id: string;
  children: preact.ComponentChildren;
}) {
  const { t } = props;
  return (
    <section class="sv-pane flex flex-col gap-4" data-section={props.id}>
      <div class="flex items-center justify-between gap-3">
        <h2 class="sv-eyebrow">{props.title}</h2>
        <div class="flex items-center gap-2" style={inert(!props.cleanup)}>
          <span class="sv-muted text-xs">{props.layerOn ? t.styles.on : t.styles.off}</span>
          <Switch id={props.layerKey} on={props.layerOn} label={props.layerLabel} onChange={props.onLayer} />
        </div>
      </div>
      <div class="grid gap-3 md:grid-cols-2" style={inert(!props.cleanup || !props.layerOn)}>
        {props.children}
      </div>
    </section>
  );
}

function StyleCard(props: {
  id: string;
  label: string;
  description: string;
  example?: string;
  active: boolean;
  disabled: boolean;
  activeText: string;
  onClick(): void;
}) {
  return (
    <button
      type="button"
      class="rounded-xl border p-3 text-left"
      style={props.active ? { borderColor: "var(--acc)", background: "color-mix(in srgb, var(--acc) 12%, var(--surf))" } : { borderColor: "var(--line)" }}
      disabled={props.disabled}
      aria-pressed={props.active}
      onClick={props.onClick}
      data-card={props.id}
    >
      <div class="flex items-center justify-between gap-2">
        <span class="font-semibold">{props.label}</span>
        {props.active && (
          <span class="rounded-full bg-[var(--acc)] px-2 py-0.5 text-[10px] font-bold text-white" data-active>
            {props.activeText}
          </span>
        )}
      </div>
      <div class="sv-muted text-sm">{props.description}</div>
      {props.example && <div class="mt-1 text-sm italic">{`"${props.example}"`}</div>}
    </button>
  );
}

type LabAnswer = { text?: string; cleanup_ms?: number; guard?: string | null };

function FormattingLab() {
  const live = useLive();
  const [owner, setOwner] = useState(false);
  const [text, setText] = useState("");
  const [chat, setChat] = useState(false);
  const [running, setRunning] = useState<string | null>(null);
  const [results, setResults] = useState<Array<{ level: string; answer: LabAnswer }>>([]);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api.getMe<{ is_owner?: boolean }>().then((me) => live.current && setOwner(me?.is_owner === true), () => {});
  }, []);
  if (!owner) return null;
  const run = async () => {
    const input = text.trim();
    if (!input) return;
    setResults([]);
    setError(null);
    for (const level of levels) {
      setRunning(level);
      try {
        const answer = await api.formatText<LabAnswer>(input, level, chat);
        if (!live.current) return;
        setResults((r) => [...r, { level, answer: answer ?? {} }]);
      } catch (e) {
        if (!live.current) return;
        setError(errorText(e));
        break;
      }
    }
    if (live.current) setRunning(null);
  };
  return (
    <Section
      title="FORMATTING LAB"
      note="Owner tool. Paste a raw dictation transcript and compare how each formatting level structures it — runs through the live engine with your current style settings."
      id="lab"
    >
      <textarea
        class="sv-input"
        rows={4}
        placeholder="okay quick update on the website I fixed the header and the menu works now…"
        value={text}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
        data-lab-text
      />
      <div class="flex items-center gap-4">
        <button class="sv-btn sv-btn-small sv-btn-primary" disabled={running !== null || !text.trim()} onClick={() => void run()} data-lab-run>
          {running ? `Running ${running}…` : "Compare levels"}
        </button>
        <label class="flex items-center gap-2 text-sm">
          <input type="checkbox" checked={chat} onChange={(e) => setChat((e.target as HTMLInputElement).checked)} data-lab-chat />
          chat register
        </label>
      </div>
      {results.map(({ level, answer }) => (
        <div key={level} class="rounded-xl border border-[var(--line)] p-3" data-lab-result={level}>
          <div class="sv-eyebrow">
            {`${level.toUpperCase()} · ${answer.cleanup_ms ?? 0}ms`}
            {answer.guard ? ` · guard: ${answer.guard}` : ""}
          </div>
          <p class="mt-1 whitespace-pre-wrap" data-lab-text-out>
            {answer.text ?? ""}
          </p>
        </div>
      ))}
      {error && (
        <p class="sv-error text-sm" data-lab-error>
          {error}
        </p>
      )}
    </Section>
  );
}
