// A first start on Linux: the permissions step passes at once, the first-model step lists the
// catalogue, and a download runs from progress events to the chosen model being active, after
// which the window shows its sections.
import { describe, expect, it } from "vitest";
import { openPage, type StubPage } from "./browser";
import { CATALOGUE, settings, settle, texts } from "./mainFixtures";
import { usePages } from "./setup";

const pages = usePages();
const MB = 1048576;

const STATS = { total_words: 0, words_per_minute: null, day_streak: 0, today: [], first_name: null };
// The dictation shortcut a new Linux user has.
const FACTORY_BINDINGS = {
  ...(settings().bindings as Record<string, unknown>),
  transcribe: { id: "transcribe", name: "Transcribe", description: "Converts your speech into text.", default_binding: "ctrl+option+space", current_binding: "ctrl+option+space" },
};

// A first start: onboarding not completed, no model chosen; `fixtures` on top.
async function firstStart(fixtures: Record<string, unknown>): Promise<StubPage> {
  return openPage(
    pages.browser.browser,
    pages.url("/"),
    {
      label: "main",
      wallClock: Date.UTC(2026, 2, 3, 9, 0, 0),
      fixtures: {
        get_app_settings: settings({ onboarding_completed: false, selected_model: "", bindings: FACTORY_BINDINGS, recording_retention_period: "preserve_limit" }),
        get_default_settings: settings(),
        get_available_models: CATALOGUE,
        get_current_model: "",
        is_recording: false,
        get_dictation_stats: STATS,
        get_history_entries: { entries: [], has_more: false },
        ...fixtures,
      },
    },
    { width: 680, height: 570 },
  );
}

describe("onboarding", () => {
  it("goes from the permissions step to the first model, follows its download and ends in the window", async () => {
    const p = await firstStart({ download_model: { __defer: true } });
    await settle(p);
    // Linux asks for no permission: the model step follows at once.
    expect(await p.page.$(".permission-card")).toBeNull();
    expect(await texts(p, ".onboarding-title")).toEqual(["To get started, choose a transcription model"]);
    expect(await p.page.evaluate(() => document.documentElement.hasAttribute("data-onboarding-active"))).toBe(true);
    expect(await texts(p, ".section-heading")).toEqual(["Available to Download", "A model file of your own"]);
    // The two first recommended models are featured, the third recommended follows; the rest
    // waits behind the toggle, and the legacy model is never offered.
    const cards = () => p.page.$$eval(".model-card", (c) => c.map((e) => [(e as HTMLElement).dataset.model, (e as HTMLElement).dataset.variant === "featured"]));
    expect(await cards()).toEqual([
      ["parakeet-tdt-0.6b-v3", true],
      ["moonshine-base", true],
      ["moonshine-tiny-streaming-en", false],
    ]);
    expect(await texts(p, ".show-more")).toEqual(["Show all 5 models"]);
    expect(await texts(p, '[data-model="parakeet-tdt-0.6b-v3"] .model-card-fact')).toEqual(["5 languages"]);
    expect(await texts(p, '[data-model="moonshine-base"] .model-card-size')).toEqual(["58.0 MB"]);
    await p.page.click(".show-more");
    expect((await cards()).map((c) => c[0])).toEqual([
      "parakeet-tdt-0.6b-v3",
      "moonshine-base",
      "moonshine-tiny-streaming-en",
      "sense-voice-int8",
      "canary-1b-v2",
    ]);
    expect(await texts(p, '[data-model="canary-1b-v2"] .model-card-size')).toEqual(["1.5 GB"]);
    await p.screenshot("main-onboarding-models.png");

    await p.page.click('[data-model="parakeet-tdt-0.6b-v3"]');
    await settle(p);
    expect((await p.calls("download_model")).map((c) => c.args)).toEqual([{ modelId: "parakeet-tdt-0.6b-v3" }]);
    // While the choice is pending every card is disabled: a second press downloads nothing more.
    await p.page.click('[data-model="moonshine-base"]');
    expect((await p.calls("download_model")).length).toBe(1);

    const progress = async (downloaded: number) =>
      p.emit("model-download-progress", { model_id: "parakeet-tdt-0.6b-v3", downloaded, total: 100 * MB, percentage: downloaded / MB });
    await progress(0);
    await p.tick(1000);
    await progress(20 * MB);
    await p.tick(1000);
    await progress(45 * MB);
    expect(await texts(p, '[data-model="parakeet-tdt-0.6b-v3"] .model-card-progress-line > span')).toEqual(["Downloading 45%", "21.0 MB/s"]);
    await p.screenshot("main-onboarding-downloading.png");

    await p.emit("model-verification-started", "parakeet-tdt-0.6b-v3");
    expect(await texts(p, '[data-model="parakeet-tdt-0.6b-v3"] .model-card-progress-line')).toEqual(["Verifying..."]);
    await p.emit("model-verification-completed", "parakeet-tdt-0.6b-v3");
    // The model is on disk now: the list says so when the store reloads it.
    await p.page.evaluate(() => {
      const stub = (window as any).__stub;
      stub.fixtures.get_available_models = stub.fixtures.get_available_models.map((m: any) =>
        m.id === "parakeet-tdt-0.6b-v3" ? { ...m, is_downloaded: true } : m,
      );
    });
    await p.emit("model-download-complete", "parakeet-tdt-0.6b-v3");
    await p.resolve("download_model", null);
    await settle(p);
    expect((await p.calls("set_active_model")).map((c) => c.args)).toEqual([{ modelId: "parakeet-tdt-0.6b-v3" }]);

    // The window itself: sidebar, top bar and the home page; input and shortcuts set up once.
    await p.page.waitForSelector(".sidebar");
    expect(await p.page.evaluate(() => document.documentElement.hasAttribute("data-onboarding-active"))).toBe(false);
    expect(await p.page.$$eval(".sidebar [data-section]", (b) => b.map((e) => (e as HTMLElement).dataset.section))).toEqual([
      "home",
      "notetaker",
      "general",
      "history",
      "snippets",
      "models",
      "postprocessing",
      "advanced",
      "about",
      "settings",
    ]);
    expect((await p.calls("initialize_input_simulator")).length).toBe(1);
    expect((await p.calls("initialize_shortcuts")).length).toBe(1);
    // The frame selects a finished download itself 500 ms later, when nothing records.
    await p.tick(500);
    await settle(p);
    expect((await p.calls("is_recording")).length).toBe(1);
    expect((await p.calls("set_active_model")).length).toBe(2);
    // A new user is welcomed, not welcomed back, and told the shortcut they have.
    expect(await texts(p, ".home-greeting")).toEqual(["Welcome to Velto"]);
    expect(await texts(p, ".home-page .empty-box")).toEqual(["Nothing yet today. Hold Ctrl + Alt + Space, talk, and it shows up here."]);
    expect(p.errors).toEqual([]);
    await p.screenshot("main-onboarding-done.png");
    // The empty history says the same, how many dictations it keeps and where that changes.
    await p.page.click('.sidebar [data-section="history"]');
    await settle(p);
    expect(await texts(p, ".empty-state > div")).toEqual([
      "Nothing dictated yet",
      "Press Ctrl + Alt + Space anywhere and talk. What you say shows up here too.",
      "Velto keeps your 5 newest dictations, and the ones you save for good. Change this in Advanced → History.",
    ]);
    await p.screenshot("main-onboarding-history.png");
  });

  // The recommended cards look as the models page shows them: the "Recommended" badge on a plain
  // border. Only a card whose download failed wears the danger colour, so that a card looking
  // like an error is one.
  it("shows its recommended cards as the models page does, and only a failed download as an error", async () => {
    const offline = "Could not download Moonshine V2 Tiny: this computer has no internet connection. Connect and try again, or use a model file you already have.";
    const p = await firstStart({ download_model: { __defer: true } });
    await settle(p);
    const look = () =>
      p.page.$$eval(".model-card", (cards) =>
        cards.map((c) => ({
          model: (c as HTMLElement).dataset.model,
          badges: [...c.querySelectorAll(".badge")].map((b) => b.textContent),
          border: getComputedStyle(c).borderTopColor,
        })),
      );
    const before = await look();
    expect(before.map((c) => [c.model, c.badges])).toEqual([
      ["parakeet-tdt-0.6b-v3", ["Recommended"]],
      ["moonshine-base", ["Recommended"]],
      ["moonshine-tiny-streaming-en", ["Recommended"]],
    ]);
    // The featured cards are drawn as the third recommended card is, and as the models page draws
    // a card to download.
    expect(new Set(before.map((c) => c.border)).size).toBe(1);
    await p.screenshot("main-onboarding-recommended.png");

    // A download that fails: its card says why, in the danger colour; the others stay as they were.
    await p.page.click('[data-model="moonshine-tiny-streaming-en"]');
    await settle(p);
    await p.emit("model-download-failed", { model_id: "moonshine-tiny-streaming-en", error: offline });
    await p.resolve("download_model", null);
    await settle(p);
    expect(await texts(p, '[data-model="moonshine-tiny-streaming-en"] .model-card-error')).toEqual([offline]);
    const after = await look();
    const failed = after.find((c) => c.model === "moonshine-tiny-streaming-en")!;
    const danger = await p.page.evaluate(() => {
      const probe = document.createElement("span");
      probe.style.color = "color-mix(in srgb, var(--danger) 60%, var(--border))";
      document.body.append(probe);
      const colour = getComputedStyle(probe).color;
      probe.remove();
      return colour;
    });
    expect(failed.border).toBe(danger);
    for (const c of after.filter((x) => x !== failed)) {
      expect(c.border, c.model).toBe(before[0].border);
      expect(c.border, c.model).not.toBe(danger);
    }
    await p.page.$eval('[data-model="moonshine-tiny-streaming-en"]', (e) => e.scrollIntoView({ block: "center" }));
    await p.screenshot("main-onboarding-download-failed.png");
    expect(p.errors).toEqual([]);
  });

  // The catalogue recommends the Hinglish models first (as the back end sorts it), but only a
  // Hindi speaker is offered them first: an English or German user gets the models of their
  // language, and a Hinglish card names both its languages.
  it("recommends by the user's language", async () => {
    const hinglish = (id: string, name: string) => ({
      ...CATALOGUE[0],
      id,
      name,
      description: "Hinglish and English, written in Roman letters.",
      is_recommended: true,
      supported_languages: ["hi", "en"],
      source: { Url: { url: `https://example.com/${id}.gguf`, sha256: null } },
    });
    const models = [hinglish("velto-hinglish-fast", "Hinglish Fast"), CATALOGUE[0], hinglish("velto-hinglish-accurate", "Hinglish Accurate"), ...CATALOGUE.slice(1)];
    for (const [language, featured] of [
      ["en", ["parakeet-tdt-0.6b-v3", "moonshine-base"]],
      // The English-only models are no recommendation for a German speaker.
      ["de", ["parakeet-tdt-0.6b-v3"]],
      ["hi", ["velto-hinglish-fast", "velto-hinglish-accurate"]],
    ] as const) {
      const p = await firstStart({
        get_available_models: models,
        get_app_settings: settings({ onboarding_completed: false, selected_model: "", app_language: language, bindings: FACTORY_BINDINGS }),
      });
      await settle(p);
      const strong = await p.page.$$eval('.model-card[data-variant="featured"]', (c) => c.map((e) => (e as HTMLElement).dataset.model));
      expect(strong, language).toEqual(featured);
      if (language === "de") await p.screenshot("main-onboarding-models-de.png");
      await p.page.close();
    }
    const p = await firstStart({ get_available_models: models });
    await settle(p);
    await p.page.click(".show-more");
    expect(await texts(p, '[data-model="velto-hinglish-fast"] .model-card-fact')).toEqual(["2 languages"]);
    expect(p.errors).toEqual([]);
  });

  it("without a connection: names the models folder, opens Velto's folder, and a model file found by Rescan ends onboarding", async () => {
    const custom = { ...CATALOGUE[0], id: "whisper-base-q5", name: "Whisper Base Q5", filename: "whisper-base-q5.bin", is_downloaded: true, is_custom: true, is_recommended: false, size_mb: 2, size_bytes: 2_997_888 };
    const p = await firstStart({
      get_app_dir_path: "/home/ana/.local/share/co.mervale.velto",
      open_app_data_dir: null,
      rescan_local_models: { __defer: true },
    });
    await settle(p);
    expect(await texts(p, ".onboarding-folder-path")).toEqual(["/home/ana/.local/share/co.mervale.velto/models"]);
    await p.page.$eval(".onboarding-folder", (e) => e.scrollIntoView());
    await p.screenshot("main-onboarding-offline.png");
    const button = (label: string) => `xpath///section[contains(@class,"onboarding-folder")]//button[normalize-space(.)="${label}"]`;
    await p.page.click(button("Open Velto's folder"));
    await settle(p);
    expect((await p.calls("open_app_data_dir")).length).toBe(1);

    // A rescan that finds nothing says so.
    await p.page.click(button("Rescan"));
    await settle(p);
    expect(await p.page.$eval(button("Rescan"), (b) => (b as HTMLButtonElement).disabled)).toBe(true);
    await p.resolve("rescan_local_models", null);
    await p.emit("models-updated", null);
    await settle(p);
    expect(await texts(p, ".onboarding-folder-none")).toEqual(["No model file was found in the models folder."]);

    // The user copies a model file into the folder and rescans: it is listed to choose, and
    // choosing it ends onboarding.
    await p.page.evaluate((m) => {
      const stub = (window as any).__stub;
      stub.fixtures.get_available_models = [...stub.fixtures.get_available_models, m];
      stub.fixtures.rescan_local_models = null;
    }, custom);
    await p.page.click(button("Rescan"));
    await p.emit("models-updated", null);
    await settle(p);
    expect((await p.calls("rescan_local_models")).length).toBe(2);
    expect(await texts(p, ".onboarding-folder-none")).toEqual([]);
    expect(await texts(p, ".section-heading")).toEqual(["Compatible Models", "Available to Download", "A model file of your own"]);
    // Its size to the byte, not the whole MiB below it.
    expect(await texts(p, '[data-model="whisper-base-q5"] .model-card-size')).toEqual(["2.9 MB"]);
    await p.page.click('[data-model="whisper-base-q5"]');
    await settle(p);
    expect((await p.calls("set_active_model")).map((c) => c.args)).toEqual([{ modelId: "whisper-base-q5" }]);
    await p.page.waitForSelector(".sidebar");
    expect(await p.calls("download_model")).toEqual([]);
    expect(p.errors).toEqual([]);
  });
});
