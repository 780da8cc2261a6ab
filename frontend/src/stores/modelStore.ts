// The main window's model store: the model list, the active model and the progress of
// downloads, verification and extraction, following the back end's model events.
import { useEffect } from "react";
import { create } from "zustand";
import { commands } from "../lib/commands";
import { listen } from "../lib/ipc";
import type { ModelInfo } from "../lib/pendingCommands";
import { toast } from "../lib/toast";

export interface DownloadProgress {
  model_id: string;
  downloaded: number;
  total: number;
  percentage: number;
}

export interface DownloadStats {
  startTime: number;
  lastUpdate: number;
  totalDownloaded: number;
  speed: number; // megabytes (1,048,576 bytes) per second
}

const MEGABYTE = 1048576;

// The smoothed download speed after one progress report at time `now` (milliseconds). Reports
// within half a second of the last update leave the figure as it is.
export function nextDownloadStats(previous: DownloadStats | undefined, progress: DownloadProgress, now: number): DownloadStats {
  if (!previous) return { startTime: now, lastUpdate: now, totalDownloaded: progress.downloaded, speed: 0 };
  const seconds = (now - previous.lastUpdate) / 1000;
  if (seconds <= 0.5) return previous;
  const rate = Math.max(0, (progress.downloaded - previous.totalDownloaded) / MEGABYTE / seconds);
  const speed = previous.speed > 0 ? 0.8 * previous.speed + 0.2 * rate : rate;
  return { ...previous, lastUpdate: now, totalDownloaded: progress.downloaded, speed: Math.max(0, speed) };
}

export interface ModelState {
  models: ModelInfo[];
  currentModel: string;
  downloadingModels: Set<string>;
  verifyingModels: Set<string>;
  extractingModels: Set<string>;
  downloadProgress: Record<string, DownloadProgress>;
  downloadStats: Record<string, DownloadStats>;
  // Why the last download of a model failed, shown on its card until the next try.
  downloadErrors: Record<string, string>;
  loading: boolean;
  error: string | null;
  initialized: boolean;
  isRescanning: boolean;

  loadModels(): Promise<void>;
  loadCurrentModel(): Promise<void>;
  rescanLocalModels(): Promise<void>;
  selectModel(id: string): Promise<boolean>;
  downloadModel(id: string): Promise<boolean>;
  cancelDownload(id: string): Promise<boolean>;
  deleteModel(id: string): Promise<boolean>;
  getModelInfo(id: string): ModelInfo | undefined;
  isModelDownloading(id: string): boolean;
  isModelVerifying(id: string): boolean;
  isModelExtracting(id: string): boolean;
  getDownloadProgress(id: string): DownloadProgress | undefined;
  initialize(): Promise<void>;
}

function without<T>(record: Record<string, T>, id: string): Record<string, T> {
  const copy = { ...record };
  delete copy[id];
  return copy;
}

function setWith(set: Set<string>, id: string, on: boolean): Set<string> {
  const copy = new Set(set);
  if (on) copy.add(id);
  else copy.delete(id);
  return copy;
}

let initializing: Promise<void> | null = null;

// Clock of the download-speed figure; tests replace it.
export const modelStoreClock = { now: () => Date.now() };

export const useModelStore = create<ModelState>()((set, get) => {
  const dropDownload = (id: string) =>
    set((s) => ({
      downloadingModels: setWith(s.downloadingModels, id, false),
      verifyingModels: setWith(s.verifyingModels, id, false),
      downloadProgress: without(s.downloadProgress, id),
      downloadStats: without(s.downloadStats, id),
    }));

  return {
    models: [],
    currentModel: "",
    downloadingModels: new Set(),
    verifyingModels: new Set(),
    extractingModels: new Set(),
    downloadProgress: {},
    downloadStats: {},
    downloadErrors: {},
    loading: true,
    error: null,
    initialized: false,
    isRescanning: false,

    async loadModels() {
      try {
        const result = await commands.getAvailableModels();
        if (result.status === "ok") {
          set((s) => {
            const downloading = new Set(s.downloadingModels);
            const marked = new Set(result.data.filter((m) => m.is_downloading).map((m) => m.id));
            for (const id of marked) downloading.add(id);
            for (const id of [...downloading]) if (!marked.has(id) && !s.downloadProgress[id]) downloading.delete(id);
            return { models: result.data, error: null, downloadingModels: downloading };
          });
        } else {
          set({ error: `Failed to load models: ${result.error}` });
        }
      } catch (e) {
        set({ error: `Failed to load models: ${e}` });
      } finally {
        set({ loading: false });
      }
    },

    async loadCurrentModel() {
      try {
        const result = await commands.getCurrentModel();
        if (result.status === "ok") set({ currentModel: result.data });
      } catch (e) {
        console.error("Failed to load current model:", e);
      }
    },

    async rescanLocalModels() {
      set({ isRescanning: true });
      try {
        const result = await commands.rescanLocalModels();
        if (result.status === "error") set({ error: `Failed to rescan models: ${result.error}` });
      } catch (e) {
        set({ error: `Failed to rescan models: ${e}` });
      } finally {
        set({ isRescanning: false });
      }
    },

    async selectModel(id) {
      set({ error: null });
      try {
        const result = await commands.setActiveModel(id);
        if (result.status === "ok") {
          set({ currentModel: id });
          return true;
        }
        set({ error: `Failed to switch to model: ${result.error}` });
      } catch (e) {
        set({ error: `Failed to switch to model: ${e}` });
      }
      return false;
    },

    async downloadModel(id) {
      set((s) => ({
        error: null,
        downloadingModels: setWith(s.downloadingModels, id, true),
        downloadProgress: { ...s.downloadProgress, [id]: { model_id: id, downloaded: 0, total: 0, percentage: 0 } },
        downloadErrors: without(s.downloadErrors, id),
      }));
      let failure: string | null = null;
      try {
        const result = await commands.downloadModel(id);
        if (result.status === "ok") return true;
        failure = result.error;
      } catch (e) {
        failure = e instanceof Error ? e.message : String(e);
      }
      set((s) => ({
        downloadingModels: setWith(s.downloadingModels, id, false),
        downloadProgress: without(s.downloadProgress, id),
        downloadStats: without(s.downloadStats, id),
        // The failure event usually said it first; the answer keeps it when no event came.
        downloadErrors: failure && !s.downloadErrors[id] ? { ...s.downloadErrors, [id]: failure } : s.downloadErrors,
      }));
      return false;
    },

    async cancelDownload(id) {
      set({ error: null });
      try {
        const result = await commands.cancelDownload(id);
        if (result.status === "ok") {
          dropDownload(id);
          await get().loadModels();
          return true;
        }
        set({ error: `Failed to cancel download: ${result.error}` });
      } catch (e) {
        set({ error: `Failed to cancel download: ${e}` });
      }
      return false;
    },

    async deleteModel(id) {
      set({ error: null });
      try {
        const result = await commands.deleteModel(id);
        if (result.status === "ok") {
          await Promise.all([get().loadModels(), get().loadCurrentModel()]);
          return true;
        }
        set({ error: `Failed to delete model: ${result.error}` });
      } catch (e) {
        set({ error: `Failed to delete model: ${e}` });
      }
      return false;
    },

    getModelInfo: (id) => get().models.find((m) => m.id === id),
    isModelDownloading: (id) => get().downloadingModels.has(id),
    isModelVerifying: (id) => get().verifyingModels.has(id),
    isModelExtracting: (id) => get().extractingModels.has(id),
    getDownloadProgress: (id) => get().downloadProgress[id],

    initialize() {
      if (initializing) return initializing;
      initializing = (async () => {
        await Promise.all([get().loadModels(), get().loadCurrentModel()]);
        const reload = () => void Promise.all([get().loadModels(), get().loadCurrentModel()]);
        const on = <T,>(event: string, handle: (payload: T) => void) =>
          listen<T>(event, (record) => handle(record.payload)).catch(() => {});
        await Promise.all([
          on("model-state-changed", reload),
          on<DownloadProgress>("model-download-progress", (p) =>
            set((s) => ({
              downloadProgress: { ...s.downloadProgress, [p.model_id]: p },
              downloadStats: {
                ...s.downloadStats,
                [p.model_id]: nextDownloadStats(s.downloadStats[p.model_id], p, modelStoreClock.now()),
              },
            })),
          ),
          on<string>("model-download-complete", (id) => {
            dropDownload(id);
            set((s) => ({ downloadErrors: without(s.downloadErrors, id) }));
            void get().loadModels();
          }),
          on<{ model_id: string; error: string }>("model-download-failed", (p) => {
            dropDownload(p.model_id);
            set((s) => ({ error: p.error, downloadErrors: { ...s.downloadErrors, [p.model_id]: p.error } }));
            toast.error(p.error);
          }),
          on<string>("model-verification-started", (id) => set((s) => ({ verifyingModels: setWith(s.verifyingModels, id, true) }))),
          on<string>("model-verification-completed", (id) =>
            set((s) => ({ verifyingModels: setWith(s.verifyingModels, id, false) })),
          ),
          on<string>("model-extraction-started", (id) => set((s) => ({ extractingModels: setWith(s.extractingModels, id, true) }))),
          on<string>("model-extraction-completed", (id) => {
            set((s) => ({ extractingModels: setWith(s.extractingModels, id, false) }));
            void get().loadModels();
          }),
          on<{ model_id: string; error: string }>("model-extraction-failed", (p) =>
            set((s) => ({
              extractingModels: setWith(s.extractingModels, p.model_id, false),
              error: `Failed to extract model: ${p.error}`,
            })),
          ),
          on<string>("model-download-cancelled", dropDownload),
          on("model-deleted", reload),
          on("models-updated", reload),
        ]);
        set({ initialized: true });
      })();
      return initializing;
    },
  };
});

export function useModels() {
  const store = useModelStore();
  useEffect(() => {
    void store.initialize();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  return store;
}
