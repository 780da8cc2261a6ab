// "Live notes": the live transcript of the meeting being recorded, then the steps of making its
// note and a button to open it in the main window.
import { AlertTriangle, ArrowDown, Check, Copy, KeyRound, Loader2, Pause, Play } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { FireSwirl } from "../components/FireSwirl";
import { commands } from "../lib/commands";
import { useEvent } from "../lib/hooks";
import type { LiveSegments, NotetakerStatus, PanelState, TranscriptSegment } from "../lib/pendingCommands";
import { AutoStopBanner, useCountdown } from "./kit/autoStop";
import { IconButton, KitButton } from "./kit/controls";
import { copyText, elapsedClock } from "./kit/format";
import { mergeBlocks, transcriptText } from "./kit/transcript";
import { TranscriptView, openAiSettings } from "./kit/TranscriptView";
import { COPIED_MS, addSegments, isNewMeeting, panelStatus, panelSteps, stuckToBottom, type Step } from "./panelRules";

interface Live {
  elapsed: number;
  deadline: number | null;
  level: number;
  paused: boolean;
}

const QUIET: Omit<Live, "elapsed"> = { deadline: null, level: 0, paused: false };

export function PanelPage() {
  const { t } = useTranslation();
  const [panel, setPanel] = useState<PanelState | null>(null);
  const [segments, setSegments] = useState<TranscriptSegment[]>([]);
  const [live, setLive] = useState<Live>({ elapsed: 0, ...QUIET });
  const [stick, setStick] = useState(true);
  const [copied, setCopied] = useState(false);
  const current = useRef<PanelState | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const show = (next: PanelState | null) => {
    current.current = next;
    setPanel(next);
  };

  useEffect(() => {
    let alive = true;
    commands
      .notetakerLiveState()
      .then((state) => {
        if (!alive || !state) return;
        show(state.panel ?? null);
        setSegments(state.segments ?? []);
      })
      .catch(() => {});
    return () => {
      alive = false;
      clearTimeout(copiedTimer.current);
    };
  }, []);

  useEvent<PanelState>("notetaker-panel", (next) => {
    if (!next) return;
    if (isNewMeeting(current.current, next)) {
      setSegments([]);
      setStick(true);
    }
    show(next);
    if (next.phase !== "done" && next.phase !== "failed") return;
    // The stored transcript replaces the live lines once the note is made.
    commands
      .notetakerGet(next.meeting_id)
      .then((r) => {
        if (r.status === "ok" && r.data && current.current?.meeting_id === next.meeting_id) setSegments(r.data.segments);
      })
      .catch(() => {});
  });

  useEvent<LiveSegments>("notetaker-live-segment", (payload) => {
    if (!payload || payload.meeting_id !== current.current?.meeting_id) return;
    setSegments((list) => addSegments(list, payload.segments ?? []));
  });

  useEvent<NotetakerStatus>("notetaker-status", (s) => {
    if (s?.state === "recording" && s.meeting_id === current.current?.meeting_id) {
      setLive({ elapsed: s.elapsed_ms, deadline: s.auto_stop_at_ms ?? null, level: Math.max(s.mic_level, s.system_level), paused: s.paused });
    } else {
      setLive((l) => ({ ...l, ...QUIET }));
    }
  });

  const blocks = useMemo(() => mergeBlocks(segments), [segments]);
  const phase = panel?.phase ?? "recording";
  const recording = phase === "recording";
  const seconds = useCountdown(recording ? live.deadline : null);
  const status = panelStatus(phase, live.paused);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (stick && el) el.scrollTop = el.scrollHeight;
  }, [blocks]); // eslint-disable-line react-hooks/exhaustive-deps

  const onScroll = () => {
    const el = scroller.current;
    if (el) setStick(stuckToBottom(el.scrollHeight, el.scrollTop, el.clientHeight));
  };
  const jumpToLatest = () => {
    const el = scroller.current;
    el?.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
    setStick(true);
  };
  const copyAll = async () => {
    if (!(await copyText(transcriptText(blocks, t)))) return;
    setCopied(true);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  const openNote = () => {
    const id = current.current?.meeting_id ?? null;
    commands
      .notetakerOpenMain(id)
      .catch(() => {})
      .finally(() => commands.notetakerHidePanel().catch(() => {}));
  };

  const statusText =
    status === "live" ? t("notetaker.panel.live") : status === "paused" ? t("notetaker.panel.paused") : status === "ready" ? t("notetaker.panel.ready") : status === "failed" ? t("notetaker.panel.failed") : t("notetaker.panel.processing");

  return (
    <div className="nt-panel">
      <header className="nt-panel-header">
        <FireSwirl size={22} level={recording && !live.paused ? live.level : 0} idle={!recording || live.paused} />
        <div className="nt-panel-heading">
          <h1 className="nt-panel-title">{panel?.title ? panel.title : t("notetaker.panel.title")}</h1>
          <div className={`nt-panel-status is-${status}`}>
            {status === "live" ? <span className="nt-live-dot" aria-hidden="true" /> : null}
            <span>{statusText}</span>
            {recording ? (
              <span className="nt-panel-clock" role="timer" aria-label={t("notetaker.widget.elapsed")}>
                {" · "}
                {elapsedClock(live.elapsed)}
              </span>
            ) : null}
          </div>
        </div>
        <IconButton
          label={copied ? t("notetaker.panel.copied") : t("notetaker.panel.copyAll")}
          icon={copied ? <Check size={15} aria-hidden="true" /> : <Copy size={15} aria-hidden="true" />}
          disabled={blocks.length === 0}
          onClick={() => void copyAll()}
        />
        {recording ? (
          <IconButton
            size="sm"
            bordered
            label={live.paused ? t("notetaker.widget.resume") : t("notetaker.widget.pause")}
            icon={live.paused ? <Play size={12} aria-hidden="true" /> : <Pause size={12} aria-hidden="true" />}
            onClick={() => (live.paused ? commands.notetakerResume() : commands.notetakerPause()).catch(() => {})}
          >
            <span>{live.paused ? t("notetaker.widget.resume") : t("notetaker.widget.pause")}</span>
          </IconButton>
        ) : null}
      </header>
      {recording && seconds !== null ? (
        <div className="nt-panel-banner">
          <AutoStopBanner seconds={seconds} />
        </div>
      ) : null}
      <div className="nt-panel-body" ref={scroller} onScroll={onScroll}>
        {blocks.length === 0 ? (
          <div className="nt-panel-empty">
            {recording ? (
              <>
                <FireSwirl size={28} idle />
                <div className="nt-panel-empty-title">{t("notetaker.panel.listening")}</div>
                <div className="nt-panel-empty-hint">{t("notetaker.panel.listeningHint")}</div>
              </>
            ) : (
              <div className="nt-panel-empty-hint">{t("notetaker.panel.noLines")}</div>
            )}
          </div>
        ) : (
          <TranscriptView blocks={blocks} compact />
        )}
      </div>
      {!stick && blocks.length > 0 ? (
        <button type="button" className="nt-panel-latest" onClick={jumpToLatest}>
          <ArrowDown size={13} aria-hidden="true" />
          {t("notetaker.panel.latest")}
        </button>
      ) : null}
      <footer className="nt-panel-footer">
        {recording ? (
          <p className="nt-panel-hint">{live.paused ? t("notetaker.panel.pausedHint") : t("notetaker.panel.liveHint")}</p>
        ) : (
          <div className="nt-steps-card">
            <ol className="nt-steps">
              {panelSteps(phase, panel?.progress ?? 0, panel?.summary ?? "off", panel?.error).map((step) => (
                <StepLine key={step.key} step={step} />
              ))}
            </ol>
            {phase === "done" || phase === "failed" ? (
              <KitButton variant="primary" className="nt-panel-open" onClick={openNote}>
                {t("notetaker.panel.openNote")}
              </KitButton>
            ) : null}
          </div>
        )}
      </footer>
    </div>
  );
}

function StepLine({ step }: { step: Step }) {
  const { t } = useTranslation();
  const label: Record<Step["key"], string> = {
    saving: t("notetaker.panel.steps.saving"),
    transcribing: t("notetaker.panel.steps.transcript"),
    summarizing: t("notetaker.panel.steps.summary"),
    needsKey: t("notetaker.panel.steps.summaryNeedsKey"),
    done: t("notetaker.panel.steps.done"),
    failed: step.text || t("notetaker.panel.failed"),
  };
  const mark =
    step.state === "done" ? (
      <span className="nt-step-mark is-done">
        <Check size={11} aria-hidden="true" />
      </span>
    ) : step.state === "active" ? (
      <Loader2 size={16} className="nt-spin nt-step-spinner" aria-hidden="true" />
    ) : step.state === "muted" ? (
      <KeyRound size={15} className="nt-step-key" aria-hidden="true" />
    ) : step.state === "failed" ? (
      <AlertTriangle size={15} className="nt-step-warning" aria-hidden="true" />
    ) : (
      <span className="nt-step-mark is-todo" />
    );
  return (
    <li className={`nt-step is-${step.state}`} data-step={step.key} data-state={step.state}>
      {mark}
      <span className="nt-step-label">{label[step.key]}</span>
      {step.percent !== undefined ? <span className="nt-step-percent">{step.percent}%</span> : null}
      {step.key === "needsKey" ? (
        <button type="button" className="nt-step-action" onClick={() => void openAiSettings()}>
          {t("settings.ai.addKey")}
        </button>
      ) : null}
    </li>
  );
}

export default PanelPage;
