// The home view: greeting with the hotkey, word counters, time saved, streak and pace, the
// dictation history, the banners that need the user (blocked microphone, dead hotkey, unconfirmed
// e-mail, update), the review prompt, and the first-dictation guide, celebration and name prompt.
import { useContext, useEffect, useRef, useState } from "preact/hooks";
import {
  api,
  checkForUpdate,
  config,
  formatOneDecimal,
  onFinal,
  onRecovered,
  pageStore,
  plural,
  readKey,
  sendTelemetry,
  updaterFailureCount,
  usePageStore,
  useUiLanguage,
  writeKey,
  type Dictionary,
  type Transcription,
} from "../../runtime";
import { ShellContext } from "../../app/shellContext";
import { verifyOutcome, verifyOutcomeText, type VerifyOutcome } from "../../app/boot";
import { reportFirstView } from "../../app/firstView";
import { HistoryRow } from "./HistoryRow";
import { HISTORY_STEP, readHistory, takeHomePrefetch } from "./prefetch";
import { Celebration, GuideLayer, NamePrompt, namePromptFor, type PracticeStatus } from "./Guide";
import {
  celebrationMs,
  figures,
  formatCount,
  hourMinuteSuffix,
  periodOf,
  PERIOD_MS,
  practiceOutcome,
  practiceWords,
  type Lifetime,
  type PreServer,
  type Stats,
} from "./logic";
import { hotkeyText, useLive } from "../controls";
import { Spinner } from "../../app/Spinner";

export const REFRESH_MS = 300_000;
export { HISTORY_STEP };
const LIFETIME_KEY = "sorvanel_lifetime_v1";
const DOWNLOAD_PAGE = `${config.WEB_ORIGIN}/download`;
const STORE_PRODUCT_ID = "9SORVANEL000";
const STORE_WEB_PAGE = `https://apps.microsoft.com/detail/${STORE_PRODUCT_ID}`;

type Me = { email?: string; is_owner?: boolean; lifetime?: Lifetime; verify?: { state?: string; link_sent?: boolean } };

function cachedLifetime(): Me | null {
  try {
    const l = JSON.parse(readKey(LIFETIME_KEY) ?? "null");
    return l && typeof l === "object" ? { lifetime: l } : null;
  } catch {
    return null;
  }
}

/** `first_at` as whole Unix seconds (the core sends an ISO date or seconds). */
function cutoffOf(firstAt: unknown): number | null {
  if (typeof firstAt === "number" && Number.isFinite(firstAt)) return Math.floor(firstAt > 1e11 ? firstAt / 1000 : firstAt);
  if (typeof firstAt === "string" && firstAt !== "") {
    const ms = Date.parse(firstAt);
    return Number.isFinite(ms) ? Math.floor(ms / 1000) : null;
  }
  return null;
}

const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");

export default function HomeTab() {
  const shell = useContext(ShellContext)!;
  const { lang, t } = useUiLanguage();
  const live = useLive();
  const s = shell.settings;
  const canDictate = shell.canDictate;
  const hotkey = str(s.hotkey);
  const handsFree = str(s.hands_free_hotkey) || null;

  // The boot's early answers, taken once at the first render: those already in are drawn at
  // once, the first read of the lists waits for the others.
  const [taken] = useState(() => takeHomePrefetch(HISTORY_STEP));
  const early = useRef(taken);
  const earlyRows = taken?.history.arrived?.value;
  const [stats, setStats] = useState<Stats | null>(() => taken?.stats.arrived?.value ?? null);
  const [history, setHistory] = useState<Transcription[]>(() => (Array.isArray(earlyRows) ? earlyRows : []));
  const [historyRead, setHistoryRead] = useState(Array.isArray(earlyRows));
  // The last read of the history failed: with no rows read yet, "Nothing yet" would be untrue.
  const [historyFailed, setHistoryFailed] = useState(false);
  const [limit, setLimit] = useState(HISTORY_STEP);
  const [me, setMe] = useState<Me | null>(cachedLifetime);
  const [meLoaded, setMeLoaded] = useState(false);
  const [pre, setPre] = useState<PreServer | null>(null);
  const [packaged, setPackaged] = useState<boolean | null>(null);
  const [reviewPrompted, setReviewPrompted] = useState(readKey("sorvanel_review_prompted") === "1");
  const [guideSkipped, setGuideSkipped] = useState(readKey("sorvanel_guide_skipped") === "1");
  const [guideFinished, setGuideFinished] = useState(false);
  const [celebrating, setCelebrating] = useState(false);
  const [practice, setPractice] = useState<PracticeStatus | null>(null);
  const [celebration, setCelebration] = useState<{ words: number; seconds: number } | null>(null);
  const [nameEmail, setNameEmail] = useState<string | null>(null);
  const [health, setHealth] = useState({ primary: true, handsFree: true });
  const [micBlocked, setMicBlocked] = useState(false);
  const [period, setPeriod] = useState(() => periodOf(Date.now()));
  const blockedSent = useRef(false);

  // ---- refresh -------------------------------------------------------------------------------
  const readLists = () => {
    const first = limit === HISTORY_STEP ? early.current : null;
    early.current = null;
    (first ? first.stats.promise : api.getStats<Stats>()).then((v) => live.current && setStats(v), () => {});
    (first ? first.history.promise : readHistory(limit)).then(
      (v) => {
        if (!live.current || !Array.isArray(v)) return;
        setHistory(v);
        setHistoryRead(true);
        setHistoryFailed(false);
      },
      () => live.current && setHistoryFailed(true),
    );
  };
  const refresh = () => {
    readLists();
    if (!canDictate) {
      setMe(null);
      return;
    }
    api.getMe<Me>().then(
      (m) => {
        if (!live.current || !m || typeof m !== "object") return;
        setMe((prev) => {
          const next = { ...m };
          if (!next.lifetime && prev?.lifetime) next.lifetime = prev.lifetime;
          return next;
        });
        if (m.lifetime) writeKey(LIFETIME_KEY, JSON.stringify(m.lifetime));
        setMeLoaded(true);
      },
      () => live.current && setMeLoaded(true),
    );
  };
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  const readListsRef = useRef(readLists);
  readListsRef.current = readLists;

  useEffect(() => refresh(), [canDictate, limit]);
  useEffect(() => {
    if (stats && historyRead) reportFirstView();
  }, [stats, historyRead]);
  useEffect(() => {
    const onFocus = () => {
      if (document.hidden) return;
      refreshRef.current();
      checkMic();
    };
    const onVisible = () => !document.hidden && refreshRef.current();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    const timer = setInterval(() => !document.hidden && refreshRef.current(), REFRESH_MS);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
      clearInterval(timer);
    };
  }, []);

  // ---- pre-server totals, packaging, microphone, hotkey health, greeting period -------------------
  const cutoff = cutoffOf(me?.lifetime?.first_at);
  useEffect(() => {
    if (cutoff === null) return;
    api.preServerTotals<PreServer>(cutoff).then((p) => live.current && setPre(p), () => {});
  }, [cutoff]);

  const checkMic = () => {
    void api.microphoneBlocked().then((blocked) => {
      if (!live.current) return;
      setMicBlocked(blocked === true);
      if (blocked === true && !blockedSent.current) {
        blockedSent.current = true;
        sendTelemetry("mic.blocked_precheck", {});
      }
    });
  };
  useEffect(() => {
    void api.isMsixPackage().then((p) => live.current && setPackaged(p === true));
    checkMic();
  }, []);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    type Status = { primary?: boolean; hands_free?: boolean };
    const keep = (st: Status) => live.current && setHealth({ primary: st?.primary !== false, handsFree: st?.hands_free !== false });
    api.hotkeyStatus<Status>().then(
      (st) => {
        if (st?.primary === false) {
          timer = setTimeout(() => api.hotkeyStatus<Status>().then(keep, () => {}), 1_500);
        } else keep(st);
      },
      () => {},
    );
    return () => void (timer && clearTimeout(timer));
  }, [hotkey, handsFree]);

  useEffect(() => {
    const now = Date.now();
    const wait = Math.max(1_000, (period + 1) * PERIOD_MS - now);
    const timer = setTimeout(() => setPeriod(periodOf(Date.now())), wait);
    return () => clearTimeout(timer);
  }, [period]);

  // ---- the guide and its practice dictations ---------------------------------------------------
  const f = figures(stats, me?.lifetime ?? null, pre, new Date());
  const guideShown =
    !guideSkipped &&
    !(f.hasDictated || hotkey !== "Ctrl+Space" || (handsFree ?? "") !== "Ctrl+Shift") &&
    meLoaded &&
    canDictate &&
    !guideFinished &&
    !celebrating;
  useEffect(() => {
    pageStore.setGuideUp(guideShown);
  }, [guideShown]);
  useEffect(() => () => pageStore.setGuideUp(false), []);
  const guideShownRef = useRef(guideShown);
  guideShownRef.current = guideShown;

  useEffect(() => {
    const off = onFinal((row) => {
      if (guideShownRef.current && row && typeof row === "object") {
        const words = practiceWords(row);
        const outcome = practiceOutcome(row.delivered, words);
        if (outcome === "ignored") {
          if (pageStore.get().guideUp) sendTelemetry("firstrun.undelivered", { words });
        } else {
          const text = typeof row.polished_text === "string" ? row.polished_text : "";
          if (outcome === "done") {
            const ms = row.speech_ms > 0 ? row.speech_ms : row.duration_ms;
            setPractice({ text, short: null });
            setCelebration({ words, seconds: Math.max(1, Math.round((ms || 0) / 1000)) });
            sendTelemetry("firstrun.done", { words, ms });
            setGuideFinished(true);
            setCelebrating(true);
          } else {
            setPractice({ text, short: words });
            sendTelemetry("firstrun.short", { words });
          }
        }
      }
      readListsRef.current();
    });
    // Kept dictations sent again land in the history without a take of their own.
    const offRecovered = onRecovered(() => readListsRef.current());
    return () => {
      void off.then((u) => u());
      void offRecovered.then((u) => u());
    };
  }, []);

  const tapHint = s.tap_latches === true && s.hotkey_mode === "hold";
  useEffect(() => {
    if (!celebrating) return;
    const timer = setTimeout(() => setCelebrating(false), celebrationMs(celebration !== null, tapHint));
    return () => clearTimeout(timer);
  }, [celebrating]);

  // ---- name prompt ---------------------------------------------------------------------------
  const totalCount = typeof stats?.total_count === "number" ? stats.total_count : 0;
  useEffect(() => {
    if (!canDictate || totalCount < 4 || nameEmail) return;
    void namePromptFor().then((email) => live.current && email && setNameEmail(email));
  }, [canDictate, totalCount >= 4]);

  // ---- what the view shows -------------------------------------------------------------------
  const learning = guideFinished || celebrating || f.words < 100;
  const handsFreeGreeting = health.handsFree && handsFree !== null && handsFree !== hotkey && period % 2 === 1 && !learning;
  const cap = (key: string) => (
    <kbd class="mx-1 inline-block rounded-lg border border-[var(--line)] bg-[var(--surf)] px-2 py-0.5 font-mono text-[0.85em]" data-key-cap>
      {hotkeyText(key, lang)}
    </kbd>
  );
  const pasteLast = str(s.paste_last_hotkey)
    ? str(s.paste_last_hotkey)
        .split("+")
        .map((p) => p.trim())
        .join("+")
    : null;

  return (
    <div class="flex flex-col gap-6" data-home-view>
      {nameEmail && <NamePrompt t={t} email={nameEmail} onClose={() => setNameEmail(null)} />}
      {guideShown && (
        <GuideLayer
          t={t}
          lang={lang}
          settings={s}
          primaryDead={!health.primary}
          practice={practice}
          onSkip={() => setGuideSkipped(true)}
          onChooseSettings={() => shell.selectTab("settings")}
        />
      )}
      {celebrating && <Celebration t={t} figures={celebration} tapHint={tapHint} />}

      {micBlocked && (
        <Alert text={t.home.micBlocked} cta={t.home.micBlockedCta} onClick={() => void api.openMicSettings().catch(() => {})} id="mic-blocked" />
      )}
      {!health.primary && <Alert text={t.home.hotkeyDead} cta={t.home.hotkeyDeadCta} onClick={() => shell.selectTab("settings")} id="hotkey-dead" />}
      {canDictate && me?.email && (me.verify?.state === "grace" || me.verify?.state === "blocked") && (
        <VerifyBanner
          t={t}
          email={me.email}
          linkSent={me.verify?.link_sent === true}
          onVerified={() => setMe((m) => (m ? { ...m, verify: { ...m.verify, state: "verified" } } : m))}
        />
      )}
      <UpdateBanners t={t} />

      <header class="flex flex-wrap items-start justify-between gap-4" data-greeting={handsFreeGreeting ? "hands-free" : "hold"}>
        <div class="min-w-0 flex-1">
          <div class="sv-eyebrow">{t.home.eyebrow}</div>
          <h1 class="mt-1 text-3xl font-bold">
            {handsFreeGreeting ? t.home.pressLead : t.home.holdLead}
            {cap(handsFreeGreeting ? handsFree! : hotkey)}
            {handsFreeGreeting ? t.home.pressTail : t.home.holdTail}
          </h1>
          {handsFreeGreeting && <p class="mt-1 text-sm font-semibold">{t.home.pressAgain}</p>}
          <p class="sv-muted mt-1 max-w-2xl">{handsFreeGreeting ? t.home.ledeHandsFree : t.home.lede}</p>
        </div>
        {canDictate && me?.is_owner === true && (
          <span class="rounded-full bg-[color-mix(in_srgb,var(--acc)_18%,transparent)] px-2 py-0.5 text-xs font-bold" data-admin-badge>
            {t.account.badgeAdmin}
          </span>
        )}
        {!canDictate && (
          <button class="sv-btn sv-btn-primary" onClick={() => shell.selectTab("account")} data-sign-in-to-dictate>
            {t.home.signInToDictate}
          </button>
        )}
      </header>

      <div class="grid grid-cols-2 gap-3 lg:grid-cols-4" data-counters>
        {(
          [
            ["today", f.today, t.home.statToday, "#7c3aed"],
            ["week", f.week, t.home.statWeek, "#ec4899"],
            ["month", f.month, t.home.statMonth, "#10b981"],
            ["all", f.words, t.home.statAll, "#f59e0b"],
          ] as const
        ).map(([id, value, label, colour]) => (
          <div key={id} class="sv-pane !p-4" data-counter={id}>
            <div class="text-[11px] font-bold tracking-wider" style={{ color: colour }}>
              {label}
            </div>
            <div class="mt-1 text-2xl font-bold tabular-nums" data-counter-value>
              {formatCount(value, lang)}
            </div>
            <div class="sv-muted text-xs">{t.home.words}</div>
          </div>
        ))}
      </div>

      {canDictate && packaged === true && !reviewPrompted && f.words >= 500 && (
        <ReviewPrompt t={t} onDone={() => setReviewPrompted(true)} />
      )}

      <Cards t={t} lang={lang} f={f} />

      <section class="sv-pane" data-history>
        <div class="flex items-baseline justify-between">
          <h2 class="sv-eyebrow">{t.home.historyTitle}</h2>
          {history.length > 0 && <span class="sv-muted text-xs">{t.home.shown(history.length)}</span>}
        </div>
        {history.length === 0 && historyFailed ? (
          <div class="sv-error py-4 text-sm" data-history-failed>
            {t.home.historyFailed}
          </div>
        ) : history.length === 0 ? (
          <div class="py-4" data-history-empty>
            <div class="font-semibold">{t.home.nothingYet}</div>
            <div class="sv-muted text-sm">{t.home.nothingYetHint}</div>
          </div>
        ) : (
          <ul class="mt-2">
            {history.map((row, i) => (
              <HistoryRow key={row.id} row={row} first={i === 0} pasteLast={pasteLast} lang={lang} t={t} />
            ))}
          </ul>
        )}
        {history.length >= limit && (
          <button class="sv-btn sv-btn-small mt-2" onClick={() => setLimit((l) => l + HISTORY_STEP)} data-load-older>
            Load older
          </button>
        )}
      </section>
    </div>
  );
}

function Alert(props: { text: string; cta: string; onClick(): void; id: string }) {
  return (
    <div class="sv-notice sv-notice-error flex flex-wrap items-center justify-between gap-3" role="alert" data-alert={props.id}>
      <span class="sv-error">{props.text}</span>
      <button class="sv-btn sv-btn-small" onClick={props.onClick}>
        {props.cta}
      </button>
    </div>
  );
}

function Cards({ t, lang, f }: { t: Dictionary; lang: string; f: ReturnType<typeof figures> }) {
  const [hSuffix, mSuffix] = hourMinuteSuffix[lang] ?? hourMinuteSuffix.en;
  const saved = f.minutesSaved > 60 ? `${formatOneDecimal(lang, f.minutesSaved / 60)}${hSuffix}` : `${formatCount(f.minutesSaved, lang)}${mSuffix}`;
  const streakCaption = f.streak < 3 ? t.home.streak1 : f.streak < 14 ? t.home.streak2 : t.home.streak3;
  return (
    <div class="grid gap-3 md:grid-cols-3" data-cards>
      <div class="sv-pane" data-card="saved">
        <div class="sv-eyebrow">{t.home.timeSavedTitle}</div>
        {f.hasDictated ? (
          <>
            <div class="mt-1 text-3xl font-bold text-[var(--v-em)]" data-card-value>
              {saved}
            </div>
            <div class="sv-muted text-sm">{t.home.timeSavedCap}</div>
          </>
        ) : (
          <>
            <div class="mt-1 text-xl font-bold" data-card-value>
              {t.home.timeSavedPending}
            </div>
            <div class="sv-muted text-sm">{t.home.timeSavedPendingCap}</div>
          </>
        )}
      </div>
      <div class="sv-pane" data-card="streak">
        <div class="sv-eyebrow">{t.home.streakTitle}</div>
        <div class="mt-1 text-3xl font-bold text-[var(--v-am)]" data-card-value>
          {formatCount(f.streak, lang)} <span class="text-base">{plural(lang, f.streak, t.home.dayOne, t.home.dayMany)}</span>
        </div>
        <div class="sv-muted text-sm">{streakCaption}</div>
      </div>
      <div class="sv-pane" data-card="pace">
        <div class="sv-eyebrow">{t.home.paceTitle}</div>
        <div class="mt-1 text-3xl font-bold text-[var(--v-vi)]" data-card-value>
          {f.pace === 0 ? "—" : formatCount(f.pace, lang)} <span class="text-base">{t.home.paceUnit}</span>
        </div>
        <div class="sv-muted text-sm">{f.pace === 0 ? t.home.paceEmpty : t.home.paceFaster(formatOneDecimal(lang, f.pace / 40))}</div>
      </div>
    </div>
  );
}

function VerifyBanner(props: { t: Dictionary; email: string; linkSent: boolean; onVerified(): void }) {
  const { t } = props;
  const { lang } = useUiLanguage();
  const live = useLive();
  const [sending, setSending] = useState(false);
  const [outcome, setOutcome] = useState<VerifyOutcome | null>(null);
  const send = async () => {
    setSending(true);
    let o: VerifyOutcome;
    try {
      o = verifyOutcome(await api.verifyResend(), false);
    } catch {
      o = verifyOutcome(null, true);
    }
    if (!live.current) return;
    setSending(false);
    setOutcome(o);
    if (o === "already_verified" || o === "exempt") props.onVerified();
  };
  return (
    <div class="sv-notice flex flex-col gap-2" data-home-verify>
      <div class="flex flex-wrap items-center justify-between gap-3">
        <span class="text-[var(--v-am)]">{props.linkSent ? t.home.verifyBanner(props.email) : t.home.verifyBannerNoLink}</span>
        <button class="sv-btn sv-btn-small" disabled={sending} onClick={() => void send()} data-verify-send>
          {sending ? (
            <>
              <Spinner />
              {t.home.verifySending}
            </>
          ) : props.linkSent ? (
            t.home.verifyResend
          ) : (
            t.home.verifySend
          )}
        </button>
      </div>
      {outcome && (
        <p class="sv-muted text-sm" data-verify-outcome={outcome}>
          {verifyOutcomeText(outcome, t, lang)}
        </p>
      )}
    </div>
  );
}

let fallbackShownSent = false;

function UpdateBanners({ t }: { t: Dictionary }) {
  const available = usePageStore((st) => st.updateAvailable);
  const fallback = usePageStore((st) => st.updaterFallback);
  const live = useLive();
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (fallback && !fallbackShownSent) {
      fallbackShownSent = true;
      sendTelemetry("updater.fallback_shown", { failures: updaterFailureCount() });
    }
  }, [fallback]);
  const updateNow = async () => {
    setBusy(true);
    let status = "error";
    try {
      status = (await checkForUpdate(false)).status;
    } catch {
      status = "error";
    }
    if (live.current) setBusy(false);
    if (status === "up-to-date") pageStore.setUpdateAvailable(null);
    else if (status !== "downloaded") void api.openExternal(DOWNLOAD_PAGE).catch(() => {});
  };
  if (fallback) {
    return (
      <div class="sv-notice flex flex-wrap items-center justify-between gap-3" data-update-fallback>
        <span>{t.home.updateFallback}</span>
        <button
          class="sv-btn sv-btn-small"
          onClick={() => {
            sendTelemetry("updater.fallback_clicked", {});
            void api.openExternal(`${DOWNLOAD_PAGE}?utm_source=app&utm_medium=updater-fallback`).catch(() => {});
          }}
        >
          {t.home.updateFallbackCta}
        </button>
      </div>
    );
  }
  if (!available) return null;
  return (
    <div class="sv-notice flex flex-wrap items-center justify-between gap-3" data-update-available>
      <div>
        <div class="font-semibold">{t.home.updateAvailable(available.version)}</div>
        <div class="sv-muted text-sm">{t.home.updateReady}</div>
      </div>
      <div class="flex items-center gap-2">
        <button class="sv-btn sv-btn-small sv-btn-primary" disabled={busy} onClick={() => void updateNow()} data-update-now>
          {busy && <Spinner />}
          {t.home.updateNow}
        </button>
        <button class="sv-btn sv-btn-small" aria-label={t.home.dismiss} onClick={() => pageStore.setUpdateAvailable(null)} data-update-dismiss>
          ✕
        </button>
      </div>
    </div>
  );
}

function ReviewPrompt({ t, onDone }: { t: Dictionary; onDone(): void }) {
  const done = () => {
    writeKey("sorvanel_review_prompted", "1");
    onDone();
  };
  const review = async () => {
    done();
    const url = (await api.isMsixPackage()) ? `ms-windows-store://review/?ProductId=${STORE_PRODUCT_ID}` : STORE_WEB_PAGE;
    try {
      await api.openExternal(url);
    } catch {
      void api.openExternal(STORE_WEB_PAGE).catch(() => {});
    }
  };
  return (
    <div class="sv-pane flex flex-wrap items-center justify-between gap-3" data-review>
      <div>
        <div class="font-semibold">{t.home.reviewTitle}</div>
        <div class="sv-muted text-sm">{t.home.reviewBody}</div>
      </div>
      <div class="flex gap-2">
        <button class="sv-btn sv-btn-small" onClick={done}>
          {t.home.maybeLater}
        </button>
        <button class="sv-btn sv-btn-small sv-btn-primary" onClick={() => void review()}>
          {t.home.leaveReview}
        </button>
      </div>
    </div>
  );
}
