// A scripted desktop shell for page-logic tests: answers invocations from a table of handlers
// and records every call.
type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface ScriptedShell {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  on(cmd: string, handler: Handler): void;
  fail(cmd: string, message: string): void;
}

/** Installs the shell; a handler that throws makes the call fail with what it threw. */
export function installScriptedShell(): ScriptedShell {
  const handlers = new Map<string, Handler>();
  const shell: ScriptedShell = {
    calls: [],
    on: (cmd, h) => void handlers.set(cmd, h),
    fail: (cmd, message) =>
      void handlers.set(cmd, () => {
        throw message;
      }),
  };
  (globalThis as Record<string, unknown>).__sorvInvoke = async (m: { cmd: string; args: Record<string, unknown> }) => {
    shell.calls.push({ cmd: m.cmd, args: m.args });
    const h = handlers.get(m.cmd);
    if (!h) return JSON.stringify({ ok: false, value: `Command ${m.cmd} not found` });
    try {
      const value = await h(m.args);
      return JSON.stringify({ ok: true, value: value === undefined ? null : value });
    } catch (e) {
      return JSON.stringify({ ok: false, value: e });
    }
  };
  return shell;
}

/** A memory local storage, optionally failing every access. */
export function installMemoryStorage(failing = false): Map<string, string> {
  const data = new Map<string, string>();
  const guard = () => {
    if (failing) throw new Error("storage unavailable");
  };
  (globalThis as Record<string, unknown>).localStorage = {
    getItem: (k: string) => (guard(), data.has(k) ? data.get(k)! : null),
    setItem: (k: string, v: string) => (guard(), void data.set(k, String(v))),
    removeItem: (k: string) => (guard(), void data.delete(k)),
  };
  return data;
}
