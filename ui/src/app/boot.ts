// The main window's boot helpers: the retried boot call, the split of a dictation error text,
// the verification outcomes and the hotkey display.
import { config, sendTelemetry, type Dictionary } from "../runtime";

export const BOOT_RETRY_WAITS_MS = [120, 300, 700, 1500];
export const BOOT_CALL_LIMIT_MS = 60_000;

const text = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

/**
 * Tries `call` up to five times (waits 120, 300, 700, 1,500 ms between). A later success sends
 * `healEvent` {attempt, message}; five failures send `failEvent` {reason "rejected", attempts 5,
 * message}; a 60 s timer that fires first sends `failEvent` {reason "no_response", ms 60000}.
 * At most one event; none after `aborted()` turns true, which also ends the tries at once.
 */
export function retryBootCall<T>(
  call: () => Promise<T>,
  events: { heal: string; fail: string },
  aborted: () => boolean = () => false,
): Promise<T | null> {
  return new Promise((resolve) => {
    let settled = false;
    const finish = (value: T | null, event?: [string, Record<string, unknown>]) => {
      if (settled) return;
      settled = true;
      clearTimeout(limit);
      if (event && !aborted()) sendTelemetry(event[0], event[1]);
      resolve(value);
    };
    const limit = setTimeout(() => finish(null, [events.fail, { reason: "no_response", ms: BOOT_CALL_LIMIT_MS }]), BOOT_CALL_LIMIT_MS);
    void (async () => {
      let last = "";
      for (let attempt = 1; attempt <= 5; attempt++) {
        if (aborted()) return finish(null);
        try {
          const value = await call();
          if (settled) return;
          if (aborted()) return finish(null);
          return finish(value, attempt > 1 ? [events.heal, { attempt, message: last.slice(0, 500) }] : undefined);
        } catch (e) {
          last = text(e);
        }
        if (settled) return;
        if (attempt < 5) await new Promise((r) => setTimeout(r, BOOT_RETRY_WAITS_MS[attempt - 1]));
      }
      finish(null, [events.fail, { reason: "rejected", attempts: 5, message: last.slice(0, 500) }]);
    })();
  });
}

/** "code: message" → {code, message}; a text without such a code is "unknown" with the whole text. */
export function splitDictationError(t: string): { code: string; message: string } {
  const m = /^([a-z][a-z0-9_]*[a-z0-9]|[a-z]):\s*/.exec(t);
  if (!m) return { code: "unknown", message: t };
  return { code: m[1], message: t.slice(m[0].length) };
}

export type VerifyOutcome = "unreachable" | "sent" | "throttled" | "lifetime_cap" | "already_verified" | "exempt" | "send_failed";

export function verifyOutcome(answer: unknown, failed: boolean): VerifyOutcome {
  if (failed) return "unreachable";
  const a = (answer ?? {}) as { sent?: unknown; reason?: unknown };
  if (a.sent === true) return "sent";
  switch (a.reason) {
    case "throttled":
    case "lifetime_cap":
    case "already_verified":
    case "exempt":
      return a.reason;
    default:
      return "send_failed";
  }
}

/** The text a verification outcome shows; the same in the top stack and on the home view. */
export function verifyOutcomeText(outcome: VerifyOutcome, t: Dictionary, lang: string): string {
  switch (outcome) {
    case "unreachable":
      return t.home.verifyUnreachable;
    case "sent":
      return t.home.verifySent;
    case "throttled":
      return t.home.verifyThrottled;
    case "lifetime_cap":
      return `${t.home.verifyLifetimeCap}${config.SUPPORT_EMAIL}${lang === "en" ? " and we'll help." : "."}`;
    case "already_verified":
      return t.home.verifyAlready;
    case "exempt":
      return t.home.verifyExempt;
    default:
      return t.home.verifySendFailed;
  }
}

const keyNames: Record<string, Record<string, string>> = {
  de: { ctrl: "Strg", control: "Strg", shift: "Umschalt", space: "Leertaste", enter: "Eingabe", escape: "Esc", esc: "Esc" },
  fr: { shift: "Maj", space: "Espace", enter: "Entrée", escape: "Échap", esc: "Échap" },
  pt: { space: "Espaço" },
};

/** A hotkey text as its "+"-separated parts, translated for German, French and Portuguese. */
export function hotkeyParts(hotkey: string, lang: string): string[] {
  const names = keyNames[lang] ?? {};
  return hotkey
    .split("+")
    .map((p) => p.trim())
    .filter((p) => p !== "")
    .map((p) => names[p.toLowerCase()] ?? p);
}
