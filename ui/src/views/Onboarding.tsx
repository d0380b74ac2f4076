// The onboarding and sign-in page, shown while no account is signed in: a six-digit code by
// e-mail, the browser sign-in through the web site, remembered accounts, e-mail and password at
// the hosted auth service, and the password-reset e-mail.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  api,
  authClient,
  config,
  displayName,
  listen,
  pageStore,
  probeKey,
  sendTelemetry,
  useUiLanguage,
  writeKey,
  type Settings,
} from "../runtime";
import { reportFirstView } from "../app/firstView";
import { Mark } from "../app/marks";
import { Spinner } from "../app/Spinner";
import { copyText, useFocusWhenShown } from "./controls";
import { COOLDOWN_S, emailPattern, extractCode, failureText, isAuthNetworkError, normalizeEmail, postCode, withTimeout, type Failure } from "./onboardingLogic";

export interface OnboardingProps {
  onSignedIn(): void | Promise<void>;
}

type Mode = "signup" | "signin" | "reset";
type Provider = "google" | "microsoft" | "apple";
type SavedAccount = { email: string; last_used_at?: unknown; display_name?: string | null };
type Attempt = { page: string; provider: Provider | null; start: number };

const providerNames: Record<Provider, string> = { google: "Google", microsoft: "Microsoft", apple: "Apple" };
const BROWSER_HINT_MS = 60_000;
let screenShown = false;

function signedInHereBefore(): boolean {
  const r = probeKey("sorvanel_signed_in_here");
  return !r.ok || r.value === "1";
}

export default function Onboarding({ onSignedIn }: OnboardingProps) {
  const { lang, t } = useUiLanguage();
  const [mode, setModeRaw] = useState<Mode>(() => (signedInHereBefore() ? "signin" : "signup"));
  const picked = useRef(false);
  const [passwordForm, setPasswordForm] = useState(false);
  const [accounts, setAccounts] = useState<SavedAccount[]>([]);
  const [rowBusy, setRowBusy] = useState<string | null>(null);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [showPw, setShowPw] = useState(false);
  const [pwBusy, setPwBusy] = useState(false);
  const [step, setStep] = useState<"email" | "code">("email");
  const [codeEmail, setCodeEmail] = useState("");
  const [code, setCode] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const [codeBusy, setCodeBusy] = useState<null | "sending" | "verifying" | "resending">(null);
  const [cooldownEnd, setCooldownEnd] = useState(0);
  const [now, setNow] = useState(Date.now());
  const expiredEmail = useRef<string | null>(null);
  const firstSentAt = useRef<number | null>(null);
  // The browser wait the page shows (with its spinner), and the sign-in the core listens for: the
  // same attempt, except after a browser that could not be opened, when the core still listens
  // for the address opened by hand while the page no longer waits.
  const [waiting, setWaiting] = useState<Attempt | null>(null);
  const attempt = useRef<Attempt | null>(null);
  const [slow, setSlow] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  // The sign-in address when the browser could not be opened: the user opens it by hand. It
  // stays, whatever messages come and go, as long as the core listens for that sign-in.
  const [byHand, setByHand] = useState<string | null>(null);
  const codeField = useRef<HTMLInputElement>(null);
  const page = mode === "signup" ? "create" : "signin";
  const showCodeForms = !passwordForm && mode !== "reset";
  const emailField = useFocusWhenShown<HTMLInputElement>(showCodeForms && step === "email");
  const busyRef = useRef(codeBusy);
  busyRef.current = codeBusy;
  // The browser's events arrive through subscriptions made once: they read these, not the
  // values of the first render.
  const live = useRef({ t, page });
  live.current = { t, page };

  const clearMessages = () => {
    setError(null);
    setInfo(null);
  };
  const setMode = (m: Mode) => {
    picked.current = true;
    clearMessages();
    setModeRaw(m);
  };
  const secsSince = (start: number | null) => (start === null ? null : Math.round((Date.now() - start) / 1000));

  // ---- shared steps ---------------------------------------------------------------------------
  const storeSession = async (access: unknown, refresh: unknown) => {
    if (typeof access !== "string" || access === "") throw "No session returned from Supabase";
    await api.setApiKey("sorv_session", access);
    if (typeof refresh === "string" && refresh !== "") await api.setApiKey("sorv_session_refresh", refresh);
  };
  const recordAccount = (address: string, name: string | null) =>
    api.updateSettings<Settings>({
      user_email: normalizeEmail(address),
      user_name: displayName(name, normalizeEmail(address), ""),
    });
  const fetchSignupLocale = () =>
    api.signupLocale<unknown>().then(
      (l) => typeof l === "string" && pageStore.setSignupLocale(l),
      () => {},
    );
  const finishBrowserWait = () => {
    setWaiting(null);
    setSlow(false);
    attempt.current = null;
    setByHand(null);
    api.cancelSignin().catch(() => {});
  };

  // ---- first appearance, remembered accounts, browser events, leaving --------------------------
  useEffect(() => {
    reportFirstView();
    if (!screenShown) {
      screenShown = true;
      sendTelemetry("signin.screen_shown", {});
    }
    api.listSavedAccounts<SavedAccount[]>().then(
      (list) => {
        const rows = Array.isArray(list) ? list.filter((a) => a && typeof a.email === "string") : [];
        setAccounts(rows);
        if (rows.length > 0 && !picked.current) setModeRaw("signin");
      },
      () => {},
    );
    if (!signedInHereBefore()) {
      const auto = probeKey("sorvanel_auto_signin_v1");
      if (auto.ok && auto.value === null) {
        writeKey("sorvanel_auto_signin_v1", "1");
        void startBrowser(null, true, "create");
      }
    }
    const offs = [
      listen("sorv:signin-success", async () => {
        const w = attempt.current;
        sendTelemetry("signin.completed", {
          page: w?.page ?? live.current.page,
          provider: w?.provider ?? null,
          secs: secsSince(w?.start ?? null),
          via: "browser",
        });
        try {
          await api.hydrateIdentity();
        } catch {
          /* ignored */
        }
        void fetchSignupLocale();
        setWaiting(null);
        setSlow(false);
        attempt.current = null;
        setByHand(null);
        await onSignedIn();
      }),
      listen<string>("sorv:signin-address", (address) => {
        if (typeof address === "string") setByHand(address);
      }),
      listen<string>("sorv:signin-error", (reason) => {
        const w = attempt.current;
        const text = typeof reason === "string" ? reason : "";
        sendTelemetry("signin.failed", { page: w?.page ?? live.current.page, provider: w?.provider ?? null, reason: text.slice(0, 160) });
        setWaiting(null);
        setSlow(false);
        attempt.current = null;
        setByHand(null);
        const failed = live.current.t.auth.oauthFailed;
        setError(text ? `${failed} ${text}` : failed);
      }),
    ];
    return () => {
      offs.forEach((o) => void o.then((off) => off()));
      api.cancelSignin().catch(() => {});
    };
  }, []);

  useEffect(() => {
    if (!waiting) return;
    const timer = setTimeout(() => setSlow(true), BROWSER_HINT_MS);
    return () => clearTimeout(timer);
  }, [waiting]);

  useEffect(() => {
    if (cooldownEnd <= Date.now()) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [cooldownEnd]);
  const cooldownLeft = Math.max(0, Math.ceil((cooldownEnd - now) / 1000));
  const startCooldown = (seconds: number) => {
    const at = Date.now();
    setNow(at);
    setCooldownEnd(at + seconds * 1000);
  };

  // ---- browser sign-in ------------------------------------------------------------------------
  async function startBrowser(provider: Provider | null, automatic = false, forPage = page) {
    clearMessages();
    setByHand(null);
    const started: Attempt = { page: forPage, provider, start: Date.now() };
    attempt.current = started;
    setWaiting(started);
    setSlow(false);
    sendTelemetry(automatic ? "signin.auto_open" : "signin.browser_open", provider ? { page: forPage, provider } : { page: forPage });
    if (!provider) setInfo(automatic ? t.auth.oauthAutoOpened : forPage === "create" ? t.auth.oauthOpeningCreate : t.auth.oauthOpening);
    try {
      await api.startSignin(forPage, provider);
    } catch (e) {
      const message = String(e);
      sendTelemetry("signin.browser_failed", { page: forPage, provider, message: message.slice(0, 200) });
      setInfo(null);
      // The page stops waiting either way. A browser that could not be opened leaves the core
      // listening for the address it sent, opened by hand (that sign-in is not cancelled); any
      // other failure ends the attempt.
      const openFailed = message.startsWith("open browser:");
      if (attempt.current === started) {
        setWaiting(null);
        setSlow(false);
        if (!openFailed) attempt.current = null;
      }
      setError(openFailed ? `${t.auth.browserOpenFailed} ${message}` : message);
    }
  }

  // ---- e-mail code ------------------------------------------------------------------------------
  const sendCode = async (e?: Event) => {
    e?.preventDefault();
    if (busyRef.current) return;
    clearMessages();
    const address = normalizeEmail(email);
    if (!emailPattern.test(address)) {
      setError(t.auth.errBadEmail);
      return;
    }
    if (address === codeEmail && cooldownEnd > Date.now()) {
      setStep("code");
      return;
    }
    setCodeBusy("sending");
    const answer = await postCode("/auth/email-code/send", { email: address, lang });
    setCodeBusy(null);
    if (answer.ok) {
      expiredEmail.current = null;
      firstSentAt.current = Date.now();
      sendTelemetry("signin.code_sent", { page });
      setCodeEmail(address);
      setCodeSent(true);
      setCode("");
      setStep("code");
      startCooldown(COOLDOWN_S);
      return;
    }
    const f = answer.failure;
    sendTelemetry("signin.code_failed", { stage: "send", page, code: f.code, reason: f.reason });
    if (f.code === "too_many" && ["", "cooldown", "hourly_cap"].includes(f.reason)) {
      if (firstSentAt.current === null) firstSentAt.current = Date.now();
      const alreadySent = (f.reason === "cooldown" || f.reason === "hourly_cap") && address !== expiredEmail.current;
      setCodeEmail(address);
      setCodeSent(alreadySent);
      setStep("code");
      startCooldown(f.retryAfter);
      if (alreadySent) setInfo(t.auth.codeAlreadySent);
      else setError(failureText(f, lang, t));
      return;
    }
    setError(failureText(f, lang, t));
  };

  const verify = async (fieldText: string = code) => {
    if (busyRef.current) return;
    const digits = extractCode(fieldText);
    if (digits.length < 6) {
      setError(t.auth.errInvalidCode);
      codeField.current?.focus();
      return;
    }
    clearMessages();
    setCodeBusy("verifying");
    busyRef.current = "verifying";
    const answer = await postCode("/auth/email-code/verify", { email: codeEmail, code: digits, lang });
    const okTokens =
      answer.ok && typeof answer.body.access_token === "string" && typeof answer.body.refresh_token === "string";
    if (!okTokens) {
      const f: Failure = answer.ok ? { code: "server", retryAfter: 0, message: "", reason: "" } : answer.failure;
      setCodeBusy(null);
      sendTelemetry("signin.code_failed", { stage: "verify", page, code: f.code, reason: f.reason });
      setError(failureText(f, lang, t));
      if (f.code === "invalid_code" || f.code === "expired_code") setCode("");
      if (f.code === "expired_code") {
        setCooldownEnd(0);
        expiredEmail.current = codeEmail;
      }
      codeField.current?.focus();
      return;
    }
    const body = (answer as { ok: true; body: Record<string, unknown> }).body;
    try {
      await withTimeout(storeSession(body.access_token, body.refresh_token), 15_000);
    } catch {
      setCodeBusy(null);
      setCode("");
      setCooldownEnd(0);
      expiredEmail.current = codeEmail;
      setError(t.auth.errCodeFinish);
      return;
    }
    finishBrowserWait();
    let name: string | null = null;
    try {
      const hydrated = await withTimeout(api.hydrateIdentity<Settings>(), 15_000);
      name = typeof hydrated?.user_name === "string" ? hydrated.user_name : null;
    } catch {
      name = null;
    }
    void fetchSignupLocale();
    try {
      await withTimeout(recordAccount(codeEmail, name), 10_000);
    } catch {
      /* ignored */
    }
    sendTelemetry("signin.completed", { page, secs: secsSince(firstSentAt.current), via: "code", is_new: body.is_new === true });
    await onSignedIn();
  };

  const onCodeInput = (value: string) => {
    const next = extractCode(value);
    const before = code;
    setCode(next);
    if (next.length === 6 && next !== before) void verify(next);
  };

  const resend = async () => {
    if (codeBusy || cooldownEnd > Date.now() || !codeEmail) return;
    setCodeBusy("resending");
    const answer = await postCode("/auth/email-code/send", { email: codeEmail, lang });
    setCodeBusy(null);
    if (answer.ok) {
      sendTelemetry("signin.code_sent", { page, resend: true });
      expiredEmail.current = null;
      setCodeSent(true);
      setCode("");
      clearMessages();
      setInfo(t.auth.codeResent);
      startCooldown(COOLDOWN_S);
      codeField.current?.focus();
      return;
    }
    const f = answer.failure;
    sendTelemetry("signin.code_failed", { stage: "resend", page, code: f.code, reason: f.reason });
    if (f.code === "too_many") startCooldown(f.retryAfter);
    setError(failureText(f, lang, t));
  };

  // ---- remembered accounts ----------------------------------------------------------------------
  const useSaved = async (account: SavedAccount) => {
    clearMessages();
    setRowBusy(account.email);
    try {
      await api.signInWithSavedAccount(account.email);
      try {
        await recordAccount(account.email, null);
      } catch {
        /* the settings update's failure is not the sign-in's */
      }
      await onSignedIn();
    } catch (e) {
      const m = String(e);
      setError(/400|invalid/.test(m.toLowerCase()) ? t.auth.passwordChanged(account.email) : t.auth.signBackInFailed(m));
      setEmail(account.email);
      setPasswordForm(true);
    } finally {
      setRowBusy(null);
    }
  };
  const forget = (account: SavedAccount, e: Event) => {
    e.stopPropagation();
    api.forgetAccount(account.email).catch(() => {});
    setAccounts((rows) => rows.filter((r) => r.email !== account.email));
  };

  // ---- password sign-in and reset ---------------------------------------------------------------
  const passwordSignIn = async (e: Event) => {
    e.preventDefault();
    clearMessages();
    const address = email.trim();
    if (!address || !password) {
      setError(t.auth.errEmailPassword);
      return;
    }
    setPwBusy(true);
    try {
      const { data, error: authError } = await (await authClient()).signInWithPassword({ email: address, password });
      if (authError) {
        if (isAuthNetworkError(authError)) setError(t.auth.errCodeNetwork);
        else setError(/invalid/i.test(authError.message) ? t.auth.errWrongPassword : authError.message);
        return;
      }
      await storeSession(data.session?.access_token, data.session?.refresh_token);
      finishBrowserWait();
      await api.saveCredentials(address, password);
      const meta = (data.user?.user_metadata ?? {}) as Record<string, unknown>;
      const name =
        [meta.full_name, meta.name].map((v) => (typeof v === "string" ? v.trim() : "")).find((v) => v !== "") ?? null;
      if (typeof meta.locale === "string") pageStore.setSignupLocale(meta.locale);
      await recordAccount(address, name);
      await onSignedIn();
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      setPwBusy(false);
    }
  };

  const sendReset = async (e: Event) => {
    e.preventDefault();
    clearMessages();
    if (email.trim() === "") {
      setError(t.auth.errEmailFirst);
      return;
    }
    setPwBusy(true);
    try {
      const { error: authError } = await (await authClient()).resetPasswordForEmail(email.trim(), {
        redirectTo: `${config.WEB_ORIGIN}/auth/update-password`,
      });
      if (authError) setError(isAuthNetworkError(authError) ? t.auth.errCodeNetwork : authError.message);
      else setInfo(t.auth.resetLinkSent(email));
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      setPwBusy(false);
    }
  };

  // ---- layout -------------------------------------------------------------------------------------
  const heading =
    mode === "signup" ? (
      <>
        {t.auth.headSignupLead}
        <span class="sv-gradient-text">{t.auth.headSignupAccent}</span>
      </>
    ) : mode === "signin" ? (
      <>
        {t.auth.headSigninLead}
        <span class="sv-gradient-text">{t.auth.headSigninAccent}</span>
      </>
    ) : (
      <>
        <span class="sv-gradient-text">{t.auth.headResetAccent}</span>
        {t.auth.headResetTail}
      </>
    );
  const lede = mode === "signup" ? t.auth.ledeSignup : mode === "signin" ? t.auth.welcomeBack : t.auth.resetLede;

  return (
    <div class="flex min-h-full flex-wrap items-start justify-center gap-10 px-8 py-10" data-onboarding data-mode={mode}>
      <section class="hidden max-w-sm flex-1 flex-col gap-5 pt-6 md:flex" data-pitch>
        <div class="flex items-center gap-3">
          <Mark size={40} />
          <span class="text-[26px] font-bold">Sorvanel</span>
        </div>
        <h1 class="text-4xl font-extrabold leading-tight">
          <span class="sv-gradient-text">{t.auth.heroLead}</span>
          <br />
          {t.auth.heroTail}
        </h1>
        <p class="sv-muted">{t.auth.lede}</p>
        {[
          [t.auth.featureLatencyTitle, t.auth.featureLatencyBody],
          [t.auth.featureTonesTitle, t.auth.featureTonesBody],
          [t.auth.featureLangsTitle, t.auth.featureLangsBody],
        ].map(([title, body]) => (
          <div class="sv-pane !p-4" key={title}>
            <div class="font-semibold">{title}</div>
            <div class="sv-muted text-sm">{body}</div>
          </div>
        ))}
      </section>

      <section class="sv-pane flex w-full max-w-md flex-col gap-4" data-card>
        <div class="md:hidden">
          <Mark size={36} />
        </div>
        {mode !== "reset" && (
          <div class="flex gap-1 rounded-xl bg-[var(--bg)] p-1" role="tablist">
            {(["signin", "signup"] as const).map((m) => (
              <button
                key={m}
                role="tab"
                aria-selected={mode === m}
                data-mode-tab={m}
                class={`flex-1 rounded-lg px-3 py-1.5 text-sm font-semibold ${mode === m ? "bg-[var(--surf)] shadow" : "sv-muted"}`}
                onClick={() => setMode(m)}
              >
                {m === "signin" ? t.auth.tabSignIn : t.auth.tabCreate}
              </button>
            ))}
          </div>
        )}
        <div>
          <h2 class="text-2xl font-bold">{heading}</h2>
          <p class="sv-muted mt-1 text-sm">{lede}</p>
        </div>
        {mode === "signup" && (
          <p class="text-sm">
            {t.auth.signedUpOnWebLead}{" "}
            <button class="font-semibold text-[var(--acc)] underline" onClick={() => setMode("signin")}>
              {t.auth.signedUpOnWebCta}
            </button>
          </p>
        )}
        {mode === "signin" && accounts.length > 0 && (
          <div class="flex flex-col gap-2" data-saved-accounts>
            <div class="sv-eyebrow">{t.auth.continueAs}</div>
            {accounts.map((a) => (
              <div
                key={a.email}
                role="button"
                tabIndex={0}
                aria-disabled={rowBusy !== null}
                data-saved-account={a.email}
                class="flex items-center gap-3 rounded-xl border border-[var(--line)] px-3 py-2 hover:bg-[var(--bg)]"
                onClick={() => rowBusy === null && void useSaved(a)}
              >
                <span class="flex h-9 w-9 shrink-0 items-center justify-center rounded-full bg-[var(--acc)] font-bold text-white">
                  {rowBusy === a.email ? <Spinner /> : a.email.charAt(0).toUpperCase()}
                </span>
                <span class="min-w-0 flex-1">
                  <span class="block truncate font-semibold">{a.display_name || a.email}</span>
                  {a.display_name && <span class="sv-muted block truncate text-xs">{a.email}</span>}
                </span>
                <button
                  class="sv-muted px-2"
                  aria-label={t.auth.removeAccount(a.email)}
                  data-forget={a.email}
                  onClick={(e) => forget(a, e)}
                >
                  ✕
                </button>
              </div>
            ))}
            <div class="sv-muted text-center text-xs">{t.auth.otherAccount}</div>
          </div>
        )}

        {showCodeForms && step === "email" && (
          <form class="flex flex-col gap-2" onSubmit={sendCode} noValidate data-code-email-form>
            <input
              ref={emailField}
              class="sv-input"
              type="email"
              placeholder={t.auth.emailPlaceholder}
              value={email}
              onInput={(e) => setEmail((e.target as HTMLInputElement).value)}
              data-email
            />
            <button class="sv-btn sv-btn-primary" type="submit" disabled={codeBusy !== null} data-send-code>
              {codeBusy === "sending" ? t.auth.codeSending : t.auth.codeEmailCta}
            </button>
            <p class="sv-muted text-xs">{t.auth.codeSameEmail}</p>
          </form>
        )}
        {showCodeForms && step === "code" && (
          <form
            class="flex flex-col gap-2"
            onSubmit={(e) => {
              e.preventDefault();
              void verify();
            }}
            data-code-form
          >
            <p class="text-sm">
              {codeSent ? t.auth.codeSentLead : t.auth.codeMaybeLead} <b>{codeEmail}</b>
              {codeSent ? t.auth.codeSentTail : t.auth.codeMaybeTail}
            </p>
            <input
              ref={codeField}
              class="sv-input text-center text-lg tabular-nums"
              style={{ letterSpacing: "0.3em" }}
              inputMode="numeric"
              autoComplete="one-time-code"
              aria-label={t.auth.codeLabel}
              placeholder={t.auth.codePlaceholder}
              readOnly={codeBusy === "verifying"}
              value={code}
              onInput={(e) => {
                const el = e.target as HTMLInputElement;
                onCodeInput(el.value);
                el.value = extractCode(el.value);
              }}
              data-code
            />
            <button class="sv-btn sv-btn-primary" type="submit" disabled={codeBusy !== null} data-verify>
              {codeBusy === "verifying" ? t.auth.codeVerifying : t.auth.codeVerify}
            </button>
            <div class="flex flex-wrap justify-between gap-2 text-sm">
              <button
                type="button"
                class="font-semibold text-[var(--acc)] disabled:opacity-50"
                disabled={codeBusy !== null || cooldownLeft > 0}
                onClick={resend}
                data-resend
              >
                {codeBusy === "resending" ? t.auth.codeResending : cooldownLeft > 0 ? t.auth.codeResendIn(cooldownLeft) : t.auth.codeResend}
              </button>
              <button
                type="button"
                class="sv-muted underline"
                onClick={() => {
                  clearMessages();
                  setStep("email");
                  setEmail("");
                }}
                data-change-email
              >
                {t.auth.codeChangeEmail}
              </button>
            </div>
            <p class="sv-muted text-xs">{t.auth.codeSpamHint}</p>
          </form>
        )}

        {mode !== "reset" && (
          <>
            {!passwordForm && (
              <div class="sv-muted flex items-center gap-3 text-xs">
                <span class="h-px flex-1 bg-[var(--line)]" />
                {t.auth.codeOr}
                <span class="h-px flex-1 bg-[var(--line)]" />
              </div>
            )}
            <div class="flex flex-col gap-2">
              {(["google", "microsoft", "apple"] as const).map((p) => (
                <button key={p} class="sv-btn" disabled={pwBusy} onClick={() => void startBrowser(p)} data-provider={p}>
                  <ProviderLogo provider={p} />
                  {p === "google" ? t.auth.providerGoogle : p === "microsoft" ? t.auth.providerMicrosoft : t.auth.providerApple}
                </button>
              ))}
            </div>
            {waiting ? (
              <div class="text-sm" data-browser-wait>
                {/* Still once the hint shows: a wait that long is at rest, and a turning ring costs processor time. */}
                <Spinner class="mr-2" still={slow} />
                {waiting.provider ? t.auth.oauthWaitingWith(providerNames[waiting.provider]) : t.auth.oauthWaiting}
                {slow && (
                  <p class="sv-muted mt-1" data-browser-slow>
                    {t.auth.oauthWaitingHint}
                  </p>
                )}
              </div>
            ) : (
              <p class="sv-muted text-xs">{t.auth.browserMethods}</p>
            )}
          </>
        )}
        {mode === "signin" && !passwordForm && (
          <button class="text-sm font-semibold text-[var(--acc)] underline" onClick={() => setPasswordForm(true)} data-use-password>
            {t.auth.usePassword}
          </button>
        )}
        {(passwordForm || mode === "reset") && (
          <form class="flex flex-col gap-2" onSubmit={mode === "reset" ? sendReset : passwordSignIn} noValidate data-password-form>
            <input
              class="sv-input"
              type="email"
              placeholder={t.auth.emailPlaceholder}
              value={email}
              onInput={(e) => setEmail((e.target as HTMLInputElement).value)}
              data-pw-email
            />
            {mode !== "reset" && (
              <div class="relative">
                <input
                  class="sv-input pr-10"
                  type={showPw ? "text" : "password"}
                  placeholder={t.auth.passwordSigninPlaceholder}
                  value={password}
                  onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
                  data-password
                />
                <button
                  type="button"
                  class="sv-muted absolute right-2 top-1/2 -translate-y-1/2 text-xs"
                  aria-label={showPw ? t.auth.hidePassword : t.auth.showPassword}
                  onClick={() => setShowPw(!showPw)}
                >
                  {showPw ? "🙈" : "👁"}
                </button>
              </div>
            )}
            <button class="sv-btn sv-btn-primary" type="submit" disabled={pwBusy} data-password-submit>
              {mode === "reset" ? t.auth.sendResetLink : t.auth.signIn}
            </button>
            <div class="flex flex-wrap justify-between gap-2 text-sm">
              {mode === "reset" ? (
                <button type="button" class="text-[var(--acc)]" onClick={() => setMode("signin")} data-back-to-login>
                  {t.auth.backToLogin}
                </button>
              ) : (
                <>
                  <button type="button" class="text-[var(--acc)]" onClick={() => setMode("reset")} data-forgot>
                    {t.auth.forgotPassword}
                  </button>
                  <button
                    type="button"
                    class="text-[var(--acc)]"
                    onClick={() => {
                      clearMessages();
                      setPasswordForm(false);
                    }}
                    data-code-instead
                  >
                    {t.auth.codeInstead}
                  </button>
                </>
              )}
            </div>
          </form>
        )}
        {error && (
          <p class="sv-error text-sm" role="alert" data-error>
            {error}
          </p>
        )}
        {info && (
          <p class="sv-ok text-sm" role="status" data-info>
            {info}
          </p>
        )}
        {byHand && (
          <div class="text-sm" data-signin-by-hand>
            <p>{t.auth.openSigninByHand}</p>
            <p class="mt-1 select-all break-all rounded bg-[var(--bg)] p-2 font-mono text-xs" data-signin-address>
              {byHand}
            </p>
            <button class="sv-btn sv-btn-small mt-1" onClick={() => void copyText(byHand)} data-copy-address>
              {t.common.copy}
            </button>
          </div>
        )}
        <p class="sv-muted text-xs">
          {t.auth.legalLead}
          <button class="underline" onClick={() => api.openExternal(`${config.WEB_ORIGIN}/terms/`).catch(() => {})}>
            {t.auth.legalTerms}
          </button>
          {t.auth.legalAnd}
          <button class="underline" onClick={() => api.openExternal(`${config.WEB_ORIGIN}/privacy/`).catch(() => {})}>
            {t.auth.legalPrivacy}
          </button>
          {t.auth.legalTail}
        </p>
      </section>
    </div>
  );
}

function ProviderLogo({ provider }: { provider: Provider }) {
  if (provider === "microsoft") {
    return (
      <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
        <rect width="7.5" height="7.5" fill="#f25022" />
        <rect x="8.5" width="7.5" height="7.5" fill="#7fba00" />
        <rect y="8.5" width="7.5" height="7.5" fill="#00a4ef" />
        <rect x="8.5" y="8.5" width="7.5" height="7.5" fill="#ffb900" />
      </svg>
    );
  }
  if (provider === "google") {
    return (
      <svg width="16" height="16" viewBox="0 0 48 48" aria-hidden="true">
        <path fill="#EA4335" d="M24 9.5c3.5 0 6.6 1.2 9 3.5l6.7-6.7C35.6 2.4 30.2 0 24 0 14.6 0 6.6 5.4 2.7 13.3l7.8 6C12.4 13.7 17.7 9.5 24 9.5z" />
        <path fill="#4285F4" d="M46.5 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.7c-.6 3-2.3 5.5-4.8 7.2l7.6 5.9c4.4-4.1 7-10.1 7-17.6z" />
        <path fill="#FBBC05" d="M10.5 28.7c-.5-1.4-.8-3-.8-4.7s.3-3.2.8-4.7l-7.8-6C1 16.6 0 20.2 0 24s1 7.4 2.7 10.7l7.8-6z" />
        <path fill="#34A853" d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.6-5.9c-2.1 1.4-4.9 2.3-8.3 2.3-6.3 0-11.6-4.2-13.5-10l-7.8 6C6.6 42.6 14.6 48 24 48z" />
      </svg>
    );
  }
  return (
    <svg width="16" height="16" viewBox="0 0 24 24" aria-hidden="true" fill="currentColor">
      <path d="M16.4 12.6c0-2.6 2.1-3.8 2.2-3.9-1.2-1.8-3.1-2-3.7-2-1.6-.2-3.1.9-3.9.9-.8 0-2-.9-3.4-.9-1.7 0-3.3 1-4.2 2.6-1.8 3.1-.5 7.7 1.3 10.2.9 1.2 1.9 2.6 3.2 2.6 1.3-.1 1.8-.8 3.3-.8 1.6 0 2 .8 3.4.8 1.4 0 2.3-1.3 3.1-2.5 1-1.4 1.4-2.8 1.4-2.9-.1 0-2.7-1-2.7-4.1zM13.9 4.9c.7-.9 1.2-2 1.1-3.2-1 0-2.3.7-3 1.6-.7.8-1.2 2-1.1 3.1 1.1.1 2.3-.6 3-1.5z" />
    </svg>
  );
}
