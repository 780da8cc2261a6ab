import { describe, expect, it } from "vitest";
import { buildSupportedLanguages, fillPluralCategories, getLanguageDirection, isRTLLanguage, LANGUAGE_METADATA, matchLanguage } from "./languages";

const offered = Object.keys(LANGUAGE_METADATA);

describe("language matching", () => {
  it.each([
    ["pt-BR", "pt"],
    ["zh-Hant", "zh-TW"],
    ["zh-HK", "zh-TW"],
    ["zh_MO", "zh-TW"],
    ["zh-Hans-HK", "zh"],
    ["zh-CN", "zh"],
    ["zh_tw", "zh-TW"],
    ["zh-Hant-HK", "zh-TW"],
    ["yue", "zh-TW"],
    ["yue-Hans", "zh"],
    ["en-GB", "en"],
    ["de_DE", "de"],
    ["AR", "ar"],
    ["nb-NO", undefined],
    ["sr", undefined],
    ["", undefined],
    [null, undefined],
  ])("%s gives %s", (locale, code) => {
    expect(matchLanguage(locale, offered)).toBe(code);
  });

  it("offers only codes that have a document", () => {
    expect(matchLanguage("pt-BR", ["en", "de"])).toBeUndefined();
  });
});

describe("writing direction", () => {
  it.each([
    ["ar", "rtl"],
    ["he-IL", "rtl"],
    ["AR-eg", "rtl"],
    ["en", "ltr"],
    ["zh-TW", "ltr"],
    [undefined, "ltr"],
  ])("%s is %s", (code, dir) => {
    expect(getLanguageDirection(code)).toBe(dir);
    expect(isRTLLanguage(code)).toBe(dir === "rtl");
  });
});

describe("offered languages", () => {
  it("follow the table's order, with unknown codes last by name and a warning", () => {
    const warnings: string[] = [];
    const list = buildSupportedLanguages(["xx", "de", "aa", "en", "zh-TW"], (m) => warnings.push(m));
    expect(list.map((l) => l.code)).toEqual(["en", "zh-TW", "de", "aa", "xx"]);
    expect(list[1]).toEqual({ code: "zh-TW", name: "Traditional Chinese", nativeName: "繁體中文", priority: 3 });
    expect(list[3]).toEqual({ code: "aa", name: "aa", nativeName: "aa" });
    expect(warnings).toEqual(['Language metadata missing for locale "xx"', 'Language metadata missing for locale "aa"']);
  });
});

describe("plural categories", () => {
  it("languages with more than one and other use their own _other text for the extra categories", () => {
    const doc = { secureInput: { blocked_one: "1 ярлык", blocked_other: "{{count}} ярлыков", blocked_few: "kept" } };
    fillPluralCategories(doc, "ru");
    expect(doc.secureInput).toEqual({ blocked_one: "1 ярлык", blocked_other: "{{count}} ярлыков", blocked_few: "kept", blocked_many: "{{count}} ярлыков" });
    const ar: Record<string, unknown> = { a_one: "x", a_other: "y" };
    fillPluralCategories(ar as never, "ar");
    expect(Object.keys(ar).sort()).toEqual(["a_few", "a_many", "a_one", "a_other", "a_two", "a_zero"]);
    const de: Record<string, unknown> = { a_one: "x", a_other: "y" };
    fillPluralCategories(de as never, "de");
    expect(Object.keys(de)).toEqual(["a_one", "a_other"]);
  });
});
