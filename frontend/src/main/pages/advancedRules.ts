// The advanced page's decisions, as tables can check them.

export type Translate = (key: string, options?: Record<string, unknown>) => string;

export interface Option {
  value: string;
  label: string;
  disabled?: boolean;
}

// Paste methods by platform; on macOS "direct" is listed only while it is the stored value, and
// then cannot be chosen again.
export function pasteMethodOptions(platform: string, current: string | undefined, t: Translate): Option[] {
  const mac = platform === "macos";
  const out: Option[] = [{ value: "ctrl_v", label: t("settings.advanced.pasteMethod.options.clipboard", { modifier: mac ? "Cmd" : "Ctrl" }) }];
  if (!mac) out.push({ value: "direct", label: t("settings.advanced.pasteMethod.options.direct") });
  else if (current === "direct") out.push({ value: "direct", label: t("settings.advanced.pasteMethod.options.direct"), disabled: true });
  out.push({ value: "none", label: t("settings.advanced.pasteMethod.options.none") });
  if (platform === "windows" || platform === "linux") {
    out.push({ value: "ctrl_shift_v", label: t("settings.advanced.pasteMethod.options.clipboardCtrlShiftV") });
    out.push({ value: "shift_insert", label: t("settings.advanced.pasteMethod.options.clipboardShiftInsert") });
  }
  if (platform === "linux") out.push({ value: "external_script", label: t("settings.advanced.pasteMethod.options.externalScript") });
  return out;
}

export function autoSubmitOptions(platform: string, t: Translate): Option[] {
  return [
    { value: "off", label: t("settings.advanced.autoSubmit.options.off") },
    { value: "enter", label: t("settings.advanced.autoSubmit.options.enter") },
    { value: "ctrl_enter", label: t("settings.advanced.autoSubmit.options.ctrlEnter") },
    { value: "cmd_enter", label: platform === "macos" ? t("settings.advanced.autoSubmit.options.cmdEnter") : t("settings.advanced.autoSubmit.options.superEnter") },
  ];
}

export const autoSubmitShown = (enabled: boolean | undefined, key: string | undefined) => (enabled ? key ?? "enter" : "off");

// The changes a choice of the auto-submit dropdown makes, in order.
export function autoSubmitChanges(choice: string, enabled: boolean | undefined): Array<["auto_submit", boolean] | ["auto_submit_key", string]> {
  if (choice === "off") return [["auto_submit", false]];
  const changes: Array<["auto_submit", boolean] | ["auto_submit_key", string]> = [["auto_submit_key", choice]];
  if (!enabled) changes.push(["auto_submit", true]);
  return changes;
}

export const overlayPositionShown = (stored: string | undefined) => (stored === "top" || stored === "left" || stored === "right" ? stored : "bottom");

// --- word lists ----------------------------------------------------------------------------

export const MAX_CUSTOM_WORD = 50;
export const MAX_RULE_PHRASE = 80;

const length = (text: string) => [...text].length;

export function cleanCustomWord(text: string): string {
  return text.replace(/[<>"']/g, "").replace(/\s+/g, " ").trim();
}

export type WordResult = { ok: true; words: string[] } | { ok: false; duplicate?: string };

export function addCustomWord(words: readonly string[], typed: string): WordResult {
  const word = cleanCustomWord(typed);
  if (word === "" || length(word) > MAX_CUSTOM_WORD) return { ok: false };
  if (words.includes(word)) return { ok: false, duplicate: word };
  return { ok: true, words: [...words, word] };
}

export interface Rule {
  from: string;
  to: string;
}

export const normalisePhrase = (text: string) => text.replace(/\s+/g, " ").trim();

export function ruleTooLong(from: string, to: string): boolean {
  return length(normalisePhrase(from)) > MAX_RULE_PHRASE || length(normalisePhrase(to)) > MAX_RULE_PHRASE;
}

// A rule whose phrase is already there (ignoring case) replaces it and moves to the end.
export function addRule(rules: readonly Rule[], fromText: string, toText: string): { rules: Rule[]; replaced: boolean } | null {
  const from = normalisePhrase(fromText);
  const to = normalisePhrase(toText);
  if (from === "" || ruleTooLong(from, to)) return null;
  const replaced = rules.some((r) => r.from.toLowerCase() === from.toLowerCase());
  return { rules: [...rules.filter((r) => r.from.toLowerCase() !== from.toLowerCase()), { from, to }], replaced };
}

// History limit: the leading digits of the typed text, or nothing to send.
export function parseHistoryLimit(text: string): number | null {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) || n < 0 ? null : n;
}

// --- accelerators --------------------------------------------------------------------------

export interface AvailableAccelerators {
  transcribe: string[];
  ort: string[];
  gpu_devices: Array<{ id: string; name: string; total_vram_mb: number }>;
}

export function vramText(mb: number): string {
  return mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${mb} MB`;
}

export function acceleratorOptions(a: AvailableAccelerators | null, t: Translate): Option[] {
  if (!a) return [];
  const out: Option[] = [];
  if (a.transcribe.includes("auto")) out.push({ value: "auto", label: t("settings.advanced.acceleration.gpuDevice.auto") });
  if (a.transcribe.includes("gpu")) for (const d of a.gpu_devices) out.push({ value: `gpu:${d.id}`, label: `${d.name} (${vramText(d.total_vram_mb)})` });
  if (a.transcribe.includes("cpu")) out.push({ value: "cpu", label: "CPU" });
  return out;
}

// The two stored fields as one choice, and back.
export function acceleratorValue(accelerator: string | undefined, device: string | null | undefined): string {
  if (accelerator === "cpu") return "cpu";
  if (accelerator === "gpu" && device) return `gpu:${device}`;
  return "auto";
}

export function acceleratorFields(value: string): { accelerator: "auto" | "cpu" | "gpu"; device: string | null } {
  if (value === "cpu") return { accelerator: "cpu", device: null };
  if (value.startsWith("gpu:")) return { accelerator: "gpu", device: value.slice(4) };
  return { accelerator: "auto", device: null };
}

// The shown entry: the stored choice when listed, else the first entry.
export function shownAccelerator(options: readonly Option[], value: string): string | undefined {
  return options.some((o) => o.value === value) ? value : options[0]?.value;
}

const ORT_LABELS: Record<string, string> = { auto: "Auto", cpu: "CPU", cuda: "CUDA", directml: "DirectML", rocm: "ROCm" };

export function ortOptions(a: AvailableAccelerators | null): Option[] {
  if (!a) return [];
  const values = a.ort.includes("auto") ? a.ort : ["auto", ...a.ort];
  return values.map((v) => ({ value: v, label: ORT_LABELS[v] ?? v }));
}
