// The models page: the user's models and the ones to download, with search, language and
// capability filters; download, cancel, select, delete and rescan.
import { AudioLines, Globe, Languages, Loader2, RefreshCw, Search } from "lucide-react";
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { PageHeader, TextField } from "../../components/ui";
import { invoke } from "../../lib/ipc";
import { useModels } from "../../stores/modelStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { ModelCard } from "../controls/ModelCard";
import { keepShownOrder, modelName, modelsPageStatus, recommendedFirst, recommendedFor, splitModels, userLanguage } from "../controls/modelRules";
import { SearchList } from "../controls/SearchList";
import { languageName, SPEECH_LANGUAGES } from "../speechLanguages";

export function ModelsPage() {
  const { t, i18n } = useTranslation();
  const store = useModels();
  const selectedLanguage = useSettingsStore((s) => s.settings?.selected_language);
  const [search, setSearch] = useState("");
  const [language, setLanguage] = useState("all");
  const [streaming, setStreaming] = useState(false);
  const [translation, setTranslation] = useState(false);
  const [switching, setSwitching] = useState<string | null>(null);
  // The order of the user's models as first shown on this visit, kept while the user works here.
  const shownOrder = useRef<string[]>([]);

  if (store.loading) {
    return (
      <div className="page-spinner">
        <Loader2 className="spin" size={24} aria-hidden="true" />
      </div>
    );
  }
  const activity = { downloading: store.downloadingModels, verifying: store.verifyingModels, extracting: store.extractingModels };
  const speaks = userLanguage(selectedLanguage, i18n.language);
  const { mine: filtered, available: toDownload } = splitModels(store.models, { search, language, streaming, translation }, activity, store.currentModel);
  const everything = splitModels(store.models, { search: "", language: "all", streaming: false, translation: false }, activity, store.currentModel);
  // Until the store has its first list and current model, the rules alone give the order.
  shownOrder.current = keepShownOrder(store.initialized ? shownOrder.current : [], everything.mine.map((m) => m.id));
  const place = new Map(shownOrder.current.map((id, i) => [id, i]));
  const mine = [...filtered].sort((a, b) => (place.get(a.id) ?? 0) - (place.get(b.id) ?? 0));
  const available = recommendedFirst(toDownload, speaks);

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
    // Deleting the active model makes the first other model on disk the active one (as a start
    // would); the question says which, or that there is none.
    const next = store.models.find((m) => m.is_downloaded && m.id !== id);
    const message =
      id === store.currentModel
        ? next
          ? t("settings.models.deleteActiveSwitchConfirm", { modelName: name, nextModel: modelName(next, t) })
          : t("settings.models.deleteActiveConfirm", { modelName: name })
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
            {available.map((m) => card(m.id, recommendedFor(m, speaks)))}
          </div>
        </>
      ) : null}
      {mine.length === 0 && available.length === 0 ? <div className="empty-box">{t("settings.models.noModelsMatch")}</div> : null}
    </div>
  );
}
