// The boot screen: the app's mark, the stage's text and a progress bar; after 8 s in one stage, or
// at once when stuck, the help row with "Try again" and "Sign in fresh".
import { useEffect, useState } from "preact/hooks";
import type { Dictionary } from "../runtime";
import { Mark } from "./marks";

export type BootStage = "loading-settings" | "connecting" | "almost-there" | "stuck";

const widths: Record<BootStage, number> = { "loading-settings": 30, connecting: 65, "almost-there": 88, stuck: 88 };
export const HELP_ROW_AFTER_MS = 8_000;

export function BootScreen(props: { stage: BootStage; t: Dictionary; onTryAgain(): void; onSignInFresh(): void }) {
  const { stage, t } = props;
  const [late, setLate] = useState(false);
  const [width, setWidth] = useState(8);
  useEffect(() => {
    setLate(false);
    const timer = setTimeout(() => setLate(true), HELP_ROW_AFTER_MS);
    const frame = requestAnimationFrame(() => setWidth(widths[stage]));
    return () => {
      clearTimeout(timer);
      cancelAnimationFrame(frame);
    };
  }, [stage]);
  const text = {
    "loading-settings": t.loading.settings,
    connecting: t.loading.account,
    "almost-there": t.loading.almost,
    stuck: t.loading.slow,
  }[stage];
  const help = stage === "stuck" || late;
  return (
    <div class="flex h-full items-center justify-center bg-[var(--bg)]" data-boot-stage={stage}>
      <div class="flex w-full max-w-[420px] flex-col items-center gap-4 px-6 text-center">
        <Mark size={56} />
        <h1 class="text-2xl font-bold">Sorvanel</h1>
        <p class="sv-muted" data-boot-text>
          {text}
        </p>
        <div class="h-1.5 w-full overflow-hidden rounded-full bg-[var(--surf)]">
          <div
            class="h-full rounded-full bg-[var(--acc)]"
            style={{ width: `${width}%`, transition: "width 0.6s ease-out" }}
            data-boot-progress={widths[stage]}
          />
        </div>
        {help && (
          <div class="mt-2 flex flex-col items-center gap-3" data-help-row>
            <p class="sv-muted text-sm">{t.loading.holdingUp}</p>
            <div class="flex gap-2">
              <button class="sv-btn sv-btn-primary" onClick={props.onTryAgain}>
                {t.loading.tryAgain}
              </button>
              <button class="sv-btn" onClick={props.onSignInFresh}>
                {t.loading.signInFresh}
              </button>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
