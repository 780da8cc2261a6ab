// Texts shown in a language of the other writing direction than the page's (the English a
// right-to-left page falls back to) are wrapped in Unicode directional isolates, so that their
// punctuation stays at their own end: without it an Arabic page shows ".Talk anywhere you can
// type" with the full stop on the left. Isolates work in every place a text goes (element text,
// titles, labels, placeholders), which markup around it would not.
import { getLanguageDirection } from "./languages";

export const LRI = "\u2066"; // left-to-right isolate
export const RLI = "\u2067"; // right-to-left isolate
export const FSI = "\u2068"; // first-strong isolate: the direction of the text's first letter
export const PDI = "\u2069"; // pop directional isolate

const OPENERS = [LRI, RLI, FSI];

function isolated(text: string): boolean {
  return OPENERS.includes(text[0]) && text.endsWith(PDI);
}

// The text as a page in `pageLanguage` shows it: `usedLanguage` is the catalogue language the
// text came from, or none for a default text the page passed (a model's own name), whose
// direction is the text's own.
export function isolateForPage(text: string, pageLanguage: string, usedLanguage: string | undefined): string {
  if (text === "" || isolated(text)) return text;
  const page = getLanguageDirection(pageLanguage);
  if (usedLanguage === undefined) return page === "rtl" ? FSI + text + PDI : text;
  const used = getLanguageDirection(usedLanguage);
  if (used === page) return text;
  return (used === "rtl" ? RLI : LRI) + text + PDI;
}

// The localisation library's post-processor (given the resolved lookup: the language that held
// the text, or no text when the call's default was used).
export const directionIsolation = {
  type: "postProcessor" as const,
  name: "directionIsolation",
  process(value: string, _key: string | string[], options: { i18nResolved?: { res?: unknown; usedLng?: string } }, translator: { language?: string }): string {
    if (typeof value !== "string") return value;
    const resolved = options.i18nResolved;
    const page = translator.language ?? "en";
    if (!resolved) return value;
    return isolateForPage(value, page, resolved.res === undefined ? undefined : resolved.usedLng);
  },
};
