// The models page: installed, downloading, custom and downloadable models, the filters, a
// switch of the active model and a confirmed deletion.
import { describe, expect, it } from "vitest";
import { openPage, type StubPage } from "./browser";
import { TIP_DELAY_MS } from "../../src/lib/titleTips";
import { CATALOGUE, model, settings, settle, texts, tip } from "./mainFixtures";
import { usePages } from "./setup";

const pages = usePages();
const MB = 1048576;

const MODELS = [
  ...CATALOGUE.map((m) =>
    m.id === "moonshine-base"
      ? { ...m, is_downloaded: true }
      : m.id === "parakeet-tdt-0.6b-v3"
        ? { ...m, is_downloaded: true }
        : m.id === "sense-voice-int8"
          ? { ...m, is_downloading: true }
          : m,
  ),
  model("my-finetune", { name: "My Fine-tune", description: "Local file", is_custom: true, is_downloaded: true, source: "Local", supported_languages: [] }),
];

// The main window on the models page, in `language`; `fixtures` on top.
async function modelsPage(language = "en", fixtures: Record<string, unknown> = {}): Promise<StubPage> {
  const p = await openPage(
    pages.browser.browser,
    pages.url("/"),
    {
      label: "main",
      wallClock: Date.UTC(2026, 2, 3, 9, 0, 0),
      fixtures: {
        get_app_settings: settings({ debug_mode: true, app_language: language }),
        get_available_models: MODELS,
        get_current_model: "moonshine-base",
        get_dictation_stats: { total_words: 0, words_per_minute: null, day_streak: 0, today: [], first_name: null },
        ...fixtures,
      },
    },
    { width: 680, height: 900 },
  );
  await settle(p);
  await p.page.waitForSelector(".sidebar");
  await p.page.click('.sidebar [data-section="models"]');
  await settle(p);
  return p;
}

describe("models page", () => {
  it("lists the user's models first and the rest to download, filters them, switches and deletes", async () => {
    const p = await modelsPage("en", {
      "plugin:dialog|ask": { __cases: [[{ title: "Delete Model", kind: "warning", message: "Are you sure you want to delete My Fine-tune? Its file will be deleted from the models folder." }, true]] },
    });
    const list = (which: string) => p.page.$$eval(`[data-list="${which}"] .model-card`, (c) => c.map((e) => `${(e as HTMLElement).dataset.model}:${(e as HTMLElement).dataset.status}`));
    // The active model first, custom models last; a download in progress stays with the user's models.
    expect(await list("mine")).toEqual([
      "moonshine-base:active",
      "parakeet-tdt-0.6b-v3:available",
      "sense-voice-int8:downloading",
      "my-finetune:available",
    ]);
    expect(await list("available")).toEqual(["moonshine-tiny-streaming-en:downloadable", "canary-1b-v2:downloadable"]);
    expect(await texts(p, '[data-model="my-finetune"] .model-card-description')).toEqual(["Not officially supported"]);
    expect(await texts(p, '[data-model="my-finetune"] .badge')).toEqual(["Custom"]);
    expect(await texts(p, '[data-model="moonshine-base"] .badge')).toEqual(["Active"]);
    // "Recommended" only among the models to download.
    expect(await texts(p, '[data-model="moonshine-tiny-streaming-en"] .badge')).toEqual(["Recommended"]);
    // In debug mode the size carries the quantisation of a GGUF file.
    await p.page.evaluate(() => {
      const stub = (window as any).__stub;
      stub.fixtures.get_available_models = stub.fixtures.get_available_models.map((m: any) => (m.id === "canary-1b-v2" ? { ...m, filename: "canary-1b-v2-q5_0.gguf" } : m));
    });
    await p.emit("models-updated");
    expect(await texts(p, '[data-model="canary-1b-v2"] .model-card-size')).toEqual(["1.5 GBQ5_0"]);

    await p.emit("model-download-progress", { model_id: "sense-voice-int8", downloaded: 40 * MB, total: 160 * MB, percentage: 25 });
    expect(await texts(p, '[data-model="sense-voice-int8"] .model-card-progress-line > span')).toEqual(["Downloading 25%"]);
    await p.screenshot("main-models.png");

    // The rescan button's title is shown by the page, under the button, once the pointer rests.
    const rescan = '[aria-label="Rescan for models added to the models folder or Hugging Face cache outside Velto"]';
    await p.page.hover(rescan);
    await p.tick(TIP_DELAY_MS);
    const shown = await tip(p);
    const button = (await (await p.page.$(rescan))!.boundingBox())!;
    expect(shown?.text).toBe("Rescan for models added to the models folder or Hugging Face cache outside Velto");
    expect(shown!.top).toBeGreaterThanOrEqual(button.y + button.height);
    expect(shown!.left).toBeGreaterThanOrEqual(0);
    expect(shown!.right).toBeLessThanOrEqual(680);
    await p.screenshot("main-models-rescan-tip.png", { x: 0, y: 0, width: 680, height: 320 });
    // A press hides it; a blank title shows no tip at all.
    await p.page.mouse.down();
    await p.page.mouse.up();
    expect(await tip(p)).toBeNull();
    await p.page.evaluate(() => document.body.insertAdjacentHTML("beforeend", '<button id="blank" title="  " style="position:fixed;left:10px;bottom:10px">x</button>'));
    await p.page.hover("#blank");
    await p.tick(TIP_DELAY_MS);
    expect(await tip(p)).toBeNull();
    await p.page.evaluate(() => document.getElementById("blank")!.remove());

    // Filters: streaming only, then translation only, then a search in the description.
    await p.page.click('[aria-label="Filter models that support live streaming transcription"]');
    expect([...(await list("mine")), ...(await list("available"))]).toEqual(["moonshine-tiny-streaming-en:downloadable"]);
    await p.page.click('[aria-label="Filter models that support live streaming transcription"]');
    await p.page.click('[aria-label="Filter models that support translation to English"]');
    expect([...(await list("mine")), ...(await list("available"))]).toEqual(["canary-1b-v2:downloadable"]);
    await p.page.click('[aria-label="Filter models that support translation to English"]');
    // The language filter: models that list no languages disappear.
    await p.page.click(".language-filter .dropdown-button");
    await p.page.keyboard.type("japan");
    await p.page.keyboard.press("Enter");
    expect(await texts(p, ".language-filter .search-list-label")).toEqual(["Japanese"]);
    expect([...(await list("mine")), ...(await list("available"))]).toEqual(["sense-voice-int8:downloading"]);
    await p.page.click(".language-filter .dropdown-button");
    await p.page.click(".language-filter .dropdown-option");
    await p.page.type(".search-field input", "nothing like this");
    expect(await texts(p, ".empty-box")).toEqual(["No models match this filter."]);
    await p.page.click(".search-field input", { clickCount: 3 });
    await p.page.keyboard.press("Backspace");

    // Switching: the card reads "Switching..." until the back end answers, and then shows the
    // Active badge where it stands: no card moves under the pointer, so a second press where the
    // card's Delete is asks about that card.
    const place = (id: string) => p.page.$eval(`[data-model="${id}"]`, (e) => e.getBoundingClientRect().top);
    const before = await place("parakeet-tdt-0.6b-v3");
    await p.page.evaluate(() => ((window as any).__stub.fixtures.set_active_model = { __defer: true }));
    await p.page.click('[data-model="parakeet-tdt-0.6b-v3"]');
    await settle(p);
    expect(await texts(p, '[data-model="parakeet-tdt-0.6b-v3"] .badge')).toEqual(["Switching..."]);
    await p.resolve("set_active_model", null);
    await settle(p);
    expect(await list("mine")).toEqual([
      "moonshine-base:available",
      "parakeet-tdt-0.6b-v3:active",
      "sense-voice-int8:downloading",
      "my-finetune:available",
    ]);
    expect(await place("parakeet-tdt-0.6b-v3")).toBe(before);

    // Deleting asks first, naming the model and what becomes of it: a catalogue model can be
    // downloaded again, a file the user added is gone from the models folder, and after the
    // active model the first other model on disk transcribes. Only the yes deletes.
    for (const id of ["parakeet-tdt-0.6b-v3", "moonshine-base", "my-finetune"]) {
      await p.page.click(`[data-model="${id}"] .model-card-delete`);
      await settle(p);
    }
    expect((await p.calls("plugin:dialog|ask")).map((c) => c.args)).toEqual(
      [
        "Parakeet V3 is your active model. Once it is deleted, Velto transcribes with Moonshine Base. Are you sure?",
        "Are you sure you want to delete Moonshine Base? You will need to download it again to use it.",
        "Are you sure you want to delete My Fine-tune? Its file will be deleted from the models folder.",
      ].map((message) => ({ message, title: "Delete Model", kind: "warning" })),
    );
    expect((await p.calls("delete_model")).map((c) => c.args)).toEqual([{ modelId: "my-finetune" }]);
    // A press on a downloadable card downloads it; its Cancel cancels without pressing the card.
    await p.page.click('[data-model="canary-1b-v2"]');
    await settle(p);
    expect((await p.calls("download_model")).map((c) => c.args)).toEqual([{ modelId: "canary-1b-v2" }]);
    expect(p.errors).toEqual([]);
  });

  it("says which model transcribes once the active one is deleted, and shows it active where it stands", async () => {
    const p = await modelsPage("en", { "plugin:dialog|ask": true, delete_model: { __defer: true } });
    const list = () => p.page.$$eval('[data-list="mine"] .model-card', (c) => c.map((e) => `${(e as HTMLElement).dataset.model}:${(e as HTMLElement).dataset.status}`));
    await p.page.click('[data-model="moonshine-base"] .model-card-delete');
    await settle(p);
    expect((await p.calls("plugin:dialog|ask")).map((c) => (c.args as { message: string }).message)).toEqual([
      "Moonshine Base is your active model. Once it is deleted, Velto transcribes with Parakeet V3. Are you sure?",
    ]);
    // The back end deletes it and makes Parakeet V3 the active model.
    await p.page.evaluate(() => {
      const stub = (window as any).__stub;
      stub.fixtures.get_available_models = stub.fixtures.get_available_models.map((m: any) => (m.id === "moonshine-base" ? { ...m, is_downloaded: false } : m));
      stub.fixtures.get_current_model = "parakeet-tdt-0.6b-v3";
    });
    await p.resolve("delete_model", null);
    await settle(p);
    expect(await list()).toEqual(["parakeet-tdt-0.6b-v3:active", "sense-voice-int8:downloading", "my-finetune:available"]);
    expect(await texts(p, '[data-model="parakeet-tdt-0.6b-v3"] .badge')).toEqual(["Active"]);
    await p.screenshot("main-models-after-deleting-the-active-model.png");

    // With no other model on disk, the question says that transcriptions stop.
    const alone = await modelsPage("en", {
      get_available_models: MODELS.map((m) => (m.id === "moonshine-base" ? m : { ...m, is_downloaded: false, is_custom: false })).filter((m) => m.id !== "my-finetune"),
      "plugin:dialog|ask": false,
    });
    await alone.page.click('[data-model="moonshine-base"] .model-card-delete');
    await settle(alone);
    expect((await alone.calls("plugin:dialog|ask")).map((c) => (c.args as { message: string }).message)).toEqual([
      "Moonshine Base is your active model. Deleting it will stop transcriptions until you select a new model. Are you sure?",
    ]);
    expect(await alone.calls("delete_model")).toEqual([]);
    expect([...p.errors, ...alone.errors]).toEqual([]);
  });

  it("keeps a failed download's reason on its card until the next try", async () => {
    const offline = "Could not download Canary 1B v2: this computer has no internet connection. Connect and try again, or use a model file you already have.";
    const p = await modelsPage("en", { download_model: { __defer: true } });
    const card = '[data-model="canary-1b-v2"]';
    const status = () => p.page.$eval(card, (e) => (e as HTMLElement).dataset.status);
    await p.page.click(card);
    await settle(p);
    expect(await status()).toBe("downloading");
    // The back end announces the failure, then answers the command with it.
    await p.emit("model-download-failed", { model_id: "canary-1b-v2", error: offline });
    await p.resolve("download_model", null);
    await settle(p);
    expect(await status()).toBe("downloadable");
    expect(await texts(p, `${card} .model-card-error`)).toEqual([offline]);
    expect(await texts(p, "[data-sonner-toast] [data-title]")).toEqual([offline]);
    await p.screenshot("main-models-download-failed.png");
    // The toast goes; the card keeps saying why, and no other card says anything.
    await p.tick(60_000);
    await settle(p);
    expect(await texts(p, "[data-sonner-toast] [data-title]")).toEqual([]);
    expect(await texts(p, `${card} .model-card-error`)).toEqual([offline]);
    expect(await texts(p, ".model-card-error")).toEqual([offline]);
    // Another try clears it while it runs; a failure told only by the command's answer stays too.
    await p.page.click(card);
    await settle(p);
    expect(await status()).toBe("downloading");
    expect(await texts(p, ".model-card-error")).toEqual([]);
    await p.emit("model-download-cancelled", "canary-1b-v2");
    await p.resolve("download_model", null);
    await p.page.evaluate((text) => ((window as any).__stub.fixtures.download_model = { __error: text }), "Could not download Canary 1B v2: the server could not be reached. Try again later.");
    await settle(p);
    await p.page.click(card);
    await settle(p);
    expect(await texts(p, `${card} .model-card-error`)).toEqual(["Could not download Canary 1B v2: the server could not be reached. Try again later."]);
    expect(p.errors).toEqual([]);
  });

  it("gives one model one name on the models, dictation and about pages", async () => {
    // A catalogue model whose record carries another name than the pages' own, and a file the
    // user added, named by the file's metadata.
    const cases: Array<[Record<string, unknown>, string]> = [
      [{ ...CATALOGUE[0], name: "Parakeet TDT 0.6B v3", is_downloaded: true }, "Parakeet V3"],
      [model("trained-words", { name: "Trained Words (test)", is_custom: true, is_downloaded: true, source: "Local", supported_languages: ["en"] }), "Trained Words (test)"],
    ];
    for (const [record, name] of cases) {
      const id = record.id as string;
      const p = await modelsPage("en", {
        get_available_models: [record, ...CATALOGUE.slice(1)],
        get_current_model: id,
        get_secure_input_status: { sustained: false, degraded_bindings: [], uncovered_bindings: [], recorder_blocked: false, culprit_name: null },
        get_available_microphones: [{ index: "0", name: "Default", is_default: true }],
        get_available_output_devices: [{ index: "0", name: "Speakers", is_default: true }],
        check_custom_sounds: { start: false, stop: false },
        "plugin:app|version": "0.11.0",
        get_app_dir_path: "/data",
        get_log_dir_path: "/data/logs",
        perf_snapshot: { version: "0.11.0", os: "Debian GNU/Linux 12", cores: 8, cpu_percent: 1, memory_mb: 1, peak_memory_mb: 1, dictation_model: id, dictation_model_loaded: true, battery: null, recording: null, recent: [] },
      });
      expect(await texts(p, `[data-model="${id}"] .model-card-name`), id).toEqual([name]);
      await p.page.click('.sidebar [data-section="general"]');
      await settle(p);
      expect(await texts(p, ".shortcut-card-status"), id).toEqual([`Listening with ${name}`]);
      await p.page.click('.sidebar [data-section="about"]');
      await settle(p);
      expect(await texts(p, '[data-perf="model"] .perf-value'), id).toEqual([`${name} · Loaded`]);
      expect(p.errors).toEqual([]);
      await p.page.close();
    }
  });

  it("keeps each score's label clear of its bar, in every interface language", async () => {
    for (const language of ["en", "de", "ru", "ja"]) {
      const p = await modelsPage(language);
      // Each label ends before its bar begins.
      const rows = await p.page.$$eval(".model-card-scores", (groups) =>
        groups.flatMap((g) => {
          // The text's own extent: a word wider than its box runs out of it.
          const labels = [...g.querySelectorAll(".model-score-label")].map((e) => {
            const range = document.createRange();
            range.selectNodeContents(e);
            return range.getBoundingClientRect();
          });
          const bars = [...g.querySelectorAll(".model-score-bar")].map((e) => e.getBoundingClientRect());
          return labels.map((l, i) => ({ labelRight: l.right, barLeft: bars[i].left, barWidth: bars[i].width, text: g.querySelectorAll(".model-score-label")[i].textContent }));
        }),
      );
      expect(rows.length, language).toBeGreaterThan(0);
      for (const r of rows) {
        expect(r.labelRight, `${language}: ${r.text}`).toBeLessThanOrEqual(r.barLeft);
        expect(r.barWidth, `${language}: ${r.text}`).toBeGreaterThan(40);
      }
      if (language === "de") await p.screenshot("main-models-de.png");
      expect(p.errors).toEqual([]);
      await p.page.close();
    }
  });
});
