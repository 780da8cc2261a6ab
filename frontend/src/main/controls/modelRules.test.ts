import { describe, expect, it } from "vitest";
import type { ModelInfo } from "../../lib/pendingCommands";
import { isLegacyModel, keepShownOrder, languageFact, modelSizeMb, modelsPageStatus, onboardingLists, quantisationLabel, recommendedFirst, recommendedFor, sizeText, splitModels, userLanguage } from "./modelRules";

const model = (id: string, extra: Partial<ModelInfo> = {}): ModelInfo =>
  ({
    id,
    name: id,
    description: "",
    filename: "",
    source: "Local",
    size_mb: 100,
    is_downloaded: false,
    is_downloading: false,
    accuracy_score: 0,
    speed_score: 0,
    is_recommended: false,
    supported_languages: [],
    supports_language_selection: false,
    supports_language_detection: false,
    supports_translation: false,
    supports_streaming: false,
    is_custom: false,
    ...extra,
  }) as ModelInfo;
const url = { Url: { url: "https://example.org/m.bin", sha256: null } };
const none = { downloading: new Set<string>(), verifying: new Set<string>(), extracting: new Set<string>() };

describe("model card", () => {
  it.each([
    [1536, "1.5 GB"],
    [10240, "10 GB"],
    [1024, "1.0 GB"],
    [95.5, "95.5 MB"],
    [100, "100 MB"],
    [0, "Unknown size"],
    [-4, "Unknown size"],
    [Number.NaN, "Unknown size"],
    [Number.POSITIVE_INFINITY, "Unknown size"],
  ])("%d MB reads %j", (mb, want) => {
    expect(sizeText(mb, "en")).toBe(want);
  });

  it.each([
    [{ size_mb: 2, size_bytes: 2_997_888 }, "2.9 MB"],
    [{ size_mb: 455, size_bytes: 477_700_000 }, "456 MB"],
    [{ size_mb: 58 }, "58.0 MB"],
    [{ size_mb: 58, size_bytes: 0 }, "58.0 MB"],
  ])("a model of %j reads %j: its bytes count where they are known", (model, want) => {
    expect(sizeText(modelSizeMb(model), "en")).toBe(want);
  });

  it("formats sizes in the interface language", () => {
    expect(sizeText(1536, "de")).toBe("1,5 GB");
  });

  it.each([
    ["ggml-large-v3-q5_0.gguf", "Q5_0"],
    ["model.Q8_0.gguf", "Q8_0"],
    ["model-q4.gguf", "Q4"],
    ["model_IQ2_XS.gguf", "IQ2_XS"],
    ["model-f16.gguf", "F16"],
    ["model-BF16.gguf", "BF16"],
    ["model.f32.gguf", "F32"],
    ["model-q4_k_m.gguf", undefined],
    ["modelq5_0.gguf", undefined],
    ["model-q5_0.bin", undefined],
    ["", undefined],
  ])("file %j is quantised as %j", (file, want) => {
    expect(quantisationLabel(file)).toBe(want);
  });

  it.each([
    [["en"], { single: "en" }],
    [["en", "en-GB", "en-US"], { single: "en" }],
    [["nb", "no-NO"], { single: "no" }],
    [["en", "de", "fil"], { count: 3 }],
    [[], null],
  ])("languages %j give %j", (codes, want) => {
    expect(languageFact(codes)).toEqual(want);
  });

  it.each([
    ["whisper-old", url, true],
    ["velto-hinglish-fast", url, false],
    ["parakeet", { HuggingFace: { repo_id: "x", revision: "main" } }, false],
    ["custom", "Local", false],
  ])("%s from %j is legacy: %j", (id, source, want) => {
    expect(isLegacyModel({ id, source })).toBe(want);
  });
});

describe("models page lists", () => {
  const models = [
    model("a", { is_downloaded: true, name: "Alpha", description: "Fast and small", supported_languages: ["en"] }),
    model("mine", { is_custom: true, is_downloaded: true }),
    model("b", { is_downloaded: true, supports_streaming: true, supported_languages: ["de", "fr"] }),
    model("c", { is_recommended: true, supports_translation: true, supported_languages: ["fr-CA"] }),
    model("d", { source: url }),
    model("e", { source: url, is_downloaded: true }),
    model("f", { is_downloading: true, supported_languages: ["ru"] }),
  ];
  const all = { search: "", language: "all", streaming: false, translation: false };
  const ids = (r: { mine: ModelInfo[]; available: ModelInfo[] }) => [r.mine.map((m) => m.id), r.available.map((m) => m.id)];

  it.each([
    [{}, "b", [["b", "a", "e", "f", "mine"], ["c"]]],
    [{}, "", [["a", "b", "e", "f", "mine"], ["c"]]],
    [{ language: "fr" }, "", [["b"], ["c"]]],
    [{ streaming: true }, "", [["b"], []]],
    [{ translation: true }, "", [[], ["c"]]],
    [{ search: "  FAST " }, "", [["a"], []]],
    [{ search: "alpha fast" }, "", [["a"], []]],
  ])("filters %j with current %j", (filters, current, want) => {
    expect(ids(splitModels(models, { ...all, ...filters }, none, current))).toEqual(want);
  });

  it("keeps a model that is still downloading among the user's models", () => {
    const busy = { ...none, downloading: new Set(["c"]) };
    expect(ids(splitModels(models, all, busy, ""))[0]).toContain("c");
  });

  it.each([
    [{ extracting: new Set(["a"]), verifying: new Set(["a"]) }, "x", "extracting"],
    [{ verifying: new Set(["a"]) }, "x", "verifying"],
    [{ downloading: new Set(["a"]) }, "a", "downloading"],
    [{}, "a", "switching"],
  ])("status with %j while switching to %j is %j", (sets, switching, want) => {
    expect(modelsPageStatus(model("a", { is_downloaded: true }), { ...none, ...sets }, switching, "a")).toBe(want);
  });

  it("reads active, available and downloadable", () => {
    expect(modelsPageStatus(model("a", { is_downloaded: true }), none, null, "a")).toBe("active");
    expect(modelsPageStatus(model("a", { is_downloaded: true }), none, null, "b")).toBe("available");
    expect(modelsPageStatus(model("a"), none, null, "a")).toBe("downloadable");
  });

  it("offers two featured picks, the other recommended ones, and the rest", () => {
    const list = [
      model("r1", { is_recommended: true }),
      model("x1"),
      model("r2", { is_recommended: true }),
      model("r3", { is_recommended: true }),
      model("have", { is_downloaded: true, is_recommended: true }),
      model("old", { source: url, is_recommended: true }),
      model("x2"),
    ];
    const l = onboardingLists(list, "en");
    expect([l.topPicks, l.otherRecommended, l.rest, l.downloaded].map((g) => g.map((m) => m.id))).toEqual([
      ["r1", "r2"],
      ["r3"],
      ["x1", "x2"],
      ["have"],
    ]);
    expect(l.downloadable.length).toBe(5);
  });

  // The recommended models of the catalogue as a German, an English, a Hindi and a Thai speaker
  // are offered them: the Hinglish models (Hindi and English) for Hindi speakers only.
  const catalogue = [
    model("hinglish-fast", { is_recommended: true, supported_languages: ["hi", "en"] }),
    model("parakeet-v3", { is_recommended: true, supported_languages: ["bg", "de", "en", "fr", "es"] }),
    model("hinglish-accurate", { is_recommended: true, supported_languages: ["hi", "en"] }),
    model("unified-en", { is_recommended: true, supported_languages: ["en"] }),
    model("canary-180m", { is_recommended: true, supported_languages: ["en", "de", "es", "fr"] }),
    model("no-languages", { is_recommended: true }),
    model("whisper", { supported_languages: ["en", "de", "hi", "th"] }),
  ];
  it.each([
    ["de", ["parakeet-v3", "canary-180m", "no-languages"]],
    ["de-AT", ["parakeet-v3", "canary-180m", "no-languages"]],
    ["en", ["parakeet-v3", "unified-en", "canary-180m", "no-languages"]],
    ["hi", ["hinglish-fast", "hinglish-accurate", "no-languages"]],
    ["th", ["no-languages"]],
  ])("recommends to a %s speaker %j", (language, want) => {
    expect(catalogue.filter((m) => recommendedFor(m, language)).map((m) => m.id)).toEqual(want);
    const l = onboardingLists(catalogue, language);
    expect([...l.topPicks, ...l.otherRecommended].map((m) => m.id)).toEqual(want);
    expect(l.rest.map((m) => m.id)).toEqual(catalogue.map((m) => m.id).filter((id) => !want.includes(id)));
    expect(recommendedFirst(catalogue, language).map((m) => m.id)).toEqual([...want, ...l.rest.map((m) => m.id)]);
  });

  it.each([
    ["auto", "de", "de"],
    ["", "de", "de"],
    [undefined, "ja", "ja"],
    ["hi", "en", "hi"],
  ])("takes the speech language %j over the interface's %j", (selected, ui, want) => {
    expect(userLanguage(selected, ui)).toBe(want);
  });

  // The user's models keep their places while the user selects, deletes and downloads.
  it.each([
    ["first visit", [], ["a", "b", "c"], ["a", "b", "c"]],
    ["selecting the third moves nothing", ["a", "b", "c"], ["c", "a", "b"], ["a", "b", "c"]],
    ["a deleted model leaves a gap", ["a", "b", "c"], ["c", "a"], ["a", "c"]],
    ["a new download comes after the one it follows", ["a", "c"], ["c", "a", "d"], ["a", "d", "c"]],
    ["a new first model goes first", ["a", "b"], ["n", "a", "b"], ["n", "a", "b"]],
  ])("%s", (_name, shown, wanted, want) => {
    expect(keepShownOrder(shown, wanted)).toEqual(want);
  });
});
