import { describe, expect, it } from "vitest";
import { dotCell, dotColour, dotGlow, dotIntensity, formatRecordingTime, intensityPercent, normaliseLevel, UNLIT } from "./meter";

const grid = (level: unknown, ready = true) =>
  Array.from({ length: 6 }, (_, t) => Array.from({ length: 3 }, (_, e) => Number(dotIntensity(level, t, e, ready).toFixed(4))));

describe("level meter", () => {
  it.each([
    [0.5, [[1, 1, 1], [1, 1, 1], [0.75, 1, 0.75], [0, 0.25, 0], [0, 0, 0], [0, 0, 0]]],
    [1, Array.from({ length: 6 }, () => [1, 1, 1])],
    [0.06, [[0, 0.39, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0]]],
    [0.2, [[0.8, 1, 0.8], [0, 0.3, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0]]],
    [-3, Array.from({ length: 6 }, () => [0, 0, 0])],
    [7, Array.from({ length: 6 }, () => [1, 1, 1])],
    ["loud", Array.from({ length: 6 }, () => [0, 0, 0])],
    [Number.NaN, Array.from({ length: 6 }, () => [0, 0, 0])],
    [Number.POSITIVE_INFINITY, Array.from({ length: 6 }, () => [0, 0, 0])],
  ])("level %s lights the dots of the table", (level, expected) => {
    expect(grid(level)).toEqual(expected);
  });

  it("lights nothing before the microphone is ready", () => {
    expect(grid(1, false).flat().every((v) => v === 0)).toBe(true);
  });

  it.each([
    [0, 0, UNLIT],
    [0, 1, "#E0452B"],
    [5, 1, "#FFD166"],
    [2, 0.75, "rgb(200, 116, 53)"],
    [0, 0.39, "rgb(123, 53, 38)"],
    [3, 0.005, "rgb(60, 43, 34)"],
  ])("column %i at intensity %f is %s", (column, intensity, colour) => {
    expect(dotColour(column, intensity)).toBe(colour);
  });

  it.each([
    [0.39, 39],
    [0.745, 75],
    [0.125, 13],
    [0.004, 0],
    [0.005, 1],
  ])("intensity %f is %i percent, halves upwards", (intensity, percent) => {
    expect(intensityPercent(intensity)).toBe(percent);
  });

  it("glows above 0.35 with a blur of four times the intensity", () => {
    expect(dotGlow(0, 0.35)).toBe("none");
    expect(dotGlow(0, 0.36)).toBe("0 0 1.4px rgba(224, 69, 43, 0.5)");
    expect(dotGlow(5, 1)).toBe("0 0 4.0px rgba(255, 209, 102, 0.5)");
  });

  it("grows to the right, or upwards when upright", () => {
    expect(dotCell(0, 0, false)).toEqual({ row: 1, col: 1 });
    expect(dotCell(5, 2, false)).toEqual({ row: 3, col: 6 });
    expect(dotCell(0, 1, true)).toEqual({ row: 6, col: 2 });
    expect(dotCell(5, 0, true)).toEqual({ row: 1, col: 1 });
  });

  it("normalises anything that is not a finite number to silence", () => {
    expect([normaliseLevel("0.5"), normaliseLevel(null), normaliseLevel(0.25), normaliseLevel(2)]).toEqual([0, 0, 0.25, 1]);
  });

  it.each([
    [0, "0:00"],
    [7, "0:07"],
    [65, "1:05"],
    [720, "12:00"],
    [3725, "62:05"],
  ])("%i seconds read %s", (seconds, text) => {
    expect(formatRecordingTime(seconds)).toBe(text);
  });
});
