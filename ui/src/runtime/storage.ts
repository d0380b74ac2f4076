// Local storage that never stops a page: every read and write is wrapped, a failed read gives
// none and a failed write reports false.
function area(): Storage | null {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null;
  } catch {
    return null;
  }
}

export function readKey(key: string): string | null {
  try {
    const s = area();
    return s ? s.getItem(key) : null;
  } catch {
    return null;
  }
}

/** Reads a key, telling a failed read apart from a missing key. */
export function probeKey(key: string): { ok: true; value: string | null } | { ok: false } {
  try {
    const s = area();
    if (!s) return { ok: false };
    return { ok: true, value: s.getItem(key) };
  } catch {
    return { ok: false };
  }
}

export function writeKey(key: string, value: string): boolean {
  try {
    const s = area();
    if (!s) return false;
    s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeKey(key: string): void {
  try {
    area()?.removeItem(key);
  } catch {
    /* ignored */
  }
}
