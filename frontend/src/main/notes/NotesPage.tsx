// The notes page: the notes library with its search, filters and grouping, the upcoming meetings,
// starting and stopping a meeting recording, the notes still being transcribed, and a note in
// full when one is opened.
import { FileText, Settings as SettingsIcon, Trash2, Upload } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../lib/commands";
import { toast, useEvent, useNotetakerSettings, useNotetakerStatus, useNow, useSettledValue, useUpcomingMeetings } from "../../lib/hooks";
import type { NoteRow, NoteSort } from "../../lib/pendingCommands";
import { EmptyState, IconButton, KitButton } from "../../notetaker/kit/controls";
import { elapsedClock } from "../../notetaker/kit/format";
import { Menu, MenuItem, MenuSeparator } from "../../notetaker/kit/Menu";
import { meetingsShown } from "./calendarRules";
import { ConsentDialog, DeleteDialog } from "./NoteDialogs";
import { NoteDetail } from "./NoteDetail";
import { NotesList, type NotesListHandle } from "./NotesList";
import { LIST_CLOCK_MS, NO_FILTERS, PAGE_CLOCK_MS, SEARCH_SETTLE_MS, activeFilterCount, readGrouping, readSort, type Filters, type Grouping } from "./notesRules";
import { NotesToolbar } from "./NotesToolbar";
import { useNotetakerUi, type StartRequest } from "./notetakerUiStore";
import { ComingUpCard, CalendarConnect, UpcomingList } from "./Upcoming";
import { useNotes } from "./useNotes";

export const BANNER_KEY = "velto.notetaker.autoStartBannerDismissed";
export const SORT_KEY = "velto.notes.sort";
export const GROUP_KEY = "velto.notes.groupBy";
export const CONSENT_REQUIRED = "consent_required";

// Local storage that cannot be read or written behaves as empty.
function stored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}
function store(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // The choice lasts until the page is loaded again.
  }
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

// Not while typing, nor inside a dialog or a menu.
function typingTarget(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLElement && el.isContentEditable) return true;
  if (["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName)) return true;
  return el.closest('[role="dialog"], [role="menu"]') !== null;
}

export function NotesPage() {
  const { t } = useTranslation();
  const status = useNotetakerStatus();
  const { settings, save } = useNotetakerSettings();
  const upcoming = useUpcomingMeetings();
  const ui = useNotetakerUi();
  const [view, setView] = useState<"all" | "upcoming">("all");
  const [search, setSearch] = useState("");
  const settled = useSettledValue(search, SEARCH_SETTLE_MS);
  const [filters, setFilters] = useState<Filters>(NO_FILTERS);
  const [sort, setSortState] = useState<NoteSort>(() => readSort(stored(SORT_KEY)));
  const [grouping, setGroupingState] = useState<Grouping>(() => readGrouping(stored(GROUP_KEY)));
  const [openId, setOpenId] = useState<string | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [summaries, setSummaries] = useState(false);
  const [bannerDismissed, setBannerDismissed] = useState(() => stored(BANNER_KEY) === "1");
  const [rowMenu, setRowMenu] = useState<{ row: NoteRow; point: { x: number; y: number } } | null>(null);
  const [deleteRow, setDeleteRow] = useState<NoteRow | null>(null);
  const listNow = useNow(LIST_CLOCK_MS);
  const pageNow = useNow(PAGE_CLOCK_MS);
  const notes = useNotes(view, settled, filters, sort);
  const searchField = useRef<HTMLInputElement>(null);
  const list = useRef<NotesListHandle>(null);

  const askSummaries = useCallback(() => {
    commands
      .notetakerSummaryAvailable()
      .then(setSummaries)
      .catch(() => {});
  }, []);
  useEffect(askSummaries, [askSummaries]);
  useEvent("notetaker-meetings-changed", askSummaries);

  const setSort = (s: NoteSort) => {
    setSortState(s);
    store(SORT_KEY, s);
  };
  const setGrouping = (g: Grouping) => {
    setGroupingState(g);
    store(GROUP_KEY, g);
  };

  // Series are made of every note, so the rest is loaded while grouping by series.
  useEffect(() => {
    if (grouping === "series" && notes.rows && notes.rows.length < notes.total && !notes.loading) notes.loadMore();
  }, [grouping, notes.rows, notes.total, notes.loading]); // eslint-disable-line react-hooks/exhaustive-deps

  // A note (or the list) asked for from elsewhere: the frame, another window.
  useEffect(() => {
    const request = ui.openRequest;
    if (!request) return;
    setOpenId(request.id);
    if (request.id !== null) setSelectedId(request.id);
    ui.closeSettings();
    ui.clearOpenRequest();
  }, [ui.openRequest]); // eslint-disable-line react-hooks/exhaustive-deps

  const start = async (request: StartRequest) => {
    setStarting(true);
    try {
      const r = request.kind === "start" ? await commands.notetakerStart(request.title) : await commands.notetakerJoinAndStart(request.eventId, request.join);
      if (r.status === "error") {
        if (r.error === CONSENT_REQUIRED) useNotetakerUi.getState().openConsent(request);
        else toast.error(r.error);
      }
    } catch (e) {
      toast.error(message(e));
    } finally {
      setStarting(false);
    }
  };
  const stop = async () => {
    try {
      const r = await commands.notetakerStop();
      if (r.status === "error") toast.error(r.error);
    } catch (e) {
      toast.error(message(e));
    }
  };
  const confirmConsent = async () => {
    if (!(await save({ consent_acknowledged: true }))) return;
    const pending = useNotetakerUi.getState().pendingStart;
    ui.closeConsent();
    if (pending) await start(pending);
  };
  const remove = async (row: NoteRow) => {
    try {
      const r = await commands.notetakerDelete(row.id);
      if (r.status === "error") return toast.error(r.error);
      setDeleteRow(null);
    } catch (e) {
      toast.error(message(e));
    }
  };

  // "/" (when not typing) and Ctrl+F or Cmd+F go to the search field.
  useEffect(() => {
    if (openId !== null) return;
    const onKey = (e: KeyboardEvent) => {
      const find = (e.ctrlKey || e.metaKey) && (e.key === "f" || e.key === "F");
      const slash = e.key === "/" && !e.ctrlKey && !e.metaKey && !e.altKey && !typingTarget(document.activeElement);
      if (!find && !slash) return;
      const field = searchField.current;
      if (!field) return;
      e.preventDefault();
      field.focus();
      field.select();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [openId]);

  const progress = useMemo(() => new Map((status?.processing ?? []).map((p) => [p.meeting_id, p.progress])), [status?.processing]);
  const recording = status?.state === "recording";
  const hasCalendar = (settings?.calendar_urls.length ?? 0) > 0;
  const shownMeetings = meetingsShown(upcoming.events, pageNow);
  const comingUp = !recording && hasCalendar && shownMeetings.length > 0;
  const startJoin = (event: { id: string }, join: boolean) => void start({ kind: "join", eventId: event.id, join });
  const searching = settled.trim() !== "" || activeFilterCount(filters) > 0;

  if (openId !== null) {
    return (
      <div className="notes-page">
        <NoteDetail
          id={openId}
          status={status}
          summariesAvailable={summaries}
          onBack={() => setOpenId(null)}
          onPerson={(person) => {
            setOpenId(null);
            setView("all");
            setSearch("");
            setFilters({ ...NO_FILTERS, person });
          }}
        />
        <ConsentDialog open={ui.consentOpen} onCancel={ui.closeConsent} onConfirm={confirmConsent} />
      </div>
    );
  }

  let body;
  if (view === "upcoming") {
    if (hasCalendar) body = <UpcomingList events={upcoming.events} onStart={startJoin} disabled={starting} />;
    else if (settings)
      body = (
        <CalendarConnect
          onSave={async (link) => {
            const ok = await save({ calendar_urls: [...settings.calendar_urls, link] });
            if (ok) void upcoming.refresh();
            return ok;
          }}
        />
      );
    body = <div className="notes-scroll">{body}</div>;
  } else if (notes.rows === null) {
    body = <div className="notes-scroll" />;
  } else if (notes.rows.length === 0 && searching) {
    body = (
      <EmptyState
        title={t("notetaker.notes.noMatchTitle")}
        body={notes.error ?? t("notetaker.notes.noMatchBody")}
        actions={
          <KitButton
            onClick={() => {
              setSearch("");
              setFilters(NO_FILTERS);
            }}
          >
            {t("notetaker.filters.clear")}
          </KitButton>
        }
      />
    );
  } else if (notes.rows.length === 0) {
    body = (
      <EmptyState
        icon={<FileText size={28} aria-hidden="true" />}
        title={t("notetaker.past.emptyTitle")}
        body={t("notetaker.past.emptyBody")}
        actions={
          <>
            {!recording ? (
              <KitButton variant="record" disabled={starting} onClick={() => void start({ kind: "start", title: null })}>
                {t("notetaker.start")}
              </KitButton>
            ) : null}
            <KitButton onClick={() => ui.openSettings("import")}>
              <Upload size={14} aria-hidden="true" />
              {t("notetaker.import.short")}
            </KitButton>
          </>
        }
      />
    );
  } else {
    body = (
      <NotesList
        // A new query starts at the top of its list.
        key={JSON.stringify([settled, filters, sort, grouping])}
        ref={list}
        rows={notes.rows}
        total={notes.total}
        dayHeaders={grouping === "date" && (sort === "newest" || sort === "oldest")}
        series={grouping === "series"}
        now={listNow}
        selectedId={selectedId}
        onSelect={setSelectedId}
        onOpen={setOpenId}
        onLoadMore={notes.loadMore}
        onRowMenu={(row, point) => setRowMenu({ row, point })}
        progress={progress}
        loading={notes.loading}
      />
    );
  }

  return (
    <div className="notes-page">
      <header className="notes-header">
        <h1 className="notes-heading">{comingUp ? t("notetaker.comingUp.title") : view === "upcoming" ? t("notetaker.upcoming.title") : t("notetaker.notes.all")}</h1>
        <span className="notes-header-actions">
          <IconButton label={t("notetaker.settings.open")} icon={<SettingsIcon size={16} aria-hidden="true" />} onClick={() => ui.openSettings("notetaker")} />
          {!recording ? (
            <KitButton variant="record" disabled={starting} onClick={() => void start({ kind: "start", title: null })}>
              {t("notetaker.start")}
            </KitButton>
          ) : null}
        </span>
      </header>
      {recording ? (
        <div className="notes-recording" role="status">
          <span className="note-rec-dot is-pulsing" aria-hidden="true" />
          <span className="notes-recording-label">{t("notetaker.status.recording")}</span>
          <span className="notes-recording-title">{status?.title || t("notetaker.live.untitled")}</span>
          <span className="notes-recording-time">{elapsedClock(status?.elapsed_ms ?? 0)}</span>
          <KitButton size="sm" onClick={() => commands.notetakerShowPanel().catch(() => {})}>
            {t("notetaker.notes.livePanel")}
          </KitButton>
          <KitButton size="sm" variant="record" onClick={() => void stop()}>
            {t("notetaker.stop")}
          </KitButton>
        </div>
      ) : null}
      {settings && hasCalendar && !settings.auto_start && !bannerDismissed ? (
        <div className="notes-banner">
          <div className="notes-banner-text">
            <strong>{t("notetaker.banner.title")}</strong>
            <span>{t("notetaker.banner.body")}</span>
          </div>
          <KitButton
            size="sm"
            variant="ghost"
            onClick={() => {
              store(BANNER_KEY, "1");
              setBannerDismissed(true);
            }}
          >
            {t("notetaker.banner.notNow")}
          </KitButton>
          <KitButton size="sm" variant="primary" onClick={() => void save({ auto_start: true })}>
            {t("notetaker.banner.turnOn")}
          </KitButton>
        </div>
      ) : null}
      {comingUp ? <ComingUpCard events={upcoming.events} now={pageNow} disabled={starting} onStart={startJoin} /> : null}
      {view !== "upcoming"
        ? (status?.processing ?? []).map((p) => {
            const percent = Math.round(p.progress * 100);
            return (
              <button key={p.meeting_id} type="button" className="notes-processing" onClick={() => setOpenId(p.meeting_id)}>
                <span className="notes-processing-label">{t("notetaker.processingTitle", { title: p.title })}</span>
                <span className="progress-bar notes-processing-bar">
                  <span className="progress-fill" style={{ width: `${percent}%` }} />
                </span>
                <span className="notes-processing-percent">{percent}%</span>
              </button>
            );
          })
        : null}
      <NotesToolbar
        tab={{
          value: view === "upcoming" ? "upcoming" : "past",
          pastCount: notes.rows === null ? null : notes.total,
          upcomingCount: hasCalendar ? shownMeetings.length : null,
          onChange: (tab) => setView(tab === "upcoming" ? "upcoming" : "all"),
        }}
        onRefresh={hasCalendar ? () => void upcoming.refresh() : undefined}
        refreshing={upcoming.refreshing}
        search={search}
        setSearch={setSearch}
        searchRef={searchField}
        onArrowDownOut={() => list.current?.enter()}
        filters={filters}
        setFilters={setFilters}
        sort={sort}
        setSort={setSort}
        grouping={grouping}
        setGrouping={setGrouping}
      />
      <div className="notes-body">{body}</div>

      <Menu open={rowMenu !== null} onClose={() => setRowMenu(null)} anchor={rowMenu?.point ?? null} label={rowMenu?.row.title}>
        <MenuItem
          icon={<FileText size={14} aria-hidden="true" />}
          onSelect={() => {
            if (rowMenu) setOpenId(rowMenu.row.id);
            setRowMenu(null);
          }}
        >
          {t("notetaker.preview.open")}
        </MenuItem>
        <MenuSeparator />
        <MenuItem
          danger
          icon={<Trash2 size={14} aria-hidden="true" />}
          onSelect={() => {
            setDeleteRow(rowMenu?.row ?? null);
            setRowMenu(null);
          }}
        >
          {t("notetaker.detail.delete")}
        </MenuItem>
      </Menu>
      <DeleteDialog open={deleteRow !== null} onCancel={() => setDeleteRow(null)} onConfirm={() => deleteRow && void remove(deleteRow)} />
      <ConsentDialog open={ui.consentOpen} onCancel={ui.closeConsent} onConfirm={confirmConsent} />
    </div>
  );
}
