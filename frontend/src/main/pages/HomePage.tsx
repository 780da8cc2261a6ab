// The home page: a greeting, three dictation figures and today's dictations with copy and play.
import type { DictationStats, HistoryEntry } from "@bindings";
import { Check, Copy, Pause, Play } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../lib/commands";
import { useEvent } from "../../lib/hooks";
import { isObjectAddress, recordingAddress } from "../../lib/recordingAddress";
import { toast } from "../../lib/toast";
import { copyText } from "../../notetaker/copyText";
import { useSettingsStore } from "../../stores/settingsStore";
import { CreditLine } from "../controls/CreditLine";
import { transcribeShortcutText } from "../controls/keys";
import { useNavigation } from "../navigation";
import { platformName } from "../platform";
import { greetingKey, shownText } from "./homeRules";

export const COPIED_MS = 1500;

export function HomePage() {
  const { t, i18n } = useTranslation();
  const [stats, setStats] = useState<DictationStats | null>(null);
  const onboardedNow = useNavigation((s) => s.onboardedNow);
  const bindings = useSettingsStore((s) => s.settings?.bindings);
  const shortcut = transcribeShortcutText(bindings, platformName());
  const [playing, setPlaying] = useState<number | null>(null);
  const [copied, setCopied] = useState<number | null>(null);
  const player = useRef<HTMLAudioElement | null>(null);
  const addresses = useRef(new Map<string, string>());
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const load = useCallback(() => {
    commands
      .getDictationStats()
      .then((r) => {
        if (r.status === "ok") setStats(r.data);
        else console.error("Failed to load dictation stats:", r.error);
      })
      .catch((e) => console.error("Failed to load dictation stats:", e));
  }, []);
  useEffect(load, [load]);
  useEvent("history-update-payload", load);

  // Resolve the recordings of today's entries in the background.
  useEffect(() => {
    for (const entry of stats?.today ?? []) {
      if (!entry.file_name || addresses.current.has(entry.file_name)) continue;
      void recordingAddress(entry.file_name).then((address) => {
        if (address && !addresses.current.has(entry.file_name)) addresses.current.set(entry.file_name, address);
        else if (address && isObjectAddress(address)) URL.revokeObjectURL(address);
      });
    }
  }, [stats]);

  useEffect(
    () => () => {
      player.current?.pause();
      if (copiedTimer.current !== undefined) clearTimeout(copiedTimer.current);
      for (const address of addresses.current.values()) if (isObjectAddress(address)) URL.revokeObjectURL(address);
    },
    [],
  );

  const play = async (entry: HistoryEntry) => {
    if (playing === entry.id) {
      player.current?.pause();
      setPlaying(null);
      return;
    }
    player.current?.pause();
    let address: string | null | undefined = addresses.current.get(entry.file_name);
    if (!address) {
      address = await recordingAddress(entry.file_name);
      if (!address) {
        toast.error(t("home.today.playError"));
        return;
      }
      addresses.current.set(entry.file_name, address);
    }
    const audio = new Audio(address);
    player.current = audio;
    setPlaying(entry.id);
    audio.onended = () => setPlaying((id) => (id === entry.id ? null : id));
    try {
      await audio.play();
    } catch (e) {
      console.error("Failed to play recording:", e);
      toast.error(t("home.today.playError"));
      setPlaying((id) => (id === entry.id ? null : id));
    }
  };

  const copy = async (entry: HistoryEntry) => {
    if (!(await copyText(shownText(entry)))) {
      toast.error(t("settings.history.copyError"));
      return;
    }
    setCopied(entry.id);
    if (copiedTimer.current !== undefined) clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(null), COPIED_MS);
  };

  const number = (n: number) => new Intl.NumberFormat(i18n.language).format(n);
  const time = (seconds: number) => new Date(seconds * 1000).toLocaleTimeString(i18n.language, { hour: "numeric", minute: "2-digit" });
  const entries = (stats?.today ?? []).filter((e) => shownText(e) !== "");
  return (
    <div className="home-page">
      <h1 className="page-title home-greeting">{t(greetingKey(onboardedNow, Boolean(stats?.first_name)), { name: stats?.first_name ?? "" })}</h1>
      <div className="home-stats" aria-label={t("home.statsLabel")} role="group">
        <Stat label={t("home.stats.words")} value={stats ? number(stats.total_words) : ""} />
        <Stat
          label={t("home.stats.wpm")}
          value={stats ? (stats.words_per_minute == null ? t("home.stats.noPace") : number(Math.round(stats.words_per_minute))) : ""}
        />
        <Stat label={t("home.stats.streak")} value={stats ? number(stats.day_streak) : ""} />
      </div>
      <h2 className="section-heading">{t("home.today.title")}</h2>
      {entries.length === 0 ? (
        <div className="empty-box">
          {stats ? (shortcut ? t("home.today.emptyShortcut", { shortcut }) : t("home.today.empty")) : t("settings.history.loading")}
        </div>
      ) : (
        <ul className="today-list">
          {entries.map((entry) => (
            <li key={entry.id} className={`today-row${copied === entry.id || playing === entry.id ? " is-active" : ""}`} data-entry={entry.id}>
              <span className="today-time">{time(entry.timestamp)}</span>
              <span className="today-text">{shownText(entry)}</span>
              <span className="row-actions">
                <button type="button" className="icon-button" title={t("home.today.copy")} aria-label={t("home.today.copy")} onClick={() => void copy(entry)}>
                  {copied === entry.id ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
                </button>
                <button
                  type="button"
                  className="icon-button"
                  title={playing === entry.id ? t("home.today.pause") : t("home.today.play")}
                  aria-label={playing === entry.id ? t("home.today.pause") : t("home.today.play")}
                  onClick={() => void play(entry)}
                >
                  {playing === entry.id ? <Pause size={14} aria-hidden="true" /> : <Play size={14} aria-hidden="true" />}
                </button>
              </span>
            </li>
          ))}
        </ul>
      )}
      <CreditLine />
    </div>
  );
}

function Stat({ label, value }: { label: string; value: string }) {
  return (
    <div className="stat-card">
      <div className="stat-value">{value}</div>
      <div className="stat-label">{label}</div>
    </div>
  );
}
