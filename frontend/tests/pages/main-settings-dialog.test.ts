// The settings dialog as a user meets it: opened from the sidebar and from the notes page, every
// section shown, settings saved with the arguments the back end expects, a calendar feed
// connected, notes imported from Wispr Flow and from files, Velto registered with Claude Desktop,
// and the notes folder.
import { describe, expect, it } from "vitest";
import { openPage, type StubPage } from "./browser";
import { CATALOGUE, settings, settle, texts } from "./mainFixtures";
import { usePages } from "./setup";

const pages = usePages();

const NOTETAKER_SETTINGS = {
  calendar_urls: ["https://calendar.example.com/calendar/ical/team%40example.com/private-0f3a9c41d2/basic.ics"],
  popup_enabled: true, popup_lead_seconds: 45, auto_start: false, detect_calls: true, pause_music: false,
  show_live_panel: true, auto_stop: true, auto_summary: false, menu_bar_meeting: false, keep_audio: false, consent_acknowledged: true,
  meeting_language: "english", widget_position: "right", widget_offset: 0.2,
};
const CLAUDE = {
  desktop_installed: true, desktop_connected: false, code_command: "claude mcp add velto -- /usr/bin/velto --mcp",
  blocked: null, config_path: "/home/ada/.config/Claude/claude_desktop_config.json", can_reopen: true,
};

async function mainWindow(fixtures: Record<string, unknown> = {}): Promise<StubPage> {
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
        is_update_checks_locked: false,
        get_secure_input_status: { sustained: false, degraded_bindings: [], uncovered_bindings: [], recorder_blocked: false, culprit_name: null },
        get_dictation_stats: { total_words: 0, words_per_minute: null, day_streak: 0, today: [], first_name: null },
        notetaker_status: { state: "idle", meeting_id: null, title: null, elapsed_ms: 0, mic_level: 0, system_level: 0, paused: false },
        notetaker_get_settings: NOTETAKER_SETTINGS,
        notetaker_upcoming: [],
        notetaker_people: [],
        notetaker_list_notes: { rows: [], total: 0 },
        notetaker_summary_available: false,
        notetaker_wispr_pending: null,
        notetaker_data_dir: "/home/ada/.local/share/app.velto.desktop/notetaker",
        claude_connection_status: CLAUDE,
        ...fixtures,
      },
    },
    { width: 1000, height: 700 },
  );
  await settle(p);
  await p.page.waitForSelector(".sidebar");
  return p;
}

async function openDialog(p: StubPage, section?: string): Promise<void> {
  await p.page.click('.sidebar [data-section="settings"]');
  await settle(p);
  if (section) {
    await p.page.click(`[data-settings-section="${section}"]`);
    await settle(p);
  }
}

const heading = async (p: StubPage) => (await texts(p, ".settings-dialog-title"))[0];
const saved = async (p: StubPage) => (await p.calls("notetaker_save_settings")).map((c) => c.args.settings as Record<string, unknown>);
const toasts = (p: StubPage) => texts(p, "[data-sonner-toast] [data-title]");
const rowControl = (title: string) => `xpath///div[contains(concat(" ",@class," ")," nt-settings-row ")][.//div[@class="nt-settings-row-title"][text()="${title}"]]`;

describe("settings dialog", () => {
  it("opens at each section from its button, keeps the focus inside and gives it back on close", async () => {
    const p = await mainWindow();
    await openDialog(p);
    expect(await heading(p)).toBe("General");
    expect(await texts(p, ".settings-dialog-entry")).toEqual(["General", "System", "Notetaker", "Calendars", "Import", "Claude", "Data and privacy"]);
    expect(await p.page.$eval('.settings-dialog [aria-current="page"]', (e) => e.textContent)).toBe("General");
    expect(await texts(p, ".settings-dialog-content .setting-group-title")).toEqual(["Dictation", "Appearance"]);
    expect(await texts(p, ".settings-dialog-content .setting-row-title")).toEqual(["Transcribe Shortcut", "Microphone", "Language", "Application Theme", "Application Language"]);
    await p.screenshot("settings-dialog-general.png");

    const shown: Array<[string, string, string[]]> = [
      ["system", "System", ["Startup", "Sound"]],
      ["notetaker", "Notetaker", ["Recording", "Reminders", "Floating bar"]],
      ["calendars", "Calendars", ["Calendars"]],
      ["import", "Import", ["Import notes from other notetakers"]],
      ["claude", "Claude", ["Use your notes in Claude", "What Claude can do"]],
      ["data", "Data and privacy", ["Where your notes live"]],
    ];
    for (const [id, label, groups] of shown) {
      await p.page.click(`[data-settings-section="${id}"]`);
      await settle(p);
      expect(await heading(p)).toBe(label);
      expect(await p.page.$eval('.settings-dialog [aria-current="page"]', (e) => e.textContent)).toBe(label);
      expect(await texts(p, ".settings-dialog-content .setting-group-title, .settings-dialog-content .nt-settings-section-title")).toEqual(groups);
      await p.screenshot(`settings-dialog-${id}.png`);
    }

    // A System switch goes to the back end as the dictation pages send it.
    await p.page.click('[data-settings-section="system"]');
    await settle(p);
    await p.page.click('xpath///div[contains(@class,"setting-row")][.//div[contains(@class,"setting-row-title")][starts-with(text(),"Launch on Startup")]]//button[@role="switch"]');
    await settle(p);
    expect((await p.calls("change_autostart_setting")).map((c) => c.args)).toEqual([{ enabled: true }]);

    // Escape closes and the focus is back on the button that opened it.
    await p.page.keyboard.press("Escape");
    await settle(p);
    expect(await p.page.$(".settings-dialog")).toBeNull();
    expect(await p.page.evaluate(() => document.activeElement?.getAttribute("data-section"))).toBe("settings");

    // The notes page asks for Notetaker from its header and for Import from its empty library.
    await p.page.click('.sidebar [data-section="notetaker"]');
    await settle(p);
    await p.page.click('.notes-header [aria-label="Settings"]');
    await settle(p);
    expect(await heading(p)).toBe("Notetaker");
    await p.page.click('[aria-label="Close settings"]');
    await settle(p);
    await p.page.click("xpath///button[normalize-space()='Import']");
    await settle(p);
    expect(await heading(p)).toBe("Import");
    // A press on the backdrop itself closes it.
    await p.page.mouse.click(5, 5);
    await settle(p);
    expect(await p.page.$(".settings-dialog")).toBeNull();
    expect(p.errors).toEqual([]);
  });

  it("saves the notetaker options as they change, and puts a refused change back", async () => {
    const p = await mainWindow();
    await openDialog(p, "notetaker");
    const lead = `${rowControl("Remind me")}//select`;
    expect(await p.page.$eval(lead, (s) => Array.from((s as HTMLSelectElement).options).map((o) => o.textContent))).toEqual([
      "30 seconds before", "1 minute before", "2 minutes before", "5 minutes before", "45 seconds before",
    ]);
    await p.screenshot("settings-dialog-notetaker-options.png");
    const select = async (xpath: string, value: string) => {
      const [el] = await p.page.$$(xpath);
      await el.select(value);
      await settle(p);
    };
    await select(lead, "60");
    expect((await saved(p)).at(-1)).toEqual({ ...NOTETAKER_SETTINGS, popup_lead_seconds: 60 });
    expect(await p.page.$eval(lead, (s) => (s as HTMLSelectElement).options.length)).toBe(4);

    // An edge brings the bar back to the middle of it.
    await select(`${rowControl("Floating bar position")}//select`, "top");
    expect((await saved(p)).at(-1)).toMatchObject({ widget_position: "top", widget_offset: 0.5 });
    await select(`${rowControl("Meeting language")}//select`, "dictation");
    expect((await saved(p)).at(-1)).toMatchObject({ meeting_language: "dictation" });

    // Turning the reminder off dims and disables its lead time.
    await p.page.click(`${rowControl("Show a reminder before meetings")}//button[@role="switch"]`);
    await settle(p);
    expect((await saved(p)).at(-1)).toMatchObject({ popup_enabled: false, popup_lead_seconds: 60 });
    expect(await p.page.$eval(lead, (s) => (s as HTMLSelectElement).disabled)).toBe(true);

    // Without an AI key, the summary row offers to add one.
    expect(await texts(p, `${rowControl("Write a summary after each call")}//button`)).toEqual(["Add an AI key"]);

    // The back end refuses a change: the switch shows the stored value again and says why.
    const refused = await mainWindow({ notetaker_save_settings: { __error: "The settings file is read-only" } });
    await openDialog(refused, "notetaker");
    const detect = `${rowControl("Detect calls automatically")}//button[@role="switch"]`;
    await refused.page.click(detect);
    await settle(refused);
    expect(await refused.page.$eval(detect, (b) => b.getAttribute("aria-checked"))).toBe("true");
    expect(await toasts(refused)).toEqual(["The settings file is read-only"]);
  });

  it("connects a calendar feed: an invalid link is refused and webcal:// is saved as https://", async () => {
    const p = await mainWindow();
    await openDialog(p, "calendars");
    expect(await texts(p, ".settings-calendar-link")).toEqual(["calendar.example.com/••••••ic.ics"]);
    // With a link stored, the form waits behind the Add button.
    expect(await p.page.$(".calendar-form")).toBeNull();

    // Removing the only link leaves the form hidden until Add is pressed.
    await p.page.click('[aria-label="Remove calendar"]');
    await settle(p);
    expect((await saved(p)).map((s) => s.calendar_urls)).toEqual([[]]);
    expect(await p.calls("notetaker_refresh_calendar")).toHaveLength(1);
    expect(await texts(p, ".settings-calendar-none")).toEqual(["No calendar connected yet."]);
    expect(await p.page.$(".calendar-form")).toBeNull();
    await p.page.click("xpath///div[@class='settings-calendar-add']//button");
    await settle(p);

    await p.page.type(".calendar-form-field", "calendar.example.com/basic.ics");
    await p.page.keyboard.press("Enter");
    await settle(p);
    expect(await texts(p, ".calendar-form-error")).toEqual(["That does not look like a calendar link. It should start with https:// or webcal://."]);
    await p.screenshot("settings-dialog-calendar-invalid.png");
    expect(await saved(p)).toHaveLength(1);

    await p.page.$eval(".calendar-form-field", (f) => ((f as HTMLInputElement).value = ""));
    await p.page.click(".calendar-form-field", { count: 3 });
    await p.page.keyboard.press("Backspace");
    await p.page.type(".calendar-form-field", "webcal://p12-caldav.example.com/published/2/MTIzNDU2Nzg5");
    await p.page.keyboard.press("Enter");
    await settle(p);
    expect((await saved(p)).at(-1)!.calendar_urls).toEqual(["https://p12-caldav.example.com/published/2/MTIzNDU2Nzg5"]);
    expect(await p.calls("notetaker_refresh_calendar")).toHaveLength(2);
    expect(await texts(p, ".settings-calendar-link")).toEqual(["p12-caldav.example.com/••••••U2Nzg5"]);
    expect(await p.page.$(".calendar-form")).toBeNull();
    await p.screenshot("settings-dialog-calendar-added.png");
  });

  // Each calendar's row says what its last fetch gave, and why it gives no meetings when it does
  // not, in the page's own words and language: no link at all, a server out of reach, an address
  // no name server knows, no calendar in the answer, the server's refusal, a time-out, a failed
  // secure connection. The HTTP client's English text is only the row's tip.
  const LINKS = [
    "https://calendar.example.com/team.ics",
    "not a calendar link",
    "http://127.0.0.1:18799/x.ics",
    "https://calendar.velto-test.invalid/team.ics",
    "https://intranet.example.com/login",
    "https://calendar.example.com/gone.ics",
    "https://slow.example.com/team.ics",
    "https://selfsigned.example.com/team.ics",
    "https://calendar.example.com/soon.ics",
  ];
  // As the back end's notetaker_calendar_links answers after a refresh.
  const LINK_STATES = [
    { url: LINKS[0], state: "read", reason: "", events: 2, status: 0 },
    { url: LINKS[1], state: "not_a_link", reason: "", events: 0, status: 0 },
    { url: LINKS[2], state: "unreachable", reason: "Failed to connect to 127.0.0.1 port 18799 after 0 ms: Couldn't connect to server", events: 0, status: 0 },
    { url: LINKS[3], state: "not_found", reason: "Could not resolve host: calendar.velto-test.invalid", events: 0, status: 0 },
    { url: LINKS[4], state: "not_a_calendar", reason: "the answer is not a calendar", events: 0, status: 0 },
    { url: LINKS[5], state: "http_error", reason: "HTTP 410 Gone", events: 0, status: 410 },
    { url: LINKS[6], state: "timed_out", reason: "Operation timed out after 15001 milliseconds with 0 bytes received", events: 0, status: 0 },
    { url: LINKS[7], state: "tls", reason: "SSL certificate problem: self-signed certificate", events: 0, status: 0 },
    { url: LINKS[8], state: "not_read_yet", reason: "", events: 0, status: 0 },
  ];
  const calendarRows = (p: StubPage) =>
    p.page.$$eval(".settings-calendar-row", (r) =>
      r.map((e) => {
        const state = e.querySelector(".settings-calendar-state");
        return [e.querySelector(".settings-calendar-link")?.textContent, state?.textContent, state?.getAttribute("title") ?? null, e.querySelector(".is-problem") !== null];
      }),
    );

  it.each([
    [
      "en",
      [
        ["calendar.example.com/••••••am.ics", "Meetings in the next two days: 2", null, false],
        ["not a calendar link••••••", "Not a calendar link: it should start with https:// or webcal://.", null, true],
        ["127.0.0.1:18799/••••••/x.ics", "Could not reach the calendar's server.", LINK_STATES[2].reason, true],
        ["calendar.velto-test.invalid/••••••am.ics", "The calendar's address was not found. Check the link.", LINK_STATES[3].reason, true],
        ["intranet.example.com/••••••/login", "Its server answers, but not with a calendar.", null, true],
        ["calendar.example.com/••••••ne.ics", "The calendar's server refused the link (HTTP 410).", "HTTP 410 Gone", true],
        ["slow.example.com/••••••am.ics", "The calendar's server did not answer in time.", LINK_STATES[6].reason, true],
        ["selfsigned.example.com/••••••am.ics", "No secure connection to the calendar's server could be made.", LINK_STATES[7].reason, true],
        ["calendar.example.com/••••••on.ics", "Not read yet.", null, false],
      ],
    ],
    [
      "de",
      [
        ["calendar.example.com/••••••am.ics", "Termine in den nächsten zwei Tagen: 2", null, false],
        ["not a calendar link••••••", "Kein Kalenderlink: Er sollte mit https:// oder webcal:// beginnen.", null, true],
        ["127.0.0.1:18799/••••••/x.ics", "Der Server des Kalenders ist nicht erreichbar.", LINK_STATES[2].reason, true],
        ["calendar.velto-test.invalid/••••••am.ics", "Die Adresse des Kalenders wurde nicht gefunden. Prüfen Sie den Link.", LINK_STATES[3].reason, true],
        ["intranet.example.com/••••••/login", "Sein Server antwortet, aber nicht mit einem Kalender.", null, true],
        ["calendar.example.com/••••••ne.ics", "Der Server des Kalenders hat den Link abgelehnt (HTTP 410).", "HTTP 410 Gone", true],
        ["slow.example.com/••••••am.ics", "Der Server des Kalenders hat nicht rechtzeitig geantwortet.", LINK_STATES[6].reason, true],
        ["selfsigned.example.com/••••••am.ics", "Es konnte keine sichere Verbindung zum Server des Kalenders hergestellt werden.", LINK_STATES[7].reason, true],
        ["calendar.example.com/••••••on.ics", "Noch nicht gelesen.", null, false],
      ],
    ],
  ])("says on each calendar's row what its last fetch gave, in %s", async (language, want) => {
    const p = await mainWindow({
      get_app_settings: settings({ app_language: language }),
      notetaker_get_settings: { ...NOTETAKER_SETTINGS, calendar_urls: LINKS },
      notetaker_calendar_links: LINK_STATES,
    });
    await openDialog(p, "calendars");
    expect(await calendarRows(p)).toEqual(want);
    // No row repeats the HTTP client's words.
    for (const [, text] of await calendarRows(p)) expect(String(text)).not.toMatch(/Couldn't|resolve|SSL|milliseconds/);
    await p.screenshot(`settings-dialog-calendar-states-${language}.png`);
    expect(p.errors).toEqual([]);
  });

  it("brings each calendar's row the word of the last refresh", async () => {
    const p = await mainWindow({
      notetaker_get_settings: { ...NOTETAKER_SETTINGS, calendar_urls: LINKS },
      notetaker_calendar_links: LINK_STATES,
    });
    await openDialog(p, "calendars");
    // A refresh brings the last fetch's word.
    await p.page.evaluate(() => {
      const stub = (window as any).__stub;
      stub.fixtures.notetaker_calendar_links = stub.fixtures.notetaker_calendar_links.map((s: any) =>
        s.state === "not_read_yet" ? { ...s, state: "http_error", reason: "HTTP 404 Not Found", status: 404 } : s,
      );
    });
    await p.emit("notetaker-calendar", []);
    await settle(p);
    expect((await calendarRows(p))[8]).toEqual(["calendar.example.com/••••••on.ics", "The calendar's server refused the link (HTTP 404).", "HTTP 404 Not Found", true]);
    // A link without a host is no link either: refused at once, nothing saved.
    await p.page.click("xpath///div[@class='settings-calendar-add']//button");
    await settle(p);
    await p.page.type(".calendar-form-field", "https://");
    await p.page.keyboard.press("Enter");
    await settle(p);
    expect(await texts(p, ".calendar-form-error")).toEqual(["That does not look like a calendar link. It should start with https:// or webcal://."]);
    expect(await saved(p)).toEqual([]);
    expect(p.errors).toEqual([]);
  });

  it("imports from Wispr Flow and from chosen files and reports what could not be read", async () => {
    const p = await mainWindow({
      // Three meetings wait until the import, then none.
      notetaker_wispr_pending: { __handler: "() => (window.__wisprDone ? 0 : 3)" },
      notetaker_import_wispr: { __handler: "() => { window.__wisprDone = true; return { imported: 2, failed: ['meeting-7: no transcript'] }; }" },
      "plugin:dialog|open": "/home/ada/Notes/standup.vtt",
      notetaker_import: { imported: 0, failed: ["standup.vtt: no subtitle cues"] },
    });
    await openDialog(p, "import");
    expect(await texts(p, ".settings-import-action .nt-btn-primary")).toEqual(["Import 3 meetings from Wispr Flow", "Choose files"]);
    expect(await texts(p, ".settings-import-ext")).toEqual(["txt, md", "txt, json", "vtt, srt"]);
    await p.page.click("xpath///button[normalize-space()='Import 3 meetings from Wispr Flow']");
    await settle(p);
    expect(await p.calls("notetaker_wispr_pending")).toHaveLength(2);
    expect(await texts(p, ".settings-import-done")).toEqual(["All your Wispr Flow meetings are in Velto."]);

    // A single chosen file is imported as a list of one; its failure is listed.
    await p.page.click("xpath///button[normalize-space()='Choose files']");
    await settle(p);
    expect((await p.calls("plugin:dialog|open")).map((c) => c.args)).toEqual([
      { options: { multiple: true, filters: [{ name: "Notes", extensions: ["txt", "md", "markdown", "vtt", "srt", "json"] }] } },
    ]);
    expect((await p.calls("notetaker_import")).map((c) => c.args)).toEqual([{ paths: ["/home/ada/Notes/standup.vtt"] }]);
    expect(await texts(p, ".settings-import-result .settings-import-report")).toEqual(["Imported 0 notes. 1 file could not be read:"]);
    expect(await texts(p, ".settings-import-failures li")).toEqual(["standup.vtt: no subtitle cues"]);
    await p.screenshot("settings-dialog-import.png");

    // A Wispr Flow import with failures counts them but does not list them; a cancelled picker
    // imports nothing.
    const q = await mainWindow({
      notetaker_wispr_pending: 4,
      notetaker_import_wispr: { imported: 3, failed: ["meeting-9: unreadable"] },
      "plugin:dialog|open": null,
    });
    await openDialog(q, "import");
    await q.page.click("xpath///button[normalize-space()='Import 4 meetings from Wispr Flow']");
    await settle(q);
    expect(await texts(q, ".settings-import-action .settings-import-report")).toEqual(["Imported 3 notes. 1 file could not be read:"]);
    expect(await q.page.$(".settings-import-failures")).toBeNull();
    await q.page.click("xpath///button[normalize-space()='Choose files']");
    await settle(q);
    expect(await q.calls("plugin:dialog|open")).toHaveLength(1);
    expect(await q.calls("notetaker_import")).toHaveLength(0);
  });

  it("connects Claude Desktop, says when the config did not take it, and copies the Claude Code line", async () => {
    // The connect answers ok, but the config still does not list Velto.
    const p = await mainWindow({ connect_claude_desktop: null });
    await openDialog(p, "claude");
    const desktop = rowControl("Claude desktop app");
    await p.page.click(`${desktop}//button[normalize-space()='Connect']`);
    await settle(p);
    const notSaved = "Velto could not save itself in Claude Desktop's config. File: /home/ada/.config/Claude/claude_desktop_config.json";
    expect(await texts(p, `${desktop}//*[@role="alert"]`)).toEqual([notSaved]);
    expect(await toasts(p)).toEqual([notSaved]);
    expect(await p.calls("claude_connection_status")).toHaveLength(2);
    await p.screenshot("settings-dialog-claude-failed.png");

    // Copy puts the command on the clipboard.
    await p.page.click(`${rowControl("Claude Code")}//button[normalize-space()='Copy']`);
    await settle(p);
    expect((await p.calls("plugin:clipboard-manager|write_text")).map((c) => c.args)).toEqual([{ text: CLAUDE.code_command }]);
    expect(await toasts(p)).toContain("Copied");

    // This time the config lists Velto after the connect: connected, with a reopen offered.
    const q = await mainWindow({
      claude_connection_status: { __handler: `() => ({ ...${JSON.stringify(CLAUDE)}, desktop_connected: Boolean(window.__connected) })` },
      connect_claude_desktop: { __handler: "() => { window.__connected = true; return null; }" },
      reopen_claude_desktop: null,
    });
    await openDialog(q, "claude");
    await q.page.click(`${desktop}//button[normalize-space()='Connect']`);
    await settle(q);
    expect(await texts(q, `${desktop}//*[@role="status"]`)).toEqual(["Connected to Claude Desktop. Quit and reopen Claude Desktop to use Velto."]);
    expect(await texts(q, ".settings-claude-ok")).toEqual(["Connected"]);
    await q.page.click(`${desktop}//button[normalize-space()='Reopen Claude Desktop']`);
    await settle(q);
    expect(await q.calls("reopen_claude_desktop")).toHaveLength(1);
    expect(await toasts(q)).toContain("Claude Desktop is reopening with Velto.");
    await q.screenshot("settings-dialog-claude-connected.png");

    // No Claude Desktop on this computer: the config is written, and the row says Claude Desktop
    // was not found rather than "Connected".
    const absent = await mainWindow({
      claude_connection_status: { __handler: `() => ({ ...${JSON.stringify(CLAUDE)}, desktop_installed: false, can_reopen: false, desktop_connected: Boolean(window.__connected) })` },
      connect_claude_desktop: { __handler: "() => { window.__connected = true; return null; }" },
    });
    await openDialog(absent, "claude");
    await absent.page.click(`${desktop}//button[normalize-space()='Connect']`);
    await settle(absent);
    const notFound =
      "Velto wrote itself into Claude Desktop's config, but Claude Desktop was not found on this computer. Once it is installed and started, it uses Velto. File: /home/ada/.config/Claude/claude_desktop_config.json";
    expect(await texts(absent, `${desktop}//*[@role="status"]`)).toEqual([notFound]);
    expect(await texts(absent, ".settings-claude-ok")).toEqual(["Config written"]);
    expect(await toasts(absent)).toEqual([notFound]);
    expect(await absent.page.$(`${desktop}//button[normalize-space()='Reopen Claude Desktop']`)).toBeNull();
    await absent.screenshot("settings-dialog-claude-not-found.png");

    // Blocked: nothing can be connected or copied.
    const r = await mainWindow({ claude_connection_status: { ...CLAUDE, blocked: "Move Velto out of its disk image first." } });
    await openDialog(r, "claude");
    expect(await r.page.$eval(`${desktop}//button[normalize-space()='Connect']`, (b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(await r.page.$eval(`${rowControl("Claude Code")}//button`, (b) => (b as HTMLButtonElement).disabled)).toBe(true);
  });

  it("shows where the notes live, opens the folder and keeps audio when asked", async () => {
    const p = await mainWindow({ notetaker_open_data_dir: { __error: "No file manager is installed" } });
    await openDialog(p, "data");
    expect(await texts(p, ".settings-data-path")).toEqual(["/home/ada/.local/share/app.velto.desktop/notetaker"]);
    await p.page.click("xpath///button[normalize-space()='Open folder']");
    await settle(p);
    expect(await p.calls("notetaker_open_data_dir")).toHaveLength(1);
    expect(await toasts(p)).toEqual(["No file manager is installed"]);
    await p.page.click(`${rowControl("Keep audio files")}//button[@role="switch"]`);
    await settle(p);
    expect((await saved(p)).at(-1)).toEqual({ ...NOTETAKER_SETTINGS, keep_audio: true });

    // Without notetaker settings the dialog never shows.
    const q = await mainWindow({ notetaker_get_settings: { __error: "unreadable" } });
    await openDialog(q);
    expect(await q.page.$(".settings-dialog")).toBeNull();
  });
});

describe("on a Linux desktop", () => {
  it("no page, tip, list or dialog speaks of the Mac: its menu bar, its keys, its chips or its on-device model", async () => {
    const p = await mainWindow({
      get_app_settings: settings({
        experimental_enabled: true,
        post_process_providers: [
          { id: "openai", label: "OpenAI", base_url: "https://api.openai.com/v1" },
          { id: "apple_intelligence", label: "Apple Intelligence", base_url: "apple-intelligence://local" },
          { id: "custom", label: "Custom", base_url: "" },
        ],
      }),
      // Another program holds the keyboard and a shortcut cannot fire.
      get_secure_input_status: { sustained: true, degraded_bindings: [], uncovered_bindings: ["transcribe"], recorder_blocked: false, culprit_name: null },
      get_available_models: [
        ...CATALOGUE,
        { ...CATALOGUE[0], id: "velto-hinglish-accurate", name: "Hinglish Accurate", is_recommended: false, is_downloaded: false, source: { Url: { url: "https://example.com/h.gguf", sha256: null } } },
      ],
      get_available_typing_tools: ["auto", "xdotool"],
      get_available_accelerators: { transcribe: ["auto", "cpu"], ort: ["auto", "cpu"], gpu_devices: [] },
      get_microphone_channels: 1,
      get_available_output_devices: [{ index: "0", name: "Speakers", is_default: true }],
      check_custom_sounds: { start: false, stop: false },
    });
    const MAC = /\bmacOS\b|\bMacs?\b|menu bar|\bCmd\b|\u2318|Apple Silicon|Apple Intelligence|System Settings|Secure Input/;
    // Everything the window shows or holds as a tip or a name.
    const words = () =>
      p.page.evaluate(() =>
        [document.body.innerText, ...[...document.querySelectorAll("[title], [aria-label]")].flatMap((e) => [e.getAttribute("title") ?? "", e.getAttribute("aria-label") ?? ""])].join("\n"),
      );
    const found: string[] = [];
    const look = async (where: string) => {
      for (const line of (await words()).split("\n")) if (MAC.test(line)) found.push(`${where}: ${line}`);
    };
    for (const section of ["home", "general", "models", "postprocessing", "advanced", "about", "notetaker"]) {
      await p.page.click(`.sidebar [data-section="${section}"]`);
      await settle(p);
      await look(section);
      if (section === "postprocessing") {
        // The provider list, opened.
        const [provider] = await p.page.$$('xpath///div[contains(@class,"setting-row")][.//div[contains(@class,"setting-row-title")][text()="Provider"]]//button[contains(@class,"dropdown-button")]');
        if (provider) {
          await provider.click();
          await look("provider list");
          expect(await texts(p, ".dropdown-option-label")).toEqual(["OpenAI", "Custom"]);
          await p.page.keyboard.press("Escape");
        } else {
          found.push("postprocessing: no provider list");
        }
      }
    }
    await openDialog(p);
    for (const id of ["general", "system", "notetaker", "calendars", "import", "claude", "data"]) {
      await p.page.click(`[data-settings-section="${id}"]`);
      await settle(p);
      if (id === "calendars") {
        await p.page.click('xpath///button[contains(@class,"calendar-help-app")][text()="Apple iCloud"]');
        await settle(p);
        expect((await texts(p, ".calendar-help-steps li"))[0]).toBe("Sign in at icloud.com in your browser and open Calendar.");
      }
      await look(`settings dialog, ${id}`);
    }
    expect(found).toEqual([]);
    expect(p.errors).toEqual([]);
  });
});
