// The about page: language and theme, version and update check, What's New, the website, the data
// and log folders, a live performance panel and the acknowledgements.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { openInBrowser } from "../../components/Markdown";
import { Button, Dropdown, PageHeader, SettingGroup, SettingRow, ToggleRow } from "../../components/ui";
import { getSupportedLanguage, SUPPORTED_LANGUAGES } from "../../i18n";
import { commands } from "../../lib/commands";
import { emit, invoke } from "../../lib/ipc";
import { applyTheme, isTheme } from "../../lib/theme";
import { toast } from "../../lib/toast";
import { copyText } from "../../notetaker/copyText";
import { useModelStore } from "../../stores/modelStore";
import { useSettings } from "../../stores/settingsStore";
import { CreditLine, MAKER_SITE } from "../controls/CreditLine";
import { modelName } from "../controls/modelRules";
import { updateOutcomeText } from "../frame/frameRules";
import { useUpdateStore } from "../frame/updateStore";
import { batteryState, DASH, duration, fixed, perfReport, speedFactor, type PerfSnapshot } from "./aboutRules";
import { platformName } from "../platform";

export const PERF_POLL_MS = 2000;
export const WEBSITE = MAKER_SITE + "velto";
const COPIED_MS = 1500;

export function AboutPage() {
  const { t } = useTranslation();
  const s = useSettings();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>("plugin:app|version")
      .then(setVersion)
      .catch((e) => console.error("Failed to get app version:", e));
  }, []);
  return (
    <div className="about-page">
      <PageHeader title={t("settings.about.title")} subtitle={t("pages.about.subtitle")} />
      <SettingGroup title={t("settings.about.title")}>
        <AppLanguageRow />
        <ThemeRow />
        <VersionRow version={version} />
        <ToggleRow
          grouped
          descriptionAs="tooltip"
          label={t("settings.about.whatsNewUpdates.label")}
          description={t("settings.about.whatsNewUpdates.description")}
          checked={s.settings?.show_whats_new_on_update ?? true}
          isUpdating={s.isUpdating("show_whats_new_on_update")}
          onChange={(v) => void s.updateSetting("show_whats_new_on_update", v)}
        />
        <SettingRow grouped descriptionAs="tooltip" title={t("settings.about.website.title")} description={t("settings.about.website.description")}>
          <Button size="sm" onClick={() => openInBrowser(WEBSITE).catch((e) => console.error("Failed to open link:", e))}>
            {t("settings.about.website.button")}
          </Button>
        </SettingRow>
        <FolderRow
          kind="app"
          title={t("settings.about.appDataDirectory.title")}
          description={t("settings.about.appDataDirectory.description")}
          load={commands.getAppDirPath}
          open={commands.openAppDataDir}
        />
        <FolderRow
          kind="log"
          title={t("settings.debug.logDirectory.title")}
          description={t("settings.debug.logDirectory.description")}
          load={commands.getLogDirPath}
          open={commands.openLogDir}
        />
      </SettingGroup>
      <PerformancePanel />
      <SettingGroup title={t("settings.about.acknowledgments.title")}>
        {(["hinglish", "ggml"] as const).map((k) => (
          <SettingRow
            key={k}
            grouped
            layout="stacked"
            title={t(`settings.about.acknowledgments.${k}.title`)}
            description={t(`settings.about.acknowledgments.${k}.description`)}
          >
            <p className="acknowledgement">{t(`settings.about.acknowledgments.${k}.details`)}</p>
          </SettingRow>
        ))}
      </SettingGroup>
      <CreditLine />
    </div>
  );
}

// The version, the button that asks for an update check, and what the check came to.
function VersionRow({ version }: { version: string | null }) {
  const { t } = useTranslation();
  const outcome = useUpdateStore((s) => s.outcome);
  const install = useUpdateStore((s) => s.install);
  const checking = outcome?.kind === "checking";
  const line = outcome ? updateOutcomeText(outcome) : null;
  const hint = line ? (
    <span className={`update-outcome${outcome?.kind === "failed" ? " is-failed" : ""}`} role="status" data-update-outcome={outcome?.kind}>
      {t(line.key, line.values)}
      {outcome?.kind === "available" ? (
        <Button size="sm" onClick={install}>
          {t("settings.about.updates.get")}
        </Button>
      ) : null}
    </span>
  ) : undefined;
  return (
    <SettingRow grouped descriptionAs="tooltip" title={t("settings.about.version.title")} description={t("settings.about.version.description")} hint={hint}>
      <span className="button-row">
        <span className="version-text">v{version ?? ""}</span>
        <Button size="sm" variant="secondary" disabled={checking} onClick={() => void emit("check-for-updates").catch(() => {})}>
          {checking ? t("footer.checkingUpdates") : t("footer.checkForUpdates")}
        </Button>
      </span>
    </SettingRow>
  );
}

type Answer = { status: "ok"; data: string } | { status: "error"; error: string };

function FolderRow(props: { kind: "app" | "log"; title: string; description: string; load: () => Promise<Answer>; open: () => Promise<unknown> }) {
  const { t } = useTranslation();
  const [path, setPath] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    props
      .load()
      .then((r) => (r.status === "ok" ? setPath(r.data) : setError(r.error)))
      .catch((e) => setError(e instanceof Error && e.message ? e.message : props.kind === "app" ? "Failed to load app directory" : "Failed to load log directory"));
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const failure = <div className="error-box">{t("errors.loadDirectory", { error })}</div>;
  if (error !== null && props.kind === "app") return <div className="setting-row setting-row-grouped">{failure}</div>;
  return (
    <SettingRow grouped layout="stacked" descriptionAs="tooltip" title={props.title} description={props.description}>
      {error !== null ? (
        failure
      ) : path === null ? (
        <div className="path-box is-pulsing" />
      ) : (
        <div className="path-row">
          <code className="path-box" data-path={props.kind}>
            {path}
          </code>
          <Button
            size="sm"
            variant="secondary"
            disabled={path === ""}
            onClick={() =>
              props
                .open()
                .then((r) => {
                  if ((r as Answer | null)?.status === "error") throw (r as { error: string }).error;
                })
                .catch((e) => {
                  // Said where the user pressed: a desktop without a file manager opens nothing.
                  console.error(props.kind === "app" ? "Failed to open app data directory:" : "Failed to open log directory:", e);
                  toast.error(e instanceof Error ? e.message : String(e));
                })
            }
          >
            {t("common.open")}
          </Button>
        </div>
      )}
    </SettingRow>
  );
}

function PerformancePanel() {
  const { t } = useTranslation();
  const models = useModelStore((s) => s.models);
  useEffect(() => {
    void useModelStore.getState().initialize();
  }, []);
  const [snapshot, setSnapshot] = useState<PerfSnapshot | null>(null);
  const [copied, setCopied] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    const ask = () =>
      commands
        .perfSnapshot()
        .then((p) => alive.current && setSnapshot(p))
        .catch(() => {});
    void ask();
    const timer = setInterval(() => void ask(), PERF_POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, []);
  const k = "settings.about.performance";
  // Activity Monitor is the Mac's; elsewhere the hints name nothing the desktop lacks.
  const mac = platformName() === "macos";
  // The panel reads correctly where a language lacks a key: each text has its English default.
  const tt = (key: string, defaultValue: string, values: Record<string, unknown> = {}) => t(`${k}.${key}`, { defaultValue, ...values });
  const p = snapshot;
  const r = p?.recording ?? null;
  const row = (label: string, value: string, hint?: string, id?: string) => (
    <div className="perf-row" data-perf={id}>
      <div>
        <div className="perf-label">{label}</div>
        {hint ? <div className="perf-hint">{hint}</div> : null}
      </div>
      <div className="perf-value">{value}</div>
    </div>
  );
  const battery = p?.battery
    ? `${fixed(p.battery.percent, 0, "%")} · ${tt(batteryState(p.battery), { onBattery: "On battery", charging: "Charging", pluggedIn: "Plugged in" }[batteryState(p.battery)])}`
    : DASH;
  // The model by the name the models page gives it; its id only when the list does not know it.
  const record = models.find((m) => m.id === p?.dictation_model);
  const shownModel = record ? modelName(record, t) : p?.dictation_model;
  const model = shownModel ? `${shownModel} · ${p?.dictation_model_loaded ? tt("loaded", "Loaded") : tt("notLoaded", "Not loaded")}` : DASH;
  const copy = async () => {
    if (!p) return;
    if (await copyText(perfReport(p))) {
      setCopied(true);
      setTimeout(() => setCopied(false), COPIED_MS);
    }
  };
  return (
    <SettingGroup title={tt("title", "Performance")} description={tt("description", "What Velto uses on this computer, updated every 2 seconds while this page is open.")}>
      {row(tt("cpu", "CPU"), fixed(p?.cpu_percent, 1, "%"), mac ? tt("cpuHint", "Share of one core, like Activity Monitor") : tt("cpuHintLinux", "Share of one core, as top and the System Monitor count it"), "cpu")}
      {row(tt("memory", "Memory"), fixed(p?.memory_mb, 0, " MB"), tt("memoryPeak", "Peak since Velto opened: {{value}}", { value: fixed(p?.peak_memory_mb, 0, " MB") }), "memory")}
      {row(tt("model", "Dictation model"), model, undefined, "model")}
      {row(tt("battery", "Battery"), battery, mac ? tt("energyHint", "For energy impact, open Activity Monitor > Energy and find Velto") : undefined, "battery")}
      {r ? (
        <>
          {row(tt("recording", "Recording now"), `${r.title} · ${duration(r.elapsed_ms)}`, undefined, "recording")}
          {row(
            tt("liveSpeed", "Live transcript speed"),
            speedFactor(r.realtime_factor),
            tt("liveSpeedHint", "{{audio}} s of speech in {{compute}} s. Above 1× keeps up with the call", {
              audio: fixed(r.audio_seconds, 0),
              compute: fixed(r.compute_seconds, 1),
            }),
            "speed",
          )}
          {row(tt("lastChunk", "Last chunk"), fixed(r.last_chunk_ms, 0, " ms"), r.call_model ?? undefined, "chunk")}
          {row(tt("callLoad", "This call so far"), `${fixed(r.avg_cpu_percent, 0, "%")} CPU · ${fixed(r.peak_memory_mb, 0, " MB")}`, undefined, "load")}
        </>
      ) : null}
      {p && p.recent.length > 0 ? (
        <div className="perf-recent">
          <div className="perf-label">{tt("recent", "Recent calls")}</div>
          {p.recent.map((c, i) => (
            <div className="perf-row" key={i}>
              <span>{c.title}</span>
              <span className="perf-value">
                {tt("recentLine", "{{duration}} · {{speed}} · {{after}} s after Stop · {{cpu}} CPU · {{memory}}", {
                  duration: duration(c.duration_ms),
                  speed: speedFactor(c.realtime_factor),
                  after: fixed(c.after_stop_seconds, 1),
                  cpu: fixed(c.avg_cpu_percent, 0, "%"),
                  memory: fixed(c.peak_memory_mb, 0, " MB"),
                })}
              </span>
            </div>
          ))}
        </div>
      ) : null}
      <div className="perf-copy">
        <span className="perf-hint">{tt("copyHint", "Paste this to the team when something feels slow or warm.")}</span>
        <Button size="sm" variant="secondary" disabled={!p} onClick={() => void copy()}>
          {copied ? tt("copied", "Copied") : tt("copy", "Copy report")}
        </Button>
      </div>
    </SettingGroup>
  );
}

// The interface language and the theme; the settings dialog shows them too.
export function AppLanguageRow() {
  const { t, i18n } = useTranslation();
  const s = useSettings();
  const language = getSupportedLanguage(s.settings?.app_language) ?? i18n.language;
  return (
    <SettingRow grouped descriptionAs="tooltip" title={t("appLanguage.title")} description={t("appLanguage.description")}>
      <Dropdown
        options={SUPPORTED_LANGUAGES.map((l) => ({ value: l.code, label: `${l.nativeName} (${l.name})` }))}
        selectedValue={language}
        onSelect={(code) => {
          void i18n.changeLanguage(code);
          void s.updateSetting("app_language", code);
        }}
      />
    </SettingRow>
  );
}

export function ThemeRow() {
  const { t } = useTranslation();
  const s = useSettings();
  const theme = isTheme(s.settings?.theme) ? s.settings!.theme! : "system";
  return (
    <SettingRow grouped descriptionAs="tooltip" title={t("theme.title")} description={t("theme.description")}>
      <Dropdown
        options={(["system", "light", "dark"] as const).map((v) => ({ value: v, label: t(`theme.options.${v}`) }))}
        selectedValue={theme}
        onSelect={(v) => {
          if (!isTheme(v)) return;
          applyTheme(v);
          void s.updateSetting("theme", v);
        }}
      />
    </SettingRow>
  );
}
