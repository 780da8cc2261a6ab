// The AI page: the language-model provider with its key and model, what the AI is used for, and
// the clean-up prompts.
import type { LLMPrompt } from "@bindings";
import { RefreshCw, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import { Button, Dropdown, PageHeader, SettingGroup, SettingRow, TextArea, TextField, ToggleRow } from "../../components/ui";
import { placementProps, useListPlacement } from "../../components/ui/listPlacement";
import { commands } from "../../lib/commands";
import { useNotetakerSettings } from "../../lib/hooks";
import { useSettings, useSettingsStore } from "../../stores/settingsStore";
import { ShortcutRow } from "../controls/ShortcutRow";
import { platformName } from "../platform";
import { currentProvider, modelOptions, providerReady, summariesPossible, type ProviderView } from "./dictationRules";

export function AiPage() {
  const { t } = useTranslation();
  const s = useSettings();
  const notetaker = useNotetakerSettings();
  // Off a Mac the on-device model never answers.
  const [appleUnavailable, setAppleUnavailable] = useState(platformName() !== "macos");
  const view = (s.settings ?? {}) as ProviderView;
  const ready = providerReady(view, appleUnavailable);
  const summaries = summariesPossible(view, appleUnavailable);
  const cleanup = s.settings?.post_process_enabled === true && ready;
  return (
    <div className="ai-page">
      <PageHeader title={t("sidebar.ai")} subtitle={t("pages.ai.subtitle")} />
      <SettingGroup title={t("settings.ai.keyGroup")} description={t("settings.ai.privacy")}>
        <ProviderSettings appleUnavailable={appleUnavailable} setAppleUnavailable={setAppleUnavailable} />
      </SettingGroup>
      <SettingGroup title={t("settings.ai.useGroup")}>
        <ToggleRow
          grouped
          label={t("settings.ai.cleanup")}
          description={ready ? t("settings.ai.cleanupDesc") : t("settings.ai.needsKey")}
          checked={cleanup}
          disabled={!ready}
          isUpdating={s.isUpdating("post_process_enabled")}
          onChange={(v) => void s.updateSetting("post_process_enabled", v)}
        />
        <ToggleRow
          grouped
          label={t("settings.ai.summaries")}
          description={summaries ? t("settings.ai.summariesDesc") : t("settings.ai.needsKey")}
          checked={notetaker.settings?.auto_summary === true && summaries}
          disabled={!summaries || notetaker.settings === null}
          onChange={(v) => void notetaker.save({ auto_summary: v })}
        />
      </SettingGroup>
      {cleanup ? (
        <>
          <SettingGroup title={t("settings.postProcessing.hotkey.title")}>
            <ShortcutRow id="transcribe_with_post_process" />
          </SettingGroup>
          <SettingGroup title={t("settings.postProcessing.prompts.title")}>
            <Prompts />
          </SettingGroup>
        </>
      ) : null}
    </div>
  );
}

function ProviderSettings({ appleUnavailable, setAppleUnavailable }: { appleUnavailable: boolean; setAppleUnavailable: (v: boolean) => void }) {
  const { t } = useTranslation();
  const s = useSettings();
  const view = (s.settings ?? {}) as ProviderView;
  const { id, record } = currentProvider(view);
  // The on-device Apple Intelligence model exists on Macs alone: elsewhere it is not offered (a
  // choice carried over from a Mac stays listed, to be changed).
  const onMac = platformName() === "macos";
  const providers = (view.post_process_providers ?? []).filter((p) => onMac || p.id !== "apple_intelligence" || p.id === id);

  const choose = async (next: string) => {
    setAppleUnavailable(!onMac);
    if (next === id) return;
    if (next === "apple_intelligence") {
      try {
        if (!(await commands.checkAppleIntelligenceAvailable())) setAppleUnavailable(true);
      } catch {
        setAppleUnavailable(true);
      }
    }
    await s.setPostProcessProvider(next);
    if (next === "apple_intelligence") return;
    // The store has reloaded the settings: the choice is read from them as they are now.
    const latest = (useSettingsStore.getState().settings ?? {}) as ProviderView;
    const nextRecord = (latest.post_process_providers ?? []).find((p) => p.id === next);
    const readyToFetch = next === "custom" ? (nextRecord?.base_url ?? "").trim() !== "" : (latest.post_process_api_keys?.[next] ?? "").trim() !== "";
    if (readyToFetch) void s.fetchPostProcessModels(next);
  };

  return (
    <>
      <SettingRow grouped title={t("settings.postProcessing.api.provider.title")} description={t("settings.postProcessing.api.provider.description")}>
        <Dropdown
          options={providers.map((p) => ({ value: p.id, label: p.label }))}
          selectedValue={id}
          disabled={s.isUpdating("post_process_provider_id")}
          onSelect={(v) => void choose(v)}
        />
      </SettingRow>
      {id === "apple_intelligence" ? (
        appleUnavailable ? (
          <div className="error-box" role="alert">
            {t("settings.postProcessing.api.appleIntelligence.unavailable")}
          </div>
        ) : null
      ) : (
        <>
          {id === "custom" ? (
            <SettingRow grouped title={t("settings.postProcessing.api.baseUrl.title")} description={t("settings.postProcessing.api.baseUrl.description")}>
              <CommitField
                key={`url-${id}`}
                stored={record?.base_url ?? ""}
                placeholder={t("settings.postProcessing.api.baseUrl.placeholder")}
                disabled={s.isUpdating("post_process_base_url:" + id)}
                onCommit={(text) => {
                  const url = text.trim();
                  if (url !== "" && url !== (record?.base_url ?? "")) void s.updatePostProcessBaseUrl(id, url);
                }}
              />
            </SettingRow>
          ) : null}
          <SettingRow grouped title={t("settings.postProcessing.api.apiKey.title")} description={t("settings.postProcessing.api.apiKey.description")}>
            <CommitField
              key={`key-${id}`}
              type="password"
              stored={view.post_process_api_keys?.[id] ?? ""}
              placeholder={t("settings.postProcessing.api.apiKey.placeholder")}
              disabled={s.isUpdating("post_process_api_key:" + id)}
              onCommit={(text) => {
                const key = text.trim();
                if (key !== (view.post_process_api_keys?.[id] ?? "")) void s.updatePostProcessApiKey(id, key);
              }}
            />
          </SettingRow>
          <SettingRow
            grouped
            layout="stacked"
            title={t("settings.postProcessing.api.model.title")}
            description={id === "custom" ? t("settings.postProcessing.api.model.descriptionCustom") : t("settings.postProcessing.api.model.descriptionDefault")}
          >
            <ModelSelect providerId={id} />
          </SettingRow>
        </>
      )}
    </>
  );
}

// A text field that keeps its own text while typing and commits on leaving it.
function CommitField(props: { stored: string; placeholder: string; disabled: boolean; type?: string; onCommit: (text: string) => void }) {
  const [text, setText] = useState(props.stored);
  const focused = useRef(false);
  useEffect(() => {
    if (!focused.current) setText(props.stored);
  }, [props.stored]);
  return (
    <TextField
      type={props.type ?? "text"}
      value={text}
      placeholder={props.placeholder}
      disabled={props.disabled}
      autoComplete="off"
      spellCheck={false}
      onFocus={() => (focused.current = true)}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => {
        focused.current = false;
        props.onCommit(text);
      }}
    />
  );
}

function ModelSelect({ providerId }: { providerId: string }) {
  const { t } = useTranslation();
  const s = useSettings();
  const view = (s.settings ?? {}) as ProviderView;
  const stored = view.post_process_models?.[providerId] ?? "";
  const options = modelOptions(s.postProcessModelOptions[providerId] ?? [], stored);
  const [query, setQuery] = useState("");
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const fetching = s.isUpdating("post_process_models_fetch:" + providerId);
  const updating = s.isUpdating("post_process_model:" + providerId);
  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) {
        setOpen(false);
        setQuery("");
      }
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);
  const q = query.trim();
  const matches = options.filter((o) => o.toLowerCase().includes(q.toLowerCase()));
  const choose = (name: string) => {
    setOpen(false);
    setQuery("");
    void s.updatePostProcessModel(providerId, name.trim());
  };
  const shown = open && (matches.length > 0 || (q !== "" && !options.includes(q)));
  const list = useRef<HTMLUListElement>(null);
  const placed = placementProps(useListPlacement(shown, box, list));
  return (
    <div className="model-select" ref={box}>
      <div className="model-select-row">
        <TextField
          value={open ? query : stored}
          placeholder={options.length > 0 ? t("settings.postProcessing.api.model.placeholderWithOptions") : t("settings.postProcessing.api.model.placeholderNoOptions")}
          disabled={updating}
          onFocus={() => setOpen(true)}
          onChange={(e) => {
            setOpen(true);
            setQuery(e.target.value);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && q !== "") {
              e.preventDefault();
              choose(matches[0] ?? q);
            } else if (e.key === "Escape") {
              setOpen(false);
              setQuery("");
            }
          }}
        />
        {stored ? (
          <button type="button" className="icon-button" aria-label={t("common.clear")} title={t("common.clear")} disabled={updating} onClick={() => choose("")}>
            <X size={14} aria-hidden="true" />
          </button>
        ) : null}
        <button
          type="button"
          className="icon-button"
          aria-label={t("settings.postProcessing.api.model.refreshModels")}
          title={t("settings.postProcessing.api.model.refreshModels")}
          disabled={fetching}
          onClick={() => void s.fetchPostProcessModels(providerId)}
        >
          <RefreshCw size={14} className={fetching ? "spin" : ""} aria-hidden="true" />
        </button>
      </div>
      {shown ? (
        <ul ref={list} className={`dropdown-list model-select-list${placed.className}`} style={placed.style} role="listbox">
          {q !== "" && !options.includes(q) ? (
            <li>
              <button type="button" className="dropdown-option" onMouseDown={(e) => e.preventDefault()} onClick={() => choose(q)}>
                Use "{q}"
              </button>
            </li>
          ) : null}
          {matches.map((o) => (
            <li key={o}>
              <button type="button" role="option" aria-selected={o === stored} className="dropdown-option" onMouseDown={(e) => e.preventDefault()} onClick={() => choose(o)}>
                {o}
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

function Prompts() {
  const { t } = useTranslation();
  const s = useSettings();
  const prompts = (s.settings?.post_process_prompts ?? []) as LLMPrompt[];
  const selectedId = s.settings?.post_process_selected_prompt_id ?? null;
  const selected = prompts.find((p) => p.id === selectedId);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const [text, setText] = useState("");

  // The fields follow the selected prompt whenever it or its content changes.
  useEffect(() => {
    if (creating) return;
    setName(selected?.name ?? "");
    setText(selected?.prompt ?? "");
  }, [selected?.id, selected?.name, selected?.prompt, creating]);

  const filled = name.trim() !== "" && text.trim() !== "";
  const update = async () => {
    if (!selected) return;
    try {
      await commands.updatePostProcessPrompt(selected.id, name.trim(), text.trim());
      await s.refreshSettings();
    } catch (e) {
      console.error("Failed to update prompt:", e);
    }
  };
  const remove = async () => {
    if (!selected) return;
    try {
      await commands.deletePostProcessPrompt(selected.id);
      await s.refreshSettings();
      setCreating(false);
    } catch (e) {
      console.error("Failed to delete prompt:", e);
    }
  };
  const create = async () => {
    try {
      const r = await commands.addPostProcessPrompt(name.trim(), text.trim());
      if (r.status !== "ok") return;
      await s.refreshSettings();
      await s.updateSetting("post_process_selected_prompt_id", r.data.id);
      setCreating(false);
    } catch (e) {
      console.error("Failed to create prompt:", e);
    }
  };
  const fields = (
    <>
      <label className="field-label">
        {t("settings.postProcessing.prompts.promptLabel")}
        <TextField value={name} placeholder={t("settings.postProcessing.prompts.promptLabelPlaceholder")} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="field-label">
        {t("settings.postProcessing.prompts.promptInstructions")}
        <TextArea value={text} placeholder={t("settings.postProcessing.prompts.promptInstructionsPlaceholder")} onChange={(e) => setText(e.target.value)} />
      </label>
      <p className="prompt-tip">
        <Trans i18nKey="settings.postProcessing.prompts.promptTip" components={{ code: <code /> }} />
      </p>
    </>
  );
  return (
    <SettingRow
      grouped
      layout="stacked"
      title={t("settings.postProcessing.prompts.selectedPrompt.title")}
      description={t("settings.postProcessing.prompts.selectedPrompt.description")}
    >
      <div className="prompts">
        <div className="prompts-head">
          <Dropdown
            options={prompts.map((p) => ({ value: p.id, label: p.name }))}
            selectedValue={selectedId}
            placeholder={prompts.length === 0 ? t("settings.postProcessing.prompts.noPrompts") : t("settings.postProcessing.prompts.selectPrompt")}
            disabled={s.isUpdating("post_process_selected_prompt_id") || creating}
            onSelect={(v) => {
              void s.updateSetting("post_process_selected_prompt_id", v);
              setCreating(false);
            }}
          />
          <Button
            size="sm"
            variant="secondary"
            disabled={creating}
            onClick={() => {
              setCreating(true);
              setName("");
              setText("");
            }}
          >
            {t("settings.postProcessing.prompts.createNew")}
          </Button>
        </div>
        {creating ? (
          <>
            {fields}
            <div className="editor-buttons">
              <Button size="sm" disabled={!filled} onClick={() => void create()}>
                {t("settings.postProcessing.prompts.createPrompt")}
              </Button>
              <Button
                size="sm"
                variant="ghost"
                onClick={() => {
                  setCreating(false);
                  setName(selected?.name ?? "");
                  setText(selected?.prompt ?? "");
                }}
              >
                {t("settings.postProcessing.prompts.cancel")}
              </Button>
            </div>
          </>
        ) : selected ? (
          <>
            {fields}
            <div className="editor-buttons">
              <Button
                size="sm"
                disabled={!filled || (name.trim() === selected.name && text.trim() === selected.prompt)}
                onClick={() => void update()}
              >
                {t("settings.postProcessing.prompts.updatePrompt")}
              </Button>
              <Button size="sm" variant="danger-ghost" disabled={prompts.length <= 1} onClick={() => void remove()}>
                {t("settings.postProcessing.prompts.deletePrompt")}
              </Button>
            </div>
          </>
        ) : (
          <p className="muted">{prompts.length > 0 ? t("settings.postProcessing.prompts.selectToEdit") : t("settings.postProcessing.prompts.createFirst")}</p>
        )}
      </div>
    </SettingRow>
  );
}
