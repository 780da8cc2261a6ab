// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { nextDownloadStats, type DownloadStats } from "./modelStore";

const MB = 1048576;
const progress = (downloaded: number) => ({ model_id: "m", downloaded, total: 100 * MB, percentage: 0 });

describe("download speed", () => {
  it("starts at 0, ignores reports within half a second, then smooths", () => {
    let s: DownloadStats | undefined;
    s = nextDownloadStats(s, progress(0), 1000);
    expect(s).toEqual({ startTime: 1000, lastUpdate: 1000, totalDownloaded: 0, speed: 0 });
    expect(nextDownloadStats(s, progress(5 * MB), 1300)).toBe(s);
    s = nextDownloadStats(s, progress(4 * MB), 2000); // 4 MB in 1 s, no earlier speed
    expect(s.speed).toBeCloseTo(4);
    s = nextDownloadStats(s, progress(6 * MB), 3000); // 2 MB/s now: 0.8 × 4 + 0.2 × 2
    expect(s.speed).toBeCloseTo(3.6);
    s = nextDownloadStats(s, progress(1 * MB), 4000); // a restart never gives a negative rate
    expect(s.speed).toBeCloseTo(2.88);
    expect(s.totalDownloaded).toBe(MB);
  });
});

describe("model store", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    vi.resetModules();
    bridge = installFakeBridge("main");
  });

  it("shows a download that started before the page opened, and drops it on completion", async () => {
    const models = [
      { id: "a", name: "A", is_downloading: true },
      { id: "b", name: "B", is_downloading: false },
    ];
    bridge.answer = (cmd) => (cmd === "get_available_models" ? models : cmd === "get_current_model" ? "b" : null);
    const { useModelStore } = await import("./modelStore");
    await useModelStore.getState().initialize();
    expect([...useModelStore.getState().downloadingModels]).toEqual(["a"]);
    expect(useModelStore.getState().currentModel).toBe("b");
    bridge.emit("model-download-progress", { model_id: "a", downloaded: 10, total: 100, percentage: 10 });
    expect(useModelStore.getState().getDownloadProgress("a")?.percentage).toBe(10);
    models[0].is_downloading = false;
    bridge.emit("model-download-complete", "a");
    await vi.waitFor(() => expect(useModelStore.getState().downloadingModels.size).toBe(0));
    expect(useModelStore.getState().downloadProgress).toEqual({});
  });

  it("reports a failed switch with its error text", async () => {
    bridge.answer = (cmd) => {
      if (cmd === "set_active_model") throw "Model not downloaded: x";
      return [];
    };
    const { useModelStore } = await import("./modelStore");
    expect(await useModelStore.getState().selectModel("x")).toBe(false);
    expect(useModelStore.getState().error).toBe("Failed to switch to model: Model not downloaded: x");
  });
});
