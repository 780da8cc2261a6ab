// The settings dialog: a modal over the main window with a navigation column and seven sections.
// General and System gather controls that also live on the main window's pages; the others exist
// only here: the notetaker's options, calendar links, importing notes, registering Velto with
// Claude, and where the notes are kept. Each section starts afresh whenever it is shown.
import { Calendar, Check, Database, Download, FolderOpen, Monitor, Plus, Sparkles, Trash2, X, SlidersHorizontal } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { AppMark } from "../../components/AppMark";
import { FireSwirl } from "../../components/FireSwirl";
import { SettingGroup, ToggleRow } from "../../components/ui";
import { commands } from "../../lib/commands";
import { useEvent } from "../../lib/hooks";
import { invoke } from "../../lib/ipc";
import type {
  ClaudeConnection,
  ImportReport,
  NotetakerSettings,
} from "../../lib/pendingCommands";
import { toast } from "../../lib/toast";
import { copyText } from "../../notetaker/copyText";
import { IconButton, KitButton, Select, SettingsRow, SettingsSection, Switch } from "../../notetaker/kit/controls";
import { useFocusTrap } from "../../notetaker/kit/Dialog";
import { openAiSettings } from "../../notetaker/kit/TranscriptView";
import { useModels } from "../../stores/modelStore";
import { useSettings } from "../../stores/settingsStore";
import { ShortcutRow } from "../controls/ShortcutRow";
import { CalendarHelp, CalendarLinkForm } from "../notes/Upcoming";
import { linkStateText, maskLink, type CalendarLinkState } from "../notes/calendarRules";
import { SETTINGS_SECTIONS, asSettingsSection, type SettingsSection as SectionId } from "../notes/notetakerUiStore";
import { AppLanguageRow, ThemeRow } from "../pages/AboutPage";
import { MicrophoneRow, SpeechLanguageRow } from "../pages/DictationPage";
import {
  CLAUDE_TOOLS,
  DATA_POINTS,
  IMPORT_EXTENSIONS,
  IMPORT_SOURCES,
  MEETING_LANGUAGES,
  WIDGET_EDGES,
  chosenPaths,
  claudeDescription,
  connectOutcome,
  errorText,
  leadChoices,
  pickChoice,
  reportLine,
} from "./settingsDialogRules";
import "./settingsDialog.css";
import { platformName } from "../platform";

export type SaveNotetakerSettings = (changes: Partial<NotetakerSettings>) => Promise<boolean>;

export interface SettingsDialogProps {
  open: boolean;
  section: string | null;
  onSectionChange: (section: SectionId) => void;
  onClose: () => void;
  settings: NotetakerSettings;
  summariesAvailable: boolean;
  save: SaveNotetakerSettings;
  onCalendarChanged: () => void;
}

const SECTION_ICONS: Record<SectionId, ReactNode> = {
  general: <SlidersHorizontal size={16} aria-hidden="true" />,
  system: <Monitor size={16} aria-hidden="true" />,
  notetaker: <FireSwirl idle size={16} />,
  calendars: <Calendar size={16} aria-hidden="true" />,
  import: <Download size={16} aria-hidden="true" />,
  claude: <Sparkles size={16} aria-hidden="true" />,
  data: <Database size={16} aria-hidden="true" />,
};

export function SettingsDialog(props: SettingsDialogProps) {
  const { t } = useTranslation();
  const panel = useRef<HTMLDivElement>(null);
  useFocusTrap(props.open, props.onClose, panel);
  if (!props.open) return null;
  const section = asSettingsSection(props.section);
  const label = t(`notetaker.settingsModal.nav.${section}`);
  return (
    <div className="settings-dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div ref={panel} className="settings-dialog" role="dialog" aria-modal="true" aria-label={t("notetaker.settingsModal.title")} tabIndex={-1}>
        <nav className="settings-dialog-nav" aria-label={t("notetaker.settingsModal.title")}>
          <div className="settings-dialog-brand">
            <AppMark size={18} />
            <span>{t("notetaker.settingsModal.title")}</span>
          </div>
          {SETTINGS_SECTIONS.map((id) => (
            <button
              key={id}
              type="button"
              data-settings-section={id}
              className={id === section ? "settings-dialog-entry is-current" : "settings-dialog-entry"}
              aria-current={id === section ? "page" : undefined}
              onClick={() => props.onSectionChange(id)}
            >
              <span className="settings-dialog-entry-icon">{SECTION_ICONS[id]}</span>
              {t(`notetaker.settingsModal.nav.${id}`)}
            </button>
          ))}
        </nav>
        <div className="settings-dialog-main">
          <div className="settings-dialog-head">
            <h2 className="settings-dialog-title">{label}</h2>
            <IconButton label={t("notetaker.settingsModal.close")} icon={<X size={15} aria-hidden="true" />} size="sm" onClick={props.onClose} />
          </div>
          <div className="settings-dialog-content" data-section={section} key={section}>
            <SectionContent {...props} section={section} />
          </div>
        </div>
      </div>
    </div>
  );
}

function SectionContent({ section, ...props }: SettingsDialogProps & { section: SectionId }) {
  switch (section) {
    case "general":
      return <GeneralSection />;
    case "system":
      return <SystemSection />;
    case "notetaker":
      return <NotetakerOptions settings={props.settings} save={props.save} summariesAvailable={props.summariesAvailable} />;
    case "calendars":
      return <CalendarsSection settings={props.settings} save={props.save} onCalendarChanged={props.onCalendarChanged} />;
    case "import":
      return <ImportSection />;
    case "claude":
      return <ClaudeSection />;
    case "data":
      return <DataSection settings={props.settings} save={props.save} />;
  }
}

function GeneralSection() {
  const { t } = useTranslation();
  const s = useSettings();
  const { models, currentModel } = useModels();
  const model = models.find((m) => m.id === currentModel && currentModel !== "");
  useEffect(() => {
    if (s.audioDevices.length === 0) void s.refreshAudioDevices();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <>
      <SettingGroup title={t("notetaker.settingsModal.groups.dictation")}>
        <ShortcutRow id="transcribe" descriptionAs="tooltip" />
        <MicrophoneRow descriptionAs="tooltip" />
        {!model || model.supports_language_selection ? <SpeechLanguageRow model={model} descriptionAs="tooltip" /> : null}
      </SettingGroup>
      <SettingGroup title={t("notetaker.settingsModal.groups.appearance")}>
        <ThemeRow />
        <AppLanguageRow />
      </SettingGroup>
    </>
  );
}

function SystemSection() {
  const { t } = useTranslation();
  const s = useSettings();
  const toggle = (field: "autostart_enabled" | "show_tray_icon" | "audio_feedback" | "mute_while_recording", key: string, fallback: boolean) => (
    <ToggleRow
      grouped
      descriptionAs="tooltip"
      label={t(`${key}.label`)}
      description={t(`${key}.description`)}
      checked={(s.settings?.[field] as boolean | undefined) ?? fallback}
      isUpdating={s.isUpdating(field)}
      onChange={(v) => void s.updateSetting(field, v)}
    />
  );
  return (
    <>
      <SettingGroup title={t("notetaker.settingsModal.groups.startup")}>
        {toggle("autostart_enabled", "settings.advanced.autostart", false)}
        {toggle("show_tray_icon", "settings.advanced.showTrayIcon", true)}
      </SettingGroup>
      <SettingGroup title={t("notetaker.settingsModal.groups.sound")}>
        {toggle("audio_feedback", "settings.sound.audioFeedback", false)}
        {toggle("mute_while_recording", "settings.debug.muteWhileRecording", false)}
      </SettingGroup>
    </>
  );
}

type SwitchField = "auto_start" | "detect_calls" | "pause_music" | "show_live_panel" | "auto_stop" | "auto_summary" | "popup_enabled" | "menu_bar_meeting" | "keep_audio";

function SwitchRow({ settings, save, field, title, description }: { settings: NotetakerSettings; save: SaveNotetakerSettings; field: SwitchField; title: string; description: string }) {
  return <SettingsRow title={title} description={description} control={<Switch label={title} checked={settings[field]} onChange={(v) => void save({ [field]: v })} />} />;
}

// A row whose select offers a fixed list of choices and hands back the one picked, typed.
function ChoiceRow<T extends string>({ title, description, value, choices, labelOf, onChoose }: { title: string; description: string; value: T; choices: readonly T[]; labelOf: (choice: T) => string; onChoose: (choice: T) => void }) {
  const picked = (v: string) => {
    const choice = pickChoice(choices, v);
    if (choice !== undefined) onChoose(choice);
  };
  return <SettingsRow title={title} description={description} control={<Select label={title} value={value} options={choices.map((c) => ({ value: c, label: labelOf(c) }))} onChange={picked} />} />;
}

function NotetakerOptions({ settings, save, summariesAvailable }: { settings: NotetakerSettings; save: SaveNotetakerSettings; summariesAvailable: boolean }) {
  const { t } = useTranslation();
  // Where the desktop is not macOS, a setting whose text speaks of the Mac has one of its own.
  const linux = platformName() === "linux";
  const descOf = (key: string) => (linux && (key === "pauseMusic" || key === "menuBar") ? `notetaker.settings.${key}DescLinux` : `notetaker.settings.${key}Desc`);
  const titleOf = (key: string) => (linux && key === "menuBar" ? "notetaker.settings.menuBarLinux" : `notetaker.settings.${key}`);
  const row = (field: SwitchField, key: string) => (
    <SwitchRow settings={settings} save={save} field={field} title={t(titleOf(key))} description={t(descOf(key))} />
  );
  const leadTitle = t("notetaker.settings.lead.title");
  return (
    <>
      <SettingsSection title={t("notetaker.settingsModal.groups.recording")}>
        <ChoiceRow
          title={t("notetaker.settings.language.title")}
          description={t("notetaker.settings.language.desc")}
          value={settings.meeting_language}
          choices={MEETING_LANGUAGES}
          labelOf={(l) => t(`notetaker.settings.language.${l}`)}
          onChoose={(l) => void save({ meeting_language: l })}
        />
        {row("auto_start", "autoStart")}
        {row("detect_calls", "detectCalls")}
        {row("pause_music", "pauseMusic")}
        {row("show_live_panel", "livePanel")}
        {row("auto_stop", "autoStop")}
        {summariesAvailable ? (
          row("auto_summary", "autoSummary")
        ) : (
          <SettingsRow
            title={t("notetaker.settings.autoSummary")}
            description={t("settings.ai.needsKey")}
            control={
              <KitButton size="sm" onClick={() => void openAiSettings()}>
                {t("settings.ai.addKey")}
              </KitButton>
            }
          />
        )}
      </SettingsSection>
      <SettingsSection title={t("notetaker.settingsModal.groups.reminders")}>
        {row("popup_enabled", "popup")}
        <SettingsRow
          title={leadTitle}
          description={t("notetaker.settings.lead.desc")}
          disabled={!settings.popup_enabled}
          control={
            <Select
              label={leadTitle}
              value={String(settings.popup_lead_seconds)}
              options={leadChoices(settings.popup_lead_seconds, t)}
              disabled={!settings.popup_enabled}
              onChange={(v) => void save({ popup_lead_seconds: Number(v) })}
            />
          }
        />
        {row("menu_bar_meeting", "menuBar")}
      </SettingsSection>
      <SettingsSection title={t("notetaker.settingsModal.groups.fireBar")}>
        <ChoiceRow
          title={t("notetaker.settings.position.title")}
          description={t("notetaker.settings.position.desc")}
          value={settings.widget_position}
          choices={WIDGET_EDGES}
          labelOf={(e) => t(`notetaker.settings.position.${e}`)}
          // Choosing an edge also brings the bar back to the middle of it.
          onChoose={(e) => void save({ widget_position: e, widget_offset: 0.5 })}
        />
      </SettingsSection>
    </>
  );
}

// What each stored link's last fetch gave: read at the start, whenever the links change and
// after every refresh of the calendars (the "notetaker-calendar" event).
function useLinkStates(links: readonly string[]): Map<string, CalendarLinkState> {
  const [states, setStates] = useState<Map<string, CalendarLinkState>>(new Map());
  const load = useCallback(() => {
    commands
      .notetakerCalendarLinks()
      .then((list) => setStates(new Map((list ?? []).map((s) => [s.url, s as CalendarLinkState]))))
      .catch(() => {});
  }, []);
  const key = links.join("\n");
  useEffect(load, [load, key]);
  useEvent("notetaker-calendar", load);
  return states;
}

function CalendarsSection({ settings, save, onCalendarChanged }: { settings: NotetakerSettings; save: SaveNotetakerSettings; onCalendarChanged: () => void }) {
  const { t } = useTranslation();
  const links = settings.calendar_urls;
  const states = useLinkStates(links);
  // The form shows by itself only when the section opened without links.
  const [formShown, setFormShown] = useState(() => links.length === 0);
  const remove = async (at: number) => {
    if (await save({ calendar_urls: links.filter((_, i) => i !== at) })) onCalendarChanged();
  };
  const add = async (link: string) => {
    const saved = await save({ calendar_urls: [...links, link] });
    if (saved) {
      onCalendarChanged();
      setFormShown(false);
    }
    return saved;
  };
  return (
    <>
      <SettingsSection title={t("notetaker.settings.calendars")} description={t("notetaker.settings.calendarsDesc")}>
        {links.map((link, i) => (
          <div className="settings-calendar-row" key={`${i}-${link}`}>
            <Calendar size={15} aria-hidden="true" />
            <span className="settings-calendar-text">
              <span className="settings-calendar-link">{maskLink(link)}</span>
              <LinkState state={states.get(link)} />
            </span>
            <IconButton label={t("notetaker.settings.removeCalendar")} icon={<Trash2 size={14} aria-hidden="true" />} size="sm" onClick={() => void remove(i)} />
          </div>
        ))}
        {links.length === 0 ? <p className="settings-calendar-none">{t("notetaker.settingsModal.noCalendars")}</p> : null}
        <div className="settings-calendar-add">
          {formShown ? (
            <CalendarLinkForm onAdd={add} primary />
          ) : (
            <KitButton size="sm" onClick={() => setFormShown(true)}>
              <Plus size={14} aria-hidden="true" /> {t("notetaker.settings.addCalendar")}
            </KitButton>
          )}
        </div>
      </SettingsSection>
      <h3 className="settings-dialog-subheading">{t("notetaker.calendarHelp.title")}</h3>
      <div className="settings-card">
        <CalendarHelp />
      </div>
    </>
  );
}

function LinkState({ state }: { state: CalendarLinkState | undefined }) {
  const { t } = useTranslation();
  if (!state) return null;
  const { text, problem, detail } = linkStateText(state, t);
  return (
    <span
      className={problem ? "settings-calendar-state is-problem" : "settings-calendar-state"}
      data-link-state={state.state}
      role={problem ? "alert" : undefined}
      title={detail}
    >
      {text}
    </span>
  );
}

function ImportSection() {
  return (
    <>
      <WisprImport />
      <FileImport />
    </>
  );
}

function WisprImport() {
  const { t } = useTranslation();
  const [pending, setPending] = useState<number | null>(null);
  const [running, setRunning] = useState(false);
  const [report, setReport] = useState<ImportReport | null>(null);
  const live = useRef(true);
  const ask = () =>
    commands
      .notetakerWisprPending()
      .then((n) => live.current && setPending(typeof n === "number" ? n : null))
      .catch(() => live.current && setPending(null));
  useEffect(() => {
    live.current = true;
    void ask();
    return () => {
      live.current = false;
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  if (pending === null) return null;
  const run = async () => {
    setRunning(true);
    try {
      const result = await commands.notetakerImportWispr();
      if (result.status === "error") toast.error(result.error);
      else if (live.current) setReport(result.data);
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      if (live.current) setRunning(false);
      await ask();
    }
  };
  return (
    <SettingsSection title={t("notetaker.import.wispr.title")} description={t("notetaker.import.wispr.body")}>
      <div className="settings-import-action">
        {pending > 0 ? (
          <>
            <KitButton variant="primary" disabled={running} onClick={() => void run()}>
              <Download size={14} aria-hidden="true" /> {running ? t("notetaker.import.working") : t("notetaker.import.wispr.button", { count: pending })}
            </KitButton>
            {report ? <span className="settings-import-report">{reportLine(report, t)}</span> : null}
          </>
        ) : (
          <span className="settings-import-done">
            <Check size={14} aria-hidden="true" /> {t("notetaker.import.wispr.done")}
          </span>
        )}
      </div>
    </SettingsSection>
  );
}

function FileImport() {
  const { t } = useTranslation();
  const [running, setRunning] = useState(false);
  const [report, setReport] = useState<ImportReport | null>(null);
  const choose = async () => {
    try {
      const answer = await invoke("plugin:dialog|open", {
        options: { multiple: true, filters: [{ name: t("notetaker.import.filterName"), extensions: [...IMPORT_EXTENSIONS] }] },
      });
      const paths = chosenPaths(answer);
      if (!paths) return;
      setRunning(true);
      setReport(await commands.notetakerImport(paths));
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setRunning(false);
    }
  };
  return (
    <SettingsSection title={t("notetaker.import.title")} description={t("notetaker.import.body")}>
      {IMPORT_SOURCES.map((s) => (
        <SettingsRow key={s.key} title={t(`notetaker.import.sources.${s.key}`)} control={<span className="settings-import-ext">{s.extensions}</span>} />
      ))}
      <div className="settings-import-action">
        <KitButton variant="primary" disabled={running} onClick={() => void choose()}>
          <Download size={14} aria-hidden="true" /> {running ? t("notetaker.import.working") : t("notetaker.import.choose")}
        </KitButton>
      </div>
      {report ? (
        <div className="settings-import-result">
          <p className="settings-import-report">
            {report.imported > 0 ? <Check size={14} aria-hidden="true" /> : null}
            {reportLine(report, t)}
          </p>
          {report.failed.length > 0 ? (
            <ul className="settings-import-failures">
              {report.failed.map((f, i) => (
                <li key={i}>{f}</li>
              ))}
            </ul>
          ) : null}
        </div>
      ) : null}
    </SettingsSection>
  );
}

function ClaudeSection() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<ClaudeConnection | null>(null);
  const [connecting, setConnecting] = useState(false);
  const [reopening, setReopening] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [justConnected, setJustConnected] = useState(false);
  const live = useRef(true);

  const ask = async (): Promise<ClaudeConnection | null> => {
    try {
      const result = await commands.claudeConnectionStatus();
      if (result.status !== "ok") return null;
      if (live.current) setStatus(result.data);
      return result.data;
    } catch {
      return null;
    }
  };
  useEffect(() => {
    live.current = true;
    void ask();
    return () => {
      live.current = false;
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const connect = async () => {
    setConnecting(true);
    setError(null);
    let answer: Awaited<ReturnType<typeof commands.connectClaudeDesktop>>;
    try {
      answer = await commands.connectClaudeDesktop();
    } catch (e) {
      answer = { status: "error", error: errorText(e) };
    }
    const after = await ask();
    if (!live.current) return;
    setConnecting(false);
    const outcome = connectOutcome(answer, after, t);
    if (outcome.connected) {
      setJustConnected(true);
      // Written, but no Claude Desktop has been on this computer to read it: say so.
      if (after?.desktop_installed === true) toast.success(t("notetaker.claude.desktop.done"));
      else toast.warning(t("notetaker.claude.desktop.notFound", { path: after?.config_path ?? "" }));
    } else {
      setError(outcome.error);
      toast.error(outcome.error);
    }
  };
  const reopen = async () => {
    setReopening(true);
    try {
      const result = await commands.reopenClaudeDesktop();
      if (result.status === "ok") toast.success(t("notetaker.claude.desktop.reopened"));
      else toast.error(result.error);
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      if (live.current) setReopening(false);
    }
  };
  const copy = async () => {
    if (await copyText(status?.code_command ?? "")) toast.success(t("notetaker.claude.code.copied"));
    else toast.error(t("notetaker.claude.code.copyFailed"));
  };

  const connected = status?.desktop_connected === true;
  const description = claudeDescription({ status, error, justConnected }, t);
  const describe = (
    <span
      className={description.kind === "alert" ? "settings-claude-error" : undefined}
      role={description.kind === "alert" ? "alert" : description.kind === "status" ? "status" : undefined}
    >
      {description.text}
    </span>
  );
  const control = connected ? (
    <span className="settings-claude-connected">
      <span className="settings-claude-ok">
        <Check size={14} aria-hidden="true" /> {status?.desktop_installed ? t("notetaker.claude.desktop.connected") : t("notetaker.claude.desktop.written")}
      </span>
      {status?.can_reopen ? (
        <KitButton size="sm" variant={justConnected ? "primary" : "secondary"} disabled={reopening} onClick={() => void reopen()}>
          {reopening ? t("notetaker.claude.desktop.reopening") : t("notetaker.claude.desktop.reopen")}
        </KitButton>
      ) : null}
    </span>
  ) : (
    <KitButton size="sm" variant="primary" disabled={connecting || status === null || Boolean(status.blocked)} onClick={() => void connect()}>
      {connecting ? t("notetaker.claude.desktop.connecting") : t("notetaker.claude.desktop.button")}
    </KitButton>
  );
  return (
    <>
      <SettingsSection title={t("notetaker.claude.title")} description={t("notetaker.claude.body")}>
        <SettingsRow title={t("notetaker.claude.desktop.title")} description={describe} control={control} />
        <SettingsRow
          stacked
          title={t("notetaker.claude.code.title")}
          description={t("notetaker.claude.code.desc")}
          control={
            <span className="settings-claude-code">
              <code className="settings-mono settings-claude-command" title={status?.code_command ?? ""}>
                {status?.code_command ?? ""}
              </code>
              <KitButton size="sm" disabled={Boolean(status?.blocked)} onClick={() => void copy()}>
                {t("notetaker.claude.code.copy")}
              </KitButton>
            </span>
          }
        />
      </SettingsSection>
      <SettingsSection title={t("notetaker.claude.tools.title")}>
        <ul className="settings-points">
          {CLAUDE_TOOLS.map((tool) => (
            <li key={tool}>
              <Check size={13} aria-hidden="true" /> {t(`notetaker.claude.tools.${tool}`)}
            </li>
          ))}
        </ul>
      </SettingsSection>
    </>
  );
}

function DataSection({ settings, save }: { settings: NotetakerSettings; save: SaveNotetakerSettings }) {
  const { t } = useTranslation();
  const [folder, setFolder] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    commands
      .notetakerDataDir()
      .then((dir) => live && typeof dir === "string" && setFolder(dir))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  const open = async () => {
    try {
      const result = await commands.notetakerOpenDataDir();
      if (result.status === "error") toast.error(result.error);
    } catch (e) {
      toast.error(errorText(e));
    }
  };
  return (
    <>
      <SettingsSection title={t("notetaker.data.title")}>
        <div className="settings-data">
          <p className="settings-data-headline">{t("notetaker.data.headline")}</p>
          <div className="settings-data-folder">
            <code className="settings-mono settings-data-path">{folder ?? "…"}</code>
            <KitButton size="sm" onClick={() => void open()}>
              <FolderOpen size={14} aria-hidden="true" /> {t("notetaker.data.open")}
            </KitButton>
          </div>
          <ul className="settings-points">
            {DATA_POINTS.map((point) => (
              <li key={point}>{t(`notetaker.data.points.${point}`)}</li>
            ))}
          </ul>
        </div>
      </SettingsSection>
      <SettingsSection>
        <SwitchRow settings={settings} save={save} field="keep_audio" title={t("notetaker.settings.keepAudio")} description={t("notetaker.settings.keepAudioDesc")} />
      </SettingsSection>
    </>
  );
}
