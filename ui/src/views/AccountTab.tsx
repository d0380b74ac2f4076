// The account view: who is signed in, the display name and password editors, sign-out and
// account deletion, the account's dictation totals and a credential-store diagnostic.
import { useEffect, useState } from "preact/hooks";
import {
  api,
  displayName,
  generatedName,
  localeTag,
  numberFormat,
  onFinal,
  sendTelemetry,
  useUiLanguage,
  type Settings,
} from "../runtime";
import { AvatarBadge } from "../app/marks";
import { clearShellKeys } from "../app/shellKeys";
import { useFocusWhenShown } from "./controls";

export interface AccountViewProps {
  settings: Settings;
  applyPatch(patch: Record<string, unknown>): Promise<Settings>;
  signedIn: boolean;
  onSignedIn(): void | Promise<void>;
  onSignedOut(): void;
}

type Stats = { today_words?: number; week_words?: number; month_words?: number; total_words?: number };
type Me = { lifetime?: { words?: number } } & Record<string, unknown>;

export const REFRESH_MS = 300_000;

/** The four tiles: the all-time value never shows less than today, the week or the month. */
export function accountTotals(stats: Stats | null, me: Me | null) {
  const today = stats?.today_words ?? 0;
  const week = stats?.week_words ?? 0;
  const month = stats?.month_words ?? 0;
  const lifetime = me?.lifetime?.words ?? stats?.total_words ?? 0;
  return { today, week, month, all: Math.max(lifetime, today, week, month) };
}

/** The password failure's reason for telemetry. */
export function passwordFailureReason(text: string): "reauth" | "weak" | "same" | "other" {
  if (text.includes("reauthentication_needed")) return "reauth";
  if (text.includes("weak_password")) return "weak";
  if (text.includes("same_password")) return "same";
  return "other";
}

/** The dictionary key of a delete refusal, when the failure text names one. */
export function deleteRefusalKey(text: string): "deleteRefusedTeam" | "deleteRefusedApple" | null {
  const word = /\bdelete[A-Za-z]+/.exec(text)?.[0] ?? text;
  return word === "deleteRefusedTeam" || word === "deleteRefusedApple" ? word : null;
}

export default function AccountTab(props: AccountViewProps) {
  const { lang, t } = useUiLanguage();
  const email = typeof props.settings.user_email === "string" ? props.settings.user_email : "";
  const name = displayName(props.settings.user_name, email, t.account.accountFallback);
  const [stats, setStats] = useState<Stats | null>(null);
  const [me, setMe] = useState<Me | null>(null);
  const [editing, setEditing] = useState(false);
  const [nameText, setNameText] = useState("");
  const [savingName, setSavingName] = useState(false);
  const [confirmOut, setConfirmOut] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const [pwOpen, setPwOpen] = useState(false);
  const [pwText, setPwText] = useState("");
  const [pwVisible, setPwVisible] = useState(false);
  const [pwSaving, setPwSaving] = useState(false);
  const [pwResult, setPwResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [diagShown, setDiagShown] = useState(false);
  const [diag, setDiag] = useState<string | null>(null);
  const nameField = useFocusWhenShown<HTMLInputElement>(editing);
  const passwordField = useFocusWhenShown<HTMLInputElement>(pwOpen);

  useEffect(() => {
    let live = true;
    const readStats = () => api.getStats<Stats>().then((s) => live && setStats(s), () => {});
    const readMe = () => api.getMe<Me>().then((m) => live && setMe(m), () => {});
    void readStats();
    void readMe();
    const timer = setInterval(() => {
      if (document.visibilityState === "hidden") return;
      void readStats();
      void readMe();
    }, REFRESH_MS);
    const off = onFinal(() => void readStats());
    return () => {
      live = false;
      clearInterval(timer);
      void off.then((o) => o());
    };
  }, []);

  const saveName = async () => {
    const entered = nameText.trim();
    setSavingName(true);
    try {
      await props.applyPatch({ user_name: entered !== "" ? entered : generatedName(email) });
      setEditing(false);
    } catch {
      /* the editor stays open */
    } finally {
      setSavingName(false);
    }
  };

  const savePassword = async () => {
    if (pwText.length < 8) {
      setPwResult({ ok: false, text: t.account.passwordTooShort });
      return;
    }
    setPwSaving(true);
    try {
      await api.setPassword(pwText);
      sendTelemetry("account.password_set", { ok: true });
      setPwText("");
      setPwOpen(false);
      setPwResult({ ok: true, text: t.account.passwordSaved });
    } catch (e) {
      const reason = passwordFailureReason(String(e));
      sendTelemetry("account.password_set", { ok: false, reason });
      const text = {
        reauth: t.account.passwordReauth,
        weak: t.account.passwordWeak,
        same: t.account.passwordSame,
        other: t.account.passwordFailed,
      }[reason];
      setPwResult({ ok: false, text });
    } finally {
      setPwSaving(false);
    }
  };

  const signOut = async () => {
    clearShellKeys();
    await api.signOut();
    await api.updateSettings({ user_email: "", user_name: "" });
    props.onSignedOut();
  };

  const deleteAccount = async () => {
    setDeleteError(null);
    setDeleting(true);
    try {
      await api.deleteAccount();
      clearShellKeys();
      location.reload();
    } catch (e) {
      const key = deleteRefusalKey(String(e));
      setDeleteError(key ? t.common[key] : t.common.deleteFailed);
      setConfirmDelete(false);
    } finally {
      setDeleting(false);
    }
  };

  const toggleDiagnostics = async () => {
    if (diagShown) {
      setDiagShown(false);
      return;
    }
    setDiagShown(true);
    setDiag(null);
    try {
      const d = await api.debugKeychain<{ sorv_session?: { status?: string }; sorv_session_refresh?: { status?: string } }>();
      setDiag(`sorv_session=${d?.sorv_session?.status} · refresh=${d?.sorv_session_refresh?.status}`);
    } catch (e) {
      setDiag(`error: ${String(e)}`);
    }
  };

  const totals = accountTotals(stats, me);
  const fmt = (n: number) => numberFormat(localeTag(lang)).format(n);
  const tiles: Array<[string, number, string, string]> = [
    ["today", totals.today, t.home.statToday, "#7c3aed"],
    ["week", totals.week, t.home.statWeek, "#ec4899"],
    ["month", totals.month, t.home.statMonth, "#10b981"],
    ["all", totals.all, t.home.statAll, "#f59e0b"],
  ];

  return (
    <div class="flex flex-col gap-6" data-account-view>
      <header>
        <div class="sv-eyebrow">{t.account.inEyebrow}</div>
        <h1 class="mt-1 text-3xl font-bold">{t.account.outTitle}</h1>
        <p class="sv-muted mt-1">{t.account.inLede}</p>
      </header>

      <section class="sv-pane flex flex-col gap-4" data-hero>
        <div class="flex flex-wrap items-center gap-4">
          <AvatarBadge email={email} size={56} />
          <div class="min-w-0 flex-1">
            <div class="flex items-center gap-2 text-sm text-[var(--v-em)]">
              <span aria-hidden="true">✓</span>
              {t.account.signedIn}
            </div>
            {editing ? (
              <div class="mt-1 flex items-center gap-2" data-name-editor>
                <input
                  ref={nameField}
                  class="sv-input max-w-xs"
                  maxLength={48}
                  placeholder={t.auth.namePlaceholder}
                  value={nameText}
                  onInput={(e) => setNameText((e.target as HTMLInputElement).value)}
                  onKeyDown={(e) => e.key === "Escape" && setEditing(false)}
                  data-name-input
                />
                <button class="sv-btn sv-btn-small" aria-label={t.account.saveName} disabled={savingName} onClick={saveName} data-save-name>
                  ✓
                </button>
                <button class="sv-btn sv-btn-small" aria-label={t.common.cancel} disabled={savingName} onClick={() => setEditing(false)}>
                  ✕
                </button>
              </div>
            ) : (
              <div class="flex min-w-0 items-center gap-2">
                <span class="truncate text-2xl font-bold" data-account-name>
                  {name}
                </span>
                <button
                  class="sv-muted"
                  aria-label={t.account.editName}
                  title={t.account.editName}
                  onClick={() => {
                    setNameText(typeof props.settings.user_name === "string" ? props.settings.user_name : "");
                    setEditing(true);
                  }}
                  data-edit-name
                >
                  ✎
                </button>
              </div>
            )}
            {email && <div class="sv-muted truncate text-sm">{email}</div>}
          </div>
          <div class="flex flex-col items-end gap-1">
            {confirmOut ? (
              <>
                <div class="flex gap-2">
                  <button class="sv-btn sv-btn-small" onClick={() => setConfirmOut(false)}>
                    {t.common.cancel}
                  </button>
                  <button class="sv-btn sv-btn-small sv-btn-danger" onClick={() => void signOut()} data-confirm-sign-out>
                    {t.common.signOutConfirm}
                  </button>
                </div>
                <p class="sv-muted max-w-xs text-right text-xs">{t.common.signOutWarn}</p>
              </>
            ) : (
              <button class="sv-btn sv-btn-small" onClick={() => setConfirmOut(true)} data-sign-out>
                {t.common.signOut}
              </button>
            )}
          </div>
        </div>

        <div class="flex flex-col gap-2">
          {pwOpen ? (
            <div class="flex flex-wrap items-center gap-2" data-password-editor>
              <div class="relative max-w-xs flex-1">
                <input
                  class="sv-input pr-10"
                  type={pwVisible ? "text" : "password"}
                  autoComplete="new-password"
                  maxLength={72}
                  ref={passwordField}
                  placeholder={t.account.newPasswordPlaceholder}
                  value={pwText}
                  onInput={(e) => setPwText((e.target as HTMLInputElement).value)}
                  onKeyDown={(e) => e.key === "Escape" && setPwOpen(false)}
                  data-new-password
                />
                <button
                  class="sv-muted absolute right-2 top-1/2 -translate-y-1/2 text-xs"
                  aria-label={pwVisible ? t.auth.hidePassword : t.auth.showPassword}
                  onClick={() => setPwVisible(!pwVisible)}
                >
                  {pwVisible ? "🙈" : "👁"}
                </button>
              </div>
              <button class="sv-btn sv-btn-small sv-btn-primary" disabled={pwSaving} onClick={savePassword} data-save-password>
                {t.account.savePassword}
              </button>
              <button class="sv-btn sv-btn-small" aria-label={t.common.cancel} onClick={() => setPwOpen(false)}>
                ✕
              </button>
            </div>
          ) : (
            <div class="flex flex-wrap items-center gap-3">
              <button class="sv-btn sv-btn-small" onClick={() => setPwOpen(true)} data-set-password>
                {t.account.setPassword}
              </button>
              <span class="sv-muted text-xs">{t.account.setPasswordNote}</span>
            </div>
          )}
          {pwResult && (
            <p class={`text-sm ${pwResult.ok ? "sv-ok" : "sv-error"}`} data-password-result>
              {pwResult.text}
            </p>
          )}
        </div>

        <div class="flex flex-col gap-2 border-t border-[var(--line)] pt-4">
          {deleteError && (
            <p class="sv-error text-sm" data-delete-error>
              {deleteError}
            </p>
          )}
          {confirmDelete ? (
            <>
              <p class="text-sm" data-delete-warning>
                {t.common.deleteAccountWarn}
              </p>
              <div class="flex gap-2">
                <button class="sv-btn sv-btn-small" disabled={deleting} onClick={() => setConfirmDelete(false)}>
                  {t.common.cancel}
                </button>
                <button class="sv-btn sv-btn-small sv-btn-danger" disabled={deleting} onClick={() => void deleteAccount()} data-confirm-delete>
                  {t.common.deleteAccountConfirm}
                </button>
              </div>
            </>
          ) : (
            <button class="sv-btn sv-btn-small sv-btn-danger self-start" onClick={() => setConfirmDelete(true)} data-delete-account>
              {t.common.deleteAccount}
            </button>
          )}
        </div>
      </section>

      <section class="sv-pane" data-usage>
        <h2 class="sv-eyebrow">{t.account.usageTitle}</h2>
        <div class="mt-3 grid grid-cols-2 gap-3 lg:grid-cols-4">
          {tiles.map(([id, value, label, colour]) => (
            <div key={id} class="rounded-xl border border-[var(--line)] p-3" data-tile={id}>
              <div class="text-[11px] font-bold tracking-wider" style={{ color: colour }}>
                {label}
              </div>
              <div class="mt-1 text-2xl font-bold tabular-nums" data-tile-value>
                {fmt(value)}
              </div>
              <div class="sv-muted text-xs">{t.home.words}</div>
            </div>
          ))}
        </div>
      </section>

      <section class="sv-pane" data-troubleshooting>
        <h2 class="sv-eyebrow">{t.account.troubleshooting}</h2>
        <button class="sv-btn sv-btn-small mt-3" onClick={() => void toggleDiagnostics()} data-diagnostics>
          {diagShown ? t.account.hideDiagnostics : t.account.runDiagnostics}
        </button>
        {diagShown && diag !== null && (
          <code class="mt-2 block rounded-lg bg-[var(--bg)] px-3 py-2 font-mono text-xs" data-diagnostics-text>
            {diag}
          </code>
        )}
      </section>
    </div>
  );
}
