// The settings pages in a real browser: the dictation page with a shortcut captured from the
// keyboard hook's events, a setting that the back end refuses snapping back, and the advanced,
// AI, debug and about pages as a user sees them.
import { describe, expect, it } from "vitest";
import { openPage, type StubPage } from "./browser";
import { CATALOGUE, settings, settle, texts } from "./mainFixtures";
import { usePages } from "./setup";

const pages = usePages();

async function mainWindow(section: string, fixtures: Record<string, unknown> = {}, size = { width: 680, height: 570 }): Promise<StubPage> {
  const p = await openPage(
    pages.browser.browser,
    pages.url("/"),
    {
      label: "main",
      wallClock: Date.UTC(2026, 2, 3, 9, 0, 0),
      fixtures: {
        get_app_settings: settings(),
        get_default_settings: settings(),
        get_available_models: CATALOGUE.map((m) => (m.id === "parakeet-tdt-0.6b-v3" ? { ...m, is_downloaded: true } : m)),
        get_current_model: "parakeet-tdt-0.6b-v3",
        get_available_microphones: [
          { index: "0", name: "Default", is_default: true },
          { index: "1", name: "USB Audio Interface", is_default: false },
        ],
        get_available_output_devices: [{ index: "0", name: "Speakers", is_default: true }],
        check_custom_sounds: { start: false, stop: false },
        is_update_checks_locked: false,
        get_secure_input_status: { sustained: false, degraded_bindings: [], uncovered_bindings: [], recorder_blocked: false, culprit_name: null },
        get_available_typing_tools: ["auto", "xdotool"],
        get_available_accelerators: { transcribe: ["auto", "cpu"], ort: ["auto", "cpu"], gpu_devices: [] },
        get_dictation_stats: { total_words: 0, words_per_minute: null, day_streak: 0, today: [], first_name: null },
        notetaker_get_settings: { auto_summary: false },
        ...fixtures,
      },
    },
    size,
  );
  await settle(p);
  await p.page.waitForSelector(".sidebar");
  await p.page.click(`.sidebar [data-section="${section}"]`);
  await settle(p);
  return p;
}

const row = (title: string) =>
  `xpath///div[contains(@class,"setting-row")][.//div[contains(@class,"setting-row-title")][normalize-space(text())="${title}" or normalize-space(.)="${title}"]]`;

describe("dictation page", () => {
  it("shows the shortcut, the model's language options and the sound rows; Linux has no cancel row", async () => {
    const p = await mainWindow("general", { get_microphone_channels: 1 });
    expect(await texts(p, ".shortcut-card-part kbd")).toEqual(["Ctrl", "Space"]);
    expect(await texts(p, ".shortcut-card-how")).toEqual([
      "Hold it while you talk, or tap it once to start and again to finish. The text lands wherever your cursor is.",
    ]);
    expect(await texts(p, ".shortcut-card-status")).toEqual(["Listening with Parakeet V3"]);
    expect(await texts(p, ".setting-group-title")).toEqual(["Shortcuts", "Parakeet V3 Settings", "Sound"]);
    expect(await p.page.$('[data-binding="cancel"]')).toBeNull();
    expect(await texts(p, '[data-binding="transcribe"]')).toEqual(["Ctrl + Space"]);
    // A one-channel microphone has no channel row; the output's default names the system.
    expect(await p.page.$$(row("Input Channel"))).toHaveLength(0);
    expect(await texts(p, ".setting-row .dropdown-button span")).toContain("Same as system (recommended)");
    // The language list holds the model's languages, Auto first, and searches by name.
    await p.page.click(".language-select .dropdown-button");
    expect(await texts(p, ".language-select .dropdown-option-label")).toEqual(["Auto Detect", "English", "German", "Spanish", "French", "Italian"]);
    await p.page.keyboard.type("man");
    expect(await texts(p, ".language-select .dropdown-option-label")).toEqual(["German"]);
    await p.page.keyboard.press("Enter");
    await settle(p);
    expect((await p.calls("change_selected_language_setting")).map((c) => c.args)).toEqual([{ language: "de" }]);
    expect(await texts(p, ".language-select .search-list-label")).toEqual(["German"]);
    await p.screenshot("main-dictation.png");
    expect(p.errors).toEqual([]);
  });

  // The dictation page is not translated into Arabic yet: its English texts stand in an Arabic
  // (right-to-left) page, isolated so that each keeps its full stop at its own end.
  it("in Arabic, keeps the full stops of the English texts it falls back to at their end", async () => {
    const p = await mainWindow("general", { get_app_settings: settings({ app_language: "ar" }), get_microphone_channels: 1 });
    await p.page.waitForFunction(() => document.documentElement.dir === "rtl");
    const subtitle = "Talk anywhere you can type. Velto turns it into text right here on your computer.";
    const how = "Hold it while you talk, or tap it once to start and again to finish. The text lands wherever your cursor is.";
    expect(await texts(p, ".page-subtitle")).toEqual([`\u2066${subtitle}\u2069`]);
    expect(await texts(p, ".shortcut-card-how")).toEqual([`\u2066${how}\u2069`]);
    // Where the full stop is drawn: right of the letter before it, as in English, and not at
    // the line's far left, where a right-to-left paragraph puts an English sentence's last stop.
    const stops = await p.page.evaluate(() =>
      [".page-subtitle", ".shortcut-card-how"].map((selector) => {
        const node = document.querySelector(selector)!.firstChild as Text;
        const text = node.data;
        const at = text.lastIndexOf(".");
        const box = (from: number) => {
          const range = document.createRange();
          range.setStart(node, from);
          range.setEnd(node, from + 1);
          return range.getBoundingClientRect();
        };
        const stop = box(at);
        const letter = box(at - 1);
        return { stopLeft: stop.left, letterRight: letter.right, sameLine: Math.abs(stop.top - letter.top) < 2 };
      }),
    );
    for (const s of stops) {
      expect(s.sameLine).toBe(true);
      expect(s.stopLeft).toBeGreaterThanOrEqual(s.letterRight - 1);
    }
    // A translated text is left as it is.
    expect((await texts(p, ".setting-group-title"))[1]).not.toMatch(/[\u2066-\u2069]/);
    await p.screenshot("main-dictation-ar.png");
    expect(p.errors).toEqual([]);
  });

  it("captures a new binding from the keyboard hook's events and stores it", async () => {
    const p = await mainWindow("general", {
      get_app_settings: settings({ keyboard_implementation: "nodra_keys" }),
      get_microphone_channels: 1,
      change_binding: { success: true, binding: null, error: null },
    });
    await p.page.click('[data-binding="transcribe"]');
    await settle(p);
    expect((await p.calls("start_nodra_keys_recording")).map((c) => c.args)).toEqual([{ bindingId: "transcribe" }]);
    expect(await texts(p, '[data-binding="transcribe"]')).toEqual(["Press keys..."]);
    const key = (hotkey: string, down: boolean, k: string | null, modifiers: string[]) =>
      p.emit("nodra-keys-event", { hotkey_string: hotkey, is_key_down: down, key: k, modifiers });
    await key("super", true, null, ["super"]);
    await key("super+alt", true, null, ["super", "alt"]);
    expect(await texts(p, '[data-binding="transcribe"]')).toEqual(["Super + Alt"]);
    await key("super+alt+r", true, "r", ["super", "alt"]);
    await p.screenshot("main-shortcut-capturing.png", await p.page.$eval(".setting-group", (e) => {
      const r = e.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    }));
    await key("super+alt+r", false, "r", ["super", "alt"]);
    await settle(p);
    expect((await p.calls("change_binding")).map((c) => c.args)).toEqual([{ id: "transcribe", binding: "super+alt+r" }]);
    expect((await p.calls("stop_nodra_keys_recording")).length).toBe(1);
    expect(await p.page.evaluate(() => (window as any).__stub.listenerCount("nodra-keys-event"))).toBe(0);
    expect(await texts(p, '[data-binding="transcribe"]')).toEqual(["Super + Alt + R"]);

    // The hook names the side of each modifier held; on this desktop either side fires the
    // binding, and that is what is stored and shown.
    await p.page.click('[data-binding="transcribe"]');
    await settle(p);
    await key("ctrl_left", true, null, []);
    await key("ctrl_left+shift_left", true, null, []);
    expect(await texts(p, '[data-binding="transcribe"]')).toEqual(["Ctrl + Shift"]);
    await key("ctrl_left+shift_left+space", true, "space", []);
    await key("ctrl_left+shift_left+space", false, "space", []);
    await settle(p);
    expect((await p.calls("change_binding")).map((c) => c.args).at(-1)).toEqual({ id: "transcribe", binding: "ctrl+shift+space" });
    expect(await texts(p, '[data-binding="transcribe"]')).toEqual(["Ctrl + Shift + Space"]);
    await p.page.evaluate(() => {
      const stub = (window as any).__stub;
      const s = stub.fixtures.get_app_settings;
      stub.fixtures.get_app_settings = { ...s, bindings: { ...s.bindings, transcribe: { ...s.bindings.transcribe, current_binding: "super+alt+r" } } };
    });
    await p.page.click('[data-binding="transcribe"]');
    await settle(p);
    await key("super+alt+r", true, "r", ["super", "alt"]);
    await key("super+alt+r", false, "r", ["super", "alt"]);
    await settle(p);

    // A lone modifier, pressed and let go, becomes the binding; a refused binding is put back.
    await p.page.evaluate(() => {
      (window as any).__stub.fixtures.change_binding = { __cases: [[{ binding: "ctrl" }, { success: false, binding: null, error: "Ctrl alone is reserved" }], [{}, { success: true, binding: null, error: null }]] };
    });
    await p.page.click('[data-binding="transcribe"]');
    await settle(p);
    await key("ctrl", true, null, ["ctrl"]);
    await key("", false, null, []);
    await settle(p);
    expect((await p.calls("change_binding")).map((c) => c.args.binding)).toEqual(["super+alt+r", "ctrl+shift+space", "super+alt+r", "ctrl", "super+alt+r"]);
    expect(await texts(p, '[data-binding="transcribe"]')).toEqual(["Super + Alt + R"]);
    expect(await texts(p, "[data-sonner-toast] [data-title]")).toEqual(["Failed to set shortcut: Ctrl alone is reserved"]);
    expect(p.errors).toEqual([]);
  });

  it("keeps the keys of a binding being captured from the page's own key bindings: Ctrl+Shift+D becomes the binding and debug mode stays off", async () => {
    for (const implementation of ["nodra_keys", "shell"]) {
      const p = await mainWindow("general", {
        get_app_settings: settings({ keyboard_implementation: implementation, debug_mode: false }),
        get_microphone_channels: 1,
        change_binding: { success: true, binding: null, error: null },
        change_debug_mode_setting: null,
      });
      await p.page.click('[data-binding="transcribe"]');
      await settle(p);
      // The window sees the keys in either case; with the keyboard hook its events make the binding.
      await p.page.keyboard.down("Control");
      await p.page.keyboard.down("Shift");
      await p.page.keyboard.down("KeyD");
      if (implementation === "nodra_keys") {
        await p.emit("nodra-keys-event", { hotkey_string: "ctrl+shift+d", is_key_down: true, key: "d", modifiers: ["ctrl", "shift"] });
        await p.emit("nodra-keys-event", { hotkey_string: "ctrl+shift+d", is_key_down: false, key: "d", modifiers: ["ctrl", "shift"] });
      }
      await p.page.keyboard.up("KeyD");
      await p.page.keyboard.up("Shift");
      await p.page.keyboard.up("Control");
      await settle(p);
      expect((await p.calls("change_binding")).map((c) => c.args), implementation).toEqual([{ id: "transcribe", binding: "ctrl+shift+d" }]);
      expect(await p.calls("change_debug_mode_setting"), implementation).toEqual([]);
      expect(await p.page.$('.sidebar [data-section="debug"]'), implementation).toBeNull();
      // Once the capture is over, the page's binding works again.
      await p.page.keyboard.down("Control");
      await p.page.keyboard.down("Shift");
      await p.page.keyboard.press("KeyD");
      await p.page.keyboard.up("Shift");
      await p.page.keyboard.up("Control");
      await settle(p);
      expect((await p.calls("change_debug_mode_setting")).map((c) => c.args), implementation).toEqual([{ enabled: true }]);
      expect(p.errors).toEqual([]);
      await p.page.close();
    }
  });

  it("captures a binding from the window's own key events, modifiers first, with the shortcuts suspended meanwhile", async () => {
    const p = await mainWindow("general", { get_microphone_channels: 1, change_binding: { success: true, binding: null, error: null } });
    await p.page.click('[data-binding="transcribe"]');
    await settle(p);
    expect((await p.calls("suspend_all_bindings")).length).toBe(1);
    // K first, then Shift and Alt; K pressed twice counts once; nothing is stored until every key is up.
    await p.page.keyboard.down("KeyK");
    await p.page.keyboard.down("Shift");
    await p.page.keyboard.up("KeyK");
    await p.page.keyboard.down("KeyK");
    await p.page.keyboard.down("Alt");
    expect(await texts(p, '[data-binding="transcribe"]')).toEqual(["K + Shift + Alt"]);
    await p.page.keyboard.up("KeyK");
    await p.page.keyboard.up("Shift");
    await settle(p);
    expect(await p.calls("change_binding")).toEqual([]);
    await p.page.keyboard.up("Alt");
    await settle(p);
    expect((await p.calls("change_binding")).map((c) => c.args)).toEqual([{ id: "transcribe", binding: "shift+alt+k" }]);
    expect((await p.calls("resume_all_bindings")).length).toBe(1);
    expect(await texts(p, '[data-binding="transcribe"]')).toEqual(["Shift + Alt + K"]);
    // A press outside cancels the next capture and puts the previous binding back.
    await p.page.click('[data-binding="transcribe"]');
    await p.page.keyboard.down("KeyJ");
    await p.page.click(".page-title");
    await settle(p);
    expect((await p.calls("change_binding")).map((c) => c.args.binding)).toEqual(["shift+alt+k", "shift+alt+k"]);
    expect((await p.calls("resume_all_bindings")).length).toBe(2);
    // Leaving the page in the middle of a capture gives the shortcuts back too.
    await p.page.click('[data-binding="transcribe"]');
    await settle(p);
    expect((await p.calls("suspend_all_bindings")).length).toBe(3);
    await p.emit("velto-open-section", "home");
    await settle(p);
    expect((await p.calls("resume_all_bindings")).length).toBe(3);
    expect(p.errors).toEqual([]);
  });

  it("names Alt and Super, warns about a shortcut another program holds, and shows why a sound cannot play", async () => {
    const held = { enabled: false, sustained: false, culprit_pid: null, culprit_name: null, fallback_active: false, covered_bindings: [], degraded_bindings: [], uncovered_bindings: [], recorder_blocked: false };
    const base = settings() as { bindings: Record<string, Record<string, string>> };
    const p = await mainWindow(
      "general",
      {
        get_app_settings: settings({
          keyboard_implementation: "nodra_keys",
          audio_feedback: true,
          bindings: { ...base.bindings, transcribe: { ...base.bindings.transcribe, current_binding: "option+space" } },
        }),
        get_microphone_channels: 1,
        get_secure_input_status: { ...held, held_bindings: ["transcribe"] },
        play_test_sound: { __error: "Could not play 'marimba_start.wav': the sound file is missing" },
        change_binding: { success: true, binding: null, error: null },
      },
      { width: 680, height: 760 },
    );
    expect(await texts(p, ".shortcut-card-part kbd")).toEqual(["Alt", "Space"]);
    expect(await texts(p, ".shortcut-card-held")).toEqual([
      "Alt + Space is taken by another program (often the window manager), so pressing it may not start a dictation. Choose another shortcut below.",
    ]);
    expect(await texts(p, '[data-binding="transcribe"]')).toEqual(["Alt + Space"]);
    // Beside the warning the model is ready, not "Listening", and its light is not green.
    const status = async () => [await texts(p, ".shortcut-card-status"), await p.page.$eval(".shortcut-card-status .status-dot", (d) => (d as HTMLElement).dataset.status)];
    expect(await status()).toEqual([["Parakeet V3 is ready, but the shortcut may not reach Velto."], "held"]);
    await p.screenshot("main-dictation-held-shortcut.png");
    await p.page.click('button[aria-label="Play the start and stop sounds"]');
    await settle(p);
    expect(await texts(p, "[data-sound-error]")).toEqual(["Could not play 'marimba_start.wav': the sound file is missing"]);
    await p.screenshot("main-sound-preview-error.png");
    // Once the binding is free again the warning goes.
    await p.emit("secure-input-changed", { ...held, held_bindings: [] });
    await settle(p);
    expect(await texts(p, ".shortcut-card-held")).toEqual([]);
    expect(await status()).toEqual([["Listening with Parakeet V3"], "ready"]);

    // The recorder shows the keys the hook reports by their Linux names, and as either side of a
    // modifier works here, without the side.
    await p.page.click('[data-binding="transcribe"]');
    await settle(p);
    await p.emit("nodra-keys-event", { hotkey_string: "ctrl_left+option_left", is_key_down: true, key: null, modifiers: ["ctrl_left", "option_left"] });
    await p.emit("nodra-keys-event", { hotkey_string: "ctrl_left+option_left+k", is_key_down: true, key: "k", modifiers: ["ctrl_left", "option_left"] });
    await settle(p);
    expect(await texts(p, '[data-binding="transcribe"]')).toEqual(["Ctrl + Alt + K"]);
    await p.screenshot("main-shortcut-recorder-linux.png", await p.page.$eval(".setting-group", (e) => {
      const r = e.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    }));
    expect(p.errors).toEqual([]);
  });

  it("opens every list inside the window: above its button at the window's bottom edge, below it at the top", async () => {
    const p = await mainWindow("general", { get_microphone_channels: 2 });
    const count = await p.page.$$eval(".main-scroll .dropdown-button", (b) => b.length);
    expect(count).toBeGreaterThanOrEqual(5);
    let nearBottom = 0;
    for (const edge of ["end", "start"] as const) {
      for (let i = 0; i < count; i++) {
        const seen = await p.page.evaluate(
          (index, block) => {
            const button = document.querySelectorAll<HTMLElement>(".main-scroll .dropdown-button")[index];
            button.scrollIntoView({ block });
            return button.getBoundingClientRect().top;
          },
          i,
          edge,
        );
        await settle(p);
        const label = `${edge} #${i} at ${seen}`;
        if (edge === "end" && seen > 570 - 120) nearBottom++;
        await p.page.evaluate((index) => document.querySelectorAll<HTMLElement>(".main-scroll .dropdown-button")[index].click(), i);
        await settle(p);
        const box = await p.page.evaluate((index) => {
          const button = document.querySelectorAll<HTMLElement>(".main-scroll .dropdown-button")[index];
          const list = button.parentElement!.querySelector(".dropdown-list")!;
          const b = button.getBoundingClientRect();
          const l = list.getBoundingClientRect();
          const area = document.querySelector(".main-scroll")!.getBoundingClientRect();
          return { buttonTop: b.top, buttonBottom: b.bottom, top: l.top, bottom: l.bottom, areaTop: area.top, areaBottom: Math.min(area.bottom, window.innerHeight) };
        }, i);
        expect(box.top, label).toBeGreaterThanOrEqual(box.areaTop);
        expect(box.bottom, label).toBeLessThanOrEqual(box.areaBottom);
        // A button the page could bring to the edge: near the bottom it opens upward, near the top downward.
        if (edge === "end" && seen > 570 - 120) expect(box.bottom, label).toBeLessThanOrEqual(box.buttonTop);
        if (edge === "start" && seen < 200) expect(box.top, label).toBeGreaterThanOrEqual(box.buttonBottom);
        if (edge === "end" && i === count - 1) await p.screenshot("main-dropdown-at-bottom-edge.png");
        await p.page.keyboard.press("Escape");
        await p.page.mouse.click(5, 5);
        await settle(p);
        expect(await p.page.$(".main-scroll .dropdown-list"), label).toBeNull();
      }
    }
    expect(nearBottom).toBeGreaterThanOrEqual(count - 1);
    expect(p.errors).toEqual([]);
  });

  it("a channel the back end refuses snaps back to the value before", async () => {
    const p = await mainWindow("general", { get_microphone_channels: 2, set_selected_channel: { __error: "Cannot change the channel while recording" } });
    const channel = row("Input Channel");
    await p.page.waitForSelector(channel);
    const label = () => p.page.$$eval(".setting-row .dropdown-button", (b) => b.map((x) => x.textContent));
    expect(await label()).toContain("Average all channels");
    const [button] = await p.page.$$(`${channel}//button[contains(@class,"dropdown-button")]`);
    await button.click();
    expect(await texts(p, ".dropdown-option-label")).toEqual(["Average all channels", "Channel 1", "Channel 2"]);
    const options = await p.page.$$(".dropdown-option");
    await options[2].click();
    await settle(p);
    expect((await p.calls("set_selected_channel")).map((c) => c.args)).toEqual([{ channel: 1 }]);
    expect(await label()).toContain("Average all channels");
    expect(await label()).not.toContain("Channel 2");
    expect(p.console.some((l) => l.startsWith("error: Failed to update setting selected_channel:"))).toBe(true);
    expect(p.errors).toEqual([]);
  });
});

describe("advanced page", () => {
  it("offers the Linux paste methods and typing tools, edits the word lists, and puts back a refused voice backend", async () => {
    const p = await mainWindow("advanced", {
      get_app_settings: settings({ experimental_enabled: true, paste_method: "direct", custom_words: ["Velto"], word_replacements: [{ from: "teh", to: "the" }] }),
      change_vad_backend_setting: { __error: "Earshot is not available in this build" },
    });
    expect(await texts(p, ".setting-group-title")).toEqual(["App", "Output", "Transcription", "History", "Experimental"]);
    const titles = await texts(p, ".setting-row-title");
    expect(titles).toContain("Typing Tool");
    expect(titles).not.toContain("ONNX Acceleration");
    // The overlay works on Linux, where Live is the default: its tip recommends nothing else.
    const [tipIcon] = await p.page.$$(`${row("Overlay")}//span[contains(@class,"setting-row-tip")]`);
    expect(await tipIcon.evaluate((e) => e.getAttribute("title"))).toBe(
      "Choose the recording overlay: None hides it, Minimal shows a compact pill, Live shows transcription in real time as you speak (streaming-capable models only — look for the Streaming badge in the model picker).",
    );
    // Paste methods of Linux.
    const [paste] = await p.page.$$(`${row("Paste Method")}//button[contains(@class,"dropdown-button")]`);
    await paste.click();
    expect(await texts(p, ".dropdown-option-label")).toEqual([
      "Clipboard (Ctrl+V)",
      "Direct",
      "None",
      "Clipboard (Ctrl+Shift+V)",
      "Clipboard (Shift+Insert)",
      "External Script",
    ]);
    await p.page.keyboard.press("Escape");
    await p.page.mouse.click(5, 560);
    // Auto submit names Super+Enter off macOS.
    const [submit] = await p.page.$$(`${row("Auto Submit")}//button[contains(@class,"dropdown-button")]`);
    await submit.click();
    expect(await texts(p, ".dropdown-option-label")).toEqual(["Off", "Enter", "Ctrl+Enter", "Super+Enter"]);
    await p.page.mouse.click(5, 560);

    // A custom word, cleaned; its duplicate is refused with a toast.
    const word = await p.page.$('input[placeholder="Add a word"]');
    await word!.type("  Mer   vale ");
    await p.page.keyboard.press("Enter");
    await settle(p);
    expect((await p.calls("update_custom_words")).map((c) => c.args)).toEqual([{ words: ["Velto", "Mer vale"] }]);
    await word!.type("Velto");
    await p.page.keyboard.press("Enter");
    await settle(p);
    expect(await texts(p, "[data-sonner-toast] [data-title]")).toContain('"Velto" already exists');
    expect((await p.calls("update_custom_words")).length).toBe(1);
    // A dictionary rule replacing one that differs in case moves to the end.
    await (await p.page.$('input[placeholder="mer vale"]'))!.type("Teh");
    await (await p.page.$('input[placeholder="Mervale"]'))!.type("The");
    await p.page.keyboard.press("Enter");
    await settle(p);
    expect((await p.calls("update_word_replacements")).map((c) => c.args)).toEqual([{ replacements: [{ from: "Teh", to: "The" }] }]);

    // The voice backend the back end refuses goes back to Silero, with the error shown (once the
    // earlier toasts have gone and uncovered the list).
    await p.tick(10_000);
    await settle(p);
    const [vad] = await p.page.$$(`${row("Voice Activity Backend")}//button[contains(@class,"dropdown-button")]`);
    await vad.click();
    const earshot = await p.page.$$("xpath///button[contains(@class,'dropdown-option')][.//span[text()='Earshot']]");
    await earshot[0].click();
    await settle(p);
    expect((await p.calls("change_vad_backend_setting")).map((c) => c.args)).toEqual([{ backend: "earshot" }]);
    const [vadAfter] = await p.page.$$(`${row("Voice Activity Backend")}//button[contains(@class,"dropdown-button")]`);
    expect(await vadAfter.evaluate((b) => b.textContent)).toBe("Silero");
    expect(await texts(p, "[data-sonner-toast] [data-title]")).toContain("Earshot is not available in this build");
    await p.screenshot("main-advanced.png");
    expect(p.errors).toEqual([]);
  });
});
