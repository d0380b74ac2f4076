// The stack fixed at the top centre of the main window: the dictation error toast, the e-mail
// verification banner and the microphone notice, in that order.
import { useState } from "preact/hooks";
import { api, blockedNoticeText, micNoticeText, type BlockedNotice, type Dictionary, type MicNotice } from "../runtime";
import { verifyOutcome, verifyOutcomeText, type VerifyOutcome } from "./boot";
import { Spinner } from "./Spinner";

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
  /** Dictations recovered into the history, in the user's language. */
  recovered?: string | null;
  onRecoveredDismiss?(): void;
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
  if (!props.toast && !props.recovered && !props.blockNotice && !mic) return null;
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
      {props.recovered && (
        <button class="sv-notice text-left" onClick={props.onRecoveredDismiss} data-recovered role="status">
          <span>{props.recovered}</span> <span class="sv-muted text-sm underline">{t.settings.clickToDismiss}</span>
        </button>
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
