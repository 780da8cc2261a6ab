// The settings dialog's rules against the English catalogue: reminder choices, the picker's
// answer, the import report line, the Claude row's description and what a connect amounts to.
import i18next from "i18next";
import { describe, expect, it } from "vitest";
import english from "../../i18n/locales/en/translation.json";
import type { ClaudeConnection } from "../../lib/pendingCommands";
import { chosenPaths, claudeDescription, connectOutcome, leadChoices, pickChoice, reportLine, type ClaudeRowState, type ConnectAnswer } from "./settingsDialogRules";

const i18n = i18next.createInstance();
void i18n.init({ resources: { en: { translation: english } }, lng: "en", initAsync: false, interpolation: { escapeValue: false } });
const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, options ?? {}) as string;

const STATUS: ClaudeConnection = { desktop_installed: true, desktop_connected: false, code_command: "claude mcp add velto -- /usr/bin/velto --mcp", blocked: null, config_path: "/home/u/.config/Claude/claude_desktop_config.json", can_reopen: false };
const connected = { ...STATUS, desktop_connected: true };
const NOT_FOUND = "Velto wrote itself into Claude Desktop's config, but Claude Desktop was not found on this computer. Once it is installed and started, it uses Velto. File: ";

describe("settings dialog rules", () => {
  it.each([
    [60, ["30", "60", "120", "300"], "5 minutes before"],
    [45, ["30", "60", "120", "300", "45"], "45 seconds before"],
    [1, ["30", "60", "120", "300", "1"], "1 seconds before"],
  ])("reminder choices with %s stored", (stored, values, last) => {
    const choices = leadChoices(stored, t);
    expect(choices.map((c) => c.value)).toEqual(values);
    expect(choices.at(-1)!.label).toBe(last);
    expect(choices[1].label).toBe("1 minute before");
  });

  it.each([
    [null, null],
    [undefined, null],
    [[], null],
    [[""], null],
    ["/home/u/call.vtt", ["/home/u/call.vtt"]],
    [["/a.txt", "/b.md"], ["/a.txt", "/b.md"]],
    [["/a.txt", 7, null], ["/a.txt"]],
  ])("the picker's answer %j imports %j", (answer, paths) => {
    expect(chosenPaths(answer)).toEqual(paths);
  });

  it.each([
    [{ imported: 1, failed: [] }, "Imported 1 note."],
    [{ imported: 3, failed: [] }, "Imported 3 notes."],
    [{ imported: 0, failed: ["a.pdf: not a notes file"] }, "Imported 0 notes. 1 file could not be read:"],
    [{ imported: 2, failed: ["a: x", "b: y"] }, "Imported 2 notes. 2 files could not be read:"],
  ])("report %j reads %s", (report, line) => {
    expect(reportLine(report, t)).toBe(line);
  });

  it.each<[string, ClaudeRowState, string, string]>([
    ["blocked wins over an error", { status: { ...STATUS, blocked: "Move Velto out of the disk image first." }, error: "boom", justConnected: false }, "Move Velto out of the disk image first.", "plain"],
    ["the last error while not connected", { status: STATUS, error: "Permission denied", justConnected: false }, "Permission denied", "alert"],
    ["an old error once connected", { status: connected, error: "Permission denied", justConnected: false }, "Quit and reopen Claude if you just connected. Then ask it about a call.", "plain"],
    ["right after connecting", { status: connected, error: null, justConnected: true }, "Connected to Claude Desktop. Quit and reopen Claude Desktop to use Velto.", "status"],
    ["not connected", { status: STATUS, error: null, justConnected: false }, "Adds Velto to Claude. Quit and reopen Claude after.", "plain"],
    // The config is written, but no Claude Desktop has been on this computer to read it.
    ["just connected without Claude Desktop", { status: { ...connected, desktop_installed: false }, error: null, justConnected: true }, `${NOT_FOUND}/home/u/.config/Claude/claude_desktop_config.json`, "status"],
    ["connected earlier without Claude Desktop", { status: { ...connected, desktop_installed: false }, error: null, justConnected: false }, `${NOT_FOUND}/home/u/.config/Claude/claude_desktop_config.json`, "plain"],
    ["status unknown", { status: null, error: null, justConnected: false }, "Adds Velto to Claude. Quit and reopen Claude after.", "plain"],
  ])("Claude row: %s", (_, state, text, kind) => {
    expect(claudeDescription(state, t)).toEqual({ text, kind });
  });

  it.each<[string, ConnectAnswer, ClaudeConnection | null, ReturnType<typeof connectOutcome>]>([
    ["ok and listed", { status: "ok", data: null }, connected, { connected: true }],
    ["ok but not listed", { status: "ok", data: null }, STATUS, { connected: false, error: "Velto could not save itself in Claude Desktop's config. File: /home/u/.config/Claude/claude_desktop_config.json" }],
    ["ok, no status and no path", { status: "ok", data: null }, null, { connected: false, error: "Velto could not save itself in Claude Desktop's config. File: " }],
    ["the connect's own error", { status: "error", error: "Claude Desktop is not installed" }, STATUS, { connected: false, error: "Claude Desktop is not installed" }],
  ])("connect: %s", (_, answer, after, outcome) => {
    expect(connectOutcome(answer, after, t)).toEqual(outcome);
  });
});

describe("pickChoice", () => {
  it("answers a listed value as itself and nothing for any other", () => {
    const edges = ["bottom", "top"] as const;
    expect(pickChoice(edges, "top")).toBe("top");
    expect(pickChoice(edges, "Top")).toBeUndefined();
    expect(pickChoice(edges, "")).toBeUndefined();
  });
});
