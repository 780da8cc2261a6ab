// @vitest-environment jsdom
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { useEvent } from "./hooks";
import { MOUNTED_ATTRIBUTE, mountPage } from "./mount";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge("recording_overlay");
  document.documentElement.removeAttribute(MOUNTED_ATTRIBUTE);
});

function Deep() {
  useEvent("hide-overlay", () => {});
  return null;
}

function Page() {
  useEvent("show-overlay", () => {});
  return (
    <div>
      <Deep />
    </div>
  );
}

describe("page mount", () => {
  // The bridge holds what was sent to a window while its page loaded until the page says it
  // listens: the page must say so once, after every subscription of its first drawing.
  it("says the page listens once, after the subscriptions of its first drawing", async () => {
    const element = document.createElement("div");
    await act(async () => mountPage(element, <Page />));
    const calls = bridge.calls.map((c) => (c.cmd === "plugin:event|listen" ? `listen ${String(c.args.event)}` : c.cmd));
    expect(calls).toEqual(["listen hide-overlay", "listen show-overlay", "plugin:event|ready"]);
    expect(document.documentElement.hasAttribute(MOUNTED_ATTRIBUTE)).toBe(true);
  });
});
