// The notes list: one scrolling box of fixed-height items (day headers, series headers, notes) of
// which only the visible ones and six on either side are drawn, with a floating day header, paging
// near the end, and keyboard selection.
import { ChevronDown, ChevronRight, FileText, Loader2 } from "lucide-react";
import { forwardRef, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactElement } from "react";
import { useTranslation } from "react-i18next";
import type { NoteRow } from "../../lib/pendingCommands";
import { Tile } from "../../notetaker/kit/controls";
import { durationLabel } from "../../notetaker/kit/format";
import {
  DEFAULT_VIEW_HEIGHT,
  END_SPACE,
  HEIGHTS,
  LOAD_AHEAD_PX,
  MORE_SPACE,
  attendeeSummary,
  avatarHue,
  avatarLetter,
  dayHeader,
  dayHeaderText,
  floatingHeader,
  itemHeight,
  moveSelection,
  offsetsOf,
  ownAddress,
  rowTime,
  scrollToShow,
  seriesGroups,
  snippetParts,
  visibleRange,
  type ListItem,
  type MoveKey,
} from "./notesRules";

export interface NotesListProps {
  rows: readonly NoteRow[];
  total: number;
  dayHeaders: boolean;
  series: boolean;
  now: number;
  selectedId: string | null;
  onSelect: (id: string) => void;
  onOpen: (id: string) => void;
  onLoadMore: () => void;
  onRowMenu: (row: NoteRow, point: { x: number; y: number }) => void;
  progress: ReadonlyMap<string, number>;
  loading: boolean;
}

export interface NotesListHandle {
  // Moves the focus into the list, selecting the first row shown when none is selected.
  enter(): void;
}

const MOVE_KEYS = new Set(["ArrowDown", "ArrowUp", "Home", "End"]);

export const NotesList = forwardRef<NotesListHandle, NotesListProps>(function NotesList(props, ref) {
  const { rows, total, dayHeaders, series, now, selectedId, onSelect, onOpen, onLoadMore, onRowMenu, progress, loading } = props;
  const { t, i18n } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(DEFAULT_VIEW_HEIGHT);
  const [openGroups, setOpenGroups] = useState<ReadonlySet<string>>(new Set());
  const frame = useRef<number | null>(null);
  const locale = i18n.language;

  const items = useMemo<ListItem[]>(() => {
    if (series) {
      const out: ListItem[] = [];
      for (const group of seriesGroups(rows, t("notetaker.notes.groups.other"))) {
        const open = openGroups.has(group.key);
        out.push({ kind: "series", key: `series:${group.key}`, group, open });
        if (open) for (const row of group.rows) out.push({ kind: "row", key: row.id, row });
      }
      return out;
    }
    if (!dayHeaders) return rows.map((row) => ({ kind: "row", key: row.id, row }));
    const out: ListItem[] = [];
    let last: string | null = null;
    for (const row of rows) {
      const label = dayHeaderText(dayHeader(row.started_at, now), t, locale);
      if (label !== last) out.push({ kind: "day", key: `day:${out.length}:${label}`, label });
      last = label;
      out.push({ kind: "row", key: row.id, row });
    }
    return out;
  }, [rows, series, dayHeaders, openGroups, now, t, locale]);
  const offsets = useMemo(() => offsetsOf(items), [items]);
  const own = useMemo(() => ownAddress(rows), [rows]);
  const more = rows.length < total;
  const contentHeight = offsets[offsets.length - 1] + (more ? MORE_SPACE : END_SPACE);
  const shownIds = useMemo(() => items.filter((i) => i.kind === "row").map((i) => i.key), [items]);
  const headerHeight = dayHeaders && !series ? HEIGHTS.day : 0;

  useLayoutEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setViewHeight(el.clientHeight));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  useEffect(() => () => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
  }, []);

  // Near the end, the next page.
  useEffect(() => {
    if (more && scrollTop + viewHeight > contentHeight - LOAD_AHEAD_PX) onLoadMore();
  }, [more, scrollTop, viewHeight, contentHeight]); // eslint-disable-line react-hooks/exhaustive-deps

  const onScroll = () => {
    if (frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      if (box.current) setScrollTop(box.current.scrollTop);
    });
  };

  const reveal = (id: string) => {
    const index = items.findIndex((i) => i.kind === "row" && i.key === id);
    const el = box.current;
    if (index < 0 || !el) return;
    const to = scrollToShow(offsets[index], itemHeight(items[index]), el.scrollTop, el.clientHeight, headerHeight);
    if (to !== null) {
      el.scrollTop = to;
      setScrollTop(to);
    }
  };

  useImperativeHandle(ref, () => ({
    enter() {
      if (selectedId === null && shownIds.length > 0) onSelect(shownIds[0]);
      box.current?.focus();
    },
  }));

  const onKeyDown = (e: KeyboardEvent) => {
    if (MOVE_KEYS.has(e.key)) {
      e.preventDefault();
      const next = moveSelection(shownIds, selectedId, e.key as MoveKey);
      if (next === null) return;
      onSelect(next);
      reveal(next);
    } else if (e.key === "Enter" && selectedId !== null) {
      e.preventDefault();
      onOpen(selectedId);
    }
  };

  const range = visibleRange(offsets, scrollTop, viewHeight);
  const floating = dayHeaders && !series ? floatingHeader(items, offsets, scrollTop) : null;
  const toggleGroup = (key: string) =>
    setOpenGroups((open) => {
      const next = new Set(open);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });

  const drawn: ReactElement[] = [];
  for (let i = range.start; i < range.end; i++) {
    const item = items[i];
    const style = { top: offsets[i], height: itemHeight(item) };
    if (item.kind === "day") {
      drawn.push(
        <div key={item.key} className="notes-day" style={style} role="presentation">
          {item.label}
        </div>,
      );
    } else if (item.kind === "series") {
      const g = item.group;
      drawn.push(
        <button key={item.key} type="button" className="notes-series" style={style} aria-expanded={item.open} onClick={() => toggleGroup(g.key)}>
          {item.open ? <ChevronDown size={15} aria-hidden="true" /> : <ChevronRight size={15} aria-hidden="true" />}
          <span className="notes-series-label">{g.label}</span>
          <span className="notes-series-meta">{t("notetaker.notes.seriesMeta", { count: g.rows.length, date: rowTime(g.latest, now, locale) })}</span>
        </button>,
      );
    } else {
      drawn.push(
        <NoteRowView
          key={item.key}
          row={item.row}
          style={style}
          selected={item.row.id === selectedId}
          own={own}
          now={now}
          progress={progress.get(item.row.id)}
          onClick={() => {
            onSelect(item.row.id);
            onOpen(item.row.id);
          }}
          onContextMenu={(e) => {
            e.preventDefault();
            onSelect(item.row.id);
            onRowMenu(item.row, { x: e.clientX, y: e.clientY });
          }}
        />,
      );
    }
  }

  return (
    <div className="notes-list-wrap">
      <div
        ref={box}
        className="notes-list"
        role="listbox"
        tabIndex={0}
        aria-label={t("notetaker.notes.listLabel")}
        aria-activedescendant={selectedId !== null && shownIds.includes(selectedId) ? `note-${selectedId}` : undefined}
        onScroll={onScroll}
        onKeyDown={onKeyDown}
      >
        <div className="notes-list-content" style={{ height: contentHeight }}>
          {drawn}
          {more ? (
            <div className="notes-more" style={{ top: offsets[offsets.length - 1], height: MORE_SPACE }}>
              {loading ? <Loader2 size={16} className="spin" aria-hidden="true" /> : null}
            </div>
          ) : null}
        </div>
      </div>
      {floating ? (
        <div className="notes-day notes-day-floating" style={{ top: floating.shift }} aria-hidden="true">
          {(items[floating.index] as { label: string }).label}
        </div>
      ) : null}
    </div>
  );
});

interface NoteRowViewProps {
  row: NoteRow;
  style: { top: number; height: number };
  selected: boolean;
  own: string | null;
  now: number;
  progress: number | undefined;
  onClick: () => void;
  onContextMenu: (e: MouseEvent) => void;
}

function NoteRowView({ row, style, selected, own, now, progress, onClick, onContextMenu }: NoteRowViewProps) {
  const { t, i18n } = useTranslation();
  const parts: ReactElement[] = [];
  if (row.status === "recording") {
    parts.push(
      <span key="status" className="note-status is-recording">
        <span className="note-rec-dot" aria-hidden="true" />
        {t("notetaker.status.recording")}
      </span>,
    );
  } else if (row.status === "processing") {
    parts.push(
      <span key="status" className="note-status is-processing">
        <Loader2 size={12} className="spin" aria-hidden="true" />
        {progress !== undefined ? t("notetaker.notes.transcribingPercent", { percent: Math.round(progress * 100) }) : t("notetaker.status.processing")}
      </span>,
    );
  } else if (row.status === "failed") {
    parts.push(
      <span key="status" className="note-status is-failed">
        {t("notetaker.status.failed")}
      </span>,
    );
  }
  const people = attendeeSummary(row.attendees);
  if (people) {
    parts.push(
      <span key="people" className="note-people" title={row.attendees.join(", ")}>
        {people}
      </span>,
    );
  }
  if (row.status !== "recording" && row.duration_ms > 0) {
    parts.push(
      <span key="duration" className="note-duration">
        {durationLabel(row.duration_ms, t)}
      </span>,
    );
  }
  return (
    <div
      id={`note-${row.id}`}
      role="option"
      aria-selected={selected}
      className={selected ? "note-row is-selected" : "note-row"}
      style={style}
      data-note={row.id}
      onClick={onClick}
      onContextMenu={onContextMenu}
    >
      <Tile label={avatarLetter(row, own)} hue={avatarHue(row)} size={32} />
      <div className="note-row-main">
        <div className="note-row-line">
          <span className="note-row-title">{row.title}</span>
          <span className="note-row-time">{rowTime(row.started_at, now, i18n.language)}</span>
        </div>
        <div className="note-row-meta">
          {parts.map((part, i) => (
            <span key={part.key} className="note-row-part">
              {i > 0 ? <span className="note-row-dot">·</span> : null}
              {part}
            </span>
          ))}
          {row.has_summary ? (
            <span className="note-has-summary" title={t("notetaker.notes.hasSummary")} aria-label={t("notetaker.notes.hasSummary")} role="img">
              <FileText size={12} aria-hidden="true" />
            </span>
          ) : null}
        </div>
        {row.snippet ? (
          <div className="note-row-snippet">
            {snippetParts(row.snippet).map((p, i) => (p.hit ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
          </div>
        ) : null}
      </div>
    </div>
  );
}
