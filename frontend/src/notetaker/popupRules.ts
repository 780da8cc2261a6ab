// What the meeting popup says: its small line, its title, whether its mark is active and which
// buttons it offers, for a payload at a given time.
import type { PopupPayload } from "../lib/pendingCommands";
import type { Translate } from "./kit/format";

export const POPUP_CLOCK_MS = 1000;
export const CONSENT_REQUIRED = "consent_required";

export type PopupButton = "startDetected" | "stop" | "startNotes" | "joinStart";

export interface PopupView {
  line: string;
  title: string;
  active: boolean;
  buttons: PopupButton[];
  // The button drawn in the brand colour.
  primary: PopupButton | null;
}

// The reminder's line for a meeting that starts `d` ms after now.
export function reminderLine(d: number, t: Translate): string {
  if (d > 0 && d < 45_000) return t("notetaker.popup.startsInSeconds", { count: Math.max(1, Math.ceil(d / 1000)) });
  if (d >= 45_000) return t("notetaker.popup.startsIn", { count: Math.max(1, Math.round(d / 60_000)) });
  const c = Math.floor(-d / 60_000);
  return c < 1 ? t("notetaker.popup.startedNow") : t("notetaker.popup.startedAgo", { count: c });
}

export function popupView(payload: PopupPayload | null, now: number, t: Translate): PopupView | null {
  if (!payload) return null;
  if (payload.kind === "detected") {
    const title = payload.event?.title || t("notetaker.popup.callIn", { app: payload.app ?? "" }).trim();
    return {
      line: `${t("notetaker.popup.detected")} · ${t("notetaker.popup.now")}`,
      title,
      active: true,
      buttons: ["startDetected"],
      primary: "startDetected",
    };
  }
  if (payload.kind === "started") {
    return { line: t("notetaker.popup.started"), title: payload.title ?? "", active: true, buttons: ["stop"], primary: null };
  }
  const event = payload.event;
  if (!event) return null;
  const d = event.start_ms - now;
  const linked = !!event.join_url;
  return {
    line: reminderLine(d, t),
    title: event.title,
    active: d < 120_000,
    buttons: linked ? ["startNotes", "joinStart"] : ["startNotes"],
    primary: linked ? "joinStart" : "startNotes",
  };
}
