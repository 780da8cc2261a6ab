// The main window's settings store: a copy of the settings that changes at once while the
// command that stores the change runs in the background, and follows the back end's events.
import type { AppSettings } from "@bindings";
import { useEffect } from "react";
import { create } from "zustand";
import { commands } from "../lib/commands";
import { listen } from "../lib/ipc";
import type { AudioDevice, CustomSounds, Result } from "../lib/pendingCommands";
import { toast } from "../lib/toast";
import { rollBackFailedKey, SETTING_RULES, SETTINGS_WITHOUT_COMMAND, withDeviceDefaults, type SettingKey } from "./settingRules";

export const DEFAULT_DEVICE: AudioDevice = { index: "default", name: "Default", is_default: true };

type Bindings = NonNullable<AppSettings["bindings"]>;

export interface SettingsState {
  settings: AppSettings | null;
  defaultSettings: AppSettings | null;
  isLoading: boolean;
  updating: Record<string, boolean>;
  audioDevices: AudioDevice[];
  outputDevices: AudioDevice[];
  customSounds: CustomSounds;
  postProcessModelOptions: Record<string, string[]>;
  updateChecksLocked: boolean | undefined;

  getSetting<K extends SettingKey>(key: K): AppSettings[K] | undefined;
  isUpdating(key: string): boolean;
  updateSetting<K extends SettingKey>(key: K, value: AppSettings[K]): Promise<void>;
  resetSetting(key: SettingKey): Promise<void>;
  refreshSettings(): Promise<void>;
  refreshAudioDevices(): Promise<void>;
  refreshOutputDevices(): Promise<void>;
  // Why the sound did not play (shown beside the preview), or null once it played.
  playTestSound(kind: "start" | "stop"): Promise<string | null>;
  checkCustomSounds(): Promise<void>;
  updateBinding(id: string, binding: string): Promise<void>;
  resetBinding(id: string): Promise<void>;
  setPostProcessProvider(providerId: string): Promise<void>;
  updatePostProcessBaseUrl(providerId: string, url: string): Promise<void>;
  updatePostProcessApiKey(providerId: string, key: string): Promise<void>;
  updatePostProcessModel(providerId: string, model: string): Promise<void>;
  fetchPostProcessModels(providerId: string): Promise<string[]>;
  initialize(): Promise<void>;
}

// A list as the device selectors show it: "Default" first, then the devices but the system's
// own default entries.
export function deviceList(devices: readonly AudioDevice[]): AudioDevice[] {
  return [DEFAULT_DEVICE, ...devices.filter((d) => d.name !== "Default" && d.name !== "default")];
}

let initializing: Promise<void> | null = null;

export const useSettingsStore = create<SettingsState>()((set, get) => {
  const flag = (key: string, on: boolean) =>
    set((s) => {
      const updating = { ...s.updating };
      if (on) updating[key] = true;
      else delete updating[key];
      return { updating };
    });

  const setProviderModels = (providerId: string, models: string[]) =>
    set((s) => ({ postProcessModelOptions: { ...s.postProcessModelOptions, [providerId]: models } }));

  const loadDevices = async (
    fetch: () => Promise<Result<AudioDevice[], string>>,
    field: "audioDevices" | "outputDevices",
    failure: string,
  ) => {
    try {
      const result = await fetch();
      set({ [field]: result.status === "ok" ? deviceList(result.data) : [DEFAULT_DEVICE] } as Partial<SettingsState>);
    } catch (e) {
      console.error(failure, e);
      set({ [field]: [DEFAULT_DEVICE] } as Partial<SettingsState>);
    }
  };

  return {
    settings: null,
    defaultSettings: null,
    isLoading: true,
    updating: {},
    audioDevices: [DEFAULT_DEVICE],
    outputDevices: [DEFAULT_DEVICE],
    customSounds: { start: false, stop: false },
    postProcessModelOptions: {},
    updateChecksLocked: undefined,

    getSetting: (key) => get().settings?.[key],
    isUpdating: (key) => get().updating[key] === true,

    async updateSetting(key, value) {
      const oldValue = get().settings?.[key];
      flag(key, true);
      set((s) => (s.settings ? { settings: { ...s.settings, [key]: value } } : s));
      try {
        const rule = SETTING_RULES[key];
        if (!rule) {
          if (!SETTINGS_WITHOUT_COMMAND.includes(key)) console.warn("No handler for setting: " + key);
          return;
        }
        const result = await rule.call(value as never);
        if (result.status === "error" && rule.strict) {
          if (rule.toast) toast.error(result.error);
          throw result.error;
        }
      } catch (e) {
        console.error(`Failed to update setting ${key}:`, e);
        set((s) => ({ settings: rollBackFailedKey(s.settings, key, value, oldValue) as AppSettings | null }));
      } finally {
        flag(key, false);
      }
    },

    async resetSetting(key) {
      const defaults = get().defaultSettings;
      if (!defaults || defaults[key] === undefined) return;
      await get().updateSetting(key, defaults[key]);
    },

    async refreshSettings() {
      try {
        const result = await commands.getAppSettings();
        if (result.status === "ok") set({ settings: withDeviceDefaults(result.data), isLoading: false });
        else {
          console.error("Failed to load settings:", result.error);
          set({ isLoading: false });
        }
      } catch (e) {
        console.error("Failed to load settings:", e);
        set({ isLoading: false });
      }
    },

    refreshAudioDevices: () => loadDevices(() => commands.getAvailableMicrophones(), "audioDevices", "Failed to load audio devices:"),
    refreshOutputDevices: () =>
      loadDevices(() => commands.getAvailableOutputDevices(), "outputDevices", "Failed to load output devices:"),

    async playTestSound(kind) {
      try {
        const played = await commands.playTestSound(kind);
        if (played && played.status === "error") return played.error;
        return null;
      } catch (e) {
        console.error("Failed to play test sound:", e);
        return String(e);
      }
    },

    async checkCustomSounds() {
      try {
        const sounds = await commands.checkCustomSounds();
        // An answer without the two flags leaves what is known: the pages read both.
        if (sounds && typeof sounds === "object") set({ customSounds: { start: sounds.start === true, stop: sounds.stop === true } });
      } catch (e) {
        console.error("Failed to check custom sounds:", e);
      }
    },

    async updateBinding(id, binding) {
      const key = "binding_" + id;
      const bindings = get().settings?.bindings as Bindings | undefined;
      const previous = bindings?.[id]?.current_binding;
      const setCurrent = (value: string) =>
        set((s) => {
          const all = s.settings?.bindings as Bindings | undefined;
          if (!s.settings || !all?.[id]) return s;
          return { settings: { ...s.settings, bindings: { ...all, [id]: { ...all[id], current_binding: value } } } };
        });
      flag(key, true);
      setCurrent(binding);
      try {
        const result = await commands.changeBinding(id, binding);
        if (result.status === "error") throw new Error(result.error || "Failed to update binding");
        if (!result.data.success) throw new Error(result.data.error || "Failed to update binding");
      } catch (e) {
        console.error(`Failed to update binding ${id}:`, e);
        if (previous !== undefined) setCurrent(previous);
        throw e;
      } finally {
        flag(key, false);
      }
    },

    async resetBinding(id) {
      const key = "binding_" + id;
      flag(key, true);
      try {
        await commands.resetBinding(id);
        await get().refreshSettings();
      } catch (e) {
        console.error(`Failed to reset binding ${id}:`, e);
      } finally {
        flag(key, false);
      }
    },

    async setPostProcessProvider(providerId) {
      const key = "post_process_provider_id";
      const previous = get().settings?.post_process_provider_id;
      flag(key, true);
      set((s) => (s.settings ? { settings: { ...s.settings, post_process_provider_id: providerId } } : s));
      setProviderModels(providerId, []);
      try {
        await commands.setPostProcessProvider(providerId);
        await get().refreshSettings();
      } catch (e) {
        console.error("Failed to set post-process provider:", e);
        if (previous !== undefined)
          set((s) => (s.settings ? { settings: { ...s.settings, post_process_provider_id: previous } } : s));
      } finally {
        flag(key, false);
      }
    },

    async updatePostProcessBaseUrl(providerId, url) {
      const key = "post_process_base_url:" + providerId;
      flag(key, true);
      try {
        const stored = await commands.changePostProcessBaseUrlSetting(providerId, url);
        if (stored.status === "error") {
          console.error("Failed to persist base URL:", stored.error);
          return;
        }
        const cleared = await commands.changePostProcessModelSetting(providerId, "");
        if (cleared.status === "error") {
          console.error("Failed to reset model setting:", cleared.error);
          return;
        }
        setProviderModels(providerId, []);
        await get().refreshSettings();
      } catch (e) {
        console.error("Failed to update post-process base URL:", e);
      } finally {
        flag(key, false);
      }
    },

    async updatePostProcessApiKey(providerId, apiKey) {
      setProviderModels(providerId, []);
      const key = "post_process_api_key:" + providerId;
      flag(key, true);
      try {
        // A key the back end could not keep (its key file unwritable, say) is not stored: the
        // user is told why, and the field shows the key that is stored.
        const stored = await commands.changePostProcessApiKeySetting(providerId, apiKey);
        if (stored.status === 'error') toast.error(stored.error);
        await get().refreshSettings();
      } catch (e) {
        console.error("Failed to update post-process api key:", e);
      } finally {
        flag(key, false);
      }
    },

    async updatePostProcessModel(providerId, model) {
      const key = "post_process_model:" + providerId;
      flag(key, true);
      try {
        await commands.changePostProcessModelSetting(providerId, model);
        await get().refreshSettings();
      } catch (e) {
        console.error("Failed to update post-process model:", e);
      } finally {
        flag(key, false);
      }
    },

    async fetchPostProcessModels(providerId) {
      const key = "post_process_models_fetch:" + providerId;
      flag(key, true);
      try {
        const result = await commands.fetchPostProcessModels(providerId);
        if (result.status === "ok") {
          setProviderModels(providerId, result.data);
          return result.data;
        }
        console.error("Failed to fetch models:", result.error);
        return [];
      } catch (e) {
        console.error("Failed to fetch models:", e);
        return [];
      } finally {
        flag(key, false);
      }
    },

    initialize() {
      // Once per page: a second request while (or after) the first runs does nothing.
      if (initializing) return initializing;
      initializing = (async () => {
        const loadDefaults = async () => {
          try {
            const result = await commands.getDefaultSettings();
            if (result.status === "ok") set({ defaultSettings: result.data });
            else console.error("Failed to load default settings:", result.error);
          } catch (e) {
            console.error("Failed to load default settings:", e);
          }
        };
        const loadLock = async () => {
          try {
            set({ updateChecksLocked: await commands.isUpdateChecksLocked() });
          } catch (e) {
            console.error("Failed to check update checks lock state:", e);
            set({ updateChecksLocked: false });
          }
        };
        await Promise.all([loadDefaults(), get().refreshSettings(), get().checkCustomSounds(), loadLock()]);
        await listen("model-state-changed", () => void get().refreshSettings()).catch(() => {});
        await listen<{ setting?: string }>("settings-changed", (event) => {
          void get().refreshSettings();
          if (event.payload?.setting === "selected_microphone") void get().refreshAudioDevices();
        }).catch(() => {});
      })();
      return initializing;
    },
  };
});

// The settings as the pages use them; the first user starts the store's initialisation.
export function useSettings() {
  const store = useSettingsStore();
  useEffect(() => {
    if (store.isLoading) void store.initialize();
  }, [store.isLoading, store.initialize]); // eslint-disable-line react-hooks/exhaustive-deps
  return {
    settings: store.settings,
    isLoading: store.isLoading,
    isUpdating: store.isUpdating,
    audioDevices: store.audioDevices,
    outputDevices: store.outputDevices,
    audioFeedbackEnabled: store.settings?.audio_feedback ?? false,
    postProcessModelOptions: store.postProcessModelOptions,
    updateChecksLocked: store.updateChecksLocked,
    getSetting: store.getSetting,
    updateSetting: store.updateSetting,
    resetSetting: store.resetSetting,
    refreshSettings: store.refreshSettings,
    refreshAudioDevices: store.refreshAudioDevices,
    refreshOutputDevices: store.refreshOutputDevices,
    playTestSound: store.playTestSound,
    checkCustomSounds: store.checkCustomSounds,
    updateBinding: store.updateBinding,
    resetBinding: store.resetBinding,
    setPostProcessProvider: store.setPostProcessProvider,
    updatePostProcessBaseUrl: store.updatePostProcessBaseUrl,
    updatePostProcessApiKey: store.updatePostProcessApiKey,
    updatePostProcessModel: store.updatePostProcessModel,
    fetchPostProcessModels: store.fetchPostProcessModels,
    customSounds: store.customSounds,
  };
}
