// The snippets page: short spoken phrases and the text Velto pastes for each.
import { Pencil, Plus, Scissors, Trash2 } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { Button, PageHeader, TextArea, TextField } from "../../components/ui";
import { useSettings } from "../../stores/settingsStore";
import { canSave, deleteSnippet, editorMessage, sameTrigger, saveSnippet, type SnippetItem } from "./snippetRules";

interface Draft {
  editing: string | null;
  trigger: string;
  expansion: string;
}

export function SnippetsPage() {
  const { t } = useTranslation();
  const { settings, updateSetting, isUpdating } = useSettings();
  const list = (settings?.snippets ?? []) as SnippetItem[];
  const busy = isUpdating("snippets");
  const [draft, setDraft] = useState<Draft | null>(null);

  const store = (next: SnippetItem[]) => void updateSetting("snippets", next);
  const save = () => {
    if (!draft || busy || !canSave(draft.trigger, draft.expansion)) return;
    store(saveSnippet(list, draft.editing, draft.trigger, draft.expansion));
    setDraft(null);
  };
  const remove = (trigger: string) => {
    store(deleteSnippet(list, trigger));
    if (draft && draft.editing !== null && sameTrigger(draft.editing, trigger)) setDraft(null);
  };

  const editor = draft ? <Editor draft={draft} list={list} busy={busy} onChange={setDraft} onCancel={() => setDraft(null)} onSave={save} /> : null;
  return (
    <div className="snippets-page">
      <PageHeader
        title={t("snippets.title")}
        subtitle={t("snippets.subtitle")}
        actions={
          <Button size="sm" disabled={busy} onClick={() => setDraft({ editing: null, trigger: "", expansion: "" })}>
            <Plus size={14} aria-hidden="true" /> {t("snippets.add")}
          </Button>
        }
      />
      {draft?.editing === null ? editor : null}
      {list.length === 0 && !draft ? (
        <div className="empty-state">
          <Scissors size={28} aria-hidden="true" />
          <div className="empty-title">{t("snippets.emptyTitle")}</div>
          <div className="empty-hint">{t("snippets.emptyHint")}</div>
        </div>
      ) : (
        <ul className="snippet-list">
          {list.map((s, i) =>
            draft?.editing === s.trigger ? (
              <li key={`edit-${i}`}>{editor}</li>
            ) : (
              <li key={`${s.trigger}-${i}`} className="snippet-row" data-trigger={s.trigger}>
                <div className="snippet-text">
                  <div className="snippet-trigger">{s.trigger}</div>
                  <div className="snippet-expansion">{s.expansion}</div>
                </div>
                <span className="row-actions">
                  <button
                    type="button"
                    className="icon-button"
                    disabled={busy}
                    title={t("snippets.edit", { trigger: s.trigger })}
                    aria-label={t("snippets.edit", { trigger: s.trigger })}
                    onClick={() => setDraft({ editing: s.trigger, trigger: s.trigger, expansion: s.expansion })}
                  >
                    <Pencil size={14} aria-hidden="true" />
                  </button>
                  <button
                    type="button"
                    className="icon-button"
                    disabled={busy}
                    title={t("snippets.delete", { trigger: s.trigger })}
                    aria-label={t("snippets.delete", { trigger: s.trigger })}
                    onClick={() => remove(s.trigger)}
                  >
                    <Trash2 size={14} aria-hidden="true" />
                  </button>
                </span>
              </li>
            ),
          )}
        </ul>
      )}
    </div>
  );
}

function Editor(props: { draft: Draft; list: SnippetItem[]; busy: boolean; onChange: (d: Draft) => void; onCancel: () => void; onSave: () => void }) {
  const { t } = useTranslation();
  const { draft } = props;
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => first.current?.focus(), []);
  const message = editorMessage(props.list, draft.editing, draft.trigger, draft.expansion);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) {
      e.preventDefault();
      props.onSave();
    }
  };
  return (
    <div className="snippet-editor">
      <label className="field-label">
        {t("snippets.triggerLabel")}
        <TextField
          ref={first}
          value={draft.trigger}
          disabled={props.busy}
          placeholder={t("snippets.triggerPlaceholder")}
          onChange={(e) => props.onChange({ ...draft, trigger: e.target.value })}
        />
      </label>
      <label className="field-label">
        {t("snippets.expansionLabel")}
        <TextArea
          variant="compact"
          value={draft.expansion}
          disabled={props.busy}
          placeholder={t("snippets.expansionPlaceholder")}
          onChange={(e) => props.onChange({ ...draft, expansion: e.target.value })}
          onKeyDown={onKey}
        />
      </label>
      {message ? (
        <div className={`editor-message${message.key === "snippets.replaces" ? "" : " is-error"}`} role="status">
          {message.key === "snippets.replaces" ? t(message.key, { trigger: message.trigger }) : t(message.key, { max: message.max })}
        </div>
      ) : null}
      <div className="editor-buttons">
        <Button variant="ghost" size="sm" onClick={props.onCancel}>
          {t("snippets.cancel")}
        </Button>
        <Button size="sm" disabled={props.busy || !canSave(draft.trigger, draft.expansion)} onClick={props.onSave}>
          {t("snippets.save")}
        </Button>
      </div>
    </div>
  );
}
