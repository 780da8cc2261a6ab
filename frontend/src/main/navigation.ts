// What the main window shows, and the requests its parts send each other: the current section,
// the settings dialog, an onboarding preview, a release note to preview, and the notes page's
// open and consent requests.
import { create } from "zustand";
import type { ReleaseNote, SectionKey } from "./frame/frameRules";
import type { StartRequest } from "./notes/notetakerUiStore";

export type PreviewStep = "accessibility" | "model";

export interface NavigationState {
  section: SectionKey;
  settingsDialog: { open: boolean; section: string };
  preview: PreviewStep | null;
  // A release note shown by the debug page's preview (closing it stores nothing).
  previewNote: ReleaseNote | null;
  // For the notes page: a note to open (null opens the list); the number changes with each request.
  noteRequest: { id: string | null; serial: number } | null;
  // For the notes page: the consent dialog, with the start that was refused for the lack of it (if
  // known); the number changes with each request.
  consentRequest: number;
  consentStart: StartRequest | null;
  // The onboarding ended in this page's life: the user is new here, not back.
  onboardedNow: boolean;

  showSection(section: SectionKey): void;
  openSettingsDialog(section?: string): void;
  closeSettingsDialog(): void;
  startPreview(step: PreviewStep): void;
  endPreview(): void;
  showPreviewNote(note: ReleaseNote | null): void;
  requestNote(id: string | null): void;
  requestConsent(start: StartRequest | null): void;
  markOnboarded(): void;
}

export const useNavigation = create<NavigationState>()((set) => ({
  section: "home",
  settingsDialog: { open: false, section: "general" },
  preview: null,
  previewNote: null,
  noteRequest: null,
  consentRequest: 0,
  consentStart: null,
  onboardedNow: false,
  showSection: (section) => set({ section }),
  openSettingsDialog: (section = "general") => set({ settingsDialog: { open: true, section } }),
  closeSettingsDialog: () => set((s) => ({ settingsDialog: { ...s.settingsDialog, open: false } })),
  startPreview: (preview) => set({ preview }),
  endPreview: () => set({ preview: null }),
  showPreviewNote: (previewNote) => set({ previewNote }),
  requestNote: (id) => set((s) => ({ noteRequest: { id, serial: (s.noteRequest?.serial ?? 0) + 1 } })),
  requestConsent: (start) => set((s) => ({ consentRequest: s.consentRequest + 1, consentStart: start })),
  markOnboarded: () => set({ onboardedNow: true }),
}));
