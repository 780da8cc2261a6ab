// Building blocks shared by the pages: event subscriptions that follow a component's life,
// clocks, settled values and the notetaker's status, settings and upcoming meetings.
import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "./commands";
import { listen } from "./ipc";
import type { CalendarEvent, NotetakerSettings, NotetakerStatus } from "./pendingCommands";
import { toast } from "./toast";

export { toast, Toaster } from "./toast";

// Listens while the component is shown and calls the latest handler with each payload. A
// registration that completes after the component went away is stopped at once.
export function useEvent<T>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let active = true;
    let stop: (() => Promise<void>) | undefined;
    listen<T>(event, (record) => {
      if (active) latest.current(record.payload);
    })
      .then((unlisten) => {
        if (active) stop = unlisten;
        else void unlisten().catch(() => {});
      })
      .catch(() => {});
    return () => {
      active = false;
      if (stop) void stop().catch(() => {});
    };
  }, [event]);
}

export function useNow(periodMs = 1000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), periodMs);
    return () => clearInterval(timer);
  }, [periodMs]);
  return now;
}

// The first value at once; later values once they have stayed unchanged for the delay.
export function useSettledValue<T>(value: T, delayMs: number): T {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    if (Object.is(value, settled)) return;
    const timer = setTimeout(() => setSettled(value), delayMs);
    return () => clearTimeout(timer);
  }, [value, delayMs]); // eslint-disable-line react-hooks/exhaustive-deps
  return settled;
}

export function useNotetakerStatus(): NotetakerStatus | null {
  const [status, setStatus] = useState<NotetakerStatus | null>(null);
  const eventSeen = useRef(false);
  useEffect(() => {
    let active = true;
    commands
      .notetakerStatus()
      .then((s) => {
        // An answer that arrives after an event would show an older state.
        if (active && !eventSeen.current) setStatus(s);
      })
      .catch(() => {});
    return () => {
      active = false;
    };
  }, []);
  useEvent<NotetakerStatus>("notetaker-status", (s) => {
    eventSeen.current = true;
    setStatus(s);
  });
  return status;
}

export const NOTETAKER_SETTINGS_EVENT = "velto:notetaker-settings";

export function useNotetakerSettings() {
  const [settings, setSettings] = useState<NotetakerSettings | null>(null);
  const current = useRef<NotetakerSettings | null>(null);
  current.current = settings;

  const reload = useCallback(() => {
    commands
      .notetakerGetSettings()
      .then((s) => setSettings(s))
      .catch(() => {});
  }, []);
  useEffect(reload, [reload]);
  useEvent("notetaker-settings-changed", reload);
  useEffect(() => {
    const take = (e: Event) => setSettings((e as CustomEvent<NotetakerSettings>).detail);
    window.addEventListener(NOTETAKER_SETTINGS_EVENT, take);
    return () => window.removeEventListener(NOTETAKER_SETTINGS_EVENT, take);
  }, []);

  const save = useCallback(async (changes: Partial<NotetakerSettings>): Promise<boolean> => {
    const previous = current.current;
    if (!previous) return false;
    const next = { ...previous, ...changes };
    current.current = next;
    setSettings(next);
    const fail = (message: string) => {
      current.current = previous;
      setSettings(previous);
      toast.error(message);
      return false;
    };
    try {
      const result = await commands.notetakerSaveSettings(next);
      if (result.status === "error") return fail(result.error);
      window.dispatchEvent(new CustomEvent(NOTETAKER_SETTINGS_EVENT, { detail: next }));
      return true;
    } catch (e) {
      return fail(String(e));
    }
  }, []);

  return { settings, save };
}

export function useUpcomingMeetings() {
  const [events, setEventList] = useState<CalendarEvent[]>([]);
  const [refreshing, setRefreshing] = useState(false);
  // Anything but a list (a back end without calendars answers null) reads as no meetings.
  const setEvents = useCallback((list: unknown) => setEventList(Array.isArray(list) ? (list as CalendarEvent[]) : []), []);
  useEffect(() => {
    commands
      .notetakerUpcoming()
      .then(setEvents)
      .catch(() => {});
  }, [setEvents]);
  useEvent<CalendarEvent[]>("notetaker-calendar", (list) => setEvents(list));
  const refresh = useCallback(async () => {
    setRefreshing(true);
    try {
      setEvents(await commands.notetakerRefreshCalendar());
    } catch (e) {
      toast.error(String(e));
    } finally {
      setRefreshing(false);
    }
  }, [setEvents]);
  return { events, refreshing, refresh };
}
