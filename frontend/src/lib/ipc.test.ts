// @vitest-environment jsdom
// The shared client over the page bridge: events, once, channels, and the two binding forms.
import { beforeEach, describe, expect, it } from "vitest";
import { createCommands } from "@bindings";
import { installFakeBridge, rejection, type FakeBridge } from "../testing/fakeBridge";
import { Channel, currentWindow, emitTo, listen, once, type Event } from "./ipc";
import { commands, events } from "./commands";
import { pendingCommands } from "./pendingCommands";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge("recording_overlay");
});

describe("events", () => {
  it("listen registers a callback under the target, and the stop function forgets it", async () => {
    const got: Array<Event<number>> = [];
    const stop = await listen<number>("mic-level", (e) => got.push(e));
    expect(bridge.calls[0]).toEqual({ cmd: "plugin:event|listen", args: { event: "mic-level", target: { kind: "Any" }, handler: 1 } });
    bridge.emit("mic-level", 0.5);
    expect(got).toEqual([{ event: "mic-level", id: 1, payload: 0.5 }]);
    await stop();
    expect(bridge.calls.at(-1)).toEqual({ cmd: "plugin:event|unlisten", args: { event: "mic-level", eventId: 1 } });
    bridge.emit("mic-level", 0.7);
    expect(got.length).toBe(1);
    expect(bridge.listeners()).toBe(0);
    expect(bridge.callbacks()).toBe(0);
  });

  it("once delivers one event and leaves no registration behind", async () => {
    const got: unknown[] = [];
    await once("hide-overlay", (e) => got.push(e.payload));
    bridge.emit("hide-overlay", 1);
    bridge.emit("hide-overlay", 2);
    expect(got).toEqual([1]);
    expect(bridge.listeners()).toBe(0);
  });

  it("targets: a label becomes AnyLabel, a window handle listens on its window", async () => {
    await listen("x", () => {}, { target: "main" });
    await currentWindow().listen("y", () => {});
    await emitTo("dictation_card", "z", 1);
    await currentWindow().startDragging();
    expect(bridge.calls.map((c) => c.args)).toEqual([
      { event: "x", target: { kind: "AnyLabel", label: "main" }, handler: 1 },
      { event: "y", target: { kind: "Window", label: "recording_overlay" }, handler: 2 },
      { target: { kind: "AnyLabel", label: "dictation_card" }, event: "z", payload: 1 },
      { label: "recording_overlay" },
    ]);
  });

  it("typed events carry their payloads, and emit through the bridge", async () => {
    const got: unknown[] = [];
    await events.streamTextEvent.listen((e) => got.push(e.payload));
    bridge.emit("stream-text-event", { committed: "a", tentative: "b" });
    await events.streamPhaseEvent.emit({ phase: "working", kind: "polishing" });
    expect(got).toEqual([{ committed: "a", tentative: "b" }]);
    expect(bridge.calls.at(-1)).toEqual({ cmd: "plugin:event|emit", args: { event: "stream-phase-event", payload: { phase: "working", kind: "polishing" } } });
  });
});

describe("channels", () => {
  it("hands messages on in index order and closes after the end marker", () => {
    const got: string[] = [];
    const channel = new Channel<string>((m) => got.push(m));
    expect(JSON.stringify({ on: channel })).toBe(`{"on":"__CHANNEL__:${channel.id}"}`);
    const send = (record: unknown) => bridge.deliver(channel.id, record);
    send({ index: 1, message: "b" });
    expect(got).toEqual([]);
    send({ index: 0, message: "a" });
    send({ index: 3, end: true });
    expect(got).toEqual(["a", "b"]);
    expect(bridge.callbacks()).toBe(1);
    send({ index: 2, message: "c" });
    expect(got).toEqual(["a", "b", "c"]);
    expect(bridge.callbacks()).toBe(0);
  });
});

describe("bindings", () => {
  it("the result form turns an error value into {status: error} and rethrows bridge failures", async () => {
    bridge.answer = () => rejection("Invalid paste method 'x'");
    expect(await commands.changePasteMethodSetting("x")).toEqual({ status: "error", error: "Invalid paste method 'x'" });
    bridge.answer = () => rejection(new Error("bridge gone"));
    await expect(commands.changePasteMethodSetting("x")).rejects.toThrow("bridge gone");
    bridge.answer = () => ({ theme: "dark" });
    expect(await commands.getAppSettings()).toEqual({ status: "ok", data: { theme: "dark" } });
  });

  it("the plain form rejects with the command's own error", async () => {
    bridge.answer = () => rejection("nope");
    await expect(commands.isUpdateChecksLocked()).rejects.toBe("nope");
  });

  it("a command not generated yet sends what its generated binding will send", async () => {
    const sent: Array<[string, unknown]> = [];
    const record = async (cmd: string, args?: Record<string, unknown>) => (sent.push([cmd, args ?? {}]), null);
    const generated = createCommands(record) as Record<string, (...a: unknown[]) => Promise<unknown>>;
    const pending = pendingCommands(record) as Record<string, (...a: unknown[]) => Promise<unknown>>;
    for (const name of Object.keys(pending).filter((n) => n in generated)) {
      const args = ["first", "second", "third"];
      sent.length = 0;
      await generated[name](...args);
      await pending[name](...args);
      expect(sent[1], name).toEqual(sent[0]);
    }
  });
});
