// The bar window's page: one element at the bottom centre of the window. While no take runs,
// a tiny idle marker, the hover hint or a quick-mode flash; during a take, a pill with the
// level meter and a status label; after a failure, the same pill with a short notice for about
// four seconds. A left click starts or stops a take, a right click switches the quick mode.
// The core owns the take: the page only follows its events.
//
// The bar's policy ignores style attributes in markup: sizes set here go through the element's
// style properties (which the policy allows) or through the shared style sheet's classes.
import { render } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { activeLabel, barLanguage, cleanErrorText, idleText, latchFrom, type Latch } from "./bar/barLogic";
// The bar imports the runtime's modules one by one, not the runtime as a whole: each bar is a
// page of its own, and the whole runtime (six dictionaries, the sign-in client, the updater)
// would cost every bar its memory while the bar needs only these.
import { api } from "./runtime/api";
import { onBlocked, onError, onLatched, onLevel, onMic, onPillHover, onQuickMode, onRetrying, onState, onUiLanguage } from "./runtime/events";
import { barDictionaryFor as dictionaryFor } from "./runtime/i18n/bar";
import { LevelMeter } from "./runtime/LevelMeter";
import { blockedNoticeText, micNoticeOnBar, micNoticeText } from "./runtime/notices";
import { pageStore, usePageStore } from "./runtime/store";
import "./runtime/pages.css";

const NOTICE_MS = 4000;
const FLASH_MS = 1400;

const ignore = () => {};

function devicePixelRatio(): number {
  return window.devicePixelRatio || 1;
}

/** The window's device pixel ratio, followed as it changes (a move to another display). */
function usePixelRatio(): number {
  const [ratio, setRatio] = useState(devicePixelRatio);
  useEffect(() => {
    const query = window.matchMedia(`(resolution: ${ratio}dppx)`);
    const changed = () => setRatio(devicePixelRatio());
    query.addEventListener("change", changed);
    return () => query.removeEventListener("change", changed);
  }, [ratio]);
  return ratio;
}

function Bar() {
  const state = usePageStore((s) => s.state);
  const errorMsg = usePageStore((s) => s.errorMsg);
  const mic = usePageStore((s) => s.mic);
  const [pageLang, setPageLang] = useState("en");
  const [quickMode, setQuickMode] = useState("structured");
  const [flash, setFlash] = useState<{ mode: string; seq: number } | null>(null);
  const [hint, setHint] = useState<string | null>(null);
  const [latch, setLatch] = useState<Latch | null>(null);
  const [seconds, setSeconds] = useState(0);
  const [reconnecting, setReconnecting] = useState(false);
  const [notices, setNotices] = useState(0);
  const ratio = usePixelRatio();
  const noticesRef = useRef(0);
  const flashSeq = useRef(0);

  // Events and the two start-up queries.
  useEffect(() => {
    let flashTimer: ReturnType<typeof setTimeout> | undefined;
    const notice = () => setNotices((noticesRef.current += 1));
    const subscriptions = [
      onState((s) => pageStore.setState(s)),
      onLevel((l) => pageStore.setLevel(l)),
      onLatched((p) => setLatch(latchFrom(p))),
      onPillHover((h) => setHint(typeof h === "string" ? h : null)),
      // Only a retry of the transcription under way counts: an earlier take's upload retried
      // while a newer take records must not label the newer take's transcribing.
      onRetrying(() => {
        if (pageStore.get().state === "transcribing") setReconnecting(true);
      }),
      onError((text) => {
        pageStore.set({ errorMsg: cleanErrorText(String(text)), state: "error" });
        notice();
      }),
      onMic((n) => {
        if (!micNoticeOnBar(n)) return;
        pageStore.set({ mic: n, state: "mic", errorMsg: null });
        notice();
      }),
      onBlocked((n) => {
        pageStore.set({ errorMsg: blockedNoticeText(n).short ?? null, state: "error" });
        notice();
      }),
      onQuickMode((mode) => {
        setQuickMode(mode);
        setFlash({ mode, seq: (flashSeq.current += 1) });
        clearTimeout(flashTimer);
        flashTimer = setTimeout(() => setFlash(null), FLASH_MS);
      }),
      onUiLanguage((lang) => setPageLang(barLanguage(lang))),
    ];
    api
      .uiLanguage<string>()
      .then((lang) => setPageLang(barLanguage(lang)))
      .catch(ignore);
    api
      .getSettings<{ quick_mode?: unknown }>()
      .then((s) => setQuickMode(typeof s?.quick_mode === "string" ? s.quick_mode : "structured"))
      .catch(ignore);
    return () => {
      clearTimeout(flashTimer);
      for (const s of subscriptions) void s.then((off) => off());
    };
  }, []);

  // The latch lives only while recording; the transcribing clock only while transcribing.
  useEffect(() => {
    if (state !== "recording") setLatch(null);
    if (state !== "transcribing") {
      setSeconds(0);
      setReconnecting(false);
      return;
    }
    const clock = setInterval(() => setSeconds((n) => n + 1), 1000);
    return () => clearInterval(clock);
  }, [state]);

  // A notice stays four seconds from its arrival; then the core may settle the bar, and the
  // page returns to idle unless a newer notice or another state came meanwhile.
  useEffect(() => {
    if (state !== "error" && state !== "mic") return;
    const startedWith = state;
    const count = notices;
    let cancelled = false;
    const timer = setTimeout(() => {
      void api
        .settleSorvBar()
        .catch(ignore)
        .finally(() => {
          if (!cancelled && noticesRef.current === count && pageStore.get().state === startedWith) {
            pageStore.setState("idle");
          }
        });
    }, NOTICE_MS);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [state, notices]);

  const t = dictionaryFor(pageLang);
  const flashMode = flash?.mode ?? null;

  if (state === "idle") {
    const text = idleText(flashMode, hint, quickMode, t);
    return (
      <div
        class="sorvbar-window sorvbar-clickable"
        data-look="idle"
        onClick={(e) => {
          if (e.button === 0) void api.startRecording().catch(ignore);
        }}
        onContextMenu={(e) => {
          e.preventDefault();
          void api.cycleQuickMode().catch(ignore);
        }}
      >
        {text !== null ? (
          <div key={flash ? `flash-${flash.seq}` : "hint"} class="sorvbar-hint" data-part="hint">
            {text}
          </div>
        ) : (
          <div
            class="sorvbar-marker"
            data-part="marker"
            style={{
              width: `${52 / ratio}px`,
              height: `${7 / ratio}px`,
              boxShadow:
                `0 ${2 / ratio}px ${10 / ratio}px rgba(124, 58, 237, 0.32), ` +
                `inset 0 0 0 ${1 / ratio}px rgba(255, 255, 255, 0.14)`,
            }}
          />
        )}
      </div>
    );
  }

  const recording = state === "recording";
  const label = activeLabel(
    {
      state,
      pageLang,
      flash: flashMode,
      latch,
      transcribingSeconds: seconds,
      reconnecting,
      errorMsg,
      micShort: state === "mic" && mic ? (micNoticeText(mic).short ?? "") : "",
    },
    dictionaryFor,
  );
  const warn = state === "mic" && (mic?.kind === "blocked" || mic?.kind === "no_device");
  const stop = () => void api.stopRecording().catch(ignore);
  return (
    <div class="sorvbar-window" data-look="active">
      <div
        class={`sorvbar-pill${recording ? " sorvbar-clickable" : ""}`}
        data-part="pill"
        title={recording ? "Click to stop dictating" : undefined}
        onClick={(e) => {
          if (recording && e.button === 0) stop();
        }}
        onContextMenu={(e) => {
          e.preventDefault();
          void api.cycleQuickMode().catch(ignore);
        }}
      >
        <LevelMeter class="sorvbar-meter" />
        <span key={label} class={`sorvbar-label${warn ? " sorvbar-warn" : ""}`} data-part="label">
          {label}
        </span>
        {recording && (
          <button
            type="button"
            class="sorvbar-stop"
            aria-label="Stop dictating"
            data-part="stop"
            onClick={(e) => {
              e.stopPropagation();
              stop();
            }}
          >
            <svg width="9" height="9" viewBox="0 0 10 10" aria-hidden="true">
              <path d="M1.5 1.5 L8.5 8.5 M8.5 1.5 L1.5 8.5" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" fill="none" />
            </svg>
          </button>
        )}
      </div>
    </div>
  );
}

render(<Bar />, document.getElementById("root")!);
