// The models page: the user's models and the ones to download, with search, language and
// capability filters; download, cancel, select, delete and rescan.
import { AudioLines, Globe, Languages, Loader2, RefreshCw, Search } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { PageHeader, TextField } from "../../components/ui";
import { invoke } from "../../lib/ipc";
import { useModels } from "../../stores/modelStore";
import { ModelCard } from "../controls/ModelCard";
import { modelName, modelsPageStatus, splitModels } from "../controls/modelRules";
import { SearchList } from "../controls/SearchList";
import { languageName, SPEECH_LANGUAGES } from "../speechLanguages";

export function ModelsPage() {
  const { t } = useTranslation();
  const store = useModels();
  const [search, setSearch] = useState("");
  const [language, setLanguage] = useState("all");
  const [streaming, setStreaming] = useState(false);
  const [translation, setTranslation] = useState(false);
  const [switching, setSwitching] = useState<string | null>(null);

  if (store.loading) {
    return (
      <div className="page-spinner">
        <Loader2 className="spin" size={24} aria-hidden="true" />
      </div>
    );
  }
  const activity = { downloading: store.downloadingModels, verifying: store.verifyingModels, extracting: store.extractingModels };
  const { mine, available } = splitModels(store.models, { search, language, streaming, translation }, activity, store.currentModel);

  const select = async (id: string) => {
    setSwitching(id);
    try {
      await store.selectModel(id);
    } finally {
      setSwitching(null);
    }
  };
  const cancel = async (id: string) => {
    try {
      await store.cancelDownload(id);
    } catch (e) {
      console.error(`Failed to cancel download for ${id}:`, e);
    }
  };
  const remove = async (id: string) => {
    const model = store.models.find((m) => m.id === id);
    // The name its card shows, in the interface language.
    const name = model ? modelName(model, t) : id;
    // A file the user added is not in the catalogue: no download brings it back.
    const message =
      id === store.currentModel
        ? t("settings.models.deleteActiveConfirm", { modelName: name })
        : model?.is_custom
          ? t("settings.models.deleteCustomConfirm", { modelName: name })
          : t("settings.models.deleteConfirm", { modelName: name });
    let yes = false;
    try {
      yes = (await invoke<boolean>("plugin:dialog|ask", { message, title: t("settings.models.deleteTitle"), kind: "warning" })) === true;
    } catch (e) {
      console.error(`Failed to delete model ${id}:`, e);
      return;
    }
    if (!yes) return;
    try {
      await store.deleteModel(id);
    } catch (e) {
      console.error(`Failed to delete model ${id}:`, e);
    }
  };
  const card = (id: string, recommended: boolean) => {
    const m = store.models.find((x) => x.id === id)!;
    return (
      <ModelCard
        key={m.id}
        model={m}
        status={modelsPageStatus(m, activity, switching, store.currentModel)}
        showRecommended={recommended}
        onSelect={(x) => void select(x)}
        onDownload={(x) => void store.downloadModel(x)}
        onDelete={(x) => void remove(x)}
        onCancel={(x) => void cancel(x)}
        downloadProgress={store.downloadProgress[m.id]?.percentage}
        downloadSpeed={store.downloadStats[m.id]?.speed}
        downloadError={store.downloadErrors[m.id]}
      />
    );
  };
  const languages = [{ value: "all", name: t("settings.models.filters.allLanguages") }, ...SPEECH_LANGUAGES.filter((l) => l.code !== "auto").map((l) => ({ value: l.code, name: l.name }))];
  const rescanLabel = t("settings.models.rescan.tooltip");
  return (
    <div className="models-page">
      <PageHeader title={t("sidebar.models")} subtitle={t("settings.models.description")} />
      <div className="search-field">
        <Search size={14} aria-hidden="true" />
        <TextField value={search} placeholder={t("settings.models.searchPlaceholder")} onChange={(e) => setSearch(e.target.value)} />
      </div>
      <div className="models-heading">
        <h2 className="section-heading">{t("settings.models.yourModels")}</h2>
        <div className="models-tools">
          <button
            type="button"
            className="icon-button"
            title={rescanLabel}
            aria-label={rescanLabel}
            disabled={store.isRescanning}
            onClick={() => void store.rescanLocalModels()}
          >
            <RefreshCw size={14} className={store.isRescanning ? "spin" : ""} aria-hidden="true" />
          </button>
          <span className="divider" />
          <button
            type="button"
            className={`icon-button${streaming ? " is-pressed" : ""}`}
            aria-pressed={streaming}
            title={t("settings.models.filters.streaming")}
            aria-label={t("settings.models.filters.streaming")}
            onClick={() => setStreaming(!streaming)}
          >
            <AudioLines size={14} aria-hidden="true" />
          </button>
          <button
            type="button"
            className={`icon-button${translation ? " is-pressed" : ""}`}
            aria-pressed={translation}
            title={t("settings.models.filters.translation")}
            aria-label={t("settings.models.filters.translation")}
            onClick={() => setTranslation(!translation)}
          >
            <Languages size={14} aria-hidden="true" />
          </button>
          <SearchList
            className="language-filter"
            icon={<Globe size={14} aria-hidden="true" />}
            label={language === "all" ? t("settings.models.filters.allLanguages") : languageName(language) ?? language}
            options={languages}
            selected={language}
            onChoose={setLanguage}
            searchPlaceholder={t("settings.general.language.searchPlaceholder")}
            noResults={t("settings.general.language.noResults")}
          />
        </div>
      </div>
      <div className="model-list" data-list="mine">
        {mine.map((m) => card(m.id, false))}
      </div>
      {available.length > 0 ? (
        <>
          <h2 className="section-heading">{t("settings.models.availableModels")}</h2>
          <div className="model-list" data-list="available">
            {available.map((m) => card(m.id, true))}
          </div>
        </>
      ) : null}
      {mine.length === 0 && available.length === 0 ? <div className="empty-box">{t("settings.models.noModelsMatch")}</div> : null}
    </div>
  );
}
