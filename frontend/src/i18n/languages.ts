// The offered interface languages and the rules that map a locale text onto one of them.

export interface LanguageMetadata {
  name: string;
  nativeName: string;
  priority: number;
  direction?: "rtl";
}

export const LANGUAGE_METADATA: Record<string, LanguageMetadata> = {
  en: { name: "English", nativeName: "English", priority: 1 },
  zh: { name: "Simplified Chinese", nativeName: "简体中文", priority: 2 },
  "zh-TW": { name: "Traditional Chinese", nativeName: "繁體中文", priority: 3 },
  es: { name: "Spanish", nativeName: "Español", priority: 4 },
  fr: { name: "French", nativeName: "Français", priority: 5 },
  de: { name: "German", nativeName: "Deutsch", priority: 6 },
  ja: { name: "Japanese", nativeName: "日本語", priority: 7 },
  ko: { name: "Korean", nativeName: "한국어", priority: 8 },
  vi: { name: "Vietnamese", nativeName: "Tiếng Việt", priority: 9 },
  pl: { name: "Polish", nativeName: "Polski", priority: 10 },
  it: { name: "Italian", nativeName: "Italiano", priority: 11 },
  ru: { name: "Russian", nativeName: "Русский", priority: 12 },
  uk: { name: "Ukrainian", nativeName: "Українська", priority: 13 },
  pt: { name: "Portuguese", nativeName: "Português", priority: 14 },
  cs: { name: "Czech", nativeName: "Čeština", priority: 15 },
  tr: { name: "Turkish", nativeName: "Türkçe", priority: 16 },
  ar: { name: "Arabic", nativeName: "العربية", priority: 17, direction: "rtl" },
  he: { name: "Hebrew", nativeName: "עברית", priority: 18, direction: "rtl" },
  sv: { name: "Swedish", nativeName: "Svenska", priority: 19 },
  bg: { name: "Bulgarian", nativeName: "Български", priority: 20 },
  nl: { name: "Dutch", nativeName: "Nederlands", priority: 21 },
  ne: { name: "Nepali", nativeName: "नेपाली", priority: 22 },
  hi: { name: "Hindi", nativeName: "हिन्दी", priority: 23 },
  da: { name: "Danish", nativeName: "Dansk", priority: 24 },
  ca: { name: "Catalan", nativeName: "Català", priority: 25 },
  id: { name: "Indonesian", nativeName: "Bahasa Indonesia", priority: 26 },
};

export interface SupportedLanguage {
  code: string;
  name: string;
  nativeName: string;
  priority?: number;
}

// One entry per catalogue document present. A code the table lacks is still offered, under its
// code, after every known language.
export function buildSupportedLanguages(codes: readonly string[], warn: (message: string) => void = console.warn): SupportedLanguage[] {
  const list = codes.map((code): SupportedLanguage => {
    const meta = LANGUAGE_METADATA[code];
    if (!meta) {
      warn(`Language metadata missing for locale "${code}"`);
      return { code, name: code, nativeName: code };
    }
    return { code, name: meta.name, nativeName: meta.nativeName, priority: meta.priority };
  });
  return list.sort((a, b) => {
    if (a.priority !== undefined && b.priority !== undefined) return a.priority - b.priority;
    if (a.priority !== undefined) return -1;
    if (b.priority !== undefined) return 1;
    return a.name.localeCompare(b.name);
  });
}

// Maps any locale text ("pt-BR", "zh_Hant_HK", "yue") onto an offered code, or undefined.
export function matchLanguage(locale: string | null | undefined, offered: readonly string[]): string | undefined {
  if (!locale) return undefined;
  const normalised = locale.toLowerCase().replace(/_/g, "-");
  const parts = normalised.split("-");
  const primary = parts[0];
  const hant = parts.includes("hant");
  const hans = parts.includes("hans");
  const traditionalRegion = parts.some((p) => p === "tw" || p === "hk" || p === "mo");

  const exact = offered.find((code) => code.toLowerCase() === normalised);
  if (exact) return exact;

  let fallback = primary;
  if (primary === "zh") fallback = hant || (traditionalRegion && !hans) ? "zh-tw" : "zh";
  else if (primary === "yue") fallback = hans ? "zh" : "zh-tw";
  return offered.find((code) => code.toLowerCase() === fallback);
}

export function getLanguageDirection(code: string | null | undefined): "rtl" | "ltr" {
  if (!code) return "ltr";
  const primary = code.split("-")[0].toLowerCase();
  return LANGUAGE_METADATA[primary]?.direction === "rtl" ? "rtl" : "ltr";
}

export function isRTLLanguage(code: string | null | undefined): boolean {
  return getLanguageDirection(code) === "rtl";
}

type Tree = { [name: string]: string | Tree };

// The catalogue holds "_one" and "_other" forms only. Languages whose plural rules have more
// categories (few, many, two, zero) would fall back to English for those counts; they take
// their own "_other" text instead. Adds keys to `document` in place; keeps existing ones.
export function fillPluralCategories(document: Tree, code: string): void {
  let categories: string[];
  try {
    categories = new Intl.PluralRules(code).resolvedOptions().pluralCategories;
  } catch {
    return;
  }
  const extra = categories.filter((c) => c !== "one" && c !== "other");
  if (extra.length === 0) return;
  const walk = (node: Tree) => {
    for (const [name, value] of Object.entries(node)) {
      if (typeof value !== "string") {
        walk(value);
        continue;
      }
      if (!name.endsWith("_other")) continue;
      const stem = name.slice(0, -"_other".length);
      for (const category of extra) if (!(`${stem}_${category}` in node)) node[`${stem}_${category}`] = value;
    }
  };
  walk(document);
}
