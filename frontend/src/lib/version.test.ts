import { describe, expect, it } from "vitest";
import { compareVersions, parseVersion } from "./version";

describe("versions", () => {
  it.each([
    ["1.2.3", [1, 2, 3]],
    ["v0.10.1", [0, 10, 1]],
    ["  V2.0.0-beta.1 ", [2, 0, 0]],
    ["3.4.5.6", [3, 4, 5]],
    ["1.2", undefined],
    ["", undefined],
    ["vv1.2.3", undefined],
    ["x1.2.3", undefined],
  ])("reads %j as %j", (text, want) => {
    expect(parseVersion(text)).toEqual(want);
  });

  it.each([
    ["0.10.1", "0.9.0", 1], // numbers, not text
    ["0.9.0", "0.10.1", -1],
    ["1.0.0", "v1.0.0", 0],
    ["1.2.3-rc1", "1.2.3", 0],
    ["2.0.0", "10.0.0", -1],
    ["1.0.10", "1.0.9", 1],
    ["garbage", "1.0.0", 0], // an unreadable side counts as equal
    ["1.0.0", null, 0],
  ])("compares %j with %j as %d", (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
  });
});
