// The bar above the notes list: Past/Upcoming tabs, the search field with person suggestions,
// the filter menu and its chips, and the sort and grouping menu.
import { ArrowDownUp, ArrowLeft, CalendarDays, ChevronRight, FileText, Inbox, ListFilter, RefreshCw, Search, User, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../lib/commands";
import { useEvent } from "../../lib/hooks";
import type { NoteSort, NoteSource, Person } from "../../lib/pendingCommands";
import { Avatar, Chip, IconButton, KeyCap, Tabs } from "../../notetaker/kit/controls";
import { initials } from "../../notetaker/kit/format";
import { Menu, MenuItem, MenuLabel, MenuSeparator } from "../../notetaker/kit/Menu";
import { NO_FILTERS, SORTS, activeFilterCount, type Filters, type Grouping } from "./notesRules";
import { WIDE_WINDOW_PX, dateFields, dateLabel, filterChips, peopleMatching, presetFilter, suggestions, summaryLabel, withFrom, withTo } from "./toolbarRules";

export type NotesTab = "past" | "upcoming";

export interface NotesToolbarProps {
  tab: { value: NotesTab; pastCount: number | null; upcomingCount: number | null; onChange: (tab: NotesTab) => void };
  onRefresh?: () => void;
  refreshing?: boolean;
  search: string;
  setSearch: (text: string) => void;
  searchRef: RefObject<HTMLInputElement | null>;
  onArrowDownOut: () => void;
  filters: Filters;
  setFilters: (f: Filters) => void;
  sort: NoteSort;
  setSort: (s: NoteSort) => void;
  grouping: Grouping;
  setGrouping: (g: Grouping) => void;
}

const SOURCES: readonly NoteSource[] = ["velto", "wispr", "file"];
const PRESETS = ["today", "week", "month"] as const;
type Level = "root" | "person" | "summary" | "source" | "date";

function useWideWindow(): boolean {
  const [wide, setWide] = useState(() => window.innerWidth >= WIDE_WINDOW_PX);
  useEffect(() => {
    const onResize = () => setWide(window.innerWidth >= WIDE_WINDOW_PX);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return wide;
}

// The people of the library, asked for while the filter menu is open or a search is typed, and
// again after each change to the library while still needed.
function usePeople(needed: boolean): Person[] | null {
  const [people, setPeople] = useState<Person[] | null>(null);
  const load = useCallback(() => {
    commands
      .notetakerPeople()
      .then((r) => {
        if (r.status === "ok") setPeople(r.data);
      })
      .catch(() => {});
  }, []);
  useEffect(() => {
    if (needed) load();
  }, [needed, load]);
  useEvent("notetaker-meetings-changed", () => {
    if (needed) load();
  });
  return people;
}

export function NotesToolbar(props: NotesToolbarProps) {
  const { tab, onRefresh, refreshing, search, setSearch, searchRef, onArrowDownOut, filters, setFilters, sort, setSort, grouping, setGrouping } = props;
  const { t, i18n } = useTranslation();
  const wide = useWideWindow();
  const [filterOpen, setFilterOpen] = useState(false);
  const [sortOpen, setSortOpen] = useState(false);
  const [level, setLevel] = useState<Level>("root");
  const [personTyped, setPersonTyped] = useState("");
  const [focused, setFocused] = useState(false);
  const [highlight, setHighlight] = useState(-1);
  const filterButton = useRef<HTMLButtonElement>(null);
  const sortButton = useRef<HTMLButtonElement>(null);
  const personField = useRef<HTMLInputElement>(null);
  const people = usePeople(filterOpen || search !== "");
  const suggested = suggestions(people, search, filters.person?.key ?? null);
  const showSuggestions = focused && suggested.length > 0;
  const active = activeFilterCount(filters);
  const locale = i18n.language;
  // The person list's search field takes the focus when that level shows.
  useEffect(() => {
    if (filterOpen && level === "person") requestAnimationFrame(() => personField.current?.focus());
  }, [filterOpen, level]);

  const tabs = (
    <Tabs
      label={t("notetaker.notes.listLabel")}
      items={[
        { key: "past", label: t("notetaker.past.title"), count: tab.pastCount },
        { key: "upcoming", label: t("notetaker.upcoming.title"), count: tab.upcomingCount },
      ]}
      value={tab.value}
      onChange={tab.onChange}
      right={
        tab.value === "upcoming" && onRefresh ? (
          <IconButton label={t("notetaker.upcoming.refresh")} icon={<RefreshCw size={15} className={refreshing ? "spin" : undefined} aria-hidden="true" />} onClick={onRefresh} />
        ) : undefined
      }
    />
  );
  if (tab.value === "upcoming") return <div className="notes-toolbar">{tabs}</div>;

  const changeSearch = (text: string) => {
    setSearch(text);
    setHighlight(-1);
  };
  const pick = (p: Person) => {
    setFilters({ ...filters, person: { key: p.key, name: p.name } });
    setSearch("");
    setHighlight(-1);
  };
  const merge = (change: Partial<Filters>, close = true) => {
    setFilters({ ...filters, ...change });
    if (close) setFilterOpen(false);
  };
  const onSearchKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      if (search !== "") changeSearch("");
      else e.currentTarget.blur();
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      if (showSuggestions && highlight < suggested.length - 1) setHighlight(highlight + 1);
      else {
        setHighlight(-1);
        onArrowDownOut();
      }
    } else if (e.key === "ArrowUp" && showSuggestions) {
      e.preventDefault();
      setHighlight(Math.max(-1, highlight - 1));
    } else if (e.key === "Enter" && showSuggestions && highlight >= 0) {
      e.preventDefault();
      pick(suggested[highlight]);
    }
  };
  const toggleFilter = () => {
    if (filterOpen) return setFilterOpen(false);
    setLevel("root");
    setPersonTyped("");
    setFilterOpen(true);
  };
  const fields = dateFields(filters.date);
  const matching = peopleMatching(people, personTyped);
  const back = (
    <MenuItem icon={<ArrowLeft size={14} aria-hidden="true" />} onSelect={() => setLevel("root")}>
      {t("notetaker.filters.back")}
    </MenuItem>
  );

  return (
    <div className="notes-toolbar">
      {tabs}
      <div className="notes-bar">
        <div className="notes-search">
          <Search size={15} aria-hidden="true" className="notes-search-icon" />
          <input
            ref={searchRef}
            type="text"
            className="notes-search-input"
            value={search}
            placeholder={t("notetaker.notes.searchPlaceholder")}
            aria-label={t("notetaker.past.search")}
            onChange={(e) => changeSearch(e.target.value)}
            onKeyDown={onSearchKey}
            onFocus={() => setFocused(true)}
            onBlur={() => setFocused(false)}
          />
          {search !== "" ? (
            <IconButton
              size="sm"
              label={t("notetaker.past.clear")}
              icon={<X size={14} aria-hidden="true" />}
              onClick={() => {
                changeSearch("");
                searchRef.current?.focus();
              }}
            />
          ) : (
            <KeyCap>/</KeyCap>
          )}
          {showSuggestions ? (
            <div className="notes-suggestions" role="listbox" aria-label={t("notetaker.search.people")}>
              <div className="nt-menu-label">{t("notetaker.search.people")}</div>
              {suggested.map((p, i) => (
                <div
                  key={p.key}
                  role="option"
                  aria-selected={i === highlight}
                  className={i === highlight ? "notes-suggestion is-highlighted" : "notes-suggestion"}
                  onMouseDown={(e) => e.preventDefault()}
                  onMouseEnter={() => setHighlight(i)}
                  onClick={() => pick(p)}
                >
                  <Avatar name={p.name} label={initials(p.name)} size={22} />
                  <span className="notes-suggestion-name">{p.name}</span>
                  <span className="notes-suggestion-count">{t("notetaker.search.calls", { count: p.count })}</span>
                </div>
              ))}
            </div>
          ) : null}
        </div>
        <IconButton
          ref={filterButton}
          bordered
          label={t("notetaker.filters.button")}
          active={filterOpen || active > 0}
          icon={<ListFilter size={15} aria-hidden="true" />}
          onClick={toggleFilter}
        >
          {wide ? <span>{t("notetaker.filters.button")}</span> : null}
          {active > 0 ? <span className="notes-filter-count">{active}</span> : null}
        </IconButton>
        <IconButton ref={sortButton} bordered label={t("notetaker.sort.button")} active={sortOpen} icon={<ArrowDownUp size={15} aria-hidden="true" />} onClick={() => setSortOpen(!sortOpen)}>
          {wide ? <span>{t(`notetaker.sort.${sort}`)}</span> : null}
        </IconButton>
      </div>
      {active > 0 ? (
        <div className="notes-chips">
          {filterChips(filters, t, locale).map((chip) => (
            <Chip key={chip.field} removeLabel={t("notetaker.filters.remove")} onRemove={() => setFilters({ ...filters, [chip.field]: null })}>
              {chip.label}
            </Chip>
          ))}
          <button type="button" className="notes-chips-clear" onClick={() => setFilters(NO_FILTERS)}>
            {t("notetaker.filters.clear")}
          </button>
        </div>
      ) : null}

      <Menu open={filterOpen} onClose={() => setFilterOpen(false)} anchor={filterButton.current} align="end" width={260} label={t("notetaker.filters.button")}>
        {level === "root" ? (
          <>
            <FilterEntry icon={<User size={14} aria-hidden="true" />} title={t("notetaker.filters.person.title")} value={filters.person?.name} onSelect={() => setLevel("person")} />
            <FilterEntry icon={<FileText size={14} aria-hidden="true" />} title={t("notetaker.filters.summary.title")} value={filters.hasSummary === null ? undefined : summaryLabel(filters.hasSummary, t)} onSelect={() => setLevel("summary")} />
            <FilterEntry icon={<Inbox size={14} aria-hidden="true" />} title={t("notetaker.filters.source.title")} value={filters.source ? t(`notetaker.filters.source.${filters.source}`) : undefined} onSelect={() => setLevel("source")} />
            <FilterEntry icon={<CalendarDays size={14} aria-hidden="true" />} title={t("notetaker.filters.date.title")} value={filters.date ? dateLabel(filters.date, t, locale) : undefined} onSelect={() => setLevel("date")} />
          </>
        ) : null}
        {level === "person" ? (
          <>
            {back}
            <input
              ref={personField}
              type="text"
              className="notes-menu-field"
              data-autofocus
              value={personTyped}
              placeholder={t("notetaker.filters.person.search")}
              aria-label={t("notetaker.filters.person.search")}
              onChange={(e) => setPersonTyped(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && matching.length > 0) {
                  e.preventDefault();
                  merge({ person: { key: matching[0].key, name: matching[0].name } });
                }
              }}
            />
            <div className="notes-menu-people">
              {matching.map((p) => (
                <MenuItem key={p.key} kind="radio" checked={filters.person?.key === p.key} hint={p.count} onSelect={() => merge({ person: { key: p.key, name: p.name } })}>
                  {p.name}
                </MenuItem>
              ))}
              {people !== null && matching.length === 0 ? <div className="notes-menu-empty">{t("notetaker.filters.person.none")}</div> : null}
            </div>
          </>
        ) : null}
        {level === "summary" ? (
          <>
            {back}
            {[true, false].map((v) => (
              <MenuItem key={String(v)} kind="radio" checked={filters.hasSummary === v} onSelect={() => merge({ hasSummary: v })}>
                {summaryLabel(v, t)}
              </MenuItem>
            ))}
          </>
        ) : null}
        {level === "source" ? (
          <>
            {back}
            {SOURCES.map((s) => (
              <MenuItem key={s} kind="radio" checked={filters.source === s} onSelect={() => merge({ source: s })}>
                {t(`notetaker.filters.source.${s}`)}
              </MenuItem>
            ))}
          </>
        ) : null}
        {level === "date" ? (
          <>
            {back}
            {PRESETS.map((p) => (
              <MenuItem key={p} kind="radio" checked={filters.date?.preset === p} onSelect={() => merge({ date: presetFilter(p, Date.now()) })}>
                {t(`notetaker.filters.date.${p}`)}
              </MenuItem>
            ))}
            <MenuSeparator />
            <MenuLabel>{t("notetaker.filters.date.custom")}</MenuLabel>
            <div className="notes-menu-dates">
              <label>
                <span>{t("notetaker.filters.date.from")}</span>
                <input type="date" className="notes-menu-field" value={fields.from} onChange={(e) => merge({ date: withFrom(filters.date, e.target.value) }, false)} />
              </label>
              <label>
                <span>{t("notetaker.filters.date.to")}</span>
                <input type="date" className="notes-menu-field" value={fields.to} onChange={(e) => merge({ date: withTo(filters.date, e.target.value) }, false)} />
              </label>
            </div>
          </>
        ) : null}
      </Menu>

      <Menu open={sortOpen} onClose={() => setSortOpen(false)} anchor={sortButton.current} align="end" label={t("notetaker.sort.button")}>
        <MenuLabel>{t("notetaker.sort.button")}</MenuLabel>
        {SORTS.map((s) => (
          <MenuItem
            key={s}
            kind="radio"
            checked={sort === s}
            onSelect={() => {
              setSort(s);
              setSortOpen(false);
            }}
          >
            {t(`notetaker.sort.${s}`)}
          </MenuItem>
        ))}
        <MenuSeparator />
        <MenuLabel>{t("notetaker.sort.groupBy")}</MenuLabel>
        {(["date", "series"] as const).map((g) => (
          <MenuItem
            key={g}
            kind="radio"
            checked={grouping === g}
            onSelect={() => {
              setGrouping(g);
              setSortOpen(false);
            }}
          >
            {t(`notetaker.sort.group.${g}`)}
          </MenuItem>
        ))}
      </Menu>
    </div>
  );
}

function FilterEntry({ icon, title, value, onSelect }: { icon: React.ReactNode; title: string; value?: string; onSelect: () => void }) {
  return (
    <MenuItem icon={icon} onSelect={onSelect} hint={<span className="notes-filter-value">{value}{" "}<ChevronRight size={13} aria-hidden="true" /></span>}>
      {title}
    </MenuItem>
  );
}
