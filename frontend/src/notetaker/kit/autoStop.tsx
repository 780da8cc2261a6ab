// The countdown to an automatic stop of a meeting recording, and its warning banner.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../lib/commands";

export const COUNTDOWN_TICK_MS = 250;

// Whole seconds left until the deadline, never below 0; none without a deadline.
export function secondsLeft(deadline: number | null | undefined, now: number): number | null {
  if (deadline === null || deadline === undefined || !Number.isFinite(deadline)) return null;
  return Math.max(0, Math.ceil((deadline - now) / 1000));
}

// The seconds left, recomputed every 250 ms; the timer exists only while a deadline is given.
export function useCountdown(deadline: number | null | undefined): number | null {
  const [now, setNow] = useState(() => Date.now());
  const active = secondsLeft(deadline, 0) !== null;
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), COUNTDOWN_TICK_MS);
    return () => clearInterval(timer);
  }, [active, deadline]);
  return secondsLeft(deadline, now);
}

export function keepRecording(): void {
  commands.notetakerKeepRecording().catch(() => {});
}

export function stoppingInText(t: (key: string, options?: Record<string, unknown>) => string, seconds: number): string {
  return t("notetaker.autoStop.stoppingIn", { seconds, defaultValue: "Stopping in {{seconds}}s" });
}

export function AutoStopBanner({ seconds }: { seconds: number }) {
  const { t } = useTranslation();
  return (
    <div className="nt-autostop" role="status" aria-live="polite">
      <div className="nt-autostop-text">
        <span className="nt-autostop-title">{t("notetaker.autoStop.title")}</span>
        <span className="nt-autostop-line">{stoppingInText(t, seconds)}</span>
      </div>
      <button type="button" className="nt-btn nt-btn-primary nt-btn-sm" onClick={keepRecording}>
        {t("notetaker.autoStop.keep")}
      </button>
    </div>
  );
}
