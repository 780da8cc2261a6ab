import { describe, expect, it } from "vitest";
import { isReleaseNoteImage, liveLink } from "./links";

describe("live links", () => {
  const web = ["http:", "https:"];
  it.each([
    ["https://example.org/a?b=c", web, "https://example.org/a?b=c"],
    ["  http://example.org  ", web, "http://example.org/"],
    ["HTTPS://Example.org/x", web, "https://example.org/x"],
    ["javascript:alert(1)", web, null],
    ["JaVaScRiPt:alert(1)", web, null],
    ["java\tscript:alert(1)", web, null],
    ["https://exa mple.org", web, null],
    ["\u0000https://example.org", web, null],
    ["data:text/html,<b>x</b>", web, null],
    ["velto://localhost/", web, null],
    ["/relative/path", web, null],
    ["//example.org/protocol-relative", web, null],
    ["#section", web, null],
    ["https://", web, null],
    ["mailto:team@example.org", web, null],
    ["mailto:team@example.org", ["http:", "https:", "mailto:"], "mailto:team@example.org"],
    ["", web, null],
    [null, web, null],
  ])("%j with %j opens %j", (href, schemes, want) => {
    expect(liveLink(href as string | null, schemes)).toBe(want);
  });

  it.each([
    ["/release-notes/0.9.0/overlay.png", true],
    ["/release-notes/0.9.7/shortcut-behavior.png", true],
    ["/release-notes/../index.html", false],
    ["/release-notes/0.9.0\\..\\x.png", false],
    ["https://example.org/release-notes/a.png", false],
    ["release-notes/0.9.0/overlay.png", false],
    ["/assets/a.png", false],
  ])("picture %j is drawn: %j", (src, want) => {
    expect(isReleaseNoteImage(src)).toBe(want);
  });
});
