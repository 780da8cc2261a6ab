// The localisation module: the catalogue of every interface language, the offered-language
// table, and keeping the page's language in step with the `app_language` setting. Importing it
// sets everything up once per page.
import i18n from "i18next";
import { initReactI18next } from "react-i18next";
import { commands } from "../lib/commands";
import { osInfo } from "../lib/ipc";
import { directionIsolation } from "./isolation";
import { buildSupportedLanguages, fillPluralCategories, getLanguageDirection, matchLanguage } from "./languages";

export { getLanguageDirection, isRTLLanguage } from "./languages";
export type { SupportedLanguage } from "./languages";
export { Trans, useTranslation } from "react-i18next";

const documents = import.meta.glob<{ default: Record<string, unknown> }>("./locales/*/translation.json", { eager: true });

const resources: Record<string, { translation: Record<string, unknown> }> = {};
for (const [path, module] of Object.entries(documents)) {
  const code = /\.\/locales\/([^/]+)\/translation\.json$/.exec(path)?.[1];
  if (!code) continue;
  // A copy: the compiled document stays as shipped.
  const translation = structuredClone(module.default) as Record<string, never>;
  fillPluralCategories(translation, code);
  resources[code] = { translation };
}

export const SUPPORTED_LANGUAGES = buildSupportedLanguages(Object.keys(resources));
const offered = SUPPORTED_LANGUAGES.map((l) => l.code);

export function getSupportedLanguage(locale: string | null | undefined): string | undefined {
  return matchLanguage(locale, offered);
}

export function applyDocumentLanguage(code: string): void {
  document.documentElement.setAttribute("dir", getLanguageDirection(code));
  document.documentElement.setAttribute("lang", code);
}

// Brings the page's language in line with the settings. The setting's default already holds the
// operating system's locale, so an empty or unreadable setting leaves the language as it is.
export async function syncLanguageFromSettings(): Promise<void> {
  try {
    const result = await commands.getAppSettings();
    if (result.status !== "ok") {
      console.error("Failed to sync language from settings:", result.error);
      return;
    }
    const setting = (result.data as { app_language?: string | null }).app_language;
    if (!setting) return;
    const code = getSupportedLanguage(setting);
    if (code && code !== i18n.language) await i18n.changeLanguage(code);
  } catch (e) {
    console.error("Failed to sync language from settings:", e);
  }
}

// What the shell's OS plugin injected into the page; "unknown" outside the application.
function os() {
  try {
    return osInfo();
  } catch {
    return undefined;
  }
}
export const platform: string = os()?.platform ?? "unknown";
export const osFamily: string = os()?.family ?? "unknown";
export const arch: string = os()?.arch ?? "unknown";

void i18n.use(initReactI18next).use(directionIsolation).init({
  resources,
  lng: "en",
  fallbackLng: "en",
  // English shown on a right-to-left page (a text not translated yet) keeps its punctuation.
  postProcess: [directionIsolation.name],
  postProcessPassResolved: true,
  interpolation: { escapeValue: false },
  react: { useSuspense: false },
  initAsync: false,
});

i18n.on("languageChanged", (code) => applyDocumentLanguage(code));
void syncLanguageFromSettings();

export default i18n;
