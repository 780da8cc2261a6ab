// One note in full: its title (editable), date, people and state, and its summary, transcript (with
// find) and the user's own notes; from here it is renamed, copied, summarised or deleted.
import { AlertTriangle, ArrowLeft, ChevronDown, ChevronUp, Check, Copy, Info, KeyRound, Loader2, MoreHorizontal, Search, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../lib/commands";
import { toast, useEvent } from "../../lib/hooks";
import type { MeetingDetail, NotetakerStatus } from "../../lib/pendingCommands";
import { EmptyState, IconButton, KitButton, Tabs } from "../../notetaker/kit/controls";
import { copyText, durationLabel, longDate, timeOfDay } from "../../notetaker/kit/format";
import { Menu, MenuItem, MenuSeparator } from "../../notetaker/kit/Menu";
import { findHits, mergeBlocks, transcriptText } from "../../notetaker/kit/transcript";
import { TranscriptView, openAiSettings } from "../../notetaker/kit/TranscriptView";
import { findCounter, personOf, shownTab, splitSummary, statusLine, stepMatch, tabsOf, type DetailTab } from "./detailRules";
import { DeleteDialog } from "./NoteDialogs";
import { NoteMarkdown } from "./NoteMarkdown";

export const COPIED_MS = 1500;

export interface NoteDetailProps {
  id: string;
  status: NotetakerStatus | null;
  summariesAvailable: boolean;
  onBack: () => void;
  onPerson: (person: { key: string; name: string }) => void;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function NoteDetail({ id, status, summariesAvailable, onBack, onPerson }: NoteDetailProps) {
  const { t, i18n } = useTranslation();
  const [note, setNote] = useState<MeetingDetail | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [title, setTitle] = useState("");
  const [chosen, setChosen] = useState<DetailTab | null>(null);
  const [findOpen, setFindOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const [writing, setWriting] = useState(false);
  const [copied, setCopied] = useState(false);
  const [moreOpen, setMoreOpen] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const titleText = useRef("");
  const request = useRef(0);
  const findField = useRef<HTMLInputElement>(null);
  const moreButton = useRef<HTMLButtonElement>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const showTitle = (text: string) => {
    titleText.current = text;
    setTitle(text);
  };

  const load = useCallback(() => {
    const n = ++request.current;
    const settle = (next: MeetingDetail | null) => {
      if (n !== request.current) return;
      setNote(next);
      if (next) showTitle(next.title);
      setLoaded(true);
    };
    commands
      .notetakerGet(id)
      .then((r) => settle(r.status === "ok" ? r.data : null))
      .catch(() => settle(null));
  }, [id]);
  useEffect(() => {
    setLoaded(false);
    setNote(null);
    setChosen(null);
    load();
    return () => {
      request.current += 1;
    };
  }, [load]);
  useEffect(() => () => clearTimeout(copiedTimer.current), []);
  useEvent("notetaker-meetings-changed", load);

  const blocks = useMemo(() => mergeBlocks(note?.segments ?? []), [note?.segments]);
  const parts = useMemo(() => splitSummary(note?.summary), [note?.summary]);
  const tab = shownTab(chosen, parts.summary, parts.notes, blocks.length);
  const hits = useMemo(() => (findOpen ? findHits(blocks, query) : []), [findOpen, blocks, query]);
  useEffect(() => setActive(0), [query]);

  const openFind = () => {
    setChosen("transcript");
    setFindOpen(true);
    requestAnimationFrame(() => findField.current?.focus());
  };
  const closeFind = () => {
    setQuery("");
    setFindOpen(false);
  };
  // Ctrl+F or Cmd+F anywhere goes to the transcript's find field.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || (e.key !== "f" && e.key !== "F")) return;
      e.preventDefault();
      openFind();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const markCopied = () => {
    setCopied(true);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  const copy = async (text: string | null) => {
    if (!text) return;
    if (await copyText(text)) markCopied();
  };
  const shownText = () => (tab === "transcript" ? transcriptText(blocks, t) : tab === "summary" ? parts.summary : parts.notes);

  const commitTitle = async () => {
    if (!note) return;
    const text = titleText.current.trim();
    if (text === "" || text === note.title) return showTitle(note.title);
    try {
      const r = await commands.notetakerRename(note.id, text);
      if (r.status === "error") {
        toast.error(r.error);
        return showTitle(note.title);
      }
      showTitle(text);
      setNote((n) => (n && n.id === note.id ? { ...n, title: text } : n));
    } catch (e) {
      toast.error(message(e));
      showTitle(note.title);
    }
  };
  const writeSummary = async () => {
    if (!note) return;
    setWriting(true);
    try {
      const r = await commands.notetakerSummarize(note.id);
      if (r.status === "error") toast.error(r.error);
      else setNote((n) => (n && n.id === note.id ? { ...n, summary: r.data } : n));
    } catch (e) {
      toast.error(message(e));
    } finally {
      setWriting(false);
    }
  };
  const remove = async () => {
    if (!note) return;
    try {
      const r = await commands.notetakerDelete(note.id);
      if (r.status === "error") return toast.error(r.error);
      setDeleting(false);
      onBack();
    } catch (e) {
      toast.error(message(e));
    }
  };

  const header = (
    <div className="note-header">
      <button type="button" className="note-back" aria-label={t("notetaker.detail.back")} onClick={onBack}>
        <ArrowLeft size={15} aria-hidden="true" />
        {t("notetaker.notes.listLabel")}
      </button>
      {note ? (
        <span className="note-header-actions">
          <IconButton
            label={copied ? t("notetaker.detail.copied") : t("notetaker.panel.copyAll")}
            icon={copied ? <Check size={15} aria-hidden="true" /> : <Copy size={15} aria-hidden="true" />}
            onClick={() => void copy(shownText())}
          />
          <IconButton ref={moreButton} label={t("notetaker.detail.more")} icon={<MoreHorizontal size={16} aria-hidden="true" />} active={moreOpen} onClick={() => setMoreOpen(!moreOpen)} />
        </span>
      ) : null}
    </div>
  );
  if (!note) {
    return (
      <div className="note-detail">
        {header}
        {loaded ? <EmptyState title={t("notetaker.detail.gone")} /> : null}
      </div>
    );
  }

  const locale = i18n.language;
  const line = statusLine(note, status);
  const people = note.attendees.map(personOf).filter((p) => p !== null);
  const counter = findCounter(query, hits.length, active);
  const move = (step: 1 | -1) => setActive((a) => stepMatch(a, step, hits.length));
  const findControls =
    tab === "transcript" && blocks.length > 0 ? (
      findOpen ? (
        <span className="note-find">
          <span className="note-find-field">
            <input
              ref={findField}
              type="text"
              value={query}
              placeholder={t("notetaker.detail.find")}
              aria-label={t("notetaker.detail.find")}
              onChange={(e) => setQuery(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  move(e.shiftKey ? -1 : 1);
                } else if (e.key === "Escape") {
                  e.preventDefault();
                  closeFind();
                }
              }}
            />
            <span className="note-find-counter" aria-live="polite">
              {counter}
            </span>
          </span>
          <IconButton size="sm" label={t("notetaker.detail.findPrevious")} icon={<ChevronUp size={14} aria-hidden="true" />} disabled={hits.length === 0} onClick={() => move(-1)} />
          <IconButton size="sm" label={t("notetaker.detail.findNext")} icon={<ChevronDown size={14} aria-hidden="true" />} disabled={hits.length === 0} onClick={() => move(1)} />
          <IconButton size="sm" label={t("notetaker.detail.findClose")} icon={<X size={14} aria-hidden="true" />} onClick={closeFind} />
        </span>
      ) : (
        <IconButton size="sm" label={t("notetaker.detail.find")} icon={<Search size={14} aria-hidden="true" />} onClick={openFind} />
      )
    ) : undefined;

  let content;
  if (tab === "transcript") {
    content =
      blocks.length === 0 ? (
        <p className="note-empty-text">{t("notetaker.detail.noTranscript")}</p>
      ) : (
        <TranscriptView blocks={blocks} find={findOpen ? query : ""} activeHit={findOpen && hits.length > 0 ? active : -1} />
      );
  } else if (tab === "notes") {
    content = <NoteMarkdown text={parts.notes ?? ""} />;
  } else if (parts.summary) {
    content = <NoteMarkdown text={parts.summary} />;
  } else {
    content = (
      <div className="note-no-summary">
        <p className="note-empty-text">{t("notetaker.summary.none")}</p>
        {summariesAvailable ? (
          <KitButton variant="primary" disabled={writing || blocks.length === 0} onClick={() => void writeSummary()}>
            {writing ? <Loader2 size={14} className="spin" aria-hidden="true" /> : null}
            {writing ? t("notetaker.summary.writing") : t("notetaker.summary.write")}
          </KitButton>
        ) : (
          <KitButton onClick={() => void openAiSettings()}>
            <KeyRound size={14} aria-hidden="true" />
            {t("settings.ai.noteAddKey")}
          </KitButton>
        )}
      </div>
    );
  }

  const tabLabel: Record<DetailTab, string> = { summary: t("notetaker.detail.summary"), transcript: t("notetaker.detail.transcript"), notes: t("notetaker.detail.notes") };
  return (
    <div className="note-detail">
      {header}
      <div className="note-scroll">
        <article className="note-column">
          <input
            className="note-title"
            value={title}
            aria-label={t("notetaker.detail.titleLabel")}
            onChange={(e) => showTitle(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") e.currentTarget.blur();
              else if (e.key === "Escape") {
                showTitle(note.title);
                e.currentTarget.blur();
              }
            }}
            onBlur={() => void commitTitle()}
          />
          <div className="note-meta">
            <span>{longDate(note.started_at, locale)}</span>
            <span className="note-row-dot">·</span>
            <span>{timeOfDay(note.started_at, locale)}</span>
            {note.duration_ms > 0 ? (
              <>
                <span className="note-row-dot">·</span>
                <span>{durationLabel(note.duration_ms, t)}</span>
              </>
            ) : null}
            {note.source !== "velto" && note.notice ? (
              <>
                <span className="note-row-dot">·</span>
                <span className="note-meta-notice">{note.notice}</span>
              </>
            ) : null}
          </div>
          {people.length > 0 ? (
            <div className="note-people">
              {people.map((p) => (
                <button
                  key={p.key}
                  type="button"
                  className="note-person"
                  title={p.address ? `${p.address} · ${t("notetaker.detail.notesWith", { name: p.name })}` : t("notetaker.detail.notesWith", { name: p.name })}
                  onClick={() => onPerson({ key: p.key, name: p.name })}
                >
                  {p.name}
                </button>
              ))}
            </div>
          ) : null}
          {line ? (
            <div className={`note-status-line is-${line.kind}`} role={line.kind === "error" ? "alert" : "status"}>
              {line.kind === "error" ? (
                <AlertTriangle size={14} aria-hidden="true" />
              ) : line.kind === "processing" ? (
                <Loader2 size={14} className="spin" aria-hidden="true" />
              ) : (
                <Info size={14} aria-hidden="true" />
              )}
              <span>
                {line.kind === "error" || line.kind === "notice"
                  ? line.text
                  : line.kind === "processing"
                    ? t("notetaker.detail.processing", { percent: line.percent })
                    : t("notetaker.detail.recording")}
              </span>
            </div>
          ) : null}
          <div className="note-tabs">
            <Tabs label={t("notetaker.detail.titleLabel")} items={tabsOf(parts.notes).map((k) => ({ key: k, label: tabLabel[k] }))} value={tab} onChange={setChosen} right={findControls} />
          </div>
          <div className="note-content" data-tab={tab}>
            {content}
          </div>
        </article>
      </div>
      <Menu open={moreOpen} onClose={() => setMoreOpen(false)} anchor={moreButton.current} align="end" label={t("notetaker.detail.more")}>
        {blocks.length > 0 ? (
          <MenuItem
            icon={<Copy size={14} aria-hidden="true" />}
            onSelect={() => {
              setMoreOpen(false);
              void copy(transcriptText(blocks, t));
            }}
          >
            {t("notetaker.detail.copyTranscript")}
          </MenuItem>
        ) : null}
        <MenuSeparator />
        <MenuItem
          danger
          icon={<Trash2 size={14} aria-hidden="true" />}
          onSelect={() => {
            setMoreOpen(false);
            setDeleting(true);
          }}
        >
          {t("notetaker.detail.delete")}
        </MenuItem>
      </Menu>
      <DeleteDialog open={deleting} onCancel={() => setDeleting(false)} onConfirm={() => void remove()} />
    </div>
  );
}
