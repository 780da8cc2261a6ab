// The pages' decisions as tables: snippets, word lists, paste and accelerator choices, speech
// languages, day headings, player times, performance figures and the keyboard diagnostic.
import i18next from "i18next";
import { describe, expect, it } from "vitest";
import english from "../../i18n/locales/en/translation.json";
import { duration, fixed, perfReport, speedFactor, type PerfSnapshot } from "./aboutRules";
import {
  acceleratorFields,
  acceleratorOptions,
  acceleratorValue,
  addCustomWord,
  addRule,
  autoSubmitChanges,
  ortOptions,
  overlayPositionShown,
  parseHistoryLimit,
  pasteMethodOptions,
  shownAccelerator,
} from "./advancedRules";
import { bounded, diagnosticVerdict, logText } from "./debugRules";
import { languageOptions, modelOptions, providerReady, shownChannel, shownLanguage, summariesPossible } from "./dictationRules";
import { clock, entryLength, filledShare, groupByDay, keepsKey, relativeDay } from "./historyRules";
import { greetingKey, shownText } from "./homeRules";
import { canSave, deleteSnippet, editorMessage, saveSnippet } from "./snippetRules";

const i18n = i18next.createInstance();
void i18n.init({ resources: { en: { translation: english } }, lng: "en", initAsync: false, interpolation: { escapeValue: false } });
const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, options ?? {}) as string;

describe("snippets", () => {
  const list = [
    { trigger: "my linkedin", expansion: "https://linkedin.example/me" },
    { trigger: "sig", expansion: "Best,\nAsha" },
    { trigger: "addr", expansion: "1 Main St" },
  ];
  it.each([
    // [editing, trigger, expansion, resulting triggers]
    [null, "  My   LinkedIn ", "new", ["sig", "addr", "My LinkedIn"]],
    [null, "phone", " 555 ", ["my linkedin", "sig", "addr", "phone"]],
    ["sig", "signature", "Cheers", ["my linkedin", "signature", "addr"]],
    ["sig", "ADDR", "x", ["my linkedin", "ADDR"]],
  ])("saving %j as %j keeps %j", (editing, trigger, expansion, want) => {
    expect(saveSnippet(list, editing, trigger, expansion).map((s) => s.trigger)).toEqual(want);
  });

  it("stores the normalised texts, keeping inner line breaks of the expansion", () => {
    expect(saveSnippet([], null, " a \t b ", "\n line one\nline two \n")).toEqual([{ trigger: "a b", expansion: "line one\nline two" }]);
  });

  it("deletes every snippet with the same trigger, ignoring case and spacing", () => {
    expect(deleteSnippet([...list, { trigger: "My  Linkedin", expansion: "x" }], "MY LINKEDIN").map((s) => s.trigger)).toEqual(["sig", "addr"]);
  });

  const long = (n: number) => "x".repeat(n);
  it.each([
    [null, long(81), "e", "Keep the phrase under 80 characters."],
    [null, `${long(40)}    ${long(39)}`, "e", null], // collapses to 80
    [null, "sig", long(4001), "Keep the text under 4000 characters."],
    [null, "SIG", "e", 'This replaces your current snippet for "SIG".'],
    ["sig", "sig", "e", null],
    ["addr", "Sig ", "e", 'This replaces your current snippet for "Sig".'],
    [null, "", "e", null],
  ])("editing %j with trigger %j shows %j", (editing, trigger, expansion, want) => {
    const m = editorMessage(list, editing, trigger, expansion);
    expect(m ? t(m.key, m) : null).toBe(want);
  });

  it.each([
    [long(81), "e", false],
    [`${long(40)}  ${long(40)}`, "e", false],
    [`${long(40)}  ${long(39)}`, "e", true],
    ["a", "   ", false],
    ["  ", "e", false],
    ["a", long(4000), true],
  ])("trigger of %j characters can be saved: %j", (trigger, expansion, want) => {
    expect(canSave(trigger, expansion)).toBe(want);
  });
});

describe("advanced page", () => {
  const labels = (platform: string, current?: string) => pasteMethodOptions(platform, current, t).map((o) => `${o.value}:${o.label}${o.disabled ? ":off" : ""}`);
  it("offers the paste methods of each platform", () => {
    expect(labels("linux")).toEqual([
      "ctrl_v:Clipboard (Ctrl+V)",
      "direct:Direct",
      "none:None",
      "ctrl_shift_v:Clipboard (Ctrl+Shift+V)",
      "shift_insert:Clipboard (Shift+Insert)",
      "external_script:External Script",
    ]);
    expect(labels("macos", "ctrl_v")).toEqual(["ctrl_v:Clipboard (Cmd+V)", "none:None"]);
    expect(labels("macos", "direct")).toEqual(["ctrl_v:Clipboard (Cmd+V)", "direct:Direct:off", "none:None"]);
    expect(labels("windows")).toEqual(["ctrl_v:Clipboard (Ctrl+V)", "direct:Direct", "none:None", "ctrl_shift_v:Clipboard (Ctrl+Shift+V)", "shift_insert:Clipboard (Shift+Insert)"]);
  });

  it.each([
    ["off", true, [["auto_submit", false]]],
    ["ctrl_enter", false, [["auto_submit_key", "ctrl_enter"], ["auto_submit", true]]],
    ["enter", true, [["auto_submit_key", "enter"]]],
  ])("auto submit %j (on: %j) changes %j", (choice, on, want) => {
    expect(autoSubmitChanges(choice, on)).toEqual(want);
  });

  it.each([
    ["top", "top"],
    ["left", "left"],
    ["none", "bottom"],
    [undefined, "bottom"],
  ])("overlay position %j shows %j", (stored, want) => {
    expect(overlayPositionShown(stored)).toBe(want);
  });

  it.each([
    [[], "  Mer   vale ", { ok: true, words: ["Mer vale"] }],
    [[], `<b>"Nodra's"</b>`, { ok: true, words: ["bNodras/b"] }],
    [["Velto"], " Velto ", { ok: false, duplicate: "Velto" }],
    [["Velto"], "velto", { ok: true, words: ["Velto", "velto"] }],
    [[], "x".repeat(51), { ok: false }],
    [[], "x".repeat(50), { ok: true, words: ["x".repeat(50)] }],
    [[], " '' ", { ok: false }],
  ])("adding to %j the word %j gives %j", (words, typed, want) => {
    expect(addCustomWord(words, typed)).toEqual(want);
  });

  it.each([
    [[{ from: "teh", to: "the" }, { from: "a", to: "b" }], "Teh", "The", { rules: [{ from: "a", to: "b" }, { from: "Teh", to: "The" }], replaced: true }],
    [[], " mer   vale ", "Mervale", { rules: [{ from: "mer vale", to: "Mervale" }], replaced: false }],
    [[], "um", "", { rules: [{ from: "um", to: "" }], replaced: false }],
    [[], "  ", "x", null],
    [[], "x".repeat(81), "y", null],
    [[], "x", "y".repeat(81), null],
  ])("adding to %j the rule %j → %j gives %j", (rules, from, to, want) => {
    expect(addRule(rules, from, to)).toEqual(want);
  });

  it.each([
    ["0", 0],
    ["3.7", 3],
    ["1500", 1500],
    ["-2", null],
    ["", null],
    ["abc", null],
  ])("history limit %j sends %j", (text, want) => {
    expect(parseHistoryLimit(text)).toBe(want);
  });

  it("lists the engine's accelerators and maps the stored fields", () => {
    const a = { transcribe: ["auto", "gpu", "cpu"], ort: ["cpu", "cuda"], gpu_devices: [{ id: "vk0", name: "Radeon", total_vram_mb: 8192 }, { id: "vk1", name: "iGPU", total_vram_mb: 512 }] };
    const options = acceleratorOptions(a, t);
    expect(options.map((o) => [o.value, o.label])).toEqual([
      ["auto", "Auto"],
      ["gpu:vk0", "Radeon (8.0 GB)"],
      ["gpu:vk1", "iGPU (512 MB)"],
      ["cpu", "CPU"],
    ]);
    expect(shownAccelerator(options, acceleratorValue("gpu", "vk1"))).toBe("gpu:vk1");
    expect(shownAccelerator(options, acceleratorValue("gpu", "gone"))).toBe("auto");
    expect(shownAccelerator(options, acceleratorValue("gpu", null))).toBe("auto");
    expect(shownAccelerator([], "cpu")).toBeUndefined();
    expect(acceleratorFields("gpu:vk1")).toEqual({ accelerator: "gpu", device: "vk1" });
    expect(acceleratorFields("cpu")).toEqual({ accelerator: "cpu", device: null });
    expect(ortOptions(a).map((o) => o.label)).toEqual(["Auto", "CPU", "CUDA"]);
    expect(ortOptions({ ...a, ort: ["auto", "cpu"] }).length).toBe(2);
  });
});

describe("dictation and AI pages", () => {
  const ru = { supported_languages: ["ru"], supports_language_detection: false };
  it.each([
    [ru, "auto", "ru"],
    [ru, "ru", "ru"],
    [{ supported_languages: ["en", "de"], supports_language_detection: true }, "auto", "auto"],
    [{ supported_languages: ["en", "de"], supports_language_detection: true }, "de-AT", "de"],
    [{ supported_languages: ["en", "de"], supports_language_detection: true }, "fr", "auto"],
    [{ supported_languages: ["de", "en"], supports_language_detection: false }, "fr", "en"],
    [{ supported_languages: [], supports_language_detection: true }, "pt-BR", "pt"],
    [{ supported_languages: ["en"] }, undefined, "auto"],
  ])("%j with %j stored shows %j", (model, stored, want) => {
    expect(shownLanguage(model, stored)).toBe(want);
  });

  it("offers a model's own languages, and Auto only when it detects", () => {
    expect(languageOptions(ru).map((l) => l.name)).toEqual(["Russian"]);
    expect(languageOptions({ supported_languages: ["nb", "fil"] }).map((l) => l.code)).toEqual(["auto", "no", "tl"]);
    expect(languageOptions({ supported_languages: [] }).length).toBe(102);
  });

  it.each([
    [null, 4, null],
    [2, 4, 2],
    [4, 4, null],
    [-1, 4, null],
  ])("stored channel %j of %d shows %j", (stored, count, want) => {
    expect(shownChannel(stored, count)).toBe(want);
  });

  const providers = [
    { id: "openai", label: "OpenAI", base_url: "https://api.openai.com/v1" },
    { id: "custom", label: "Custom", base_url: "" },
    { id: "apple_intelligence", label: "Apple", base_url: "" },
  ];
  it.each([
    [{ post_process_provider_id: "openai", post_process_api_keys: { openai: "sk-1" } }, false, true, false],
    [{ post_process_provider_id: "openai", post_process_api_keys: { openai: "sk-1" }, post_process_models: { openai: "gpt" } }, false, true, true],
    [{ post_process_provider_id: "openai", post_process_api_keys: { openai: "  " } }, false, false, false],
    [{ post_process_provider_id: "custom" }, false, false, false],
    [{ post_process_provider_id: "apple_intelligence", post_process_models: { apple_intelligence: "m" } }, false, true, false],
    [{ post_process_provider_id: "apple_intelligence" }, true, false, false],
    [{ post_process_api_keys: { openai: "k" } }, false, true, false], // no choice: the first provider
  ])("%j (on-device unavailable: %j) is ready %j, summaries %j", (view, appleOff, ready, summaries) => {
    const s = { post_process_providers: providers, ...view };
    expect(providerReady(s, appleOff)).toBe(ready);
    expect(summariesPossible(s, appleOff)).toBe(summaries);
  });

  it("lists fetched models, then the stored one, without blanks or repeats", () => {
    expect(modelOptions(["gpt-4o", " gpt-4o ", "", "o3"], " my-model ")).toEqual(["gpt-4o", "o3", "my-model"]);
    expect(modelOptions([], "")).toEqual([]);
  });
});

describe("history and home", () => {
  const at = (y: number, m: number, d: number, h: number, min = 0) => new Date(y, m - 1, d, h, min).getTime() / 1000;
  it("groups consecutive entries by their local day", () => {
    const entries = [{ timestamp: at(2026, 3, 3, 9) }, { timestamp: at(2026, 3, 3, 0, 1) }, { timestamp: at(2026, 3, 2, 23, 59) }, { timestamp: at(2026, 2, 27, 12) }];
    expect(groupByDay(entries).map((g) => g.entries.length)).toEqual([2, 1, 1]);
  });

  it.each([
    [at(2026, 3, 3, 23, 59), at(2026, 3, 3, 23, 59, ), "today"],
    [at(2026, 3, 3, 23, 59), at(2026, 3, 4, 0, 0), "yesterday"],
    [at(2026, 3, 5, 8), at(2026, 3, 4, 12), "tomorrow"],
    [at(2026, 3, 1, 8), at(2026, 3, 4, 12), null],
    // The day the clocks change has 23 hours: still "yesterday".
    [at(2026, 3, 29, 12), at(2026, 3, 30, 12), "yesterday"],
  ])("an entry of %d seen at %d is %j", (entry, now, want) => {
    const day = groupByDay([{ timestamp: entry }])[0].day;
    expect(relativeDay(day, now * 1000)).toBe(want);
  });

  it.each([
    [0, "0:00"],
    [59.97, "0:59"],
    [61.2, "1:01"],
    [3600, "60:00"],
    [Number.NaN, "0:00"],
    [Number.POSITIVE_INFINITY, "0:00"],
  ])("%d seconds read %j", (seconds, want) => {
    expect(clock(seconds)).toBe(want);
  });

  it.each([
    [3540, 3.54, "0:03"],
    [93_600, 93.6, "1:33"],
    [2010, 2.01, "0:02"],
    [null, 0, "0:00"],
    [0, 0, "0:00"],
    [-5, 0, "0:00"],
    [Number.NaN, 0, "0:00"],
  ])("an entry of %j ms gives its player %d seconds, shown %j", (ms, seconds, shown) => {
    expect(entryLength(ms)).toBe(seconds);
    expect(clock(entryLength(ms))).toBe(shown);
  });

  it.each([
    [0, 0, 0],
    [5, 0, 0],
    [30, 60, 50],
    [59.95, 60, 100],
    [59.8, 60, 99.66666666666667],
    [-1, 60, 0],
  ])("position %d of %d fills %d percent", (position, total, want) => {
    expect(filledShare(position, total)).toBeCloseTo(want);
  });

  it.each([
    [{ transcription_text: " raw ", post_processed_text: " polished " }, "polished"],
    [{ transcription_text: " raw ", post_processed_text: "   " }, "raw"],
    [{ transcription_text: "raw", post_processed_text: null }, "raw"],
    [{ transcription_text: "  " }, ""],
  ])("the home page shows %j as %j", (entry, want) => {
    expect(shownText(entry)).toBe(want);
  });

  it.each([
    [true, "Asha", "Welcome to Velto, Asha"],
    [true, null, "Welcome to Velto"],
    [false, "Asha", "Welcome back, Asha"],
    [false, null, "Welcome back"],
  ])("onboarded in this run %j, named %j: %j", (now, name, want) => {
    expect(t(greetingKey(now, name !== null), { name: name ?? "" })).toBe(want);
  });

  const place = "Advanced → History";
  it.each([
    ["preserve_limit", 5, "Velto keeps your 5 newest dictations, and the ones you save for good. Change this in Advanced → History."],
    ["preserve_limit", 1, "Velto keeps your newest dictation, and the ones you save for good. Change this in Advanced → History."],
    ["preserve_limit", 0, "Velto keeps only the dictations you save. Change this in Advanced → History."],
    [undefined, 5, "Velto keeps your 5 newest dictations, and the ones you save for good. Change this in Advanced → History."],
    ["never", 5, "Velto keeps every dictation until you delete it. Change this in Advanced → History."],
    ["days3", 5, "Velto keeps dictations for 3 days, and the ones you save for good. Change this in Advanced → History."],
    ["weeks2", 5, "Velto keeps dictations for 2 weeks, and the ones you save for good. Change this in Advanced → History."],
    ["months3", 5, "Velto keeps dictations for 3 months, and the ones you save for good. Change this in Advanced → History."],
  ])("the history under %j with a limit of %d says %j", (period, limit, want) => {
    const keeps = keepsKey(period, limit);
    expect(t(keeps.key, { ...(keeps.count === undefined ? {} : { count: keeps.count }), place })).toBe(want);
  });
});

describe("about and debug pages", () => {
  it.each([
    [3_725_000, "1h 2m"],
    [125_000, "2m 5s"],
    [499, "0s"],
    [500, "1s"],
    [59_600, "1m 0s"],
  ])("%d ms is %j", (ms, want) => {
    expect(duration(ms)).toBe(want);
  });

  it("formats figures and writes the English report", () => {
    expect(fixed(123.456, 1, "%")).toBe("123.5%");
    expect(fixed(null, 0, " MB")).toBe("–");
    expect(speedFactor(2.345)).toBe("2.3×");
    expect(speedFactor(null)).toBe("–");
    const p: PerfSnapshot = {
      version: "0.11.0",
      os: "Debian 12",
      cores: 8,
      cpu_percent: 123.456,
      memory_mb: 412.6,
      peak_memory_mb: 980.2,
      dictation_model: null,
      dictation_model_loaded: false,
      battery: null,
      recording: {
        title: "Standup",
        elapsed_ms: 125_000,
        call_model: null,
        model_load_ms: 1530,
        audio_seconds: 118.4,
        compute_seconds: 40.25,
        realtime_factor: 2.94,
        last_chunk_ms: null,
        avg_cpu_percent: 88.81,
        peak_memory_mb: 1203.5,
      },
      recent: [{ title: "1:1", finished_at_ms: 0, duration_ms: 3_725_000, compute_seconds: 812.34, after_stop_seconds: 4.26, realtime_factor: 4.6, avg_cpu_percent: 71.05, peak_memory_mb: 1100.4 }],
    };
    expect(perfReport(p).split("\n")).toEqual([
      "Velto 0.11.0 on Debian 12, 8 cores",
      "CPU now: 123.5% of one core",
      "Memory now: 413 MB (peak 980 MB)",
      "Dictation model: none (not loaded)",
      "",
      "Recording now: Standup (2m 5s)",
      "  Call model: loading, loaded in 1.5 s",
      "  Live speed: 2.9× realtime (118 s of speech in 40.3 s)",
      "  Last chunk: –",
      "  CPU avg: 88.8%, memory peak: 1204 MB",
      "",
      "Recent calls:",
      "  1:1: 1h 2m call, 812.3 s compute (4.3 s after Stop), 4.6× realtime, CPU avg 71.0%, memory peak 1100 MB",
    ]);
    const plugged = perfReport({ ...p, recording: null, recent: [], battery: { percent: 81.6, on_battery: false, charging: true } }).split("\n");
    expect(plugged.slice(4)).toEqual(["Battery: 82%, charging"]);
  });

  const report = (extra: object) => ({ secure_input_enabled: false, culprit_pid: null, culprit_name: null, key_down: 3, key_up: 3, flags_changed: 0, mouse: 0, duration_ms: 10000, ...extra });
  it.each([
    [{ secure_input_enabled: true, key_down: 0, culprit_name: "loginwindow", culprit_pid: 123 }, "verdictBlocked"],
    [{ key_down: 0, flags_changed: 3 }, "verdictSuspicious"],
    [{ key_down: 0, key_up: 0 }, "verdictNoEvents"],
    [{ key_down: 0, key_up: 0, mouse: 4 }, "verdictOk"],
    [{ secure_input_enabled: true }, "verdictOk"],
  ])("diagnostic %j: %s", (extra, want) => {
    expect(diagnosticVerdict(report(extra))).toBe(want);
  });

  it("keeps the newest thousand log lines and copies them as time, tag and message", () => {
    const many = Array.from({ length: 1500 }, (_, i) => i);
    expect(bounded(many)).toEqual(many.slice(500));
    expect(bounded([1, 2])).toEqual([1, 2]);
    expect(logText([{ seq: 0, level: 4, time: "09:05:01", message: "slow\nreply" }, { seq: 1, level: 9, time: "09:05:02", message: "x" }])).toBe(
      "09:05:01 WARN slow\nreply\n09:05:02 LOG x",
    );
  });
});
