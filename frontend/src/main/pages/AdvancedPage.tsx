// The advanced page: start-up, overlay, model unloading, delivery, text filters, history, and the
// experimental engine and keyboard options.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button, Dropdown, PageHeader, SettingGroup, SettingRow, TextField, ToggleRow } from "../../components/ui";
import { commands } from "../../lib/commands";
import { toast } from "../../lib/toast";
import { useSettings, useSettingsStore } from "../../stores/settingsStore";
import { platformName } from "../platform";
import {
  acceleratorFields,
  acceleratorOptions,
  acceleratorValue,
  addCustomWord,
  addRule,
  autoSubmitChanges,
  autoSubmitOptions,
  autoSubmitShown,
  normalisePhrase,
  ortOptions,
  overlayPositionShown,
  parseHistoryLimit,
  pasteMethodOptions,
  ruleTooLong,
  shownAccelerator,
  MAX_RULE_PHRASE,
  type AvailableAccelerators,
  type Rule,
} from "./advancedRules";
import { RetentionRow } from "./RetentionRow";

const UNLOAD = ["never", "immediately", "min2", "min5", "min10", "min15", "hour1"];

export function AdvancedPage() {
  const { t, i18n } = useTranslation();
  const s = useSettings();
  const settings = s.settings;
  const platform = platformName();
  const [accelerators, setAccelerators] = useState<AvailableAccelerators | null>(null);
  const [typingTools, setTypingTools] = useState<string[]>(["auto"]);

  useEffect(() => {
    let live = true;
    commands
      .getAvailableAccelerators()
      .then((a) => live && setAccelerators(a))
      .catch((e) => console.error("Failed to load accelerators:", e));
    return () => {
      live = false;
    };
  }, [i18n.language]);
  useEffect(() => {
    if (platform !== "linux") return;
    commands
      .getAvailableTypingTools()
      .then((list) => setTypingTools(list.length > 0 ? list : ["auto"]))
      .catch(() => setTypingTools(["auto"]));
  }, [platform]);

  const toggle = (field: "start_hidden" | "autostart_enabled" | "show_tray_icon" | "experimental_enabled" | "vad_enabled" | "filler_word_removal_enabled" | "append_trailing_space" | "lazy_stream_close", key: string, fallback: boolean) => (
    <ToggleRow
      grouped
      descriptionAs="tooltip"
      label={t(`${key}.label`)}
      description={t(`${key}.description`)}
      checked={(settings?.[field] as boolean | undefined) ?? fallback}
      isUpdating={s.isUpdating(field)}
      onChange={(v) => void s.updateSetting(field, v)}
    />
  );
  const dropdown = (field: string, title: string, description: string, options: Array<{ value: string; label: string; disabled?: boolean }>, value: string | undefined, onSelect: (v: string) => void, extra: { placeholder?: string; neverDisabled?: boolean } = {}) => (
    <SettingRow grouped descriptionAs="tooltip" title={title} description={description}>
      <Dropdown options={options} selectedValue={value} placeholder={extra.placeholder} disabled={!extra.neverDisabled && s.isUpdating(field)} onSelect={onSelect} />
    </SettingRow>
  );

  const style = settings?.overlay_style ?? "live";
  const unload = [...UNLOAD, ...(settings?.debug_mode ? ["sec15"] : [])].map((v) => ({ value: v, label: t(`settings.advanced.modelUnload.options.${v}`) }));
  const paste = settings?.paste_method ?? "ctrl_v";
  const accel = acceleratorOptions(accelerators, t);
  const ort = ortOptions(accelerators);

  const setUnload = async (value: string) => {
    try {
      await commands.setModelUnloadTimeout(value as Parameters<typeof commands.setModelUnloadTimeout>[0]);
      useSettingsStore.setState((st) => (st.settings ? { settings: { ...st.settings, model_unload_timeout: value as "never" } } : st));
    } catch (e) {
      console.error("Failed to update model unload timeout:", e);
    }
  };
  const setImplementation = async (value: string) => {
    if (value === (settings?.keyboard_implementation ?? "shell")) return;
    try {
      const result = await commands.changeKeyboardImplementationSetting(value);
      if (result.status === "error") {
        console.error("Failed to update keyboard implementation:", result.error);
        toast.error(result.error);
        return;
      }
      if ((result.data.reset_bindings ?? []).length > 0) toast.warning(t("settings.debug.keyboardImplementation.bindingsReset"));
      await s.refreshSettings();
    } catch (e) {
      console.error("Failed to update keyboard implementation:", e);
      toast.error(String(e));
    }
  };
  const setAccelerator = async (value: string) => {
    const f = acceleratorFields(value);
    await s.updateSetting("transcribe_gpu_device", f.device);
    await s.updateSetting("transcribe_accelerator", f.accelerator);
  };

  return (
    <div className="advanced-page">
      <PageHeader title={t("sidebar.advanced")} subtitle={t("pages.advanced.subtitle")} />
      <SettingGroup title={t("settings.advanced.groups.app")}>
        {toggle("start_hidden", "settings.advanced.startHidden", false)}
        {toggle("autostart_enabled", "settings.advanced.autostart", false)}
        {toggle("show_tray_icon", "settings.advanced.showTrayIcon", true)}
        {dropdown(
          "overlay_style",
          t("settings.advanced.overlay.style.title"),
          t("settings.advanced.overlay.style.description"),
          ["none", "minimal", "live"].map((v) => ({ value: v, label: t(`settings.advanced.overlay.style.options.${v}`) })),
          style,
          (v) => void s.updateSetting("overlay_style", v as "none"),
        )}
        {style !== "none"
          ? dropdown(
              "overlay_position",
              t("settings.advanced.overlay.position.title"),
              t("settings.advanced.overlay.position.description"),
              ["bottom", "top", "left", "right"].map((v) => ({ value: v, label: t(`settings.advanced.overlay.position.options.${v}`) })),
              overlayPositionShown(settings?.overlay_position),
              (v) => void s.updateSetting("overlay_position", v as "top"),
            )
          : null}
        {dropdown(
          "model_unload_timeout",
          t("settings.advanced.modelUnload.title"),
          t("settings.advanced.modelUnload.description"),
          unload,
          settings?.model_unload_timeout ?? "never",
          (v) => void setUnload(v),
          { neverDisabled: true },
        )}
        {toggle("experimental_enabled", "settings.advanced.experimentalToggle", false)}
      </SettingGroup>

      <SettingGroup title={t("settings.advanced.groups.output")}>
        <SettingRow grouped descriptionAs="tooltip" title={t("settings.advanced.pasteMethod.title")} description={t("settings.advanced.pasteMethod.description")}>
          <Dropdown
            options={pasteMethodOptions(platform, paste, t)}
            selectedValue={paste}
            disabled={s.isUpdating("paste_method")}
            onSelect={(v) => void s.updateSetting("paste_method", v as "none")}
          />
        </SettingRow>
        {paste === "external_script" ? (
          <SettingRow grouped descriptionAs="tooltip" title="" layout="stacked">
            <TextField
              value={settings?.external_script_path ?? ""}
              placeholder={t("settings.advanced.pasteMethod.externalScriptPlaceholder")}
              onChange={(e) => void s.updateSetting("external_script_path", e.target.value)}
            />
          </SettingRow>
        ) : null}
        {platform === "linux" && paste === "direct"
          ? dropdown(
              "typing_tool",
              t("settings.advanced.typingTool.title"),
              t("settings.advanced.typingTool.description"),
              typingTools.filter((v) => v !== "").map((v) => ({ value: v, label: v === "auto" ? t("settings.advanced.typingTool.options.auto") : v })),
              settings?.typing_tool ?? "auto",
              (v) => void s.updateSetting("typing_tool", v as "auto"),
            )
          : null}
        {dropdown(
          "clipboard_handling",
          t("settings.advanced.clipboardHandling.title"),
          t("settings.advanced.clipboardHandling.description"),
          [
            { value: "dont_modify", label: t("settings.advanced.clipboardHandling.options.dontModify") },
            { value: "copy_to_clipboard", label: t("settings.advanced.clipboardHandling.options.copyToClipboard") },
          ],
          settings?.clipboard_handling ?? "dont_modify",
          (v) => void s.updateSetting("clipboard_handling", v as "dont_modify"),
        )}
        <SettingRow
          grouped
          descriptionAs="tooltip"
          title={t("settings.advanced.autoSubmit.title")}
          description={t(platform === "linux" ? "settings.advanced.autoSubmit.descriptionLinux" : "settings.advanced.autoSubmit.description")}
        >
          <Dropdown
            options={autoSubmitOptions(platform, t)}
            selectedValue={autoSubmitShown(settings?.auto_submit, settings?.auto_submit_key)}
            disabled={s.isUpdating("auto_submit") || s.isUpdating("auto_submit_key")}
            onSelect={async (v) => {
              for (const [field, value] of autoSubmitChanges(v, settings?.auto_submit)) await s.updateSetting(field, value as never);
            }}
          />
        </SettingRow>
      </SettingGroup>

      <SettingGroup title={t("settings.advanced.groups.transcription")}>
        <ToggleRow
          grouped
          descriptionAs="tooltip"
          label={t("settings.advanced.voiceActivityDetection.title")}
          description={t("settings.advanced.voiceActivityDetection.description")}
          checked={settings?.vad_enabled ?? true}
          isUpdating={s.isUpdating("vad_enabled")}
          onChange={(v) => void s.updateSetting("vad_enabled", v)}
        />
        <ToggleRow
          grouped
          descriptionAs="tooltip"
          label={t("settings.advanced.fillerWordRemoval.title")}
          description={t("settings.advanced.fillerWordRemoval.description")}
          checked={settings?.filler_word_removal_enabled ?? true}
          isUpdating={s.isUpdating("filler_word_removal_enabled")}
          onChange={(v) => void s.updateSetting("filler_word_removal_enabled", v)}
        />
        {dropdown(
          "chinese_script",
          t("settings.advanced.chineseScript.title"),
          t("settings.advanced.chineseScript.description"),
          [
            { value: "as_transcribed", label: t("settings.advanced.chineseScript.options.asTranscribed") },
            { value: "simplified", label: t("settings.advanced.chineseScript.options.simplified") },
            { value: "traditional", label: t("settings.advanced.chineseScript.options.traditional") },
          ],
          settings?.chinese_script ?? "as_transcribed",
          (v) => void s.updateSetting("chinese_script", v as "simplified"),
        )}
        <CustomWords />
        <Dictionary />
        {toggle("append_trailing_space", "settings.debug.appendTrailingSpace", false)}
      </SettingGroup>

      <SettingGroup title={t("settings.advanced.groups.history")}>
        <HistoryLimitRow />
        <RetentionRow />
      </SettingGroup>

      {settings?.experimental_enabled ? (
        <SettingGroup title={t("settings.advanced.groups.experimental")}>
          {dropdown(
            "keyboard_implementation",
            t("settings.debug.keyboardImplementation.title"),
            t("settings.debug.keyboardImplementation.description"),
            [
              { value: "shell", label: "Shell Global Shortcut" },
              { value: "nodra_keys", label: "Nodra Keys" },
            ],
            settings?.keyboard_implementation ?? "shell",
            (v) => void setImplementation(v),
          )}
          {dropdown(
            "transcribe_accelerator",
            t("settings.advanced.acceleration.transcribe.title"),
            t(platform === "linux" ? "settings.advanced.acceleration.transcribe.descriptionLinux" : "settings.advanced.acceleration.transcribe.description"),
            accel,
            shownAccelerator(accel, acceleratorValue(settings?.transcribe_accelerator, settings?.transcribe_gpu_device)),
            (v) => void setAccelerator(v),
          )}
          {ort.length > 2
            ? dropdown(
                "ort_accelerator",
                t("settings.advanced.acceleration.ort.title"),
                t("settings.advanced.acceleration.ort.description"),
                ort,
                settings?.ort_accelerator ?? "auto",
                (v) => void s.updateSetting("ort_accelerator", v as "auto"),
              )
            : null}
          {toggle("lazy_stream_close", "settings.advanced.lazyStreamClose", false)}
          {dropdown(
            "vad_backend",
            t("settings.advanced.vadBackend.title"),
            t("settings.advanced.vadBackend.description"),
            [
              { value: "silero", label: t("settings.advanced.vadBackend.options.silero") },
              { value: "earshot", label: t("settings.advanced.vadBackend.options.earshot") },
            ],
            settings?.vad_backend ?? "silero",
            (v) => void s.updateSetting("vad_backend", v as "silero"),
          )}
        </SettingGroup>
      ) : null}
    </div>
  );
}

function CustomWords() {
  const { t } = useTranslation();
  const s = useSettings();
  const words = s.settings?.custom_words ?? [];
  const [typed, setTyped] = useState("");
  const add = () => {
    const result = addCustomWord(words, typed);
    if (!result.ok) {
      if (result.duplicate) toast.error(t("settings.advanced.customWords.duplicate", { word: result.duplicate }));
      return;
    }
    void s.updateSetting("custom_words", result.words);
    setTyped("");
  };
  const possible = addCustomWord([], typed).ok;
  return (
    <SettingRow grouped descriptionAs="tooltip" layout="stacked" title={t("settings.advanced.customWords.title")} description={t("settings.advanced.customWords.description")}>
      <div className="word-editor">
        <div className="word-editor-fields">
          <TextField
            variant="compact"
            value={typed}
            placeholder={t("settings.advanced.customWords.placeholder")}
            onChange={(e) => setTyped(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                add();
              }
            }}
          />
          <Button size="sm" variant="secondary" disabled={!possible || s.isUpdating("custom_words")} onClick={add}>
            {t("settings.advanced.customWords.add")}
          </Button>
        </div>
        <div className="chips">
          {words.map((w, i) => (
            <button
              key={`${w}-${i}`}
              type="button"
              className="chip"
              aria-label={t("settings.advanced.customWords.remove", { word: w })}
              title={t("settings.advanced.customWords.remove", { word: w })}
              onClick={() => void s.updateSetting("custom_words", words.filter((x) => x !== w))}
            >
              {w} <span aria-hidden="true">×</span>
            </button>
          ))}
        </div>
      </div>
    </SettingRow>
  );
}

function Dictionary() {
  const { t } = useTranslation();
  const s = useSettings();
  const rules = (s.settings?.word_replacements ?? []) as Rule[];
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const tooLong = ruleTooLong(from, to);
  const add = () => {
    const result = addRule(rules, from, to);
    if (!result) return;
    if (result.replaced) toast.message(t("settings.advanced.wordReplacements.updated", { from: normalisePhrase(from) }));
    void s.updateSetting("word_replacements", result.rules);
    setFrom("");
    setTo("");
  };
  const enter = (e: React.KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      add();
    }
  };
  return (
    <SettingRow grouped descriptionAs="tooltip" layout="stacked" title={t("settings.advanced.wordReplacements.title")} description={t("settings.advanced.wordReplacements.description")}>
      <div className="word-editor">
        <div className="word-editor-fields">
          <label className="field-label">
            {t("settings.advanced.wordReplacements.fromLabel")}
            <TextField variant="compact" value={from} placeholder={t("settings.advanced.wordReplacements.fromPlaceholder")} onChange={(e) => setFrom(e.target.value)} onKeyDown={enter} />
          </label>
          <label className="field-label">
            {t("settings.advanced.wordReplacements.toLabel")}
            <TextField variant="compact" value={to} placeholder={t("settings.advanced.wordReplacements.toPlaceholder")} onChange={(e) => setTo(e.target.value)} onKeyDown={enter} />
          </label>
          <Button size="sm" variant="secondary" disabled={normalisePhrase(from) === "" || tooLong || s.isUpdating("word_replacements")} onClick={add}>
            {t("settings.advanced.wordReplacements.add")}
          </Button>
        </div>
        {tooLong ? <div className="editor-message is-error">{t("settings.advanced.wordReplacements.tooLong", { max: MAX_RULE_PHRASE })}</div> : null}
        <div className="chips">
          {rules.map((r, i) => (
            <button
              key={`${r.from}-${i}`}
              type="button"
              className="chip"
              aria-label={t("settings.advanced.wordReplacements.remove", { from: r.from })}
              title={t("settings.advanced.wordReplacements.remove", { from: r.from })}
              onClick={() => void s.updateSetting("word_replacements", rules.filter((x) => x.from !== r.from))}
            >
              {r.from} → {r.to === "" ? t("settings.advanced.wordReplacements.deleted") : r.to} <span aria-hidden="true">×</span>
            </button>
          ))}
        </div>
      </div>
    </SettingRow>
  );
}

function HistoryLimitRow() {
  const { t } = useTranslation();
  const s = useSettings();
  const stored = s.settings?.history_limit ?? 5;
  const [text, setText] = useState(String(stored));
  useEffect(() => setText(String(stored)), [stored]);
  return (
    <SettingRow grouped descriptionAs="tooltip" title={t("settings.debug.historyLimit.title")} description={t("settings.debug.historyLimit.description")}>
      <span className="number-field">
        <TextField
          type="number"
          variant="compact"
          min={0}
          max={1000}
          value={text}
          disabled={s.isUpdating("history_limit")}
          onChange={(e) => {
            setText(e.target.value);
            const n = parseHistoryLimit(e.target.value);
            if (n !== null) void s.updateSetting("history_limit", n);
          }}
        />
        <span className="muted">{t("settings.debug.historyLimit.entries")}</span>
      </span>
    </SettingRow>
  );
}
