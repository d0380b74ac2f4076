// The full-window layers of the home view: the first-dictation guide (language choice, then a
// practice sentence), the celebration after the first good dictation, and the name prompt.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  api,
  authClient,
  knownAuthUser,
  generatedName,
  micNoticeText,
  onLevel,
  onMic,
  onState,
  pageStore,
  readKey,
  sendTelemetry,
  uiLanguageNames,
  writeKey,
  type Dictionary,
  type MicNotice,
  type Settings,
} from "../../runtime";
import type { Mic } from "../../app/shellContext";
import { hotkeyText, MicOptions, useLive } from "../controls";

export const sentences: Record<string, string> = {
  en: "Hi, I'm writing to confirm our meeting tomorrow at ten. If another time works better for you, let me know and we'll move it, no problem.",
  es: "Hola, te escribo para confirmar la reunión de mañana a las diez. Si te queda mejor otra hora, avísame y la cambiamos sin problema.",
  fr: "Bonjour, je vous écris pour confirmer notre réunion de demain à dix heures. Si un autre horaire vous convient mieux, dites-le-moi et on la déplace sans problème.",
  de: "Hallo, ich schreibe dir, um unser Treffen morgen um zehn Uhr zu bestätigen. Wenn dir eine andere Uhrzeit besser passt, sag einfach Bescheid, dann verschieben wir es.",
  pt: "Oi, estou escrevendo para confirmar nossa reunião de amanhã às dez. Se outro horário for melhor para você, me avise e a gente muda, sem problema.",
  ja: "お疲れさまです。明日10時の打ち合わせの確認でご連絡しました。ほかの時間のほうがご都合がよろしければ、お知らせください。すぐに変更します。",
};

/** The practice sentence's language: the guide's choice, the pinned language, a single spoken one, the page's. */
export function practiceLanguage(choice: string | null, settings: Settings, pageLang: string): string {
  if (choice && sentences[choice]) return choice;
  if (typeof settings.language === "string" && sentences[settings.language]) return settings.language;
  const spoken = Array.isArray(settings.spoken_languages) ? settings.spoken_languages : [];
  if (spoken.length === 1 && typeof spoken[0] === "string" && sentences[spoken[0]]) return spoken[0];
  return pageLang;
}

export function languageChoices(pageLang: string): string[] {
  return pageLang === "en" || pageLang === "es" ? ["es", "en", "both", "other"] : [pageLang, "en", "other"];
}

export function languagePatch(choice: string): Record<string, unknown> {
  if (choice === "both") return { language: "auto", spoken_languages: ["es", "en"] };
  if (choice === "other") return { language: "auto" };
  return { language: choice, spoken_languages: [choice] };
}

export interface PracticeStatus {
  short: number | null;
  text: string;
}

export function GuideLayer(props: {
  t: Dictionary;
  lang: string;
  settings: Settings;
  primaryDead: boolean;
  practice: PracticeStatus | null;
  onSkip(step: string, tried: boolean, shortWords: number | null): void;
  onChooseSettings(): void;
}) {
  const { t, lang, settings } = props;
  const live = useLive();
  const needsLanguage =
    settings.language === "auto" && (!Array.isArray(settings.spoken_languages) || settings.spoken_languages.length === 0);
  const [choice, setChoice] = useState<string | null>(null);
  const step = needsLanguage && choice === null ? "language" : "practice";
  const sent = useRef(new Set<string>());
  const once = (key: string, fn: () => void) => {
    if (sent.current.has(key)) return;
    sent.current.add(key);
    fn();
  };
  const shownAt = useRef(Date.now());
  const tried = useRef(false);

  useEffect(() => {
    once(`step:${step}`, () => sendTelemetry("firstrun.step", { step, hotkey_armed: !props.primaryDead }));
  }, [step]);
  useEffect(() => {
    const present = () =>
      once("present", () => sendTelemetry("firstrun.present", { after_s: Math.round((Date.now() - shownAt.current) / 1000) }));
    window.addEventListener("pointermove", present);
    window.addEventListener("keydown", present);
    return () => {
      window.removeEventListener("pointermove", present);
      window.removeEventListener("keydown", present);
    };
  }, []);

  const choose = async (c: string) => {
    sendTelemetry("firstrun.language", { choice: c });
    try {
      pageStore.setSettings(await api.updateSettings<Settings>(languagePatch(c)));
    } catch {
      /* the step ends anyway */
    }
    if (live.current) setChoice(c);
  };

  const skip = () => {
    sendTelemetry("firstrun.skip", { step, tried: tried.current, short_words: props.practice?.short ?? null });
    writeKey("sorvanel_guide_skipped", "1");
    props.onSkip(step, tried.current, props.practice?.short ?? null);
  };

  return (
    <div class="sv-app fixed inset-0 z-40 flex items-center justify-center overflow-y-auto bg-[var(--bg)] p-8" data-guide={step}>
      <div class="flex w-full max-w-xl flex-col gap-5">
        {step === "language" ? (
          <>
            <div>
              <div class="sv-eyebrow">{t.home.guideLangEyebrow}</div>
              <h1 class="mt-1 text-2xl font-bold">{t.home.guideLangTitle}</h1>
              <p class="sv-muted mt-1">{t.home.guideLangBody}</p>
            </div>
            <div class="grid grid-cols-2 gap-3">
              {languageChoices(lang).map((c) => (
                <button key={c} class="sv-btn" onClick={() => void choose(c)} data-guide-language={c}>
                  {c === "both"
                    ? t.home.guideLangBoth
                    : c === "other"
                      ? t.home.guideLangOther
                      : c === "pt"
                        ? "Português"
                        : uiLanguageNames[c as keyof typeof uiLanguageNames]}
                </button>
              ))}
            </div>
          </>
        ) : (
          <Practice
            t={t}
            lang={practiceLanguage(choice, settings, lang)}
            settings={settings}
            primaryDead={props.primaryDead}
            practice={props.practice}
            onRecording={() => {
              if (!tried.current) sendTelemetry("firstrun.attempt", { tap_mode: settings.hotkey_mode === "toggle" });
              tried.current = true;
            }}
            onNotice={(kind) => once(`notice:${kind}`, () => sendTelemetry("firstrun.mic_notice", { kind }))}
            onChooseSettings={props.onChooseSettings}
            pageLang={lang}
          />
        )}
        <button class="sv-muted self-center text-sm underline" onClick={skip} data-guide-skip>
          {t.home.guideSkip}
        </button>
      </div>
    </div>
  );
}

function Practice(props: {
  t: Dictionary;
  lang: string;
  pageLang: string;
  settings: Settings;
  primaryDead: boolean;
  practice: PracticeStatus | null;
  onRecording(): void;
  onNotice(kind: string): void;
  onChooseSettings(): void;
}) {
  const { t, settings } = props;
  const live = useLive();
  const tap = settings.hotkey_mode === "toggle";
  const hotkey = hotkeyText(typeof settings.hotkey === "string" ? settings.hotkey : "", props.pageLang);
  const [state, setState] = useState<string | null>(null);
  const [level, setLevel] = useState(0);
  const [notice, setNotice] = useState<MicNotice | null>(null);
  const [mics, setMics] = useState<Mic[]>([]);
  const [savingMic, setSavingMic] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const cb = useRef(props);
  cb.current = props;

  useEffect(() => {
    area.current?.focus();
    api.listMics<Mic[]>().then((l) => live.current && setMics(Array.isArray(l) ? l : []), () => {});
    const subs = [
      onState((s) => {
        if (s === "recording") {
          setNotice(null);
          cb.current.onRecording();
        } else setLevel(0);
        setState(s);
      }),
      onLevel((l) => setLevel(typeof l === "number" ? l : 0)),
      onMic((n) => {
        if (!n || n.kind === "quick_take") return;
        cb.current.onNotice(n.kind);
        setNotice(n);
        setState(null);
        setLevel(0);
      }),
    ];
    return () => subs.forEach((s) => void s.then((off) => off()));
  }, []);
  // A new practice dictation clears the notice.
  useEffect(() => {
    setNotice(null);
  }, [props.practice]);

  const refocus = (e: MouseEvent) => {
    const el = e.target as HTMLElement;
    if (el.closest("button, a, input, select, textarea, label")) return;
    e.preventDefault();
    area.current?.focus();
  };

  const micValue =
    typeof settings.mic_id === "string" && settings.mic_id !== "" ? settings.mic_id : (mics.find((m) => m.is_default)?.id ?? "");
  const pickMic = async (id: string) => {
    setSavingMic(true);
    sendTelemetry("firstrun.mic", { changed: id !== "" });
    try {
      pageStore.setSettings(await api.updateSettings<Settings>({ mic_id: id === "" ? null : id }));
    } catch {
      /* kept */
    }
    if (!live.current) return;
    setSavingMic(false);
    area.current?.focus();
  };

  let status: preact.ComponentChildren;
  if (props.primaryDead) {
    status = (
      <div class="sv-error flex flex-wrap items-center gap-2" data-guide-status="dead">
        {t.home.hotkeyDead}
        <button class="sv-btn sv-btn-small" onClick={props.onChooseSettings}>
          {t.home.hotkeyDeadCta}
        </button>
      </div>
    );
  } else if (state === "recording") {
    status = (
      <div class="flex flex-col gap-2" data-guide-status="listening">
        {tap ? t.home.guideListeningTap : t.home.guideListening}
        <div class="h-1.5 w-full rounded-full bg-[var(--line)]">
          <div class="h-1.5 rounded-full bg-[var(--acc)]" style={{ width: `${Math.round(Math.max(0, Math.min(1, level)) * 100)}%` }} />
        </div>
      </div>
    );
  } else if (state === "transcribing") {
    status = <span data-guide-status="writing">{t.home.guideWriting}</span>;
  } else if (notice) {
    const device = notice.device ? `"${notice.device}"` : t.settings.systemDefault;
    status = (
      <span class="text-[var(--v-am)]" data-guide-status="notice">
        {notice.kind === "blocked" || notice.kind === "no_device"
          ? micNoticeText({ ...notice, lang: notice.lang ?? props.pageLang }).long
          : t.home.guideMicNoSound(device)}
      </span>
    );
  } else if (props.practice && props.practice.short !== null) {
    status = <span data-guide-status="short">{t.home.guidePracticeShort(props.practice.short)}</span>;
  } else {
    status = <span data-guide-status="waiting">{t.home.guideWaiting}</span>;
  }

  return (
    <div class="flex flex-col gap-4" onMouseDown={refocus}>
      <h1 class="text-2xl font-bold" data-guide-heading>
        {tap ? t.home.guidePracticeTapLead : t.home.guidePracticeLead}
        <kbd class="rounded-md border border-[var(--line)] bg-[var(--surf)] px-2 font-mono">{hotkey}</kbd>
        {tap ? t.home.guidePracticeTapTail : t.home.guidePracticeTail}
      </h1>
      <blockquote lang={props.lang} class="sv-pane text-lg" data-guide-sentence>
        {sentences[props.lang] ?? sentences.en}
      </blockquote>
      <textarea ref={area} rows={3} spellcheck={false} class="sv-input" value={props.practice?.text ?? ""} readOnly data-guide-field />
      <label class="flex items-center gap-2 text-sm">
        <span>{t.home.guideMicLabel}</span>
        <select class="sv-input max-w-xs" value={micValue} disabled={savingMic} onChange={(e) => void pickMic((e.target as HTMLSelectElement).value)} data-guide-mic>
          {mics.length === 0 && <option value="">{t.settings.systemDefault}</option>}
          <MicOptions mics={mics} defaultSuffix={t.settings.micDefaultSuffix} />
        </select>
      </label>
      <div class="text-sm" data-guide-status-line>
        {status}
      </div>
    </div>
  );
}

export function Celebration(props: { t: Dictionary; figures: { words: number; seconds: number } | null; tapHint: boolean }) {
  const { t } = props;
  return (
    <div class="sv-app fixed inset-0 z-40 flex flex-col items-center justify-center gap-3 bg-[var(--bg)] p-8 text-center" data-celebration>
      <div class="flex h-16 w-16 items-center justify-center rounded-full bg-[var(--v-em)] text-3xl text-white" aria-hidden="true">
        ✓
      </div>
      <h1 class="text-2xl font-bold">{t.home.guideDone}</h1>
      {props.figures && <p data-celebration-stats>{t.home.guideDoneStats(props.figures.words, props.figures.seconds)}</p>}
      {props.tapHint && <p class="sv-muted">{t.home.guideDoneTapHint}</p>}
    </div>
  );
}

// ---- the name prompt -------------------------------------------------------------------------

export const NAME_ASKED_KEY = "sorvanel_name_asked_v1";

export function namesAsked(): string[] {
  try {
    const v = JSON.parse(readKey(NAME_ASKED_KEY) ?? "[]");
    return Array.isArray(v) ? v.filter((x) => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export interface AuthUserLike {
  email?: string | null;
  user_metadata?: Record<string, unknown> | null;
  app_metadata?: Record<string, unknown> | null;
}

/** The e-mail the name prompt opens for, or none: an e-mail account without a name not yet asked. */
export function namePromptEmail(user: AuthUserLike | null | undefined, asked: string[]): string | null {
  if (!user?.email) return null;
  const meta = user.user_metadata ?? {};
  if ([meta.full_name, meta.name].some((v) => typeof v === "string" && v.trim() !== "")) return null;
  const provider = typeof user.app_metadata?.provider === "string" ? user.app_metadata.provider : "email";
  if (provider !== "email") return null;
  return asked.includes(user.email) ? null : user.email;
}

/** Asks the hosted auth client for the current user; no user (or a failure) means no prompt. */
export async function namePromptFor(): Promise<string | null> {
  try {
    return namePromptEmail(await knownAuthUser(), namesAsked());
  } catch {
    return null;
  }
}

export function NamePrompt(props: { t: Dictionary; email: string; onClose(): void }) {
  const { t } = props;
  const live = useLive();
  const suggested = generatedName(props.email);
  const [name, setName] = useState(suggested.slice(0, 40));
  const [saving, setSaving] = useState(false);
  const remember = () => writeKey(NAME_ASKED_KEY, JSON.stringify([...namesAsked(), props.email]));
  const save = async () => {
    const trimmed = name.trim();
    if (!trimmed) return;
    setSaving(true);
    try {
      await api.updateSettings({ user_name: trimmed });
    } catch {
      if (live.current) setSaving(false);
      return; // the prompt stays open
    }
    try {
      await (await authClient()).updateUser({ data: { full_name: trimmed } });
    } catch {
      /* ignored */
    }
    remember();
    props.onClose();
  };
  return (
    <div class="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-6" data-name-prompt>
      <div class="sv-pane flex w-full max-w-md flex-col gap-3" role="dialog" aria-modal="true">
        <h2 class="text-xl font-bold">{t.namePrompt.title}</h2>
        <p class="sv-muted text-sm">{t.namePrompt.body(suggested)}</p>
        <label class="flex flex-col gap-1 text-sm">
          <span>{t.namePrompt.label}</span>
          <input class="sv-input" maxLength={40} value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} data-name-field />
        </label>
        <div class="flex justify-end gap-2">
          <button
            class="sv-btn sv-btn-small"
            onClick={() => {
              remember();
              props.onClose();
            }}
            data-name-later
          >
            {t.namePrompt.later}
          </button>
          <button class="sv-btn sv-btn-small sv-btn-primary" disabled={saving || !name.trim()} onClick={() => void save()} data-name-save>
            {saving ? t.namePrompt.saving : t.namePrompt.save}
          </button>
        </div>
      </div>
    </div>
  );
}
