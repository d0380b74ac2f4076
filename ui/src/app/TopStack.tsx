// The stack fixed at the top centre of the main window: the dictation error toast, the notice of
// recovered dictations, the e-mail verification banner and the microphone notice, in that order.
import { useState } from "preact/hooks";
import { api, blockedNoticeText, micNoticeText, type BlockedNotice, type Dictionary, type MicNotice } from "../runtime";
import { verifyOutcome, verifyOutcomeText, type VerifyOutcome } from "./boot";
import { Spinner } from "./Spinner";
import { COPIED_MS, copyText, useFlash } from "../views/controls";

/** A notice of the start or of the kept dictations (dictations recovered from a run that ended
 * early, a settings file that could not be read): the core's text, the texts it offers to copy
 * (recovered with nobody signed in, so they are in no history), and whether it stays until the
 * user dismisses it (offered texts always do). */
export type RecoveredNotice = { text: string; texts: string[]; stays: boolean };

/** The notice a "sorv:recovered" payload asks for; none without a text. */
export function recoveredNotice(payload: unknown): RecoveredNotice | null {
  if (!payload || typeof payload !== "object") return null;
  const { text, texts, stays } = payload as { text?: unknown; texts?: unknown; stays?: unknown };
  if (typeof text !== "string" || text === "") return null;
  const offered = Array.isArray(texts) ? texts.filter((x): x is string => typeof x === "string" && x !== "") : [];
  return { text, texts: offered, stays: stays === true || offered.length > 0 };
}

function OfferedText(props: { text: string; t: Dictionary }) {
  const [copied, flash] = useFlash(COPIED_MS);
  return (
    <div class="mt-2 flex items-start gap-2" data-recovered-text>
      <div class="min-w-0 flex-1 whitespace-pre-wrap break-words text-sm">{props.text}</div>
      <button class="sv-btn sv-btn-small" onClick={async () => (await copyText(props.text)) && flash()} data-recovered-copy>
        {copied ? props.t.common.copied : props.t.common.copy}
      </button>
    </div>
  );
}

function VerifyBanner(props: { notice: BlockedNotice; t: Dictionary; lang: string; onDismiss(): void }) {
  const { t } = props;
  const [sending, setSending] = useState(false);
  const [outcome, setOutcome] = useState<VerifyOutcome | null>(null);
  const text = blockedNoticeText(props.notice);
  const resend = async () => {
    setSending(true);
    try {
      setOutcome(verifyOutcome(await api.verifyResend(), false));
    } catch {
      setOutcome("unreachable");
    } finally {
      setSending(false);
    }
  };
  return (
    <div class="sv-notice" role="status" data-verify-banner>
      <div class="font-semibold text-[var(--v-am)]">{text.title ?? ""}</div>
      <div class="mt-0.5 text-sm">{text.long}</div>
      {outcome && (
        <div class="sv-muted mt-1 text-sm" data-verify-outcome={outcome}>
          {verifyOutcomeText(outcome, t, props.lang)}
        </div>
      )}
      <div class="mt-2 flex gap-2">
        <button class="sv-btn sv-btn-small" disabled={sending} onClick={resend}>
          {sending ? (
            <>
              <Spinner /> {t.home.verifySending}
            </>
          ) : (
            t.home.verifyResend
          )}
        </button>
        <button class="sv-btn sv-btn-small" onClick={props.onDismiss}>
          {t.settings.clickToDismiss}
        </button>
      </div>
    </div>
  );
}

export function TopStack(props: {
  toast: string | null;
  onToastDismiss(): void;
  /** Notices of the start and of kept dictations, in the user's language, oldest first (several
   * can come at once: each is shown until it goes). */
  recovered?: RecoveredNotice[];
  onRecoveredDismiss?(notice: RecoveredNotice): void;
  blockNotice: BlockedNotice | null;
  onBlockDismiss(): void;
  micNotice: MicNotice | null;
  onMicDismiss(): void;
  onAudioSettings(): void;
  t: Dictionary;
  lang?: string;
}) {
  const { t } = props;
  const mic = props.micNotice ? micNoticeText(props.micNotice) : null;
  const recovered = props.recovered ?? [];
  const dismissRecovered = (notice: RecoveredNotice) => props.onRecoveredDismiss?.(notice);
  if (!props.toast && recovered.length === 0 && !props.blockNotice && !mic) return null;
  return (
    <div
      class="fixed left-1/2 top-4 z-50 flex -translate-x-1/2 flex-col gap-2"
      style={{ width: "min(640px, calc(100vw - 32px))" }}
      data-top-stack
    >
      {props.toast && (
        <button class="sv-notice sv-notice-error text-left" onClick={props.onToastDismiss} data-toast role="alert">
          <span class="font-semibold text-[#f43f5e]">{t.settings.dictationError}</span> <span>{props.toast}</span>{" "}
          <span class="sv-muted text-sm underline">{t.settings.clickToDismiss}</span>
        </button>
      )}
      {recovered.map((notice, n) =>
        notice.texts.length === 0 ? (
          <button key={n} class="sv-notice text-left" onClick={() => dismissRecovered(notice)} data-recovered role="status">
            <span>{notice.text}</span> <span class="sv-muted text-sm underline">{t.settings.clickToDismiss}</span>
          </button>
        ) : (
          <div key={n} class="sv-notice" data-recovered role="status">
            <div>{notice.text}</div>
            {notice.texts.map((text, i) => (
              <OfferedText key={i} text={text} t={t} />
            ))}
            <div class="mt-2 flex gap-2">
              <button class="sv-btn sv-btn-small" onClick={() => dismissRecovered(notice)}>
                {t.settings.clickToDismiss}
              </button>
            </div>
          </div>
        ),
      )}
      {props.blockNotice && (
        <VerifyBanner
          notice={props.blockNotice}
          t={t}
          lang={props.blockNotice.lang ?? "en"}
          onDismiss={props.onBlockDismiss}
        />
      )}
      {mic && (
        <div class="sv-notice" role="status" data-mic-notice={props.micNotice!.kind}>
          <div class="font-semibold text-[var(--v-am)]">{mic.title}</div>
          <div class="mt-0.5 text-sm">{mic.long}</div>
          <div class="mt-2 flex gap-2">
            <button class="sv-btn sv-btn-small" onClick={props.onAudioSettings}>
              {t.settings.openAudioSettings}
            </button>
            <button class="sv-btn sv-btn-small" onClick={props.onMicDismiss}>
              {t.settings.clickToDismiss}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
