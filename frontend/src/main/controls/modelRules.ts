// How the model card, the first-model step and the models page read the model list.
import type { ModelInfo } from "../../lib/pendingCommands";
import { baseLanguage, baseLanguages, supportsLanguage } from "../speechLanguages";

// A model's one name on every page: the interface language's name of a catalogue model, else the
// name its record carries (a file's own name for a model the user added).
export function modelName(model: Pick<ModelInfo, "id" | "name">, t: (key: string, options: { defaultValue: string }) => string): string {
  return t(`onboarding.models.${model.id}.name`, { defaultValue: model.name });
}

export type ModelCardStatus = "downloadable" | "available" | "active" | "switching" | "downloading" | "verifying" | "extracting";

// A model from a direct web address that is not one of Velto's own.
export function isLegacyModel(model: Pick<ModelInfo, "id" | "source">): boolean {
  const source = model.source as unknown;
  const fromUrl = typeof source === "object" && source !== null && "Url" in source;
  return fromUrl && !model.id.startsWith("velto-");
}

// A model's size in MiB: its exact byte count where the back end knows it, else its whole MiB.
export function modelSizeMb(model: { size_mb?: number | null; size_bytes?: number | null }): number | null {
  if (typeof model.size_bytes === "number" && Number.isFinite(model.size_bytes) && model.size_bytes > 0) return model.size_bytes / 1048576;
  return typeof model.size_mb === "number" ? model.size_mb : null;
}

// "1.5 GB", "95.5 MB", "Unknown size": one decimal below 10 GB and below 100 MB.
export function sizeText(sizeMb: number | null | undefined, locale: string): string {
  if (typeof sizeMb !== "number" || !Number.isFinite(sizeMb) || sizeMb <= 0) return "Unknown size";
  const format = (value: number, decimals: number) =>
    new Intl.NumberFormat(locale, { minimumFractionDigits: decimals, maximumFractionDigits: decimals }).format(value);
  if (sizeMb >= 1024) {
    const gb = sizeMb / 1024;
    return `${format(gb, gb < 10 ? 1 : 0)} GB`;
  }
  return `${format(sizeMb, sizeMb < 100 ? 1 : 0)} MB`;
}

// The quantisation a GGUF file name carries before its extension ("Q4_K", "IQ2_XS", "F16"), upper-cased.
export function quantisationLabel(filename: string | null | undefined): string | undefined {
  if (!filename) return undefined;
  const match = /[._-](iq\d+_[a-z0-9]+|q\d+(?:_[a-z0-9]+)?|bf16|f16|f32)\.gguf$/i.exec(filename);
  return match?.[1].toUpperCase();
}

export interface ModelActivity {
  downloading: ReadonlySet<string>;
  verifying: ReadonlySet<string>;
  extracting: ReadonlySet<string>;
}

// A model's status on the models page, the first that applies.
export function modelsPageStatus(model: ModelInfo, activity: ModelActivity, switchingTo: string | null, current: string): ModelCardStatus {
  if (activity.extracting.has(model.id)) return "extracting";
  if (activity.verifying.has(model.id)) return "verifying";
  if (activity.downloading.has(model.id)) return "downloading";
  if (switchingTo === model.id) return "switching";
  if (model.is_downloaded && model.id === current) return "active";
  if (model.is_downloaded) return "available";
  return "downloadable";
}

// The status of a card to download on the first-model step.
export function downloadCardStatus(id: string, activity: ModelActivity): ModelCardStatus {
  if (activity.extracting.has(id)) return "extracting";
  if (activity.verifying.has(id)) return "verifying";
  if (activity.downloading.has(id)) return "downloading";
  return "downloadable";
}

export interface ModelFilters {
  search: string;
  language: string; // "all" or a speech-language code
  streaming: boolean;
  translation: boolean;
}

export function passesFilters(model: ModelInfo, f: ModelFilters): boolean {
  if (isLegacyModel(model) && !model.is_downloaded) return false;
  if (f.language !== "all" && !supportsLanguage(model.supported_languages, f.language)) return false;
  if (f.streaming && !model.supports_streaming) return false;
  if (f.translation && !model.supports_translation) return false;
  const q = f.search.trim().toLowerCase();
  if (q && !`${model.name} ${model.description}`.toLowerCase().includes(q)) return false;
  return true;
}

// The models page's two lists: the user's models (the current one first, custom ones last) and
// the ones to download, each otherwise in the store's order.
export function splitModels(
  models: readonly ModelInfo[],
  f: ModelFilters,
  activity: ModelActivity,
  current: string,
): { mine: ModelInfo[]; available: ModelInfo[] } {
  const mine: ModelInfo[] = [];
  const available: ModelInfo[] = [];
  for (const m of models) {
    if (!passesFilters(m, f)) continue;
    const own = m.is_custom || m.is_downloaded || activity.downloading.has(m.id) || m.is_downloading || activity.extracting.has(m.id);
    (own ? mine : available).push(m);
  }
  const rank = (m: ModelInfo) => (m.id === current ? 0 : m.is_custom ? 2 : 1);
  mine.sort((a, b) => rank(a) - rank(b)); // stable: the store's order within each rank
  return { mine, available };
}

// The order of the user's models while they work on the page: the ids kept from `shown` (the
// order the page showed last) where they still are, and every id new to it placed right after
// the one it follows in `wanted` (the order the rules give now), so that selecting, deleting or
// downloading never moves a card the pointer may be over.
export function keepShownOrder(shown: readonly string[], wanted: readonly string[]): string[] {
  const present = new Set(wanted);
  const out = shown.filter((id) => present.has(id));
  const known = new Set(out);
  let after: string | null = null;
  for (const id of wanted) {
    if (!known.has(id)) {
      out.splice(after === null ? 0 : out.indexOf(after) + 1, 0, id);
      known.add(id);
    }
    after = id;
  }
  return out;
}

// The language a user speaks, as far as the settings tell: the speech language chosen, else the
// interface language.
export function userLanguage(selectedLanguage: string | null | undefined, interfaceLanguage: string): string {
  return selectedLanguage && selectedLanguage !== "auto" ? selectedLanguage : interfaceLanguage;
}

// Whether a recommended model is one to recommend to a user who speaks `language`: a model made
// for one or two languages (Hinglish: Hindi and English) to speakers of its first, a model of
// many languages to speakers of any of them; a model that names no languages to everyone.
export function recommendedFor(model: Pick<ModelInfo, "is_recommended" | "supported_languages">, language: string): boolean {
  if (!model.is_recommended) return false;
  const bases = baseLanguages(model.supported_languages);
  if (bases.length === 0) return true;
  const own = baseLanguage(language);
  return bases.length <= 2 ? bases[0] === own : bases.includes(own);
}

// The models to download with those recommended for `language` first, each part in the store's
// order.
export function recommendedFirst<T extends Pick<ModelInfo, "is_recommended" | "supported_languages">>(models: readonly T[], language: string): T[] {
  return [...models.filter((m) => recommendedFor(m, language)), ...models.filter((m) => !recommendedFor(m, language))];
}

// The first-model step's lists of models to download, recommending by the user's language.
export function onboardingLists(models: readonly ModelInfo[], language: string) {
  const downloadable = models.filter((m) => !m.is_downloaded && !isLegacyModel(m));
  const recommended = downloadable.filter((m) => recommendedFor(m, language));
  return {
    downloaded: models.filter((m) => m.is_downloaded),
    downloadable,
    topPicks: recommended.slice(0, 2),
    otherRecommended: recommended.slice(2),
    rest: downloadable.filter((m) => !recommendedFor(m, language)),
  };
}

// The card's language fact: one language by name, or a count.
export function languageFact(codes: readonly string[] | null | undefined): { single: string } | { count: number } | null {
  if (!codes || codes.length === 0) return null;
  const bases: string[] = [];
  for (const c of codes) if (!bases.includes(baseLanguage(c))) bases.push(baseLanguage(c));
  return bases.length === 1 ? { single: bases[0] } : { count: bases.length };
}
