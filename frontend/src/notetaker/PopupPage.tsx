// The meeting popup: a banner for a meeting about to start, a detected call, or notes that have
// just started, with the buttons that act on it.
import { X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { FireSwirl } from "../components/FireSwirl";
import { commands } from "../lib/commands";
import { DRAG_ATTRIBUTE } from "../lib/dragRegion";
import { useEvent, useNow } from "../lib/hooks";
import type { PopupPayload, Result } from "../lib/pendingCommands";
import { CONSENT_REQUIRED, POPUP_CLOCK_MS, popupView, type PopupButton } from "./popupRules";

const dismiss = () => commands.notetakerDismissPopup().catch(() => {});

// After a start from the popup: a refusal for lack of consent sends the user to the main window,
// which asks for it; the popup closes in every case.
async function afterStart(start: Promise<Result<string, string>>): Promise<void> {
  try {
    const r = await start;
    if (r.status === "error" && r.error === CONSENT_REQUIRED) await commands.notetakerOpenMain(null).catch(() => {});
  } catch {
    // A failure of the bridge: nothing more to do than close.
  }
  await dismiss();
}

export function PopupPage() {
  const { t } = useTranslation();
  const [payload, setPayload] = useState<PopupPayload | null>(null);
  const now = useNow(POPUP_CLOCK_MS);
  const dismissTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    let alive = true;
    commands
      .notetakerPopupData()
      .then((p) => {
        if (alive && p) setPayload(p);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);
  useEvent<PopupPayload | null>("notetaker-popup", (p) => setPayload(p ?? null));

  // The popup closes itself at its dismissal time; a new payload replaces the timer.
  useEffect(() => {
    clearTimeout(dismissTimer.current);
    const at = payload?.dismiss_at_ms;
    if (at === null || at === undefined) return;
    dismissTimer.current = setTimeout(() => void dismiss(), Math.max(0, at - Date.now()));
    return () => clearTimeout(dismissTimer.current);
  }, [payload]);

  const view = popupView(payload, now, t);
  if (!payload || !view) return null;

  const act = (button: PopupButton) => {
    if (button === "startDetected") void afterStart(commands.notetakerStartDetected());
    else if (button === "stop") void commands.notetakerStop().catch(() => {}).finally(() => void dismiss());
    else if (payload.event) void afterStart(commands.notetakerJoinAndStart(payload.event.id, button === "joinStart"));
  };
  const label: Record<PopupButton, string> = {
    startDetected: t("notetaker.start"),
    stop: t("notetaker.widget.stop"),
    startNotes: t("notetaker.popup.startNotes"),
    joinStart: t("notetaker.popup.joinStart"),
  };
  return (
    <div className="nt-popup" {...{ [DRAG_ATTRIBUTE]: "deep" }} data-kind={payload.kind}>
      <FireSwirl size={18} idle={!view.active} />
      <div className="nt-popup-text">
        <div className="nt-popup-line">{view.line}</div>
        <div className="nt-popup-title">{view.title}</div>
      </div>
      <div className="nt-popup-buttons">
        {view.buttons.map((b) => (
          <button key={b} type="button" className={b === view.primary ? "nt-popup-button is-primary" : "nt-popup-button"} onClick={() => act(b)}>
            {label[b]}
          </button>
        ))}
        <button type="button" className="nt-popup-close" aria-label={t("notetaker.popup.close")} title={t("notetaker.popup.close")} onClick={() => void dismiss()}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
    </div>
  );
}

export default PopupPage;
