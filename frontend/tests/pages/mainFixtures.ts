// Fixtures of the main window's page tests: the answers a freshly set-up Velto gives.
import type { StubPage } from "./browser";

export function settings(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    theme: "light",
    app_language: "en",
    onboarding_completed: true,
    debug_mode: false,
    selected_model: "parakeet-tdt-0.6b-v3",
    bindings: {
      transcribe: { id: "transcribe", name: "Transcribe", description: "Converts your speech into text.", default_binding: "ctrl+space", current_binding: "ctrl+space" },
      cancel: { id: "cancel", name: "Cancel", description: "Cancels the current recording.", default_binding: "esc", current_binding: "esc" },
      transcribe_with_post_process: {
        id: "transcribe_with_post_process",
        name: "Transcribe with Post-Processing",
        description: "Converts your speech into text and applies AI post-processing.",
        default_binding: "ctrl+shift+space",
        current_binding: "ctrl+shift+space",
      },
    },
    keyboard_implementation: "shell",
    shortcut_activation: "hold_or_toggle",
    selected_language: "auto",
    translate_to_english: false,
    audio_feedback: true,
    audio_feedback_volume: 0.5,
    sound_theme: "marimba",
    selected_microphone: "Default",
    selected_output_device: "Default",
    mute_while_recording: false,
    update_checks_enabled: false,
    show_whats_new_on_update: false,
    overlay_style: "minimal",
    overlay_position: "bottom",
    paste_method: "ctrl_v",
    clipboard_handling: "dont_modify",
    auto_submit: false,
    auto_submit_key: "enter",
    vad_enabled: true,
    filler_word_removal_enabled: true,
    chinese_script: "as_transcribed",
    custom_words: [],
    word_replacements: [],
    snippets: [],
    history_limit: 5,
    recording_retention_period: "never",
    post_process_enabled: false,
    post_process_provider_id: "openai",
    post_process_providers: [
      { id: "openai", label: "OpenAI", base_url: "https://api.openai.com/v1" },
      { id: "custom", label: "Custom", base_url: "" },
    ],
    post_process_api_keys: {},
    post_process_models: {},
    post_process_prompts: [{ id: "default", name: "Improve Transcriptions", prompt: "Clean this up: ${output}" }],
    post_process_selected_prompt_id: "default",
    ...extra,
  };
}

type Model = Record<string, unknown>;

export function model(id: string, extra: Model = {}): Model {
  return {
    id,
    name: id,
    description: "",
    filename: `${id}.gguf`,
    source: { HuggingFace: { repo_id: `velto/${id}`, revision: "main" } },
    size_mb: 480,
    is_downloaded: false,
    is_downloading: false,
    accuracy_score: 0.8,
    speed_score: 0.7,
    is_recommended: false,
    supported_languages: ["en"],
    supports_language_selection: false,
    supports_language_detection: false,
    supports_translation: false,
    supports_streaming: false,
    is_custom: false,
    ...extra,
  };
}

export const CATALOGUE: Model[] = [
  model("parakeet-tdt-0.6b-v3", {
    name: "Parakeet V3",
    size_mb: 478,
    is_recommended: true,
    supported_languages: ["en", "de", "fr", "es", "it"],
    supports_language_selection: true,
    supports_language_detection: true,
  }),
  model("moonshine-base", { name: "Moonshine Base", size_mb: 58, is_recommended: true, accuracy_score: 0.6, speed_score: 0.95 }),
  model("moonshine-tiny-streaming-en", { name: "Moonshine V2 Tiny", size_mb: 31.5, is_recommended: true, supports_streaming: true }),
  model("sense-voice-int8", {
    name: "SenseVoice",
    size_mb: 160,
    supported_languages: ["zh", "en", "ja", "ko", "yue"],
    supports_language_selection: true,
  }),
  model("canary-1b-v2", { name: "Canary 1B v2", size_mb: 1536, supports_translation: true, supported_languages: ["en", "de", "fr"] }),
  model("old-whisper", { name: "Old Whisper", source: { Url: { url: "https://example.org/old.bin", sha256: null } }, size_mb: 140 }),
];

// Lets every promise and both animation frames of the page settle.
export async function settle(p: StubPage, rounds = 3): Promise<void> {
  for (let i = 0; i < rounds; i++) await p.tick(0);
}

// The texts of every element matching a selector.
export function texts(p: StubPage, selector: string): Promise<string[]> {
  return p.page.$$eval(selector, (els) => els.map((e) => (e.textContent ?? "").trim()));
}

// A small 16 kHz mono WAV of silence, base64, for playback through the file service.
export function silentWav(seconds: number): string {
  const rate = 16000;
  const samples = Math.round(seconds * rate);
  const data = Buffer.alloc(44 + samples * 2);
  data.write("RIFF", 0);
  data.writeUInt32LE(36 + samples * 2, 4);
  data.write("WAVE", 8);
  data.write("fmt ", 12);
  data.writeUInt32LE(16, 16);
  data.writeUInt16LE(1, 20);
  data.writeUInt16LE(1, 22);
  data.writeUInt32LE(rate, 24);
  data.writeUInt32LE(rate * 2, 28);
  data.writeUInt16LE(2, 32);
  data.writeUInt16LE(16, 34);
  data.write("data", 36);
  data.writeUInt32LE(samples * 2, 40);
  return data.toString("base64");
}

// The title tip the page shows, if any: its text and where it is in the window.
export function tip(p: StubPage): Promise<{ text: string; top: number; left: number; right: number } | null> {
  return p.page.evaluate(() => {
    const shown = [...document.querySelectorAll<HTMLElement>(".velto-title-tip")].filter((t) => !t.hidden);
    if (shown.length !== 1) return null;
    const r = shown[0].getBoundingClientRect();
    return { text: shown[0].textContent ?? "", top: r.top, left: r.left, right: r.right };
  });
}
