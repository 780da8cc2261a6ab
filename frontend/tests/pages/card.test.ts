// The dictation card: the start-up text, texts brought by events, copy and the close after it.
import { describe, expect, it } from "vitest";
import { openPage, type StubPage } from "./browser";
import { usePages } from "./setup";

const pages = usePages();

async function card(fixtures: Record<string, unknown>, sentWhileLoading: Array<[string, unknown]> = []): Promise<StubPage> {
  return openPage(
    pages.browser.browser,
    pages.url("/src/notetaker/card.html"),
    { label: "dictation_card", fixtures: { get_app_settings: { theme: "light", app_language: "en" }, ...fixtures }, sentWhileLoading },
    { width: 360, height: 168 },
  );
}

const text = (p: StubPage) => p.page.$eval(".dictation-card-text", (e) => e.textContent);
const button = (p: StubPage) => p.page.$eval(".dictation-card-copy", (e) => e.textContent);
const closes = async (p: StubPage) => (await p.calls("dictation_card_close")).length;
const hint = (p: StubPage) => p.page.$eval(".dictation-card-hint", (e) => e.textContent);

describe("dictation card", () => {
  it("shows the last card's text, copies it, and closes 1.2 s after the copy", async () => {
    const p = await card({ dictation_card_text: "Send the report to Dana before noon." });
    // Dark whatever the theme: the card asks for it through the start-up module.
    expect(await p.page.evaluate(() => document.documentElement.classList.contains("nt-dark"))).toBe(true);
    expect(await text(p)).toBe("Send the report to Dana before noon.");
    // What became of the text comes with the showing's event, which reaches the page once it
    // listens.
    expect(await hint(p)).toBe("");
    await p.emit("dictation-card", { text: "Send the report to Dana before noon.", note: "not_pasted" });
    expect(await hint(p)).toBe("Select a text box first, then dictate");
    expect(await p.page.$eval(".dictation-card-text", (e) => e.getAttribute("title"))).toBe("Send the report to Dana before noon.");
    const fits = await p.calls("dictation_card_fit");
    const height = await p.page.$eval(".dictation-card", (e) => Math.ceil(e.getBoundingClientRect().height));
    expect(fits.at(-1)?.args).toEqual({ height });
    await p.screenshot("dictation-card.png", { x: 0, y: 0, width: 360, height });

    await p.page.click(".dictation-card-copy");
    await p.tick(0);
    expect((await p.calls("plugin:clipboard-manager|write_text")).map((c) => c.args)).toEqual([{ text: "Send the report to Dana before noon." }]);
    expect(await button(p)).toBe("Copied");
    await p.tick(1199);
    expect(await closes(p)).toBe(0);
    await p.tick(1);
    expect(await closes(p)).toBe(1);
    expect(p.errors).toEqual([]);
  });

  it("says what became of the text: not pasted, pasted as well, or left on the clipboard", async () => {
    const p = await card({ dictation_card_text: null });
    const cases: Array<[string, string]> = [
      ["not_pasted", "Select a text box first, then dictate"],
      ["pasted", "Pasted too, and kept here in case it did not land"],
      ["copied", "On the clipboard: paste it where you want it"],
    ];
    for (const [note, line] of cases) {
      await p.emit("dictation-card", { text: `A dictation ${note}`, note });
      expect(await text(p)).toBe(`A dictation ${note}`);
      expect(await hint(p), note).toBe(line);
    }
    expect(p.errors).toEqual([]);
  });

  // The card's window is made for its first showing, whose event goes out before the page loads:
  // the page hears it once it listens, whether the start-up answer came first or not.
  it.each([
    { name: "with the showing's text read at start", startup: "Meet at the station at nine." as unknown },
    { name: "before the start-up answer", startup: { __defer: true } as unknown },
  ])("shows its first showing and what became of it $name", async ({ startup }) => {
    const showing = { text: "Meet at the station at nine.", note: "pasted" };
    const p = await card({ dictation_card_text: startup }, [["dictation-card", showing]]);
    const calls = (await p.calls()).map((c) => (c.cmd === "plugin:event|listen" ? `listen ${String(c.args.event)}` : c.cmd));
    expect(calls.indexOf("listen dictation-card"), calls.join(", ")).toBeGreaterThanOrEqual(0);
    expect(calls.indexOf("listen dictation-card")).toBeLessThan(calls.indexOf("plugin:event|ready"));
    await p.resolve("dictation_card_text", "An older dictation");
    expect(await text(p)).toBe(showing.text);
    expect(await hint(p)).toBe("Pasted too, and kept here in case it did not land");
    expect(p.errors).toEqual([]);
  });

  it("keeps a text brought by an event over a start-up answer that comes later", async () => {
    const p = await card({ dictation_card_text: { __defer: true } });
    expect(await p.page.$(".dictation-card")).toBeNull();
    await p.emit("dictation-card", { text: "The newer dictation" });
    await p.resolve("dictation_card_text", "An older dictation");
    expect(await text(p)).toBe("The newer dictation");
  });

  it("a new text while Copied shows cancels the pending close and offers Copy again", async () => {
    const p = await card({ dictation_card_text: "First" });
    await p.page.click(".dictation-card-copy");
    await p.tick(0);
    expect(await button(p)).toBe("Copied");
    await p.emit("dictation-card", { text: "Second" });
    expect(await text(p)).toBe("Second");
    expect(await button(p)).toBe("Copy");
    await p.tick(5000);
    expect(await closes(p)).toBe(0);
    await p.page.click(".dictation-card-close");
    expect(await closes(p)).toBe(1);
  });

  it("falls back to the web view's clipboard, and stays open when both refuse", async () => {
    const refused = { "plugin:clipboard-manager|write_text": { __error: "not allowed" } };
    const p = await card({ dictation_card_text: "Kept", ...refused });
    await p.page.evaluate(() => {
      (window as any).__written = [];
      Object.defineProperty(navigator, "clipboard", {
        value: { writeText: async (t: string) => void (window as any).__written.push(t) },
      });
    });
    await p.page.click(".dictation-card-copy");
    await p.tick(0);
    expect(await p.page.evaluate(() => (window as any).__written)).toEqual(["Kept"]);
    expect(await button(p)).toBe("Copied");

    const q = await card({ dictation_card_text: "Kept", ...refused });
    await q.page.evaluate(() => {
      Object.defineProperty(navigator, "clipboard", { value: { writeText: async () => Promise.reject(new Error("denied")) } });
    });
    await q.page.click(".dictation-card-copy");
    await q.tick(5000);
    expect(await button(q)).toBe("Copy");
    expect(await closes(q)).toBe(0);
    expect(await text(q)).toBe("Kept");
  });
});
