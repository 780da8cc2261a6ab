// Texts of the other writing direction than the page's are isolated, so their punctuation stays
// with them; texts of the page's own direction are left as they are.
import i18next from "i18next";
import { describe, expect, it } from "vitest";
import { directionIsolation, FSI, isolateForPage, LRI, PDI, RLI } from "./isolation";

describe("direction isolation", () => {
  it.each([
    // page, the text's language (none: a default the page passed), text, shown
    ["ar", "en", "Talk anywhere you can type.", `${LRI}Talk anywhere you can type.${PDI}`],
    ["he", "en", "Not read yet.", `${LRI}Not read yet.${PDI}`],
    ["ar", "ar", "تعذّرت قراءة التقويم.", "تعذّرت قراءة التقويم."],
    ["en", "en", "Talk anywhere you can type.", "Talk anywhere you can type."],
    ["de", "en", "Dictation", "Dictation"],
    ["en", "ar", "العربية", `${RLI}العربية${PDI}`],
    ["ar", undefined, "Parakeet V3", `${FSI}Parakeet V3${PDI}`],
    ["en", undefined, "Parakeet V3", "Parakeet V3"],
    ["ar", "en", "", ""],
    // Already isolated (a default that was itself a looked-up text): not wrapped twice.
    ["ar", undefined, `${LRI}Shortcut${PDI}`, `${LRI}Shortcut${PDI}`],
  ] as const)("a %s page shows a %s text %j as %j", (page, used, text, shown) => {
    expect(isolateForPage(text, page, used)).toBe(shown);
  });

  // Through the localisation library, as the pages look texts up.
  it("isolates what an Arabic page takes from English, after the values are put in", async () => {
    const i18n = i18next.createInstance();
    await i18n.use(directionIsolation).init({
      lng: "ar",
      fallbackLng: "en",
      postProcess: [directionIsolation.name],
      postProcessPassResolved: true,
      interpolation: { escapeValue: false },
      initAsync: false,
      resources: {
        en: { translation: { only: "The text lands wherever your cursor is.", both: "Delete", named: "{{name}} is ready.", lines_one: "{{count}} line", lines_other: "{{count}} lines" } },
        ar: { translation: { both: "حذف", lines_one: "سطر واحد", lines_other: "{{count}} سطور" } },
      },
    });
    expect(i18n.t("only")).toBe(`${LRI}The text lands wherever your cursor is.${PDI}`);
    expect(i18n.t("both")).toBe("حذف");
    expect(i18n.t("named", { name: "مساعد" })).toBe(`${LRI}مساعد is ready.${PDI}`);
    expect(i18n.t("lines", { count: 100 })).toBe("100 سطور");
    // Arabic says 5 with its "few" form, which this catalogue lacks: the English one, isolated.
    expect(i18n.t("lines", { count: 5 })).toBe(`${LRI}5 lines${PDI}`);
    expect(i18n.t("missing", { defaultValue: "Whisper Small" })).toBe(`${FSI}Whisper Small${PDI}`);
    await i18n.changeLanguage("en");
    expect(i18n.t("only")).toBe("The text lands wherever your cursor is.");
    expect(i18n.t("missing", { defaultValue: "Whisper Small" })).toBe("Whisper Small");
  });
});
