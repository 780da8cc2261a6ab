// The dictation page: the shortcut at a glance, the shortcut bindings and behaviour, the active
// model's language options, and the sound settings.
import { AlertTriangle, Loader2, Play } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Dropdown, PageHeader, ResetButton, SettingGroup, SettingRow, SliderRow, ToggleRow } from "../../components/ui";
import { commands } from "../../lib/commands";
import { useEvent } from "../../lib/hooks";
import { useModels } from "../../stores/modelStore";
import { useSettings } from "../../stores/settingsStore";
import { displayParts, macSymbol } from "../controls/keys";
import { modelName } from "../controls/modelRules";
import { SearchList } from "../controls/SearchList";
import { ShortcutRow } from "../controls/ShortcutRow";
import { platformName } from "../platform";
import { languageName } from "../speechLanguages";
import { channelOptions, languageOptions, shownChannel, shownLanguage, type LanguageModel } from "./dictationRules";

export function DictationPage() {
  const { t } = useTranslation();
  const platform = platformName();
  return (
    <div className="dictation-page">
      <PageHeader title={t("dictation.title")} subtitle={t("dictation.subtitle")} />
      <ShortcutCard platform={platform} />
      <SettingGroup title={t("settings.general.shortcutsTitle")}>
        <ShortcutRow id="transcribe" />
        <ShortcutBehaviour />
        {platform !== "linux" ? <ShortcutRow id="cancel" /> : null}
      </SettingGroup>
      <ModelSettings />
      <SoundSettings platform={platform} />
    </div>
  );
}

function ShortcutCard({ platform }: { platform: string }) {
  const { t } = useTranslation();
  const { settings } = useSettings();
  const models = useModels();
  const bindings = settings?.bindings as Record<string, { current_binding: string }> | undefined;
  const parts = displayParts(bindings?.transcribe?.current_binding ?? "", platform);
  // Another program (a window manager's menu) grabs the combination: its presses may never start
  // a dictation, as a keyboard grab's warning says for every binding.
  const [heldBindings, setHeldBindings] = useState<string[]>([]);
  useEffect(() => {
    commands
      .getSecureInputStatus()
      .then((st) => setHeldBindings(st.held_bindings ?? []))
      .catch((e) => console.error("Failed to fetch the shortcut status:", e));
  }, []);
  useEvent<{ held_bindings?: string[] }>("secure-input-changed", (st) => setHeldBindings(st.held_bindings ?? []));
  const held = parts.length > 0 && heldBindings.includes("transcribe");
  const activation = settings?.shortcut_activation ?? "toggle";
  const active = models.models.find((m) => m.id === models.currentModel && models.currentModel !== "");
  const download = Object.values(models.downloadProgress).find((p) => models.models.some((m) => m.id === p.model_id));
  const downloadingModel = download ? models.models.find((m) => m.id === download.model_id) : undefined;
  let status: string;
  if (download && downloadingModel) status = t("dictation.hero.downloading", { model: modelName(downloadingModel, t), percent: Math.round(download.percentage) });
  // Not "Listening" while the shortcut may never reach Velto: the warning above says why.
  else if (active) status = t(held ? "dictation.hero.modelHeld" : "dictation.hero.model", { model: modelName(active, t) });
  else status = t("dictation.hero.noModel");
  const ready = active?.is_downloaded === true && !(download && downloadingModel);
  return (
    <section className="shortcut-card">
      <div className="shortcut-card-eyebrow">{t("dictation.hero.eyebrow")}</div>
      <div className="shortcut-card-keys">
        {parts.length === 0 ? (
          <span className="muted">{t("dictation.hero.noShortcut")}</span>
        ) : (
          parts.map((p, i) => (
            <span key={i} className="shortcut-card-part">
              {i > 0 ? <span className="shortcut-plus">+</span> : null}
              <kbd className="key-cap key-cap-large">
                {platform === "macos" && macSymbol(p) ? <span className="key-symbol">{macSymbol(p)}</span> : null}
                {p}
              </kbd>
            </span>
          ))
        )}
      </div>
      <p className="shortcut-card-how">{t(`dictation.hero.how.${activation}`)}</p>
      {held ? (
        <p className="shortcut-card-held" role="alert" data-held-shortcut="">
          <AlertTriangle size={14} aria-hidden="true" />
          <span>{t("dictation.hero.heldElsewhere", { shortcut: parts.join(" + ") })}</span>
        </p>
      ) : null}
      <div className="shortcut-card-status">
        <span className={`status-dot${ready ? (held ? " is-warning" : " is-ready") : ""}`} data-status={ready ? (held ? "held" : "ready") : "none"} />
        <span>{status}</span>
      </div>
    </section>
  );
}

function ShortcutBehaviour() {
  const { t } = useTranslation();
  const { settings, updateSetting, isUpdating } = useSettings();
  const options = [
    { value: "hold_or_toggle", label: t("settings.general.shortcutActivation.options.holdOrToggle"), description: t("settings.general.shortcutActivation.descriptions.hold_or_toggle") },
    { value: "push_to_talk", label: t("settings.general.shortcutActivation.options.pushToTalk"), description: t("settings.general.shortcutActivation.descriptions.push_to_talk") },
    { value: "toggle", label: t("settings.general.shortcutActivation.options.toggle"), description: t("settings.general.shortcutActivation.descriptions.toggle") },
  ];
  return (
    <SettingRow grouped title={t("settings.general.shortcutActivation.title")} description={t("settings.general.shortcutActivation.description")}>
      <Dropdown
        options={options}
        selectedValue={settings?.shortcut_activation ?? "hold_or_toggle"}
        disabled={isUpdating("shortcut_activation")}
        onSelect={(v) => void updateSetting("shortcut_activation", v as "toggle")}
      />
    </SettingRow>
  );
}

function ModelSettings() {
  const { t } = useTranslation();
  const { settings, updateSetting, isUpdating } = useSettings();
  const { models, currentModel } = useModels();
  const model = models.find((m) => m.id === currentModel && currentModel !== "");
  if (!model || !(model.supports_language_selection || model.supports_translation)) return null;
  return (
    <SettingGroup title={t("settings.modelSettings.title", { model: modelName(model, t) })}>
      {model.supports_language_selection ? <SpeechLanguageRow model={model} /> : null}
      {model.supports_translation ? (
        <ToggleRow
          grouped
          label={t("settings.advanced.translateToEnglish.label")}
          description={t("settings.advanced.translateToEnglish.description")}
          checked={settings?.translate_to_english ?? false}
          isUpdating={isUpdating("translate_to_english")}
          onChange={(v) => void updateSetting("translate_to_english", v)}
        />
      ) : null}
    </SettingGroup>
  );
}

function SoundSettings({ platform }: { platform: string }) {
  const { t } = useTranslation();
  const s = useSettings();
  const settings = s.settings;
  const [channels, setChannels] = useState(1);
  const latestVolume = useRef<number | null>(null);
  const [soundError, setSoundError] = useState<string | null>(null);
  const microphone = settings?.selected_microphone ?? "Default";
  const feedback = s.audioFeedbackEnabled;

  useEffect(() => {
    let live = true;
    setChannels(1);
    const name = !microphone || microphone === "Default" ? "default" : microphone;
    commands
      .getMicrophoneChannels(name)
      .then((r) => {
        if (!live) return;
        if (r.status === "ok") setChannels(r.data);
        else console.error("Failed to get microphone channel count:", r.error);
      })
      .catch((e) => console.error("Failed to get microphone channel count:", e));
    return () => {
      live = false;
    };
  }, [microphone]);

  useEffect(() => {
    void s.checkCustomSounds();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const outputValue = !settings?.selected_output_device || settings.selected_output_device === "default" ? "Default" : settings.selected_output_device;
  const sameAs =
    platform === "macos" ? t("settings.sound.outputDevice.sameAsMacos") : platform === "windows" ? t("settings.sound.outputDevice.sameAsWindows") : t("settings.sound.outputDevice.sameAsSystem");
  const outputOptions = s.outputDevices.map((d) => ({ value: d.name, label: d.name === "Default" ? sameAs : d.name }));
  const themes = [
    { value: "marimba", label: "Marimba" },
    { value: "pop", label: "Pop" },
    { value: "soft", label: "Soft" },
    ...(s.customSounds.start && s.customSounds.stop ? [{ value: "custom", label: "Custom" }] : []),
  ];
  const channel = shownChannel(settings?.selected_channel, channels);
  const playBoth = async () => {
    setSoundError((await s.playTestSound("start")) ?? (await s.playTestSound("stop")));
  };
  const commitVolume = async () => {
    const value = latestVolume.current ?? settings?.audio_feedback_volume ?? 0.5;
    try {
      await commands.changeAudioFeedbackVolumeSetting(value);
    } catch (e) {
      console.error("Failed to save the volume before the preview:", e);
    }
    setSoundError(await s.playTestSound("start"));
  };
  return (
    <SettingGroup title={t("settings.sound.title")}>
      <MicrophoneRow />
      {channels > 1 ? (
        <SettingRow grouped title={t("settings.sound.channel.title")} description={t("settings.sound.channel.description")} disabled={s.isUpdating("selected_channel") || s.isLoading}>
          <Dropdown
            options={channelOptions(channels).map((c) => ({
              value: c === null ? "average" : String(c),
              label: c === null ? t("settings.sound.channel.average") : t("settings.sound.channel.channel", { n: c + 1 }),
            }))}
            selectedValue={channel === null ? "average" : String(channel)}
            disabled={s.isUpdating("selected_channel") || s.isLoading}
            onSelect={(v) => void s.updateSetting("selected_channel", v === "average" ? null : Number(v))}
          />
        </SettingRow>
      ) : null}
      <ToggleRow
        grouped
        label={t("settings.debug.muteWhileRecording.label")}
        description={t("settings.debug.muteWhileRecording.description")}
        checked={settings?.mute_while_recording ?? false}
        isUpdating={s.isUpdating("mute_while_recording")}
        onChange={(v) => void s.updateSetting("mute_while_recording", v)}
      />
      <ToggleRow
        grouped
        label={t("settings.sound.audioFeedback.label")}
        description={t("settings.sound.audioFeedback.description")}
        checked={feedback}
        isUpdating={s.isUpdating("audio_feedback")}
        onChange={(v) => void s.updateSetting("audio_feedback", v)}
      />
      <SettingRow
        grouped
        title={t("settings.sound.theme.title")}
        description={t("settings.sound.theme.description")}
        disabled={!feedback}
        hint={soundError ? <span className="error-text" role="alert" data-sound-error="">{soundError}</span> : undefined}
      >
        <span className="shortcut-control">
          <Dropdown
            options={themes}
            selectedValue={settings?.sound_theme ?? "marimba"}
            disabled={!feedback}
            onOpen={() => void s.checkCustomSounds()}
            onSelect={(v) => void s.updateSetting("sound_theme", v as "pop")}
          />
          <button type="button" className="icon-button" title={t("settings.sound.preview")} aria-label={t("settings.sound.preview")} disabled={!feedback} onClick={() => void playBoth()}>
            <Play size={14} aria-hidden="true" />
          </button>
        </span>
      </SettingRow>
      <SliderRow
        grouped
        label={t("settings.sound.volume.title")}
        description={t("settings.sound.volume.description")}
        value={settings?.audio_feedback_volume ?? 0.5}
        min={0}
        max={1}
        step={0.01}
        disabled={!feedback}
        formatValue={(v) => `${Math.round(v * 100)}%`}
        onChange={(v) => {
          latestVolume.current = v;
          void s.updateSetting("audio_feedback_volume", v);
        }}
        onCommit={() => void commitVolume()}
      />
      <SettingRow
        grouped
        title={t("settings.sound.outputDevice.title")}
        description={t("settings.sound.outputDevice.description")}
        hint={outputValue !== "Default" ? t("settings.sound.outputDevice.fixedDeviceHint") : undefined}
        disabled={!feedback || s.isUpdating("selected_output_device") || s.isLoading || outputOptions.length === 0}
      >
        <span className="shortcut-control">
          <Dropdown
            options={outputOptions}
            selectedValue={outputValue}
            placeholder={s.isLoading || outputOptions.length === 0 ? t("settings.sound.outputDevice.loading") : t("settings.sound.outputDevice.placeholder")}
            disabled={!feedback || s.isUpdating("selected_output_device") || s.isLoading || outputOptions.length === 0}
            onOpen={() => void s.refreshOutputDevices()}
            onSelect={(v) => void s.updateSetting("selected_output_device", v)}
          />
          <ResetButton atDefault={outputValue === "Default"} onClick={() => void s.resetSetting("selected_output_device")} />
        </span>
      </SettingRow>
    </SettingGroup>
  );
}

// The speech language of dictation, among the languages the model offers (all of them when no
// model is chosen); the settings dialog shows it too, its description as a tooltip.
export function SpeechLanguageRow({ model, descriptionAs }: { model: LanguageModel | undefined; descriptionAs?: "text" | "tooltip" }) {
  const { t } = useTranslation();
  const { settings, updateSetting, resetSetting, isUpdating } = useSettings();
  const shape = model ?? { supported_languages: [] };
  const options = languageOptions(shape);
  const value = shownLanguage(shape, settings?.selected_language);
  const updating = isUpdating("selected_language");
  return (
      <SettingRow grouped descriptionAs={descriptionAs} title={t("settings.general.language.title")} description={t("settings.general.language.description")} disabled={updating}>
        <span className="shortcut-control">
          <SearchList
            className="language-select"
            label={value === "auto" ? t("settings.general.language.auto") : languageName(value) ?? value}
            options={options.map((l) => ({ value: l.code, name: l.name }))}
            selected={value}
            onChoose={(code) => void updateSetting("selected_language", code)}
            searchPlaceholder={t("settings.general.language.searchPlaceholder")}
            noResults={t("settings.general.language.noResults")}
            disabled={updating}
          />
          {updating ? <Loader2 size={12} className="spin" aria-hidden="true" /> : null}
          <ResetButton atDefault={(settings?.selected_language ?? "auto") === "auto"} onClick={() => void resetSetting("selected_language")} />
        </span>
      </SettingRow>
  );
}

// The microphone of dictation; the settings dialog shows it too, its description as a tooltip.
export function MicrophoneRow({ descriptionAs }: { descriptionAs?: "text" | "tooltip" }) {
  const { t } = useTranslation();
  const s = useSettings();
  const microphone = s.settings?.selected_microphone ?? "Default";
  const micValue = !microphone || microphone === "default" ? "Default" : microphone;
  const micOptions = s.audioDevices.map((d) => ({ value: d.name, label: d.name }));
  return (
    <SettingRow
      grouped
      descriptionAs={descriptionAs}
      title={t("settings.sound.microphone.title")}
      description={t("settings.sound.microphone.description")}
      disabled={s.isUpdating("selected_microphone") || s.isLoading || micOptions.length === 0}
    >
      <span className="shortcut-control">
        <Dropdown
          options={micOptions}
          selectedValue={micValue}
          placeholder={s.isLoading || micOptions.length === 0 ? t("settings.sound.microphone.loading") : t("settings.sound.microphone.placeholder")}
          disabled={s.isUpdating("selected_microphone") || s.isLoading || micOptions.length === 0}
          onOpen={() => void s.refreshAudioDevices()}
          onSelect={(v) => void s.updateSetting("selected_microphone", v)}
        />
        <ResetButton atDefault={micValue === "Default"} onClick={() => void s.resetSetting("selected_microphone")} />
      </span>
    </SettingRow>
  );
}
