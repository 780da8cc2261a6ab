// The history page: every saved dictation, newest first, grouped by day, loaded thirty at a time
// as the list scrolls; copy, re-transcribe, delete, star and play each entry.
import type { HistoryEntry, HistoryUpdatePayload } from "@bindings";
import { Check, Copy, FolderOpen, RotateCcw, Star, Trash2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button, PageHeader } from "../../components/ui";
import { commands } from "../../lib/commands";
import { useEvent, useNow } from "../../lib/hooks";
import { recordingAddress } from "../../lib/recordingAddress";
import { toast } from "../../lib/toast";
import { copyText } from "../../notetaker/copyText";
import { AudioPlayer } from "../controls/AudioPlayer";
import { useSettingsStore } from "../../stores/settingsStore";
import { transcribeShortcutText } from "../controls/keys";
import { platformName } from "../platform";
import { entryLength, groupByDay, hasText, keepsKey, longDate, PAGE_SIZE, relativeDay, timeOfDay } from "./historyRules";

export const DAY_CLOCK_MS = 60_000;
const COPIED_MS = 2000;

export function HistoryPage() {
  const { t, i18n } = useTranslation();
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [more, setMore] = useState(true);
  const inFlight = useRef(false);
  const sentinel = useRef<HTMLDivElement>(null);
  const now = useNow(DAY_CLOCK_MS);
  const list = useRef<HistoryEntry[]>([]);
  list.current = entries;

  const loadFirst = useCallback(async () => {
    setLoading(true);
    inFlight.current = true;
    try {
      const r = await commands.getHistoryEntries(null, PAGE_SIZE);
      if (r.status === "ok") {
        setEntries(r.data.entries);
        setMore(r.data.has_more);
      }
    } catch (e) {
      console.error("Failed to load history entries:", e);
    } finally {
      setLoading(false);
      inFlight.current = false;
    }
  }, []);

  const loadMore = useCallback(async () => {
    if (inFlight.current) return;
    const last = list.current[list.current.length - 1];
    if (!last) return;
    inFlight.current = true;
    try {
      const r = await commands.getHistoryEntries(last.id, PAGE_SIZE);
      if (r.status === "ok") {
        setEntries((old) => [...old, ...r.data.entries]);
        setMore(r.data.has_more);
      }
    } catch (e) {
      console.error("Failed to load history entries:", e);
    } finally {
      inFlight.current = false;
    }
  }, []);

  useEffect(() => {
    void loadFirst();
  }, [loadFirst]);

  // Follow-up pages when the sentinel below the list comes into view.
  useEffect(() => {
    const el = sentinel.current;
    if (!el || loading || !more) return;
    const watch = new IntersectionObserver((seen) => {
      if (seen.some((s) => s.isIntersecting)) void loadMore();
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, [loading, more, entries.length, loadMore]);

  useEvent<HistoryUpdatePayload>("history-update-payload", (p) => {
    if (p?.action === "added") setEntries((old) => [p.entry, ...old]);
    else if (p?.action === "updated") setEntries((old) => old.map((e) => (e.id === p.entry.id ? p.entry : e)));
  });

  const toggleSaved = async (id: number) => {
    const flip = () => setEntries((old) => old.map((e) => (e.id === id ? { ...e, saved: !e.saved } : e)));
    flip();
    try {
      const r = await commands.toggleHistoryEntrySaved(id);
      if (r.status === "error") flip();
    } catch (e) {
      console.error("Failed to toggle saved status:", e);
      flip();
    }
  };
  const remove = async (id: number) => {
    setEntries((old) => old.filter((e) => e.id !== id));
    try {
      const r = await commands.deleteHistoryEntry(id);
      if (r.status === "error") void loadFirst();
    } catch (e) {
      console.error("Failed to delete entry:", e);
      void loadFirst();
    }
  };

  const openFolder = () =>
    commands
      .openRecordingsFolder()
      .then((r) => {
        if (r.status === "error") throw r.error;
      })
      .catch((e) => {
        console.error("Failed to open recordings folder:", e);
        toast.error(e instanceof Error ? e.message : String(e));
      });

  const header = (
    <PageHeader
      title={t("sidebar.history")}
      subtitle={t("settings.history.subtitle")}
      actions={
        <Button size="sm" variant="secondary" onClick={() => void openFolder()}>
          <FolderOpen size={14} aria-hidden="true" /> {t("settings.history.openFolder")}
        </Button>
      }
    />
  );
  if (loading && entries.length === 0) {
    return (
      <div className="history-page">
        {header}
        <div className="empty-box">{t("settings.history.loading")}</div>
      </div>
    );
  }
  if (entries.length === 0) {
    return (
      <div className="history-page">
        {header}
        <div className="empty-state">
          <div className="empty-title">{t("settings.history.emptyTitle")}</div>
          <EmptyHint />
        </div>
      </div>
    );
  }
  return (
    <div className="history-page">
      {header}
      {groupByDay(entries).map((group) => {
        const relative = relativeDay(group.day, now);
        return (
          <section key={group.day} className="history-day" data-day={group.day}>
            <h2 className="section-heading">{relative ? t(`notetaker.day.${relative}`) : longDate(group.day, i18n.language)}</h2>
            <ul className="history-list">
              {group.entries.map((e) => (
                <HistoryRow key={e.id} entry={e} onToggle={() => void toggleSaved(e.id)} onDelete={() => void remove(e.id)} />
              ))}
            </ul>
          </section>
        );
      })}
      <div ref={sentinel} className="history-sentinel" aria-hidden="true" />
    </div>
  );
}

function HistoryRow({ entry, onToggle, onDelete }: { entry: HistoryEntry; onToggle: () => void; onDelete: () => void }) {
  const { t, i18n } = useTranslation();
  const [copied, setCopied] = useState(false);
  const [copyFailed, setCopyFailed] = useState(false);
  const [retrying, setRetrying] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const text = entry.transcription_text;
  const copy = async () => {
    setCopyFailed(false);
    if (await copyText(text)) {
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } else setCopyFailed(true);
  };
  const retry = async () => {
    setRetrying(true);
    try {
      const r = await commands.retryHistoryEntryTranscription(entry.id);
      if (r.status === "error") throw r.error;
    } catch (e) {
      console.error("Failed to re-transcribe:", e);
      toast.error(t("settings.history.retranscribeError"));
    } finally {
      setRetrying(false);
    }
  };
  return (
    <li className={`history-row${copied ? " is-active" : ""}`} data-entry={entry.id} tabIndex={-1}>
      <span className="history-time">{timeOfDay(entry.timestamp, i18n.language)}</span>
      <div className="history-body">
        <div className="history-text-line">
          {retrying ? (
            <span className="history-text is-transcribing">{t("settings.history.transcribing")}</span>
          ) : hasText(text) ? (
            <span className="history-text">{text}</span>
          ) : (
            <span className="history-text is-failed">{t("settings.history.transcriptionFailed")}</span>
          )}
          <span className="row-actions">
            <button
              type="button"
              className="icon-button"
              title={t("settings.history.copyToClipboard")}
              aria-label={t("settings.history.copyToClipboard")}
              disabled={!hasText(text) || retrying}
              onClick={() => void copy()}
            >
              {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
            </button>
            <button
              type="button"
              className="icon-button"
              title={t("settings.history.retranscribe")}
              aria-label={t("settings.history.retranscribe")}
              disabled={retrying || !entry.file_name}
              onClick={() => void retry()}
            >
              <RotateCcw size={14} className={retrying ? "spin-back" : ""} aria-hidden="true" />
            </button>
            <button type="button" className="icon-button" title={t("settings.history.delete")} aria-label={t("settings.history.delete")} disabled={retrying} onClick={onDelete}>
              <Trash2 size={14} aria-hidden="true" />
            </button>
          </span>
          <button
            type="button"
            className={`icon-button star${entry.saved ? " is-saved" : ""}`}
            title={entry.saved ? t("settings.history.unsave") : t("settings.history.save")}
            aria-label={entry.saved ? t("settings.history.unsave") : t("settings.history.save")}
            aria-pressed={entry.saved}
            disabled={retrying}
            onClick={onToggle}
          >
            <Star size={14} aria-hidden="true" />
          </button>
        </div>
        {copyFailed ? <div className="error-text">{t("settings.history.copyError")}</div> : null}
        {/* A dictation whose recording could not be written keeps its text alone. */}
        {entry.file_name ? <AudioPlayer resolve={() => recordingAddress(entry.file_name)} length={entryLength(entry.duration_ms)} /> : null}
      </div>
    </li>
  );
}

// How to make a first dictation, with the shortcut as it is bound, and how many dictations the
// history keeps, with where that is changed.
function EmptyHint() {
  const { t } = useTranslation();
  const settings = useSettingsStore((s) => s.settings);
  const shortcut = transcribeShortcutText(settings?.bindings, platformName());
  const keeps = keepsKey(settings?.recording_retention_period, settings?.history_limit ?? 5);
  const place = `${t("sidebar.advanced")} → ${t("settings.advanced.groups.history")}`;
  return (
    <>
      <div className="empty-hint">{shortcut ? t("settings.history.emptyHintShortcut", { shortcut }) : t("settings.history.emptyHint")}</div>
      <div className="empty-hint" data-history-keeps="">
        {t(keeps.key, { ...(keeps.count === undefined ? {} : { count: keeps.count }), place })}
      </div>
    </>
  );
}
