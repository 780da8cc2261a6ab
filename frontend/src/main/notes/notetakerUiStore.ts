// What the main window's parts ask of the notes page and the settings dialog: a note to open, the
// consent dialog with the start that waits for it, and the settings section to show.
import { create } from "zustand";

export type StartRequest = { kind: "start"; title: string | null } | { kind: "join"; eventId: string; join: boolean };

// The start that "notetaker-consent-required" says was refused (from the tray, the popup or a
// page); null for anything else.
export function asStartRequest(value: unknown): StartRequest | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (v.kind === "start" && (v.title === null || v.title === undefined || typeof v.title === "string"))
    return { kind: "start", title: typeof v.title === "string" ? v.title : null };
  if (v.kind === "join" && typeof v.eventId === "string" && v.eventId !== "") return { kind: "join", eventId: v.eventId, join: v.join === true };
  return null;
}

export type SettingsSection = "general" | "system" | "notetaker" | "calendars" | "import" | "claude" | "data";
export const SETTINGS_SECTIONS: readonly SettingsSection[] = ["general", "system", "notetaker", "calendars", "import", "claude", "data"];

export function asSettingsSection(value: unknown): SettingsSection {
  return SETTINGS_SECTIONS.includes(value as SettingsSection) ? (value as SettingsSection) : "general";
}

export interface NotetakerUiState {
  // A note to show (null: the list); n grows with each request so that two requests for the same
  // note are told apart.
  openRequest: { id: string | null; n: number } | null;
  consentOpen: boolean;
  pendingStart: StartRequest | null;
  settingsSection: SettingsSection | null;

  openSettings(section?: SettingsSection): void;
  closeSettings(): void;
  requestOpen(id: string | null): void;
  clearOpenRequest(): void;
  openConsent(request: StartRequest | null): void;
  closeConsent(): void;
}

// The number of the last open request, kept when a request is cleared.
let lastRequest = -1;

export const useNotetakerUi = create<NotetakerUiState>()((set) => ({
  openRequest: null,
  consentOpen: false,
  pendingStart: null,
  settingsSection: null,
  openSettings: (section = "general") => set({ settingsSection: section }),
  closeSettings: () => set({ settingsSection: null }),
  requestOpen: (id) => set({ openRequest: { id, n: ++lastRequest } }),
  clearOpenRequest: () => set({ openRequest: null }),
  openConsent: (request) => set({ consentOpen: true, pendingStart: request }),
  closeConsent: () => set({ consentOpen: false, pendingStart: null }),
}));
