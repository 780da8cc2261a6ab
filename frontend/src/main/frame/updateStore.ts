// What the last update check the user asked for found, for the about page to say, and the
// update checker's way to fetch the update it found.
import { create } from "zustand";
import type { UpdateOutcome } from "./frameRules";

export interface UpdateState {
  // null until the user asks for a check in this page's life.
  outcome: UpdateOutcome | null;
  install: () => void;
  setOutcome(outcome: UpdateOutcome | null): void;
  setInstall(install: () => void): void;
}

export const useUpdateStore = create<UpdateState>()((set) => ({
  outcome: null,
  install: () => {},
  setOutcome: (outcome) => set({ outcome }),
  setInstall: (install) => set({ install }),
}));
