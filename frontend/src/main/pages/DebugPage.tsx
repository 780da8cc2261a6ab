// The debug page: log level, previews, update checks, sound and timing controls, microphone
// options, the keyboard diagnostic (macOS) and a live view of the application's log.
import { Play } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button, Dropdown, ResetButton, SettingGroup, SettingRow, SliderRow, ToggleRow } from "../../components/ui";
import { commands } from "../../lib/commands";
import { listen } from "../../lib/ipc";
import { toast } from "../../lib/toast";
import { copyText } from "../../notetaker/copyText";
import { useSettings } from "../../stores/settingsStore";
import { newestNote } from "../frame/frameRules";
import { RELEASE_NOTES } from "../frame/releaseNotes";
import { useNavigation } from "../navigation";
import { platformName } from "../platform";
import { bounded, clockTime, diagnosticVerdict, levelTag, logText, type KeyboardDiagnosticReport, type LogRecord } from "./debugRules";

export const LOG_FLUSH_MS = 250;
export const STICK_DISTANCE = 24;
const COPIED_MS = 1500;

type NumberField = "word_correction_threshold" | "paste_delay_ms" | "paste_delay_after_ms" | "hold_threshold_ms" | "extra_recording_buffer_ms";

export function DebugPage() {
  const { t } = useTranslation();
  const s = useSettings();
  const settings = s.settings;
  const nav = useNavigation();
  const platform = platformName();
  const [laptop, setLaptop] = useState(false);

  useEffect(() => {
    commands
      .isLaptop()
      .then((r) => {
        if (r.status === "ok") setLaptop(r.data);
        else console.error("Failed to check if device is laptop:", r.error);
      })
      .catch((e) => console.error("Failed to check if device is laptop:", e));
    void s.checkCustomSounds();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const previewWhatsNew = () => {
    try {
      const note = newestNote(RELEASE_NOTES);
      if (!note) toast.info(t("settings.debug.whatsNewPreview.noNotes"));
      else nav.showPreviewNote(note);
    } catch {
      toast.error(t("settings.debug.whatsNewPreview.error"));
    }
  };
  const slider = (field: NumberField, titleKey: string, min: number, max: number, step: number, fallback: number, format: (v: number) => string) => (
    <SliderRow
      grouped
      descriptionAs="tooltip"
      label={t(`${titleKey}.title`)}
      description={t(`${titleKey}.description`)}
      value={(settings?.[field] as number | undefined) ?? fallback}
      min={min}
      max={max}
      step={step}
      formatValue={format}
      onChange={(v) => void s.updateSetting(field, v)}
      onReset={() => void s.resetSetting(field)}
    />
  );
  const ms = (v: number) => `${Math.round(v)}ms`;
  const locked = s.updateChecksLocked;
  const level = settings?.log_level ?? "debug";
  const themes = [
    { value: "marimba", label: "Marimba" },
    { value: "pop", label: "Pop" },
    { value: "soft", label: "Soft" },
    ...(s.customSounds.start && s.customSounds.stop ? [{ value: "custom", label: "Custom" }] : []),
  ];
  return (
    <div className="debug-page">
      <SettingGroup title={t("settings.debug.title")}>
        <SettingRow grouped descriptionAs="tooltip" title={t("settings.debug.logLevel.title")} description={t("settings.debug.logLevel.description")}>
          <Dropdown
            options={["error", "warn", "info", "debug", "trace"].map((v) => ({ value: v, label: v[0].toUpperCase() + v.slice(1) }))}
            selectedValue={level}
            disabled={settings === null || s.isUpdating("log_level")}
            onSelect={(v) => {
              if (v !== level) void s.updateSetting("log_level", v as "debug");
            }}
          />
        </SettingRow>
        <SettingRow grouped descriptionAs="tooltip" title={t("settings.debug.whatsNewPreview.title")} description={t("settings.debug.whatsNewPreview.description")}>
          <Button size="sm" variant="secondary" onClick={previewWhatsNew}>
            {t("settings.debug.whatsNewPreview.button")}
          </Button>
        </SettingRow>
        <SettingRow grouped descriptionAs="tooltip" title={t("settings.debug.onboardingPreview.title")} description={t("settings.debug.onboardingPreview.description")}>
          <span className="button-row">
            <Button size="sm" variant="secondary" onClick={() => nav.startPreview("accessibility")}>
              {t("settings.debug.onboardingPreview.permissionsButton")}
            </Button>
            <Button size="sm" variant="secondary" onClick={() => nav.startPreview("model")}>
              {t("settings.debug.onboardingPreview.modelsButton")}
            </Button>
          </span>
        </SettingRow>
        <ToggleRow
          grouped
          descriptionAs="tooltip"
          label={t("settings.debug.updateChecks.label")}
          description={locked ? t("settings.debug.updateChecks.lockedDescription") : t("settings.debug.updateChecks.description")}
          checked={locked ? false : settings?.update_checks_enabled ?? true}
          disabled={locked !== false}
          isUpdating={s.isUpdating("update_checks_enabled")}
          onChange={(v) => void s.updateSetting("update_checks_enabled", v)}
        />
        <SettingRow grouped descriptionAs="tooltip" title={t("settings.debug.soundTheme.label")} description={t("settings.debug.soundTheme.description")}>
          <span className="shortcut-control">
            <Dropdown
              options={themes}
              selectedValue={settings?.sound_theme ?? "marimba"}
              disabled={s.isUpdating("sound_theme")}
              onOpen={() => void s.checkCustomSounds()}
              onSelect={(v) => void s.updateSetting("sound_theme", v as "pop")}
            />
            <button
              type="button"
              className="icon-button"
              title={t("settings.sound.preview")}
              aria-label={t("settings.sound.preview")}
              onClick={async () => {
                await s.playTestSound("start");
                await s.playTestSound("stop");
              }}
            >
              <Play size={14} aria-hidden="true" />
            </button>
          </span>
        </SettingRow>
        {slider("word_correction_threshold", "settings.debug.wordCorrectionThreshold", 0, 1, 0.01, 0.18, (v) => v.toFixed(2))}
        {slider("paste_delay_ms", "settings.debug.pasteDelay", 10, 5000, 10, 60, ms)}
        {slider("paste_delay_after_ms", "settings.debug.pasteDelayAfter", 10, 5000, 10, 60, ms)}
        {platform === "macos" || platform === "windows" ? (
          <ToggleRow
            grouped
            descriptionAs="tooltip"
            label={t("settings.debug.reliablePaste.title")}
            description={t("settings.debug.reliablePaste.description")}
            checked={settings?.reliable_paste ?? false}
            isUpdating={s.isUpdating("reliable_paste")}
            onChange={(v) => void s.updateSetting("reliable_paste", v)}
          />
        ) : null}
        {slider("hold_threshold_ms", "settings.debug.holdThreshold", 100, 1000, 50, 300, ms)}
        {slider("extra_recording_buffer_ms", "settings.debug.recordingBuffer", 0, 1500, 50, 0, ms)}
        <ToggleRow
          grouped
          descriptionAs="tooltip"
          label={t("settings.debug.alwaysOnMicrophone.label")}
          description={t("settings.debug.alwaysOnMicrophone.description")}
          checked={settings?.always_on_microphone ?? false}
          isUpdating={s.isUpdating("always_on_microphone")}
          onChange={(v) => void s.updateSetting("always_on_microphone", v)}
        />
        {laptop ? <ClamshellRow /> : null}
        {platform === "macos" ? <KeyboardDiagnostic /> : null}
        <LiveLogs />
      </SettingGroup>
    </div>
  );
}

function ClamshellRow() {
  const { t } = useTranslation();
  const s = useSettings();
  const [loading, setLoading] = useState(false);
  const stored = s.settings?.clamshell_microphone;
  const value = !stored || stored === "default" ? "Default" : stored;
  const options = s.audioDevices.map((d) => ({ value: d.name, label: d.name }));
  const disabled = s.isUpdating("clamshell_microphone") || loading || options.length === 0;
  return (
    <SettingRow grouped descriptionAs="tooltip" title={t("settings.debug.clamshellMicrophone.title")} description={t("settings.debug.clamshellMicrophone.description")}>
      <span className="shortcut-control">
        <Dropdown
          options={options}
          selectedValue={value}
          placeholder={loading || options.length === 0 ? t("settings.sound.microphone.loading") : t("settings.sound.microphone.placeholder")}
          disabled={disabled}
          onOpen={async () => {
            setLoading(true);
            await s.refreshAudioDevices();
            setLoading(false);
          }}
          onSelect={(v) => void s.updateSetting("clamshell_microphone", v)}
        />
        <ResetButton atDefault={value === "Default"} onClick={() => void s.updateSetting("clamshell_microphone", "Default")} />
      </span>
    </SettingRow>
  );
}

function KeyboardDiagnostic() {
  const { t } = useTranslation();
  const [running, setRunning] = useState(false);
  const [report, setReport] = useState<KeyboardDiagnosticReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    setReport(null);
    setError(null);
    setRunning(true);
    try {
      const r = await commands.runKeyboardDiagnostic(10);
      if (r.status === "ok") setReport(r.data);
      else setError(r.error);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setRunning(false);
    }
  };
  const k = "settings.debug.keyboardDiagnostic";
  return (
    <SettingRow grouped layout="stacked" title={t(`${k}.title`)} description={t(`${k}.description`)}>
      <div className="diagnostic">
        <Button size="sm" variant="secondary" disabled={running} onClick={() => void run()}>
          {t(`${k}.run`)}
        </Button>
        {running ? <p className="muted">{t(`${k}.running`)}</p> : null}
        {error !== null ? <p className="error-text">{t(`${k}.failed`, { error })}</p> : null}
        {report ? (
          <div className="diagnostic-report">
            <div>
              {t(`${k}.secureInputLabel`)}:{" "}
              {report.secure_input_enabled
                ? `${t(`${k}.enabled`)} — ${report.culprit_name !== null ? t(`${k}.holder`, { name: report.culprit_name, pid: report.culprit_pid }) : t(`${k}.holderUnknown`)}`
                : t(`${k}.disabled`)}
            </div>
            <div>
              {[
                [t(`${k}.keyDown`), report.key_down],
                [t(`${k}.keyUp`), report.key_up],
                [t(`${k}.flagsChanged`), report.flags_changed],
                [t(`${k}.mouse`), report.mouse],
              ]
                .map(([label, n]) => `${label}: ${n}`)
                .join(" · ")}
            </div>
            <div className="diagnostic-verdict">{t(`${k}.${diagnosticVerdict(report)}`)}</div>
          </div>
        ) : null}
      </div>
    </SettingRow>
  );
}

function LiveLogs() {
  const { t } = useTranslation();
  const [shown, setShown] = useState<LogRecord[]>([]);
  const [paused, setPaused] = useState(false);
  const [copied, setCopied] = useState(false);
  const waiting = useRef<LogRecord[]>([]);
  const seq = useRef(0);
  const sticking = useRef(true);
  const view = useRef<HTMLDivElement>(null);
  const pausedRef = useRef(false);
  pausedRef.current = paused;

  useEffect(() => {
    let live = true;
    let stop: (() => Promise<void>) | undefined;
    listen<{ level: number; message: string }>("log://log", (record) => {
      const p = record.payload;
      waiting.current.push({ seq: seq.current++, level: Number(p?.level), time: clockTime(new Date()), message: String(p?.message ?? "") });
      if (waiting.current.length > 1000) waiting.current = waiting.current.slice(waiting.current.length - 1000);
    })
      .then((u) => (live ? (stop = u) : void u().catch(() => {})))
      .catch(() => {});
    const timer = setInterval(() => {
      if (pausedRef.current || waiting.current.length === 0) return;
      const moved = waiting.current;
      waiting.current = [];
      setShown((old) => bounded([...old, ...moved]));
    }, LOG_FLUSH_MS);
    return () => {
      live = false;
      clearInterval(timer);
      void stop?.().catch(() => {});
    };
  }, []);

  useEffect(() => {
    if (sticking.current && view.current) view.current.scrollTop = view.current.scrollHeight;
  }, [shown]);

  const copy = async () => {
    if (await copyText(logText(shown))) {
      setCopied(true);
      setTimeout(() => setCopied(false), COPIED_MS);
    } else console.error("Failed to copy logs:", "clipboard refused");
  };
  const k = "settings.debug.liveLogs";
  return (
    <SettingRow grouped layout="stacked" descriptionAs="tooltip" title={t(`${k}.title`)} description={t(`${k}.description`)}>
      <div className="live-logs">
        <div className="live-logs-head">
          <span className={`live-dot${paused ? "" : " is-live"}`} />
          <span>{paused ? t(`${k}.paused`) : t(`${k}.live`)}</span>
          <span className="muted">·</span>
          <span className="muted" data-line-count={shown.length}>
            {t(`${k}.lineCount`, { count: shown.length })}
          </span>
          <span className="live-logs-buttons">
            <Button size="sm" variant="ghost" onClick={() => setPaused(!paused)}>
              {paused ? t(`${k}.resume`) : t(`${k}.pause`)}
            </Button>
            <Button size="sm" variant="ghost" disabled={shown.length === 0} onClick={() => void copy()}>
              {copied ? t(`${k}.copied`) : t("common.copy")}
            </Button>
            <Button
              size="sm"
              variant="ghost"
              disabled={shown.length === 0}
              onClick={() => {
                waiting.current = [];
                setShown([]);
                sticking.current = true;
              }}
            >
              {t("common.clear")}
            </Button>
          </span>
        </div>
        <div
          className="live-logs-view"
          ref={view}
          onScroll={(e) => {
            const el = e.currentTarget;
            sticking.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_DISTANCE;
          }}
        >
          {shown.length === 0 ? (
            <div className="muted live-logs-empty">{t(`${k}.empty`)}</div>
          ) : (
            shown.map((r) => (
              <div key={r.seq} className="log-line">
                <span className="log-time">{r.time}</span> <span className={`log-tag log-${levelTag(r.level).toLowerCase()}`}>{levelTag(r.level)}</span>{" "}
                <span className="log-message">{r.message}</span>
              </div>
            ))
          )}
        </div>
      </div>
    </SettingRow>
  );
}
