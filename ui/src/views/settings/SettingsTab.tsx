// The settings tab: hotkeys with their capture, microphone, languages, and the advanced rows
// (updates, connection test, Claude Desktop, appearance, start at login, clipboard, idle bar).
import { useContext, useEffect, useRef, useState } from "preact/hooks";
import {
  api,
  checkForUpdate,
  config,
  formatOneDecimal,
  pageStore,
  uiLanguageNames,
  uiLanguages,
  usePageStore,
  useUiLanguage,
  type Settings,
} from "../../runtime";
import { useCaps } from "../../app/caps";
import { ShellContext } from "../../app/shellContext";
import { Capture, type CaptureStep } from "./capture";
import { connectionVerdict, hostOf, hotkeyRejectionText, settingsNotSavedText, spokenChoices, toggleSpoken, type ConnAnswer } from "./logic";
import { errorText, MicOptions, Section, Segmented, SwitchRow, useLive, ViewHeader, hotkeyText } from "../controls";

const dictationNames: Record<string, string> = {
  en: "English",
  es: "Español",
  fr: "Français",
  de: "Deutsch",
  pt: "Português",
  it: "Italiano",
  ja: "日本語",
};

type HotkeyKey = "hotkey" | "hands_free_hotkey" | "paste_last_hotkey" | "cancel_hotkey";

const str = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

export default function SettingsTab() {
  const shell = useContext(ShellContext)!;
  const { lang, t } = useUiLanguage();
  const caps = useCaps();
  const s = shell.settings;

  // ---- hotkeys ---------------------------------------------------------------------------------
  const writeHotkey = async (patch: Record<string, unknown>) => {
    try {
      await shell.applyPatch(patch);
      shell.setHotkeyError(null);
    } catch (e) {
      shell.setHotkeyError(hotkeyRejectionText(errorText(e), t));
      try {
        pageStore.setSettings(await api.getSettings<Settings>());
      } catch {
        /* the copy stays */
      }
    }
  };
  // Other failures stay silent; a change the disk refused is told where the hotkey errors are.
  const plain = (patch: Record<string, unknown>) =>
    void shell.applyPatch(patch).catch((e) => {
      const notSaved = settingsNotSavedText(errorText(e));
      if (notSaved) shell.setHotkeyError(notSaved);
    });

  const hotkeyRow = (id: HotkeyKey, title: string, desc: string, mouse: boolean, extra?: { badge?: string; disable?: string }) => {
    const value = str(s[id]);
    return (
      <div class="flex flex-col gap-2 border-t border-[var(--line)] pt-4 first:border-t-0 first:pt-0" data-hotkey-row={id}>
        <div class="flex flex-wrap items-center justify-between gap-4">
          <div class="min-w-0 flex-1">
            <div class="flex items-center gap-2 font-semibold">
              {title}
              {extra?.badge && (
                <span class="rounded-full bg-[color-mix(in_srgb,var(--acc)_18%,transparent)] px-2 py-0.5 text-[10px] font-bold tracking-wider" data-badge>
                  {extra.badge}
                </span>
              )}
            </div>
            <div class="sv-muted text-sm">{desc}</div>
          </div>
          <CaptureButton
            id={id}
            value={value}
            mouse={mouse && caps.keyboardHook === true}
            keyboardHook={caps.keyboardHook === true}
            lang={lang}
            onResult={(v) => void writeHotkey({ [id]: v === "" ? null : v })}
            onInvalid={() => shell.setHotkeyError(t.settings.hotkeyInvalid)}
          />
        </div>
        {extra?.disable && value && (
          <button class="sv-btn sv-btn-small self-start" onClick={() => plain({ [id]: null })} data-disable={id}>
            {extra.disable}
          </button>
        )}
      </div>
    );
  };

  // ---- microphone and languages -----------------------------------------------------------------
  const micValue = str(s.mic_id) ?? "";
  const language = typeof s.language === "string" ? s.language : "auto";
  const spoken = Array.isArray(s.spoken_languages) ? (s.spoken_languages as string[]) : [];
  const uiLanguage = str(s.ui_language) ?? "auto";

  // ---- launch at startup and the idle bar --------------------------------------------------------
  const setLaunch = async (enabled: boolean) => {
    try {
      await api.setLaunchAtStartup(enabled);
      const current = pageStore.get().settings;
      if (current) pageStore.setSettings({ ...current, launch_at_startup: enabled });
    } catch {
      /* nothing changes */
    }
  };
  const setIdleBar = (on: boolean) => {
    plain({ idle_bar_visible: on });
    void (on ? api.showSorvBar() : api.hideSorvBar()).catch(() => {});
  };

  const backendHost = hostOf(str(s.proxy_url) ?? config.BACKEND_URL);

  return (
    <div class="flex flex-col gap-6" data-settings-view>
      <ViewHeader eyebrow={t.settings.heroEyebrow} title={t.settings.heroTitle} lede={t.settings.heroLede} />

      <Section title={t.settings.hotkeyTitle} note={t.settings.hotkeyDesc} id="hotkey">
        {shell.hotkeyError && (
          <p class="sv-error text-sm" data-hotkey-error>
            {shell.hotkeyError}
          </p>
        )}
        <div class="flex flex-col gap-4">
          <div class="flex flex-col gap-3">
            {hotkeyRow("hotkey", t.settings.primary, t.settings.primaryDesc, true)}
            <Segmented
              id="hotkey_mode"
              value={s.hotkey_mode}
              choices={[
                { value: "hold", label: t.settings.holdToSpeak, hint: t.settings.holdToSpeakHint },
                { value: "toggle", label: t.settings.tapToToggle, hint: t.settings.tapToToggleHint },
              ]}
              onChange={(v) => void writeHotkey({ hotkey_mode: v })}
            />
            {s.hotkey_mode === "hold" && shell.tapLatch && (
              <SwitchRow
                id="tap_latches"
                title={t.settings.tapLatch}
                desc={t.settings.tapLatchHint}
                on={s.tap_latches === true}
                onChange={(on) => plain({ tap_latches: on })}
              />
            )}
          </div>
          {hotkeyRow("hands_free_hotkey", t.settings.handsFree, t.settings.handsFreeDesc, true, {
            badge: str(s.hands_free_hotkey) ? t.settings.handsFreeActive : undefined,
            disable: t.settings.disableHandsFree,
          })}
          {hotkeyRow("paste_last_hotkey", t.settings.pasteLastRow, t.settings.pasteLastDesc, false, {
            badge: str(s.paste_last_hotkey) ? t.settings.handsFreeActive : undefined,
            disable: t.settings.disablePasteLast,
          })}
          {hotkeyRow("cancel_hotkey", t.settings.cancelRow, t.settings.cancelDesc, false, { badge: t.settings.comingSoon })}
        </div>
      </Section>

      <Section title={t.settings.audioTitle} note={t.settings.audioDesc} id="audio">
        <label class="flex flex-col gap-1">
          <span class="sv-eyebrow">{t.settings.micLabel}</span>
          <select
            class="sv-input max-w-md"
            value={micValue}
            onChange={(e) => {
              const v = (e.target as HTMLSelectElement).value;
              plain({ mic_id: v === "" ? null : v });
            }}
            data-mic
          >
            <option value="">{t.settings.systemDefault}</option>
            <MicOptions mics={shell.mics} defaultSuffix={t.settings.micDefaultSuffix} />
          </select>
        </label>
      </Section>

      <Section title={t.settings.languagesTitle} note={t.settings.languagesDesc} id="languages">
        <label class="flex flex-col gap-1">
          <span class="sv-eyebrow">{t.settings.dictationLabel}</span>
          <select
            class="sv-input max-w-md"
            value={language}
            onChange={(e) => plain({ language: (e.target as HTMLSelectElement).value })}
            data-language
          >
            <option value="auto">{t.settings.dictationAuto}</option>
            {spokenChoices.map((l) => (
              <option key={l} value={l}>
                {dictationNames[l]}
              </option>
            ))}
          </select>
        </label>
        {language === "auto" && (
          <div class="flex flex-col gap-2" data-spoken>
            <span class="sv-eyebrow">{t.settings.spokenLabel}</span>
            <div class="flex flex-wrap gap-2">
              {spokenChoices.map((l) => {
                const on = spoken.includes(l);
                return (
                  <button
                    key={l}
                    type="button"
                    aria-pressed={on}
                    class="sv-btn sv-btn-small"
                    style={on ? { borderColor: "var(--acc)", background: "color-mix(in srgb, var(--acc) 14%, var(--surf))" } : undefined}
                    onClick={() => plain({ spoken_languages: toggleSpoken(pageStore.get().settings?.spoken_languages, l) })}
                    data-spoken-chip={l}
                  >
                    {dictationNames[l]}
                  </button>
                );
              })}
            </div>
            <p class="sv-muted text-sm">{t.settings.spokenDesc}</p>
            {spoken.length === 0 && <p class="sv-muted text-sm">{t.settings.spokenInferred}</p>}
          </div>
        )}
        <label class="flex flex-col gap-1">
          <span class="sv-eyebrow">{t.settings.interfaceLabel}</span>
          <select
            class="sv-input max-w-md"
            value={uiLanguage}
            onChange={(e) => plain({ ui_language: (e.target as HTMLSelectElement).value })}
            data-ui-language
          >
            <option value="auto">{t.settings.interfaceAuto}</option>
            {uiLanguages.map((l) => (
              <option key={l} value={l}>
                {uiLanguageNames[l]}
              </option>
            ))}
          </select>
          <span class="sv-muted text-sm">{t.settings.interfaceDesc}</span>
          <span class="sv-muted text-sm">{t.settings.interfaceAutoHint}</span>
        </label>
      </Section>

      <Section title={t.settings.advancedTitle} id="advanced">
        <UpdatesRow />
        <ConnectionRow host={backendHost} />
        {caps.assistantConnector === true && <ClaudeDesktopRow />}
        <div class="flex flex-col gap-2 border-t border-[var(--line)] pt-4" data-row="appearance">
          <div class="font-semibold">{t.settings.appearanceTitle}</div>
          <div class="sv-muted text-sm">{t.settings.appearanceDesc}</div>
          <Segmented
            id="theme"
            value={s.theme}
            choices={[
              { value: "auto", label: t.settings.themeAuto },
              { value: "light", label: t.settings.themeLight },
              { value: "dark", label: t.settings.themeDark },
            ]}
            onChange={(v) => plain({ theme: v })}
          />
        </div>
        <div class="border-t border-[var(--line)] pt-4">
          <SwitchRow
            id="launch_at_startup"
            title={t.settings.launchAtStartup}
            desc={t.settings.launchAtStartupDesc}
            on={s.launch_at_startup === true}
            onChange={(on) => void setLaunch(on)}
          />
        </div>
        <div class="border-t border-[var(--line)] pt-4">
          <SwitchRow
            id="keep_clipboard"
            title={t.settings.keepClipboard}
            desc={t.settings.keepClipboardDesc}
            on={s.keep_clipboard === true}
            onChange={(on) => plain({ keep_clipboard: on })}
          />
        </div>
        <div class="border-t border-[var(--line)] pt-4">
          <SwitchRow
            id="idle_bar_visible"
            title={t.settings.idleBar}
            desc={t.settings.idleBarDesc}
            on={s.idle_bar_visible === true}
            onChange={setIdleBar}
          />
        </div>
      </Section>
    </div>
  );

}

// ---- the capture button ----------------------------------------------------------------------

function CaptureButton(props: {
  id: string;
  value: string | null;
  mouse: boolean;
  keyboardHook: boolean;
  lang: string;
  onResult(value: string): void;
  onInvalid(): void;
}) {
  const { t } = useUiLanguage();
  const [capturing, setCapturing] = useState(false);
  const stopRef = useRef<(() => void) | null>(null);
  const propsRef = useRef(props);
  propsRef.current = props;

  const stop = () => {
    stopRef.current?.();
    stopRef.current = null;
  };

  const start = () => {
    const capture = new Capture(props.mouse, props.keyboardHook);
    void api.pauseHotkeys().catch(() => {});
    setCapturing(true);
    const act = (step: CaptureStep) => {
      if (step.kind === "none") return;
      stop();
      if (step.kind === "write") propsRef.current.onResult(step.value);
      else if (step.kind === "invalid") propsRef.current.onInvalid();
    };
    const swallow = (e: Event) => {
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    const keydown = (e: KeyboardEvent) => {
      swallow(e);
      if (e.repeat) return;
      act(capture.keyDown(e));
    };
    const keyup = (e: KeyboardEvent) => {
      swallow(e);
      act(capture.keyUp(e));
    };
    const mousedown = (e: MouseEvent) => {
      const step = capture.mouseDown(e.button);
      if (step.kind === "none") return;
      swallow(e);
      act(step);
    };
    const mouseup = (e: MouseEvent) => {
      if (e.button === 1 || e.button === 3 || e.button === 4) swallow(e);
    };
    window.addEventListener("keydown", keydown, true);
    window.addEventListener("keyup", keyup, true);
    if (props.mouse) {
      window.addEventListener("mousedown", mousedown, true);
      window.addEventListener("mouseup", mouseup, true);
      window.addEventListener("auxclick", mouseup, true);
    }
    stopRef.current = () => {
      window.removeEventListener("keydown", keydown, true);
      window.removeEventListener("keyup", keyup, true);
      window.removeEventListener("mousedown", mousedown, true);
      window.removeEventListener("mouseup", mouseup, true);
      window.removeEventListener("auxclick", mouseup, true);
      setCapturing(false);
      void api.resumeHotkeys().catch(() => {});
    };
  };

  // Leaving the view mid-capture still resumes the global hotkeys.
  useEffect(() => () => stopRef.current?.(), []);

  const label = capturing
    ? props.mouse
      ? t.settings.keyCapturePressMouse
      : t.settings.keyCapturePress
    : props.value
      ? hotkeyText(props.value, props.lang)
      : t.settings.keyCaptureEmpty;
  return (
    <button
      type="button"
      class="sv-btn font-mono"
      style={{ minWidth: 180, ...(capturing ? { borderColor: "var(--acc)" } : {}) }}
      onClick={() => (capturing ? stop() : start())}
      aria-pressed={capturing}
      data-capture={props.id}
    >
      {label}
    </button>
  );
}

// ---- advanced rows -------------------------------------------------------------------------------

function UpdatesRow() {
  const { t } = useUiLanguage();
  const live = useLive();
  const [packaged, setPackaged] = useState(false);
  // The note tells what this install does: the system's package manager updates it (the update
  // check says so, also for a build without the self-updater), or the program updates itself.
  const bySystem = usePageStore((s) => s.updatesBySystem);
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<{ status: string; version?: string; error?: string } | null>(null);
  useEffect(() => {
    void api.isMsixPackage().then((p) => live.current && setPackaged(p === true));
  }, []);
  const check = async () => {
    setChecking(true);
    setResult(null);
    try {
      const r = await checkForUpdate(false);
      if (live.current) setResult(r as { status: string; version?: string; error?: string });
    } catch (e) {
      if (live.current) setResult({ status: "error", error: errorText(e) });
    } finally {
      if (live.current) setChecking(false);
    }
  };
  let status: { text: string; cls: string } | null = null;
  if (result?.status === "up-to-date") status = { text: t.settings.upToDate, cls: "sv-ok" };
  else if (result?.status === "downloaded") status = { text: t.settings.downloaded(result.version ?? ""), cls: "" };
  else if (result?.status === "msix-managed") status = { text: t.settings.msixManaged, cls: "" };
  else if (result?.status === "error") status = { text: `${t.settings.checkFailed} ${result.error ?? ""}`, cls: "sv-error" };
  return (
    <div class="flex flex-col gap-2" data-row="updates">
      <div class="font-semibold">{t.settings.updatesTitle}</div>
      <div class="sv-muted text-sm" data-updates-note>
        {packaged || bySystem ? t.settings.updatesStore : t.settings.updatesDirect}
      </div>
      <button class="sv-btn sv-btn-small self-start" disabled={checking} onClick={() => void check()} data-check-now>
        {checking ? t.settings.checking : t.settings.checkNow}
      </button>
      {status && (
        <p class={`text-sm ${status.cls}`} data-update-status>
          {status.text}
        </p>
      )}
    </div>
  );
}

function ConnectionRow({ host }: { host: string }) {
  const { lang, t } = useUiLanguage();
  const live = useLive();
  const [testing, setTesting] = useState(false);
  const [verdict, setVerdict] = useState<{ good: boolean; text: string } | null>(null);
  const run = async () => {
    setTesting(true);
    setVerdict(null);
    try {
      const answer = await api.testConnection<ConnAnswer>();
      if (live.current) setVerdict(connectionVerdict(answer ?? {}, host, t, lang, (n) => formatOneDecimal(lang, n)));
    } catch (e) {
      if (live.current) setVerdict({ good: false, text: errorText(e) });
    } finally {
      if (live.current) setTesting(false);
    }
  };
  return (
    <div class="flex flex-col gap-2 border-t border-[var(--line)] pt-4" data-row="connection">
      <div class="font-semibold">{t.settings.connTitle}</div>
      <div class="sv-muted text-sm">{t.settings.connDesc}</div>
      <button class="sv-btn sv-btn-small self-start" disabled={testing} onClick={() => void run()} data-conn-test>
        {testing ? t.settings.connTesting : t.settings.connTest}
      </button>
      {verdict && (
        <p class={`text-sm ${verdict.good ? "sv-ok" : "sv-error"}`} data-conn-verdict={verdict.good ? "good" : "bad"}>
          {verdict.text}
        </p>
      )}
    </div>
  );
}

type McpEntry = { path?: string; already_registered?: boolean };

function ClaudeDesktopRow() {
  const { t } = useUiLanguage();
  const live = useLive();
  const [entries, setEntries] = useState<McpEntry[]>([]);
  const [busy, setBusy] = useState(false);
  const [registered, setRegistered] = useState(false);
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  useEffect(() => {
    api.mcpClientStatus<McpEntry[]>().then(
      (list) => live.current && setEntries(Array.isArray(list) ? list : []),
      () => live.current && setEntries([]),
    );
  }, []);
  const connect = async () => {
    setBusy(true);
    setOutcome(null);
    try {
      const list = await api.registerMcpClient<McpEntry[]>();
      if (!live.current) return;
      setEntries(Array.isArray(list) ? list : []);
      setRegistered(true);
      setOutcome({ ok: true, text: `${t.settings.mcpConnected} — ${t.settings.mcpRestartHint}` });
    } catch (e) {
      if (!live.current) return;
      const text = errorText(e);
      setOutcome({ ok: false, text: text.includes("does not appear to be installed") ? t.settings.mcpNotFound : text });
    } finally {
      if (live.current) setBusy(false);
    }
  };
  const label = busy
    ? t.settings.mcpConnecting
    : registered || entries.some((e) => e?.already_registered === true)
      ? t.settings.mcpReconnect
      : t.settings.mcpConnect;
  return (
    <div class="flex flex-col gap-2 border-t border-[var(--line)] pt-4" data-row="mcp">
      <div class="font-semibold">{t.settings.mcpTitle}</div>
      <div class="sv-muted text-sm">{t.settings.mcpDesc}</div>
      <button class="sv-btn sv-btn-small self-start" disabled={busy} onClick={() => void connect()} data-mcp-connect>
        {label}
      </button>
      {outcome && (
        <div class={`text-sm ${outcome.ok ? "sv-ok" : "sv-error"}`} data-mcp-outcome>
          <p>{outcome.text}</p>
          {outcome.ok &&
            entries.map((e, i) => (
              <p key={i} class="sv-muted font-mono text-xs" data-mcp-path>
                {typeof e?.path === "string" ? e.path : ""}
              </p>
            ))}
        </div>
      )}
    </div>
  );
}
