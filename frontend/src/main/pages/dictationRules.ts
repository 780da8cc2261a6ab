// The dictation and AI pages' decisions, as tables can check them.
import type { ModelInfo } from "../../lib/pendingCommands";
import { baseLanguage, SPEECH_LANGUAGES, supportsLanguage } from "../speechLanguages";

export type LanguageModel = Pick<ModelInfo, "supported_languages"> & { supports_language_detection?: boolean };

const detects = (m: LanguageModel) => m.supports_language_detection !== false;

// The speech languages a model offers: only those it supports when it lists any, and "auto" only
// when it detects the language.
export function languageOptions(model: LanguageModel) {
  const listed = (model.supported_languages ?? []).length > 0;
  return SPEECH_LANGUAGES.filter((l) =>
    l.code === "auto" ? detects(model) : !listed || supportsLanguage(model.supported_languages, l.code),
  );
}

// The language the row shows for the stored `selected_language`.
export function shownLanguage(model: LanguageModel, stored: string | null | undefined): string {
  const value = stored || "auto";
  const supported = model.supported_languages ?? [];
  if (supported.length === 0 || (value !== "auto" && supportsLanguage(supported, value))) return baseLanguage(value);
  if (detects(model)) return "auto";
  if (supportsLanguage(supported, "en")) return "en";
  return baseLanguage(supported[0]);
}

// The input-channel row's options: the average (null), then each channel by its index.
export function channelOptions(count: number): Array<number | null> {
  const out: Array<number | null> = [null];
  for (let i = 0; i < count; i++) out.push(i);
  return out;
}

export function shownChannel(stored: number | null | undefined, count: number): number | null {
  return typeof stored === "number" && stored >= 0 && stored < count ? stored : null;
}

// --- AI provider ---------------------------------------------------------------------------

export interface ProviderView {
  post_process_provider_id?: string;
  post_process_providers?: Array<{ id: string; label: string; base_url: string }>;
  post_process_api_keys?: Record<string, string>;
  post_process_models?: Record<string, string>;
}

export function currentProvider(s: ProviderView) {
  const providers = s.post_process_providers ?? [];
  const id = s.post_process_provider_id || providers[0]?.id || "openai";
  const record = providers.find((p) => p.id === id) ?? providers[0];
  return { id, record };
}

// Whether the provider can be used: the on-device one unless known to be unavailable, the custom
// one with a base address, any other with a key.
export function providerReady(s: ProviderView, appleUnavailable: boolean): boolean {
  const { id, record } = currentProvider(s);
  if (id === "apple_intelligence") return !appleUnavailable;
  if (id === "custom") return (record?.base_url ?? "").trim() !== "";
  return (s.post_process_api_keys?.[id] ?? "").trim() !== "";
}

export function summariesPossible(s: ProviderView, appleUnavailable: boolean): boolean {
  const { id } = currentProvider(s);
  return providerReady(s, appleUnavailable) && id !== "apple_intelligence" && (s.post_process_models?.[id] ?? "").trim() !== "";
}

// The model list's options: the fetched names, then the stored one; trimmed, empty and repeated
// names dropped.
export function modelOptions(fetched: readonly string[], stored: string | null | undefined): string[] {
  const out: string[] = [];
  for (const name of [...fetched, stored ?? ""]) {
    const n = name.trim();
    if (n !== "" && !out.includes(n)) out.push(n);
  }
  return out;
}
