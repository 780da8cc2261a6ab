// Every catalogue document against the English one: the same placeholders, plural pairs and
// tags in every text, and each language translated as far as its coverage says.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { LANGUAGE_METADATA } from "./languages";

const dir = join(__dirname, "locales");
type Tree = { [name: string]: string | Tree };

function leaves(tree: Tree, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix + name;
    if (typeof value === "string") out.set(key, value);
    else for (const [k, v] of leaves(value, key + ".")) out.set(k, v);
  }
  return out;
}

const documents = new Map(
  readdirSync(dir).map((code) => [code, leaves(JSON.parse(readFileSync(join(dir, code, "translation.json"), "utf8")) as Tree)]),
);
const english = documents.get("en")!;
const KEYS = readFileSync(join(__dirname, "catalogue-keys.txt"), "utf8").split("\n").filter(Boolean);

// Keys shown in English in French, and in the 24 other languages.
const MISSING_IN_FRENCH = [
  "home.today.playError", "notetaker.settings.detectCalls", "notetaker.settings.detectCallsDesc",
  "notetaker.popup.detected", "notetaker.popup.now", "notetaker.popup.callIn", "notetaker.popup.started",
  "notetaker.widget.pause", "notetaker.widget.resume", "notetaker.widget.toggleNotes", "notetaker.settingsModal.nav.claude",
  "notetaker.panel.paused", "notetaker.panel.pausedHint", "notetaker.claude.*",
  "settings.sound.outputDevice.sameAsMacos", "settings.sound.outputDevice.sameAsWindows",
  "settings.sound.outputDevice.sameAsSystem", "settings.sound.outputDevice.fixedDeviceHint",
];
const MISSING_ELSEWHERE = [
  "dictation.*", "pages.*", "home.today.playError", "notetaker.processingTitle", "notetaker.upcoming.emptyBody",
  "notetaker.past.clear", "notetaker.past.emptyTitle", "notetaker.past.emptyBody", "notetaker.speaker.unknown",
  "notetaker.detail.deleteTitle", "notetaker.detail.notes", "notetaker.detail.more", "notetaker.detail.find",
  "notetaker.detail.findPrevious", "notetaker.detail.findNext", "notetaker.detail.findClose",
  "notetaker.detail.copyTranscript", "notetaker.detail.notesWith",
  "notetaker.settings.detectCalls", "notetaker.settings.detectCallsDesc", "notetaker.settings.pauseMusic",
  "notetaker.settings.pauseMusicDesc", "notetaker.settings.menuBar", "notetaker.settings.menuBarDesc",
  "notetaker.settings.language.*", "notetaker.popup.detected", "notetaker.popup.now", "notetaker.popup.callIn",
  "notetaker.popup.started", "notetaker.widget.pause", "notetaker.widget.resume", "notetaker.widget.toggleNotes",
  "notetaker.panel.paused", "notetaker.panel.pausedHint",
  ...["calendarHelp", "settingsModal", "import", "data", "card", "live", "nextUp", "comingUp", "preview", "notes", "filters", "sort", "search", "claude"].map((g) => `notetaker.${g}.*`),
  "overlay.cancel", "overlay.finish", "settings.general.shortcutsTitle", "settings.sound.preview",
  "settings.sound.outputDevice.sameAsMacos", "settings.sound.outputDevice.sameAsWindows",
  "settings.sound.outputDevice.sameAsSystem", "settings.sound.outputDevice.fixedDeviceHint",
  "settings.sound.theme.*", "settings.history.subtitle",
  "settings.ai.*", "sidebar.dictation", "sidebar.settings", "sidebar.label", "sidebar.live", "sidebar.ai",
  // What only Linux shows.
  "notetaker.settings.pauseMusicDescLinux", "notetaker.settings.menuBarDescLinux", "notetaker.settings.menuBarLinux",
  "settings.about.performance.cpuHintLinux",
];

const matches = (key: string, rules: string[]) => rules.some((r) => (r.endsWith(".*") ? key.startsWith(r.slice(0, -1)) : key === r));

function expectedKeys(code: string): string[] {
  if (code === "en") return KEYS;
  const rules = code === "fr" ? MISSING_IN_FRENCH : MISSING_ELSEWHERE;
  return KEYS.filter((k) => !matches(k, rules));
}

const placeholders = (text: string) => [...text.matchAll(/\{\{\s*([\w.]+)\s*\}\}/g)].map((m) => m[1]).sort();
// Opening and closing tags in order, e.g. ["<code>", "</code>"].
const tags = (text: string) => [...text.matchAll(/<\/?[A-Za-z][\w-]*>/g)].map((m) => m[0]);

describe("message catalogue", () => {
  it("has one document for each of the 26 interface languages", () => {
    expect([...documents.keys()].sort()).toEqual(Object.keys(LANGUAGE_METADATA).sort());
  });

  it("the coverage rules leave 43 keys in English in French and 231 elsewhere", () => {
    expect(KEYS.length - expectedKeys("fr").length).toBe(43);
    expect(KEYS.length - expectedKeys("de").length).toBe(231);
  });

  it.each([...documents.keys()])("%s holds exactly the keys its coverage gives", (code) => {
    const got = [...documents.get(code)!.keys()].sort();
    const want = expectedKeys(code).sort();
    expect(got.filter((k) => !want.includes(k)), "keys beyond the coverage").toEqual([]);
    expect(want.filter((k) => !got.includes(k)), "keys missing").toEqual([]);
  });

  it.each([...documents.keys()])("%s keeps every placeholder, tag pair and plural pair of the English text", (code) => {
    const problems: string[] = [];
    for (const [key, text] of documents.get(code)!) {
      const source = english.get(key);
      if (source === undefined) continue;
      if (text.trim() === "") problems.push(`${key}: empty`);
      if (placeholders(text).join() !== placeholders(source).join()) problems.push(`${key}: placeholders ${placeholders(text)} vs ${placeholders(source)}`);
      if (tags(text).join() !== tags(source).join()) problems.push(`${key}: tags ${tags(text)} vs ${tags(source)}`);
      const pair = /_(one|other)$/.exec(key);
      if (pair) {
        const twin = key.replace(/_(one|other)$/, pair[1] === "one" ? "_other" : "_one");
        if (!documents.get(code)!.has(twin)) problems.push(`${key}: plural twin ${twin} missing`);
      }
    }
    expect(problems).toEqual([]);
  });
});
