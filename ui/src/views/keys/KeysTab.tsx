// The API keys tab (no backend URL): stores, replaces and tests the user's own provider keys. The
// key itself only travels to the core, which keeps it in the system keyring.
import { useContext, useEffect, useRef, useState } from "preact/hooks";
import { api, useUiLanguage } from "../../runtime";
import { ShellContext, type Provider } from "../../app/shellContext";
import { Section, useLive } from "../controls";

const rows: Array<{ provider: Provider; label: string; hint: string }> = [
  { provider: "groq", label: "Groq", hint: "Primary STT (fast + cheap)" },
  { provider: "openai", label: "OpenAI", hint: "Whisper API fallback" },
  { provider: "anthropic", label: "Anthropic", hint: "Claude Haiku 4.5 cleanup" },
];

export default function KeysTab() {
  const { t } = useUiLanguage();
  return (
    <div class="flex flex-col gap-6" data-keys-view>
      <Section title={t.settings.keysTitle} note={t.settings.keysDesc} id="keys">
        {rows.map((r) => (
          <KeyRow key={r.provider} {...r} />
        ))}
      </Section>
    </div>
  );
}

function KeyRow({ provider, label, hint }: { provider: Provider; label: string; hint: string }) {
  const shell = useContext(ShellContext)!;
  const live = useLive();
  const has = shell.keyFlags[provider];
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (open) field.current?.focus();
  }, [open]);

  const save = async () => {
    const key = text.trim();
    if (!key) return;
    setSaving(true);
    try {
      await api.setApiKey(provider, key);
      if (!live.current) return;
      setText("");
      setOpen(false);
      // An earlier test's verdict was about the key just replaced.
      setResult(null);
      shell.setKeyFlag(provider, true);
    } catch {
      /* the editor stays open */
    } finally {
      if (live.current) setSaving(false);
    }
  };
  const test = async () => {
    setTesting(true);
    let ok = false;
    try {
      ok = (await api.testApiKey<boolean>(provider)) === true;
    } catch {
      ok = false;
    }
    if (!live.current) return;
    setTesting(false);
    setResult(ok ? "✓ OK" : "✗ Failed");
  };

  return (
    <div class="flex flex-col gap-2 border-t border-[var(--line)] pt-4 first:border-t-0 first:pt-0" data-key-row={provider}>
      <div class="flex flex-wrap items-center justify-between gap-3">
        <div class="min-w-0">
          <div class="flex items-center gap-2 font-semibold">
            {label}
            {has && (
              <span class="rounded-full bg-[color-mix(in_srgb,var(--v-em)_18%,transparent)] px-2 py-0.5 text-xs text-[var(--v-em)]" data-connected>
                Connected
              </span>
            )}
          </div>
          <div class="sv-muted text-sm">{hint}</div>
        </div>
        <div class="flex items-center gap-2">
          {result && !testing && (
            <span class={`text-sm ${result.startsWith("✓") ? "sv-ok" : "sv-error"}`} data-test-result>
              {result}
            </span>
          )}
          {has && !open && (
            <button class="sv-btn sv-btn-small" disabled={testing} onClick={() => void test()} data-test-key>
              {testing ? "Testing…" : "Test"}
            </button>
          )}
          <button class="sv-btn sv-btn-small" onClick={() => setOpen(!open)} data-toggle-editor>
            {open ? "Cancel" : has ? "Replace" : "Add"}
          </button>
        </div>
      </div>
      {open && (
        <div class="flex gap-2" data-key-editor>
          <input
            ref={field}
            type="password"
            class="sv-input font-mono"
            placeholder="paste api key"
            autoComplete="off"
            spellcheck={false}
            value={text}
            onInput={(e) => setText((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => e.key === "Enter" && void save()}
            data-key-input
          />
          <button class="sv-btn sv-btn-small sv-btn-primary" disabled={saving || text.trim() === ""} onClick={() => void save()} data-save-key>
            Save
          </button>
        </div>
      )}
    </div>
  );
}
