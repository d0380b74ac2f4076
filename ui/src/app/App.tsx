// The main window's shell: boots (settings and session), decides between the onboarding and the
// application, draws the sidebar and the selected view, and holds the window-wide reactions to core
// events (dictation error toast, microphone notice, verification banner, expired session).
import type { ComponentType } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import {
  api,
  onAuthExpired,
  onBlocked,
  onError,
  onRecovered,
  onFinal,
  onMic,
  onQuickMode,
  pageStore,
  sendTelemetry,
  setTelemetryIdentity,
  showAfterSelfRestart,
  startSelfRestartSchedule,
  startUpdateSchedule,
  micNoticeInBanner,
  useUiLanguage,
  usePageStore,
  writeKey,
  type BlockedNotice,
  type MicNotice,
  type Settings,
} from "../runtime";
import { BootScreen, type BootStage } from "./BootScreen";
import { retryBootCall, splitDictationError } from "./boot";
import { Lazy, preloadView } from "./lazyView";
import { applySettingsPatch } from "./settingsPatch";
import { clearShellKeys } from "./shellKeys";
import { Sidebar, tabsFor, type TabId } from "./Sidebar";
import { recoveredNotice, TopStack, type RecoveredNotice } from "./TopStack";
import HomeTab from "../views/home/HomeTab";
import { dropHomePrefetch, prefetchHomeLists } from "../views/home/prefetch";
import type { AccountViewProps } from "../views/AccountTab";
import type { OnboardingProps } from "../views/Onboarding";
import type { TeamViewProps } from "../views/team/TeamTab";

export type SignedIn = "pending" | "in" | "out";
export { ShellContext, type Mic, type ShellInfo } from "./shellContext";
import { ShellContext, type Mic, type ShellInfo } from "./shellContext";

const loadOnboarding = () => import("../views/Onboarding");
const loadAccount = () => import("../views/AccountTab");
const loadTeam = () => import("../views/team/TeamTab");
// The views that read what they need from the shell's context (or call the core themselves).
// The home view, the first one a signed-in start shows, comes with this script: as a module of
// its own it (and the module it needs) often arrived only after the boot's answers.
const viewLoaders: Partial<Record<TabId, () => Promise<{ default: ComponentType<object> }>>> = {
  home: async () => ({ default: HomeTab }),
  notes: () => import("../views/notes/NotesTab"),
  snippets: () => import("../views/snippets/SnippetsTab"),
  dictionary: () => import("../views/dictionary/DictionaryTab"),
  styles: () => import("../views/styles/StylesTab"),
  meetings: () => import("../views/meetings/MeetingsTab"),
  settings: () => import("../views/settings/SettingsTab"),
  keys: () => import("../views/keys/KeysTab"),
};

const TOAST_MS = 12_000;
const MIC_NOTICE_MS = 15_000;
const SESSION_EXPIRED = "Your session expired — please sign in again.";
const untrackedCodes = new Set(["inject", "audio", "accessibility_required", "not_signed_in"]);

interface Attempt {
  cancelled: boolean;
  skipped: boolean;
  timers: Array<ReturnType<typeof setTimeout>>;
  stops: Array<() => void>;
}

export function App() {
  const settings = usePageStore((s) => s.settings);
  const guideUp = usePageStore((s) => s.guideUp);
  const { lang, t } = useUiLanguage();

  const [tab, setTab] = useState<TabId>("home");
  const [signedIn, setSignedIn] = useState<SignedIn>("pending");
  const [stage, setStage] = useState<BootStage>("loading-settings");
  const [attempt, setAttempt] = useState(0);
  const [settingsFailed, setSettingsFailed] = useState(false);
  const [stuck, setStuck] = useState(false);
  const reattemptUsed = useRef(false);
  const [keyFlags, setKeyFlags] = useState({ groq: false, openai: false, anthropic: false });
  const [mics, setMics] = useState<Mic[]>([]);
  const micsLoaded = useRef(false);
  const [toast, setToast] = useState<string | null>(null);
  const [recovered, setRecovered] = useState<RecoveredNotice[]>([]);
  const [hotkeyError, setHotkeyError] = useState<string | null>(null);
  const [tapLatch, setTapLatch] = useState(true);
  const [micNotice, setMicNotice] = useState<MicNotice | null>(null);
  const [blockNotice, setBlockNotice] = useState<BlockedNotice | null>(null);
  const current = useRef<Attempt | null>(null);
  const lastShown = useRef<TabId | null>(null);
  const tabChanged = useRef(false);
  const signedInRef = useRef(signedIn);
  signedInRef.current = signedIn;
  const guideRef = useRef(guideUp);
  guideRef.current = guideUp;

  // ---- boot attempt ----------------------------------------------------------------------------
  // Started as soon as the boot screen is in the document, not after its first frame is
  // drawn: the core answers while the page paints.
  useLayoutEffect(() => {
    const run: Attempt = { cancelled: false, skipped: false, timers: [], stops: [] };
    current.current = run;
    const stale = () => run.cancelled || run.skipped;
    sendTelemetry("launch.start", { attempt });
    // Whichever view the session answer leads to is loaded while the core answers.
    preloadView(loadOnboarding);
    preloadView(viewLoaders.home!);
    run.stops.push(
      startUpdateSchedule((u) => pageStore.setUpdateAvailable({ version: u.version, notes: u.notes ?? "" })),
    );
    void showAfterSelfRestart();
    run.stops.push(startSelfRestartSchedule());
    for (const provider of ["groq", "openai", "anthropic"] as const) {
      api.hasApiKey<boolean>(provider).then(
        (has) => !run.cancelled && setKeyFlags((f) => ({ ...f, [provider]: has === true })),
        () => {},
      );
    }
    setStage("loading-settings");
    let sessionDone = false;
    retryBootCall(() => api.getSettings<Settings>(), { heal: "heal.settings_retry", fail: "launch.settings_failed" }, () => run.cancelled).then(
      (record) => {
        if (run.cancelled) return;
        if (record) {
          // Settings that arrive after "Sign in fresh" are still kept.
          pageStore.setSettings(record);
          if (!run.skipped) setStage((s) => (s === "loading-settings" ? "connecting" : s));
        } else if (!run.skipped) {
          setSettingsFailed(true);
        }
      },
    );
    run.timers.push(
      setTimeout(() => {
        if (sessionDone || stale()) return;
        sendTelemetry("auth.refresh_slow", { ms: 12_000 });
        setStuck(true);
      }, 12_000),
    );
    retryBootCall(() => api.refreshSession<boolean>(), { heal: "heal.refresh_retry", fail: "auth.refresh_error" }, stale).then(
      async (answer) => {
        sessionDone = true;
        if (stale()) return;
        if (answer === null) {
          setStuck(true);
          if (!reattemptUsed.current) {
            reattemptUsed.current = true;
            sendTelemetry("launch.boot_reattempt", { after_attempt: attempt });
            run.timers.push(setTimeout(() => !stale() && setAttempt((a) => a + 1), 2_000));
          }
          return;
        }
        setStage("almost-there");
        const isIn = answer === true;
        if (isIn) {
          // The home view's figures and rows are read while the identity is looked up (asked
          // first: the figures keep the core busy a moment); they stand only if the account
          // stays the one the settings named.
          const account = pageStore.get().settings?.user_email;
          const identity = api.hydrateIdentity<Settings>();
          prefetchHomeLists();
          try {
            const hydrated = await identity;
            if (stale()) return;
            if (typeof account !== "string" || hydrated?.user_email !== account) dropHomePrefetch();
            pageStore.setSettings(hydrated);
            setTelemetryIdentity(null, typeof hydrated?.user_email === "string" ? hydrated.user_email : null);
          } catch (e) {
            if (stale()) return;
            sendTelemetry("auth.hydrate_error", { message: String(e).slice(0, 500) });
          }
        }
        if (stale()) return;
        setSignedIn(isIn ? "in" : "out");
        sendTelemetry("launch.success", { signed_in: isIn });
        if (isIn) {
          api.signupLocale<unknown>().then(
            (l) => !stale() && typeof l === "string" && pageStore.setSignupLocale(l),
            () => {},
          );
        }
      },
    );
    return () => {
      run.cancelled = true;
      dropHomePrefetch();
      run.timers.forEach(clearTimeout);
      run.stops.forEach((s) => s());
    };
  }, [attempt]);

  // ---- window-wide reactions -------------------------------------------------------------------
  useEffect(() => {
    const subs = [
      onError((text) => {
        const { code, message } = splitDictationError(String(text));
        if (!untrackedCodes.has(code)) sendTelemetry(`dictation.${code}`, { full_message: String(text).slice(0, 500) });
        if (code === "accessibility_required") setTab("home");
        if (code !== "accessibility_required" && code !== "cloud_consent_required") {
          setToast(message);
          setTimeout(() => setToast((cur) => (cur === message ? null : cur)), TOAST_MS);
        }
      }),
      onRecovered((payload) => {
        const notice = recoveredNotice(payload);
        if (!notice) return;
        // Notices of the start come together (a settings file, recovered dictations): each is
        // shown. Texts offered to copy are nowhere else, and some notices must be acted on:
        // those stay until the user dismisses them.
        setRecovered((cur) => [...cur, notice]);
        if (!notice.stays) {
          setTimeout(() => setRecovered((cur) => cur.filter((n) => n !== notice)), TOAST_MS);
        }
      }),
      onMic((notice) => {
        if (guideRef.current || !notice || !micNoticeInBanner(notice)) return;
        setMicNotice(notice);
        setTimeout(() => setMicNotice((cur) => (cur === notice ? null : cur)), MIC_NOTICE_MS);
      }),
      onBlocked((notice) => {
        if (notice?.code === "verify_required") setBlockNotice(notice);
      }),
      onFinal((take) => {
        pageStore.setFinal(take);
        setBlockNotice(null);
      }),
      onAuthExpired((reason) => {
        if (reason === "no_session_for_dictation" && signedInRef.current === "out") {
          sendTelemetry("auth.signed_out_hotkey", {});
          return;
        }
        sendTelemetry("auth.expired_midsession", { reason: String(reason).slice(0, 500) });
        clearShellKeys();
        setSignedIn("out");
        setToast(SESSION_EXPIRED);
      }),
      onQuickMode((mode) => {
        const s = pageStore.get().settings;
        if (s && s.quick_mode !== mode) pageStore.setSettings({ ...s, quick_mode: mode });
      }),
    ];
    // Mouse side buttons never navigate the page (they can be bound as hotkeys).
    const side = (e: MouseEvent) => {
      if (e.button === 3 || e.button === 4) e.preventDefault();
    };
    window.addEventListener("mouseup", side);
    window.addEventListener("auxclick", side);
    return () => {
      subs.forEach((s) => void s.then((off) => off()));
      window.removeEventListener("mouseup", side);
      window.removeEventListener("auxclick", side);
    };
  }, []);

  useEffect(() => {
    if (signedIn === "in") writeKey("sorvanel_signed_in_here", "1");
  }, [signedIn]);

  const theme = typeof settings?.theme === "string" ? settings.theme : "dark";
  useEffect(() => {
    const root = document.documentElement;
    root.setAttribute("data-theme", theme);
    root.style.colorScheme = theme === "auto" ? "light dark" : theme;
  }, [theme]);

  useEffect(() => {
    document.documentElement.lang = lang;
    api.setTrayLanguage(lang).catch(() => {});
  }, [lang]);

  const hotkey = typeof settings?.hotkey === "string" ? settings.hotkey : null;
  useEffect(() => {
    api.hotkeyStatus<{ primary_tap_latch?: boolean }>().then(
      (s) => setTapLatch(s?.primary_tap_latch !== false),
      () => {},
    );
  }, [hotkey]);

  useEffect(() => {
    if (tab !== "settings" || micsLoaded.current) return;
    api.listMics<Mic[]>().then(
      (list) => {
        micsLoaded.current = true;
        setMics(Array.isArray(list) ? list : []);
      },
      () => {},
    );
  }, [tab]);

  // ---- reports of the onboarding and the account view ----------------------------------------
  const onboardingSignedIn = async () => {
    dropHomePrefetch();
    clearShellKeys();
    setTab("home");
    const record = await retryBootCall(() => api.getSettings<Settings>(), { heal: "heal.settings_retry", fail: "launch.settings_failed" });
    if (record) {
      pageStore.setSettings(record);
      setTelemetryIdentity(null, typeof record.user_email === "string" ? record.user_email : null);
    } else {
      setSettingsFailed(true);
    }
    sendTelemetry("auth.signin_success", {});
    setSignedIn("in");
  };
  const accountSignedIn = async () => {
    dropHomePrefetch();
    clearShellKeys();
    try {
      await api.hydrateIdentity();
    } catch {
      /* ignored */
    }
    try {
      pageStore.setSettings(await api.getSettings<Settings>());
    } catch {
      /* ignored */
    }
    setSignedIn("in");
  };

  const tryAgain = () => {
    setStage("loading-settings");
    setStuck(false);
    setSettingsFailed(false);
    setSignedIn("pending");
    setAttempt((a) => a + 1);
  };
  const signInFresh = () => {
    sendTelemetry("auth.user_skip", {});
    dropHomePrefetch();
    if (current.current) {
      current.current.skipped = true;
      current.current.timers.forEach(clearTimeout);
    }
    setSignedIn("out");
  };

  // ---- what the window shows -------------------------------------------------------------------
  const topStack = (
    <TopStack
      toast={toast}
      onToastDismiss={() => setToast(null)}
      recovered={recovered}
      onRecoveredDismiss={(notice) => setRecovered((cur) => cur.filter((n) => n !== notice))}
      blockNotice={blockNotice}
      onBlockDismiss={() => setBlockNotice(null)}
      micNotice={micNotice}
      onMicDismiss={() => setMicNotice(null)}
      onAudioSettings={() => {
        setMicNotice(null);
        setTab("settings");
      }}
      t={t}
    />
  );
  if (signedIn === "out") {
    // Own-key users dictate without signing in: the notices show over the sign-in pages too.
    return (
      <div class="sv-app min-h-full">
        {topStack}
        <Lazy<OnboardingProps> load={loadOnboarding} props={{ onSignedIn: onboardingSignedIn }} />
      </div>
    );
  }
  if (!settings || signedIn === "pending") {
    const shown: BootStage = stuck || settingsFailed ? "stuck" : stage;
    return (
      <div class="sv-app h-full">
        <BootScreen stage={shown} t={t} onTryAgain={tryAgain} onSignInFresh={signInFresh} />
      </div>
    );
  }

  const proxy = typeof settings.proxy_url === "string" && settings.proxy_url !== "";
  const allowed = tabsFor(proxy);
  const selected: TabId = allowed.some((x) => x.id === tab) || tab === "team" ? tab : "home";
  // The selected view fades in when the tab changes; the first one the window shows is there
  // at once.
  if (lastShown.current !== null && lastShown.current !== selected) tabChanged.current = true;
  lastShown.current = selected;
  const shellInfo: ShellInfo = {
    settings,
    applyPatch: applySettingsPatch,
    keyFlags,
    setKeyFlag: (provider, has) => setKeyFlags((f) => ({ ...f, [provider]: has })),
    mics,
    hotkeyError,
    setHotkeyError,
    tapLatch,
    canDictate: signedIn === "in" || (!proxy && (keyFlags.groq || keyFlags.openai)),
    selectTab: setTab,
  };
  const body = (
    <div class="sv-app flex h-full">
      <Sidebar tabs={allowed} selected={selected} onSelect={setTab} settings={settings} t={t} />
      <main class="relative flex-1 overflow-y-auto">
        {topStack}
        <div
          key={selected}
          class={`${tabChanged.current ? "sv-fade " : ""}mx-auto max-w-4xl px-8 py-8`}
          data-view={selected}
        >
          {selected === "account" ? (
            <Lazy<AccountViewProps>
              load={loadAccount}
              props={{
                settings,
                applyPatch: applySettingsPatch,
                signedIn: true,
                onSignedIn: accountSignedIn,
                onSignedOut: () => setSignedIn("out"),
              }}
            />
          ) : selected === "team" && !proxy ? (
            <section class="sv-pane" data-team-needs-hosted>
              <h2 class="sv-eyebrow">{t.settings.teamPaneTitle}</h2>
              <p class="mt-2 text-lg font-semibold">{t.settings.teamNeedsHosted}</p>
              <p class="sv-muted mt-1">{t.settings.teamNeedsHostedSub}</p>
            </section>
          ) : selected === "team" ? (
            <Lazy<TeamViewProps> load={loadTeam} props={{ proxyUrl: typeof settings.proxy_url === "string" ? settings.proxy_url : "" }} />
          ) : (
            <Lazy<object> load={viewLoaders[selected]!} props={{}} />
          )}
        </div>
      </main>
    </div>
  );
  return <ShellContext.Provider value={shellInfo}>{body}</ShellContext.Provider>;
}
