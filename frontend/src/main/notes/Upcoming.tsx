// The coming meetings from the user's calendars: the Upcoming tab's list, the coming-up card above
// the notes, and the calendar connection (help and link form) for a first link.
import { CalendarDays, Video } from "lucide-react";
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useNow } from "../../lib/hooks";
import type { CalendarEvent } from "../../lib/pendingCommands";
import { AvatarStack, EmptyState, KitButton } from "../../notetaker/kit/controls";
import { groupByDay, initials, localMidnight, timeOfDay, timeRange, dayLabel } from "../../notetaker/kit/format";
import { attendeeSummary, displayName } from "./notesRules";
import { CARD_MEETINGS, UPCOMING_CLOCK_MS, countdownLabel, featuredNames, isSoon, isUnderWay, meetingsShown, normaliseLink } from "./calendarRules";
import { platformName } from "../platform";

export type OnStart = (event: CalendarEvent, join: boolean) => void;

function StartButtons({ event, now, disabled, onStart }: { event: CalendarEvent; now: number; disabled: boolean; onStart: OnStart }) {
  const { t } = useTranslation();
  if (event.declined) return null;
  const variant = isSoon(event, now) ? "primary" : "secondary";
  return (
    <span className="meeting-buttons">
      {event.join_url ? (
        <>
          <KitButton size="sm" variant="ghost" disabled={disabled} onClick={() => onStart(event, false)}>
            {t("notetaker.popup.startNotes")}
          </KitButton>
          <KitButton size="sm" variant={variant} disabled={disabled} onClick={() => onStart(event, true)}>
            <Video size={13} aria-hidden="true" />
            {t("notetaker.upcoming.joinStart")}
          </KitButton>
        </>
      ) : (
        <KitButton size="sm" variant={variant} disabled={disabled} onClick={() => onStart(event, false)}>
          {t("notetaker.popup.startNotes")}
        </KitButton>
      )}
    </span>
  );
}

function Countdown({ event, now }: { event: CalendarEvent; now: number }) {
  const { t } = useTranslation();
  const label = countdownLabel(event, now, t);
  if (!label) return null;
  return (
    <span className={isSoon(event, now) ? "meeting-countdown is-soon" : "meeting-countdown"}>
      {isUnderWay(event, now) ? <span className="meeting-live-dot" aria-hidden="true" /> : null}
      {label}
    </span>
  );
}

export interface UpcomingListProps {
  events: readonly CalendarEvent[];
  onStart: OnStart;
  disabled: boolean;
  header?: ReactNode;
}

export function UpcomingList({ events, onStart, disabled, header }: UpcomingListProps) {
  const { t, i18n } = useTranslation();
  const now = useNow(UPCOMING_CLOCK_MS);
  const shown = meetingsShown(events, now);
  if (shown.length === 0) {
    return (
      <div className="upcoming">
        {header}
        <EmptyState icon={<CalendarDays size={26} aria-hidden="true" />} title={t("notetaker.upcoming.empty")} body={t("notetaker.upcoming.emptyBody")} />
      </div>
    );
  }
  return (
    <div className="upcoming">
      {header}
      {groupByDay(shown, (e) => e.start_ms).map((group) => (
        <section key={group.day} className="upcoming-day">
          <h3 className="upcoming-day-label">{dayLabel(group.time, now, t, i18n.language)}</h3>
          <ul className="upcoming-list">
            {group.items.map((e) => {
              const label = countdownLabel(e, now, t);
              const people = attendeeSummary(e.attendees);
              return (
                <li key={e.id} className={e.declined ? "upcoming-row is-declined" : "upcoming-row"} data-event={e.id}>
                  <span className="upcoming-times">
                    <span>{timeOfDay(e.start_ms, i18n.language)}</span>
                    <span className="muted">{timeOfDay(e.end_ms, i18n.language)}</span>
                  </span>
                  <span className="upcoming-main">
                    <span className="upcoming-title">{e.title}</span>
                    <span className="upcoming-meta">
                      <Countdown event={e} now={now} />
                      {label && people ? <span className="note-row-dot">·</span> : null}
                      {people ? <span title={e.attendees.join(", ")}>{people}</span> : null}
                    </span>
                  </span>
                  <StartButtons event={e} now={now} disabled={disabled} onStart={onStart} />
                </li>
              );
            })}
          </ul>
        </section>
      ))}
    </div>
  );
}

export interface ComingUpCardProps {
  events: readonly CalendarEvent[];
  now: number;
  disabled: boolean;
  onStart: OnStart;
}

export function ComingUpCard({ events, now, disabled, onStart }: ComingUpCardProps) {
  const { t, i18n } = useTranslation();
  const [expanded, setExpanded] = useState(false);
  const day = groupByDay(meetingsShown(events, now), (e) => e.start_ms)[0];
  if (!day) return null;
  const locale = i18n.language;
  const date = new Date(day.time);
  const isToday = day.day === localMidnight(now);
  const featured = day.items.find((e) => !e.declined);
  const list = expanded ? day.items : day.items.slice(0, CARD_MEETINGS);
  const hidden = day.items.length - CARD_MEETINGS;
  return (
    <section className="coming-up" aria-label={t("notetaker.comingUp.title")}>
      <div className="coming-up-date">
        <span className="coming-up-weekday">{isToday ? t("notetaker.day.today") : date.toLocaleDateString(locale, { weekday: "short" })}</span>
        <span className="coming-up-day">{date.getDate()}</span>
        <span className="coming-up-month">{date.toLocaleDateString(locale, { month: "short" })}</span>
      </div>
      <ul className="coming-up-list">
        {list.map((e) => {
          const isFeatured = e === featured;
          const names = e.attendees.map(displayName);
          return (
            <li key={e.id} className={["coming-up-row", isFeatured ? "is-featured" : "", e.declined ? "is-declined" : ""].join(" ").trim()} data-event={e.id}>
              <span className="coming-up-main">
                <span className="coming-up-title">{e.title}</span>
                <span className="coming-up-meta">
                  <span>{timeRange(e.start_ms, e.end_ms, locale)}</span>
                  {isFeatured || isUnderWay(e, now) ? (
                    <>
                      <span className="note-row-dot">·</span>
                      <Countdown event={e} now={now} />
                    </>
                  ) : null}
                </span>
                {isFeatured && e.attendees.length > 0 ? (
                  <span className="coming-up-people" title={e.attendees.join(", ")}>
                    <AvatarStack names={e.attendees} initials={initials} max={4} size={20} />
                    <span>{featuredNames(names, t)}</span>
                  </span>
                ) : null}
              </span>
              <span className={isFeatured ? "coming-up-buttons" : "coming-up-buttons is-on-hover"}>
                <StartButtons event={e} now={now} disabled={disabled} onStart={onStart} />
              </span>
            </li>
          );
        })}
        {hidden > 0 ? (
          <li>
            <button type="button" className="coming-up-toggle" onClick={() => setExpanded(!expanded)}>
              {expanded ? t("notetaker.comingUp.showLess") : t("notetaker.comingUp.showMore", { count: hidden })}
            </button>
          </li>
        ) : null}
      </ul>
    </section>
  );
}

const HELP_APPS = { google: 5, outlook: 5, apple: 4 } as const;
type HelpApp = keyof typeof HELP_APPS;

// A step's text: off a Mac, iCloud's calendar is shared from iCloud.com in a browser.
function helpStepKey(app: HelpApp, step: number, platform: string): string {
  const key = `notetaker.calendarHelp.${app}.step${step}`;
  return platform !== "macos" && app === "apple" && step <= 2 ? `${key}Linux` : key;
}

export function CalendarHelp() {
  const { t } = useTranslation();
  const [app, setApp] = useState<HelpApp>("google");
  return (
    <div className="calendar-help">
      <div className="calendar-help-apps" role="group" aria-label={t("notetaker.calendarHelp.pick")}>
        {(Object.keys(HELP_APPS) as HelpApp[]).map((a) => (
          <button key={a} type="button" aria-pressed={a === app} className={a === app ? "calendar-help-app is-pressed" : "calendar-help-app"} onClick={() => setApp(a)}>
            {t(`notetaker.calendarHelp.${a}.name`)}
          </button>
        ))}
      </div>
      <ol className="calendar-help-steps">
        {Array.from({ length: HELP_APPS[app] }, (_, i) => (
          <li key={i}>{t(helpStepKey(app, i + 1, platformName()))}</li>
        ))}
      </ol>
      <p className="calendar-help-secret">{t("notetaker.calendarHelp.secret")}</p>
    </div>
  );
}

// The link field: an invalid text is refused with a message until it changes; a valid one is
// handed on, and the field empties unless the caller answers that it was not added.
export function CalendarLinkForm({ onAdd, primary = false }: { onAdd: (link: string) => Promise<boolean>; primary?: boolean }) {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const [invalid, setInvalid] = useState(false);
  const [adding, setAdding] = useState(false);
  const submit = async () => {
    if (adding || text.trim() === "") return;
    const link = normaliseLink(text);
    if (!link) {
      setInvalid(true);
      return;
    }
    setAdding(true);
    try {
      if ((await onAdd(link)) !== false) setText("");
    } finally {
      setAdding(false);
    }
  };
  return (
    <div className="calendar-form">
      <div className="calendar-form-row">
        <input
          type="url"
          className={invalid ? "calendar-form-field is-invalid" : "calendar-form-field"}
          value={text}
          placeholder={t("notetaker.connect.placeholder")}
          aria-label={t("notetaker.connect.inputLabel")}
          aria-invalid={invalid || undefined}
          spellCheck={false}
          onChange={(e) => {
            setText(e.target.value);
            setInvalid(false);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              void submit();
            }
          }}
        />
        <KitButton variant={primary ? "primary" : "secondary"} disabled={adding || text.trim() === ""} onClick={() => void submit()}>
          {t("notetaker.settings.addCalendar")}
        </KitButton>
      </div>
      {invalid ? (
        <p className="calendar-form-error" role="alert">
          {t("notetaker.connect.invalid")}
        </p>
      ) : null}
    </div>
  );
}

export function CalendarConnect({ onSave }: { onSave: (link: string) => Promise<boolean> }) {
  const { t } = useTranslation();
  return (
    <section className="calendar-connect">
      <h2 className="calendar-connect-title">{t("notetaker.connect.title")}</h2>
      <p className="calendar-connect-body">{t("notetaker.connect.body")}</p>
      <CalendarHelp />
      <CalendarLinkForm onAdd={onSave} primary />
    </section>
  );
}
