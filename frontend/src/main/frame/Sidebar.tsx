// The narrow sidebar: the mark, the sections, the update button and the settings button.
import {
  AudioLines,
  Box,
  FlaskConical,
  History,
  House,
  Info,
  KeyRound,
  Mic,
  Scissors,
  Settings,
  SlidersHorizontal,
  type LucideIcon,
} from "lucide-react";
import { useTranslation } from "react-i18next";
import { AppMark } from "../../components/AppMark";
import { FireSwirl } from "../../components/FireSwirl";
import { useNotetakerStatus } from "../../lib/hooks";
import { LOWER_SECTIONS, sectionOffered, UPPER_SECTIONS, type SectionKey } from "./frameRules";
import { UpdateChecker } from "./UpdateChecker";

export const SECTIONS: Record<SectionKey, { label: string; icon: LucideIcon }> = {
  home: { label: "sidebar.home", icon: House },
  notetaker: { label: "sidebar.notetaker", icon: AudioLines },
  general: { label: "sidebar.dictation", icon: Mic },
  history: { label: "sidebar.history", icon: History },
  snippets: { label: "sidebar.snippets", icon: Scissors },
  models: { label: "sidebar.models", icon: Box },
  postprocessing: { label: "sidebar.ai", icon: KeyRound },
  advanced: { label: "sidebar.advanced", icon: SlidersHorizontal },
  debug: { label: "sidebar.debug", icon: FlaskConical },
  about: { label: "sidebar.about", icon: Info },
};

export interface SidebarProps {
  current: SectionKey;
  debugMode: boolean;
  onSelect: (section: SectionKey) => void;
  onSettings: () => void;
  platform: string;
  arch: string;
}

export function Sidebar({ current, debugMode, onSelect, onSettings, platform, arch }: SidebarProps) {
  const { t } = useTranslation();
  const status = useNotetakerStatus();
  const recording = status?.state === "recording";
  const level = Math.max(status?.mic_level ?? 0, status?.system_level ?? 0);
  const button = (key: SectionKey) => {
    if (!sectionOffered(key, debugMode)) return null;
    const { label, icon: Icon } = SECTIONS[key];
    const live = key === "notetaker" && recording;
    const text = live ? `${t(label)} · ${t("sidebar.live")}` : t(label);
    return (
      <button
        key={key}
        type="button"
        className={`sidebar-button${current === key ? " is-current" : ""}`}
        data-section={key}
        title={text}
        aria-label={text}
        aria-current={current === key ? "page" : undefined}
        onClick={() => onSelect(key)}
      >
        {live ? <FireSwirl level={level} size={20} /> : <Icon size={18} aria-hidden="true" />}
      </button>
    );
  };
  return (
    <nav className="sidebar" aria-label={t("sidebar.label")}>
      <div className="sidebar-mark">
        <AppMark size={24} title="Velto" />
      </div>
      <div className="sidebar-group">{UPPER_SECTIONS.map(button)}</div>
      <div className="sidebar-gap" />
      <div className="sidebar-group">{LOWER_SECTIONS.map(button)}</div>
      <UpdateChecker platform={platform} arch={arch} />
      <button type="button" className="sidebar-button" title={t("sidebar.settings")} aria-label={t("sidebar.settings")} onClick={onSettings} data-section="settings">
        <Settings size={18} aria-hidden="true" />
      </button>
    </nav>
  );
}
