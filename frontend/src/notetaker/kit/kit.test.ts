// The view kit's helpers as tables: clocks, durations, initials and hues, speakers, meeting
// times, transcript blocks and find, the countdown and menu placement.
import i18next from "i18next";
import { describe, expect, it } from "vitest";
import english from "../../i18n/locales/en/translation.json";
import { secondsLeft } from "./autoStop";
import { dayLabel, durationLabel, elapsedClock, groupByDay, initials, relativeMeetingTime, speakerLabel } from "./format";
import { placeMenu } from "./Menu";
import { findHits, hueOfName, mergeBlocks, transcriptText } from "./transcript";

const i18n = i18next.createInstance();
void i18n.init({ resources: { en: { translation: english } }, lng: "en", initAsync: false, interpolation: { escapeValue: false } });
const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, options ?? {}) as string;

describe("clocks and durations", () => {
  it.each([
    [0, "00:00"],
    [999, "00:00"],
    [59_999, "00:59"],
    [61_000, "01:01"],
    [3_599_999, "59:59"],
    [3_600_000, "1:00:00"],
    [36_061_000, "10:01:01"],
    [-5_000, "00:00"],
    [Number.NaN, "00:00"],
  ])("elapsed clock of %d ms is %s", (ms, want) => {
    expect(elapsedClock(ms)).toBe(want);
  });

  it.each([
    [0, "<1 min"],
    [29_999, "<1 min"],
    [30_000, "1 min"],
    [90_000, "2 min"],
    [3_569_999, "59 min"],
    [3_570_000, "1 h 0 min"],
    [3_660_000, "1 h 1 min"],
    [7_500_000, "2 h 5 min"],
  ])("duration of %d ms reads %s", (ms, want) => {
    expect(durationLabel(ms, t)).toBe(want);
  });
});

describe("names", () => {
  it.each([
    ["sound check", "SC"],
    ["team", "TE"],
    ["Jane Doe <jane.doe@example.com>", "JD"],
    ["jane.doe@example.com", "JD"],
    ["ops@example.com", "OP"],
    ["  <b>Zoë</b>  Ångström ", "ZÅ"],
    ["Mary-Kate O'Neil", "MK"],
    ["x", "X"],
    ["🎉 !!", "?"],
    ["", "?"],
  ])("initials of %j are %s", (name, want) => {
    expect(initials(name)).toBe(want);
  });

  // Expected hues from an independent 32-bit rolling hash (n × 31 + code point).
  it.each([
    ["", 18],
    ["a", 186],
    ["weekly sync", 212],
    ["sound check", 148],
    ["standup", 336],
    ["Zoë 🎉", 212],
  ])("hue of %j is %d", (name, want) => {
    expect(hueOfName(name)).toBe(want);
  });

  it.each([
    ["me", "You"],
    [" them ", "Them"],
    ["  ", "Speaker"],
    ["Priya", "Priya"],
  ])("speaker %j is shown as %s", (speaker, want) => {
    expect(speakerLabel(speaker, t)).toBe(want);
  });
});

describe("days", () => {
  const noon = new Date(2026, 2, 10, 12, 0).getTime();
  it.each([
    [new Date(2026, 2, 10, 0, 0).getTime(), "Today"],
    [new Date(2026, 2, 11, 23, 59).getTime(), "Tomorrow"],
    [new Date(2026, 2, 9, 0, 1).getTime(), "Yesterday"],
    [new Date(2026, 2, 13, 9, 0).getTime(), "Friday, Mar 13"],
  ])("day label of %d", (time, want) => {
    expect(dayLabel(time, noon, t, "en-US")).toBe(want);
  });

  it("groups consecutive items of one local day", () => {
    const at = (d: number, h: number) => new Date(2026, 2, d, h).getTime();
    const items = [at(10, 9), at(10, 23), at(11, 0), at(10, 8)];
    expect(groupByDay(items, (x) => x).map((g) => g.items.length)).toEqual([2, 1, 1]);
  });
});

describe("relative meeting time", () => {
  const start = 1_000_000_000;
  const end = start + 30 * 60_000;
  it.each([
    [start - 30_000, { kind: "in", minutes: 1 }],
    [start - 90 * 60_000, { kind: "in", minutes: 90 }],
    [start - 119 * 60_000 - 1, { kind: "inHours", hours: 2 }],
    [start - 5 * 3_600_000, { kind: "inHours", hours: 5 }],
    [start - 13 * 3_600_000, { kind: "none" }],
    [start, { kind: "left", minutes: 30 }],
    [end - 10_000, { kind: "left", minutes: 1 }],
    [end, { kind: "none" }],
  ])("at %d", (now, want) => {
    expect(relativeMeetingTime(start, end, now)).toEqual(want);
  });
});

describe("transcript blocks", () => {
  const seg = (speaker: string, start_ms: number, text: string) => ({ speaker, start_ms, end_ms: start_ms + 1000, text });

  it("merges in time order; white-space segments neither show nor split a block", () => {
    const blocks = mergeBlocks([seg("me", 9000, "later"), seg("me", 0, " hello "), seg("them", 3000, "hi"), seg("me", 6000, "so"), seg("me", 7000, "   "), seg("them", 8000, " ")]);
    expect(blocks).toEqual([
      { speaker: "me", start_ms: 0, text: "hello" },
      { speaker: "them", start_ms: 3000, text: "hi" },
      { speaker: "me", start_ms: 6000, text: "so later" },
    ]);
  });

  const blocks = [
    { speaker: "me", start_ms: 0, text: "The a.b test, A.B again; a1b not." },
    { speaker: "them", start_ms: 65_000, text: "Budget budget BUDGET" },
  ];
  it.each([
    ["a", []],
    ["  a  ", []],
    ["a.b", [[0, 4, 7], [0, 14, 17]]],
    ["budget", [[1, 0, 6], [1, 7, 13], [1, 14, 20]]],
    ["  BUDget ", [[1, 0, 6], [1, 7, 13], [1, 14, 20]]],
    ["t (", []],
    ["zz", []],
  ])("find %j", (query, want) => {
    expect(findHits(blocks, query).map((h) => [h.block, h.start, h.end])).toEqual(want);
  });

  it("writes blocks out with the speaker, the clock and a blank line between them", () => {
    expect(transcriptText([...blocks, { speaker: "", start_ms: 3_700_000, text: "who?" }], t)).toBe(
      "You [00:00]\nThe a.b test, A.B again; a1b not.\n\nThem [01:05]\nBudget budget BUDGET\n\nSpeaker [1:01:40]\nwho?",
    );
  });
});

describe("auto-stop countdown", () => {
  it.each([
    [null, 0, null],
    [undefined, 0, null],
    [14_200, 0, 15],
    [15_000, 0, 15],
    [1, 0, 1],
    [1000, 5000, 0],
  ])("deadline %j at %d leaves %j s", (deadline, now, want) => {
    expect(secondsLeft(deadline, now)).toBe(want);
  });
});

describe("menu placement", () => {
  const view = { width: 680, height: 570 };
  const menu = { width: 200, height: 150 };
  it.each([
    // [anchor, align, left, top]
    [{ left: 100, top: 50, right: 140, bottom: 80 }, "start", 100, 84],
    [{ left: 100, top: 50, right: 140, bottom: 80 }, "end", 8, 84],
    [{ left: 600, top: 50, right: 660, bottom: 80 }, "start", 472, 84],
    [{ left: 300, top: 500, right: 340, bottom: 530 }, "end", 140, 346],
    [{ left: 10, top: 100, right: 10, bottom: 100 }, "start", 10, 104],
    [{ left: 10, top: 60, right: 10, bottom: 420 }, "start", 10, 8],
  ] as const)("anchor %j aligned %s", (anchor, align, left, top) => {
    expect(placeMenu(anchor, menu, view, align)).toEqual({ left, top });
  });
});
