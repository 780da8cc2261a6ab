// @vitest-environment jsdom
// The settings store: which command each field change calls, and what a failed change undoes.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, rejection, type FakeBridge } from "../testing/fakeBridge";
import { rollBackFailedKey } from "./settingRules";

let bridge: FakeBridge;
let store: typeof import("./settingsStore");
const settings = { theme: "light", overlay_position: "bottom", selected_channel: 1, vad_backend: "silero", app_language: "en" };

beforeEach(async () => {
  vi.resetModules();
  bridge = installFakeBridge("main");
  bridge.answer = (cmd) => (cmd === "get_app_settings" || cmd === "get_default_settings" ? { ...settings } : null);
  store = await import("./settingsStore");
  await store.useSettingsStore.getState().refreshSettings();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

const state = () => store.useSettingsStore.getState();
const sent = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

// The field -> command table, as the back end's commands are named.
const TABLE: Array<[string, unknown, string, Record<string, unknown>]> = [
  ["always_on_microphone", true, "update_microphone_mode", { alwaysOn: true }],
  ["audio_feedback", true, "change_audio_feedback_setting", { enabled: true }],
  ["audio_feedback_volume", 0.3, "change_audio_feedback_volume_setting", { volume: 0.3 }],
  ["sound_theme", "pop", "change_sound_theme_setting", { theme: "pop" }],
  ["start_hidden", true, "change_start_hidden_setting", { enabled: true }],
  ["autostart_enabled", false, "change_autostart_setting", { enabled: false }],
  ["update_checks_enabled", true, "change_update_checks_setting", { enabled: true }],
  ["show_whats_new_on_update", true, "change_show_whats_new_on_update_setting", { enabled: true }],
  ["whats_new_last_seen_version", "1.2.3", "change_whats_new_last_seen_version_setting", { version: "1.2.3" }],
  ["shortcut_activation", "toggle", "change_shortcut_activation_setting", { activation: "toggle" }],
  ["hold_threshold_ms", 250, "change_hold_threshold_ms_setting", { ms: 250 }],
  ["selected_microphone", "Default", "set_selected_microphone", { deviceName: "default" }],
  ["selected_microphone", null, "set_selected_microphone", { deviceName: "default" }],
  ["selected_microphone", "USB Mic", "set_selected_microphone", { deviceName: "USB Mic" }],
  ["selected_channel", null, "set_selected_channel", { channel: null }],
  ["selected_channel", 2, "set_selected_channel", { channel: 2 }],
  ["clamshell_microphone", "Default", "set_clamshell_microphone", { deviceName: "default" }],
  ["selected_output_device", "Default", "set_selected_output_device", { deviceName: "default" }],
  ["recording_retention_period", "days3", "update_recording_retention_period", { period: "days3" }],
  ["translate_to_english", true, "change_translate_to_english_setting", { enabled: true }],
  ["selected_language", "de", "change_selected_language_setting", { language: "de" }],
  ["overlay_position", "top", "change_overlay_position_setting", { position: "top" }],
  ["debug_mode", true, "change_debug_mode_setting", { enabled: true }],
  ["custom_words", ["Velto"], "update_custom_words", { words: ["Velto"] }],
  ["word_replacements", [{ from: "teh", to: "the" }], "update_word_replacements", { replacements: [{ from: "teh", to: "the" }] }],
  ["snippets", [{ trigger: "sig", expansion: "Best" }], "update_snippets", { snippets: [{ trigger: "sig", expansion: "Best" }] }],
  ["word_correction_threshold", 0.2, "change_word_correction_threshold_setting", { threshold: 0.2 }],
  ["paste_delay_ms", 60, "change_paste_delay_ms_setting", { ms: 60 }],
  ["paste_delay_after_ms", 90, "change_paste_delay_after_ms_setting", { ms: 90 }],
  ["reliable_paste", true, "change_reliable_paste_setting", { enabled: true }],
  ["paste_method", "direct", "change_paste_method_setting", { method: "direct" }],
  ["typing_tool", "xdotool", "change_typing_tool_setting", { tool: "xdotool" }],
  ["external_script_path", null, "change_external_script_path_setting", { path: null }],
  ["clipboard_handling", "copy_to_clipboard", "change_clipboard_handling_setting", { handling: "copy_to_clipboard" }],
  ["auto_submit", true, "change_auto_submit_setting", { enabled: true }],
  ["auto_submit_key", "ctrl_enter", "change_auto_submit_key_setting", { key: "ctrl_enter" }],
  ["history_limit", 7, "update_history_limit", { limit: 7 }],
  ["post_process_enabled", true, "change_post_process_enabled_setting", { enabled: true }],
  ["post_process_selected_prompt_id", "p1", "set_post_process_selected_prompt", { id: "p1" }],
  ["mute_while_recording", true, "change_mute_while_recording_setting", { enabled: true }],
  ["append_trailing_space", true, "change_append_trailing_space_setting", { enabled: true }],
  ["log_level", "debug", "set_log_level", { level: "debug" }],
  ["app_language", "de", "change_app_language_setting", { language: "de" }],
  ["theme", "dark", "change_theme_setting", { theme: "dark" }],
  ["experimental_enabled", true, "change_experimental_enabled_setting", { enabled: true }],
  ["lazy_stream_close", true, "change_lazy_stream_close_setting", { enabled: true }],
  ["overlay_style", "live", "change_overlay_style_setting", { style: "live" }],
  ["vad_enabled", false, "change_vad_enabled_setting", { enabled: false }],
  ["vad_backend", "earshot", "change_vad_backend_setting", { backend: "earshot" }],
  ["filler_word_removal_enabled", false, "change_filler_word_removal_enabled_setting", { enabled: false }],
  ["chinese_script", "simplified", "change_chinese_script_setting", { script: "simplified" }],
  ["show_tray_icon", false, "change_show_tray_icon_setting", { enabled: false }],
  ["transcribe_accelerator", "cpu", "change_transcribe_accelerator_setting", { accelerator: "cpu" }],
  ["ort_accelerator", "cpu", "change_ort_accelerator_setting", { accelerator: "cpu" }],
  ["transcribe_gpu_device", null, "change_transcribe_gpu_device", { device: null }],
  ["extra_recording_buffer_ms", 120, "change_extra_recording_buffer_setting", { ms: 120 }],
];

describe("settings store", () => {
  it.each(TABLE)("%s = %j calls %s with %j", async (key, value, command, args) => {
    await state().updateSetting(key as never, value as never);
    expect(sent(command)).toEqual([args]);
    expect(state().settings?.[key as keyof typeof settings]).toEqual(value);
    expect(state().isUpdating(key)).toBe(false);
  });

  it("a failed change rolls back only its own key, keeping fields changed meanwhile", async () => {
    let fail!: (e: unknown) => void;
    bridge.answer = (cmd) => (cmd === "change_theme_setting" ? new Promise((_, reject) => (fail = reject)) : null);
    const change = state().updateSetting("theme", "dark");
    expect(state().settings?.theme).toBe("dark");
    expect(state().isUpdating("theme")).toBe(true);
    await state().updateSetting("overlay_position", "top");
    fail(new Error("bridge down"));
    await change;
    expect(state().settings?.theme).toBe("light");
    expect(state().settings?.overlay_position).toBe("top");
    expect(state().isUpdating("theme")).toBe(false);
  });

  it.each([
    ["selected_channel", 3, 1, true],
    ["vad_backend", "earshot", "silero", true],
    ["theme", "dark", "dark", false],
  ])("an error answer for %s (to %j) leaves %j shown; a toast: %s", async (key, value, shown, toasted) => {
    bridge.answer = (cmd) => (cmd.startsWith("set_") || cmd.startsWith("change_") ? rejection("refused") : null);
    const toast = await import("../lib/toast");
    const spy = vi.spyOn(toast.toast, "error").mockImplementation(() => 0);
    await state().updateSetting(key as never, value as never);
    expect(state().settings?.[key as keyof typeof settings]).toBe(shown);
    expect(spy.mock.calls.length > 0).toBe(toasted && key === "vad_backend");
  });

  it("a failed change does not undo a newer successful change of the same key", () => {
    expect(rollBackFailedKey({ theme: "light" }, "theme", "dark", "system")).toEqual({ theme: "light" });
    expect(rollBackFailedKey({ theme: "dark", log_level: "info" }, "theme", "dark", "system")).toEqual({ theme: "system", log_level: "info" });
    expect(rollBackFailedKey(null, "theme", "dark", "light")).toBeNull();
  });

  it("initialises once, then follows settings-changed and reloads the microphone list", async () => {
    await Promise.all([state().initialize(), state().initialize()]);
    expect(sent("get_default_settings").length).toBe(1);
    expect(bridge.listeners("settings-changed")).toBe(1);
    expect(bridge.listeners("model-state-changed")).toBe(1);
    bridge.answer = (cmd) =>
      cmd === "get_available_microphones"
        ? [{ index: "default", name: "default", is_default: true }, { index: "3", name: "USB Mic", is_default: false }]
        : { ...settings, theme: "dark" };
    bridge.emit("settings-changed", { setting: "selected_microphone", value: "Default" });
    await vi.waitFor(() => expect(state().audioDevices.map((d) => d.name)).toEqual(["Default", "USB Mic"]));
    expect(state().settings?.theme).toBe("dark");
  });

  it("fills in the device defaults a settings answer lacks", () => {
    expect(state().settings).toMatchObject({ always_on_microphone: false, selected_microphone: "Default", clamshell_microphone: "Default", selected_output_device: "Default" });
  });

  it("puts a refused binding back and hands the failure on", async () => {
    bridge.answer = (cmd) =>
      cmd === "get_app_settings"
        ? { bindings: { transcribe: { id: "transcribe", name: "T", description: "", default_binding: "alt+space", current_binding: "ctrl+k" } } }
        : cmd === "change_binding"
          ? { success: false, binding: null, error: "taken" }
          : null;
    await state().refreshSettings();
    await expect(state().updateBinding("transcribe", "ctrl+j")).rejects.toThrow("taken");
    expect(state().settings?.bindings?.transcribe.current_binding).toBe("ctrl+k");
    expect(sent("change_binding")).toEqual([{ id: "transcribe", binding: "ctrl+j" }]);
  });

  it('says why a key was not stored, and shows the stored one again', async () => {
    const why = 'The API key was not saved: cannot read /data/credentials.json: Is a directory';
    bridge.answer = (cmd) => cmd === 'change_post_process_api_key_setting' ? rejection(why) :
        cmd === 'get_app_settings' ? {...settings, post_process_api_keys: {openai: 'sk-before'}} :
                                     null;
    const toast = await import('../lib/toast');
    const spy = vi.spyOn(toast.toast, 'error').mockImplementation(() => 0);
    await state().updatePostProcessApiKey('openai', 'sk-new');
    expect(sent('change_post_process_api_key_setting')).toEqual([{providerId: 'openai', apiKey: 'sk-new'}]);
    expect(spy.mock.calls).toEqual([[why]]);
    expect(state().settings?.post_process_api_keys).toEqual({openai: 'sk-before'});
    expect(state().isUpdating('post_process_api_key:openai')).toBe(false);
  });

  it("does not reset before the defaults are known", async () => {
    await state().resetSetting("theme");
    expect(sent("change_theme_setting")).toEqual([]);
  });
});
