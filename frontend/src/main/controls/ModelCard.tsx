// One speech model as a card: name, badges, description, scores, languages and capabilities,
// size, the progress of a download, verification or extraction, and why the last download failed.
import { AlertTriangle, Check, Download, Globe, HardDrive, Languages, Loader2, Trash2, X } from "lucide-react";
import type { KeyboardEvent, MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { Badge } from "../../components/ui";
import type { ModelInfo } from "../../lib/pendingCommands";
import { useSettingsStore } from "../../stores/settingsStore";
import { languageName } from "../speechLanguages";
import { isLegacyModel, languageFact, modelName, modelSizeMb, quantisationLabel, sizeText, type ModelCardStatus } from "./modelRules";

export interface ModelCardProps {
  model: ModelInfo;
  variant?: "default" | "featured";
  status: ModelCardStatus;
  disabled?: boolean;
  onSelect?: (id: string) => void;
  onDownload?: (id: string) => void;
  onDelete?: (id: string) => void;
  onCancel?: (id: string) => void;
  downloadProgress?: number;
  downloadSpeed?: number;
  // Why the last download failed; shown until the next try.
  downloadError?: string;
  // Whether this card recommends its model to the user (a model the catalogue recommends, for
  // the user's language): the "Recommended" badge, on every page alike.
  showRecommended?: boolean;
}

export function useModelText(model: ModelInfo) {
  const { t } = useTranslation();
  const name = modelName(model, t);
  const description = model.is_custom
    ? t("onboarding.customModelDescription")
    : t(`onboarding.models.${model.id}.description`, { defaultValue: model.description });
  return { name, description };
}

export function ModelCard({
  model,
  variant = "default",
  status,
  disabled = false,
  onSelect,
  onDownload,
  onDelete,
  onCancel,
  downloadProgress,
  downloadSpeed,
  downloadError,
  showRecommended = true,
}: ModelCardProps) {
  const { t, i18n } = useTranslation();
  const debug = useSettingsStore((s) => s.settings?.debug_mode === true);
  const { name, description } = useModelText(model);
  const pressable = (status === "available" || status === "downloadable") && !disabled;
  const press = () => {
    if (!pressable) return;
    if (status === "downloadable" && onDownload) onDownload(model.id);
    else onSelect?.(model.id);
  };
  const stop = (fn: () => void) => (e: MouseEvent) => {
    e.stopPropagation();
    fn();
  };
  const facts = languageFact(model.supported_languages);
  const quant = debug ? quantisationLabel(model.filename) : undefined;
  // A failed download marks its card in the danger colour; the active model's card stands out in
  // the accent. A featured card (the first picks) looks like any recommended one, so that only a
  // card that went wrong looks like one.
  const failed = Boolean(downloadError) && status === "downloadable";
  const classes = [
    "model-card",
    failed ? "has-error" : status === "active" ? "model-card-strong" : "",
    pressable ? "is-pressable" : "",
    disabled ? "is-disabled" : "",
  ];
  return (
    <div
      className={classes.join(" ").replace(/ +/g, " ").trim()}
      data-model={model.id}
      data-status={status}
      data-variant={variant}
      role={pressable ? "button" : undefined}
      tabIndex={pressable ? 0 : undefined}
      aria-disabled={disabled || undefined}
      onClick={press}
      onKeyDown={(e: KeyboardEvent) => {
        if (e.key === "Enter") press();
      }}
    >
      <div className="model-card-head">
        <div className="model-card-title">
          <span className="model-card-name">{name}</span>
          {showRecommended && model.is_recommended ? <Badge variant="primary">{t("onboarding.recommended")}</Badge> : null}
          {status === "active" ? (
            <Badge variant="success">
              <Check size={11} aria-hidden="true" /> {t("modelSelector.active")}
            </Badge>
          ) : null}
          {model.is_custom ? <Badge variant="secondary">{t("modelSelector.custom")}</Badge> : null}
          {isLegacyModel(model) ? <Badge variant="secondary">{t("modelSelector.legacy")}</Badge> : null}
          {status === "switching" ? (
            <Badge variant="secondary">
              <Loader2 size={11} className="spin" aria-hidden="true" /> {t("modelSelector.switching")}
            </Badge>
          ) : null}
        </div>
        {model.accuracy_score > 0 || model.speed_score > 0 ? (
          <div className="model-card-scores">
            <Score label={t("onboarding.modelCard.accuracy")} value={model.accuracy_score} />
            <Score label={t("onboarding.modelCard.speed")} value={model.speed_score} />
          </div>
        ) : null}
      </div>
      <p className="model-card-description">{description}</p>
      <div className="model-card-facts">
        {facts ? (
          <span
            className="model-card-fact"
            title={t(facts && "single" in facts ? "modelSelector.capabilities.singleLanguage" : "modelSelector.capabilities.languageSelection")}
          >
            <Globe size={12} aria-hidden="true" />
            {"single" in facts
              ? t("modelSelector.capabilities.languageOnly", { language: languageName(facts.single) ?? facts.single })
              : t("modelSelector.capabilities.languageCount", { total: facts.count })}
          </span>
        ) : null}
        {model.supports_translation ? (
          <span className="model-card-fact" title={t("modelSelector.capabilities.translation")}>
            <Languages size={12} aria-hidden="true" />
            {t("modelSelector.capabilities.translate")}
          </span>
        ) : null}
        {model.supports_streaming ? (
          <span className="model-card-fact" title={t("modelSelector.capabilities.streaming")}>
            {t("modelSelector.streaming")}
          </span>
        ) : null}
        {status === "downloadable" || status === "available" || status === "active" ? (
          <span className="model-card-size">
            {status === "downloadable" ? <Download size={12} aria-hidden="true" /> : <HardDrive size={12} aria-hidden="true" />}
            {sizeText(modelSizeMb(model), i18n.language)}
            {quant ? <span className="model-card-quant">{quant}</span> : null}
          </span>
        ) : null}
        {onDelete && (status === "available" || status === "active") ? (
          <button
            type="button"
            className="model-card-delete"
            title={t("modelSelector.deleteModel", { modelName: name })}
            onClick={stop(() => onDelete(model.id))}
          >
            <Trash2 size={12} aria-hidden="true" /> {t("common.delete")}
          </button>
        ) : null}
      </div>
      {status === "downloading" && downloadProgress !== undefined ? (
        <div className="model-card-progress">
          <div className="progress-bar">
            <div className="progress-fill" style={{ width: `${Math.max(0, Math.min(100, downloadProgress))}%` }} />
          </div>
          <div className="model-card-progress-line">
            <span>{t("modelSelector.downloading", { percentage: Math.round(downloadProgress) })}</span>
            {downloadSpeed !== undefined && downloadSpeed > 0 ? (
              <span className="model-card-speed">{t("modelSelector.downloadSpeed", { speed: downloadSpeed.toFixed(1) })}</span>
            ) : null}
            {onCancel ? (
              <button type="button" className="model-card-cancel" aria-label={t("modelSelector.cancelDownload")} onClick={stop(() => onCancel(model.id))}>
                <X size={12} aria-hidden="true" /> {t("modelSelector.cancel")}
              </button>
            ) : null}
          </div>
        </div>
      ) : null}
      {failed ? (
        <p className="model-card-error" role="alert">
          <AlertTriangle size={13} aria-hidden="true" />
          <span>{downloadError}</span>
        </p>
      ) : null}
      {status === "verifying" || status === "extracting" ? (
        <div className="model-card-progress">
          <div className="progress-bar is-pulsing">
            <div className="progress-fill" style={{ width: "100%" }} />
          </div>
          <div className="model-card-progress-line">
            <span>{t(status === "verifying" ? "modelSelector.verifyingGeneric" : "modelSelector.extractingGeneric")}</span>
          </div>
        </div>
      ) : null}
    </div>
  );
}

function Score({ label, value }: { label: string; value: number }) {
  return (
    <span className="model-score">
      <span className="model-score-label">{label}</span>
      <span className="model-score-bar">
        <span className="model-score-fill" style={{ width: `${Math.max(0, Math.min(1, value)) * 100}%` }} />
      </span>
    </span>
  );
}
