// The sign-in page's logic that needs no page: the e-mail code requests and their failure
// records, the code extraction and the error texts.
import { config, type Dictionary } from "../runtime";

export const CODE_TIMEOUT_MS = 20_000;
export const COOLDOWN_S = 60;

export type FailureCode = "network" | "too_many" | "bad_email" | "invalid_code" | "expired_code" | "banned" | "server";
export interface Failure {
  code: FailureCode;
  retryAfter: number;
  message: string;
  reason: string;
}

export const emailPattern = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function normalizeEmail(text: string): string {
  return text.trim().toLowerCase();
}

/** The first run of exactly six digits not touching other digits; else the digits cut to six. */
export function extractCode(text: string): string {
  const run = /(?<!\d)\d{6}(?!\d)/.exec(text);
  if (run) return run[0];
  return text.replace(/\D/g, "").slice(0, 6);
}

/** The failure record of an answer (none: the request got no answer). */
export function failureRecord(status: number | null, body: unknown, retryAfterHeader: string | null): Failure {
  if (status === null) return { code: "network", retryAfter: 0, message: "", reason: "" };
  const b = (body && typeof body === "object" ? body : {}) as Record<string, unknown>;
  const bodyCode = typeof b.code === "string" ? b.code : "";
  const message = [400, 403, 429, 503].includes(status) && typeof b.error === "string" ? b.error : "";
  const reason = typeof b.reason === "string" ? b.reason : "";
  if (status === 429 || bodyCode === "too_many") {
    let after: number = typeof b.retry_after_seconds === "number" ? b.retry_after_seconds : NaN;
    if (typeof b.retry_after_seconds !== "number") after = retryAfterHeader !== null ? Number(retryAfterHeader) : 0;
    if (!Number.isFinite(after) || after <= 0) after = 60;
    return { code: "too_many", retryAfter: after, message, reason };
  }
  if (bodyCode === "bad_email" || bodyCode === "invalid_code" || bodyCode === "expired_code") {
    return { code: bodyCode, retryAfter: 0, message, reason };
  }
  if (status === 403) return { code: "banned", retryAfter: 0, message, reason };
  return { code: "server", retryAfter: 0, message, reason };
}

export function failureText(f: Failure, lang: string, t: Dictionary): string {
  if (f.message && (lang === "en" || lang === "es")) return f.message;
  switch (f.code) {
    case "bad_email":
      return t.auth.errBadEmail;
    case "too_many":
      return t.auth.errCodeTooMany(f.retryAfter);
    case "invalid_code":
      return t.auth.errInvalidCode;
    case "expired_code":
      return t.auth.errExpiredCode;
    case "network":
      return t.auth.errCodeNetwork;
    default:
      return f.message || t.auth.errCodeServer;
  }
}

/**
 * Whether an error of the hosted auth service's client is a request that got no answer (the
 * network failed): the client reports it with the browser engine's own words ("Load failed",
 * "Failed to fetch"), which tell the user nothing, so the page says what the e-mail code path says.
 */
export function isAuthNetworkError(error: unknown): boolean {
  if (!error || typeof error !== "object") return false;
  const e = error as { name?: unknown; status?: unknown };
  return e.name === "AuthRetryableFetchError" && e.status === 0;
}

export type CodeAnswer = { ok: true; body: Record<string, unknown> } | { ok: false; failure: Failure };

/** POSTs to the pages' backend; no answer within 20 s counts as a network failure. */
export async function postCode(path: string, body: Record<string, unknown>): Promise<CodeAnswer> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), CODE_TIMEOUT_MS);
  try {
    const res = await fetch(config.BACKEND_URL + path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      signal: abort.signal,
    });
    let parsed: unknown = null;
    try {
      parsed = await res.json();
    } catch {
      parsed = null;
    }
    if (res.status === 200) return { ok: true, body: (parsed && typeof parsed === "object" ? parsed : {}) as Record<string, unknown> };
    return { ok: false, failure: failureRecord(res.status, parsed, res.headers.get("Retry-After")) };
  } catch {
    return { ok: false, failure: failureRecord(null, null, null) };
  } finally {
    clearTimeout(timer);
  }
}

/** Rejects with "timed out" when `p` takes longer than `ms`. */
export function withTimeout<T>(p: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return Promise.race([
    p,
    new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject("timed out"), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}
