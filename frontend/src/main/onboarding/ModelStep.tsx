// The first-model step: download or pick a speech model, or use a model file copied into the
// models folder (the way forward without a connection); it ends once the chosen model is the
// active one (the back end then marks onboarding as completed).
import { ChevronDown, ChevronUp } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { AppMark } from "../../components/AppMark";
import { toast } from "../../lib/toast";
import { useModels } from "../../stores/modelStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { ModelCard } from "../controls/ModelCard";
import { ModelFolder } from "./ModelFolder";
import { downloadCardStatus, onboardingLists, recommendedFor, userLanguage } from "../controls/modelRules";
import type { ModelInfo } from "../../lib/pendingCommands";

export interface ModelStepProps {
  onModelSelected: () => void;
  preview?: boolean;
}

export function ModelStep({ onModelSelected, preview = false }: ModelStepProps) {
  const { t, i18n } = useTranslation();
  const store = useModels();
  const selectedLanguage = useSettingsStore((s) => s.settings?.selected_language);
  const [choice, setChoice] = useState<string | null>(null);
  const [showAll, setShowAll] = useState(false);
  const selecting = useRef<string | null>(null);
  const latestSelected = useRef(onModelSelected);
  latestSelected.current = onModelSelected;

  const clearChoice = () => {
    selecting.current = null;
    setChoice(null);
  };

  const chosen = choice ? store.models.find((m) => m.id === choice) : undefined;
  const busy =
    choice !== null && (store.downloadingModels.has(choice) || store.verifyingModels.has(choice) || store.extractingModels.has(choice));

  // A chosen model on disk and no longer busy becomes the active model, once.
  useEffect(() => {
    if (preview || !choice || !chosen?.is_downloaded || busy || selecting.current === choice) return;
    selecting.current = choice;
    void store.selectModel(choice).then((ok) => {
      if (ok) latestSelected.current();
      else {
        toast.error(t("onboarding.errors.selectModel"));
        clearChoice();
      }
    });
  }, [preview, choice, chosen?.is_downloaded, busy]); // eslint-disable-line react-hooks/exhaustive-deps

  const download = async (id: string) => {
    if (preview) return;
    setChoice(id);
    selecting.current = null;
    if (!(await store.downloadModel(id))) clearChoice();
  };
  const cancel = async (id: string) => {
    if (preview) return;
    if (await store.cancelDownload(id)) clearChoice();
  };
  const pick = (id: string) => {
    if (preview) return;
    selecting.current = null;
    setChoice(id);
  };

  const speaks = userLanguage(selectedLanguage, i18n.language);
  const lists = onboardingLists(store.models, speaks);
  const pending = choice !== null;
  const activity = { downloading: store.downloadingModels, verifying: store.verifyingModels, extracting: store.extractingModels };
  // The cards recommend as the models page's do: the same rule, the same badge.
  const downloadCard = (m: ModelInfo, variant: "default" | "featured") => (
    <ModelCard
      key={m.id}
      model={m}
      variant={variant}
      status={downloadCardStatus(m.id, activity)}
      disabled={pending}
      showRecommended={recommendedFor(m, speaks)}
      onDownload={(id) => void download(id)}
      onSelect={(id) => void download(id)}
      onCancel={(id) => void cancel(id)}
      downloadProgress={store.downloadProgress[m.id]?.percentage}
      downloadSpeed={store.downloadStats[m.id]?.speed}
      downloadError={store.downloadErrors[m.id]}
    />
  );
  const hasRecommended = lists.topPicks.length + lists.otherRecommended.length > 0;
  const showRest = !hasRecommended || showAll;
  return (
    <div className="onboarding">
      <div className="onboarding-models">
        <AppMark size={36} />
        <h1 className="onboarding-title">{t("onboarding.subtitle")}</h1>
        {lists.downloaded.length > 0 ? (
          <section className="onboarding-section">
            <h2 className="section-heading">{t("onboarding.existingModelsTitle")}</h2>
            {lists.downloaded.map((m) => (
              <ModelCard
                key={m.id}
                model={m}
                status={choice === m.id ? "switching" : "available"}
                disabled={pending}
                showRecommended={false}
                onSelect={pick}
              />
            ))}
          </section>
        ) : null}
        {lists.downloadable.length > 0 ? (
          <section className="onboarding-section">
            <h2 className="section-heading">{t("onboarding.downloadModelsTitle")}</h2>
            {lists.topPicks.map((m) => downloadCard(m, "featured"))}
            {lists.otherRecommended.map((m) => downloadCard(m, "default"))}
            {hasRecommended && lists.rest.length > 0 ? (
              <button type="button" className="show-more" onClick={() => setShowAll(!showAll)} aria-expanded={showAll}>
                {showAll ? t("onboarding.showFewerModels") : t("onboarding.showAllModels", { total: lists.downloadable.length })}
                {showAll ? <ChevronUp size={14} aria-hidden="true" /> : <ChevronDown size={14} aria-hidden="true" />}
              </button>
            ) : null}
            {showRest ? lists.rest.map((m) => downloadCard(m, "default")) : null}
          </section>
        ) : null}
        <ModelFolder rescanning={store.isRescanning} onRescan={() => store.rescanLocalModels()} found={lists.downloaded.length > 0} preview={preview} />
      </div>
    </div>
  );
}
