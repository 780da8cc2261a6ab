// The notetaker widget: a pill on a screen edge while a meeting records, with the level meter and
// the recording time (or the auto-stop countdown), and buttons while the pointer is over it.
import { FileText, Pause, Play, RotateCcw, Square } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type PointerEvent } from "react";
import { useTranslation } from "react-i18next";
import { EmberMeter } from "../components/EmberMeter";
import { normaliseLevel } from "../components/meter";
import { commands } from "../lib/commands";
import { useEvent, useNotetakerStatus } from "../lib/hooks";
import { currentWindow } from "../lib/ipc";
import { stoppingInText, useCountdown, keepRecording } from "./kit/autoStop";
import { elapsedClock } from "./kit/format";
import { COLLAPSE_DELAY_MS, becomesDrag, clockParts, widgetShape, type Press } from "./widgetRules";

function useWindowShape() {
  const [shape, setShape] = useState(() => widgetShape(window.innerWidth, window.innerHeight));
  useEffect(() => {
    const onResize = () => setShape(widgetShape(window.innerWidth, window.innerHeight));
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return shape;
}

// Expanding asks the back end at once (unless already asked); collapsing waits 250 ms so that a
// pointer leaving and coming back does not shrink the pill. The back end resizes the window.
function useExpansion() {
  const requested = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const cancel = () => {
    if (timer.current !== undefined) clearTimeout(timer.current);
    timer.current = undefined;
  };
  const expand = useCallback(() => {
    cancel();
    if (requested.current) return;
    requested.current = true;
    commands.notetakerWidgetExpand(true).catch(() => {});
  }, []);
  const collapse = useCallback(() => {
    cancel();
    timer.current = setTimeout(() => {
      timer.current = undefined;
      requested.current = false;
      commands.notetakerWidgetExpand(false).catch(() => {});
    }, COLLAPSE_DELAY_MS);
  }, []);
  useEffect(() => cancel, []);
  return { expand, collapse };
}

export function WidgetPage() {
  const { t } = useTranslation();
  const status = useNotetakerStatus();
  const [micLevel, setMicLevel] = useState(0);
  const { vertical, expanded } = useWindowShape();
  const { expand, collapse } = useExpansion();
  const press = useRef<Press | null>(null);

  useEvent<unknown>("notetaker-mic-level", (level) => setMicLevel(normaliseLevel(level)));
  useEvent<unknown>("widget-hover", (hover) => (hover === true ? expand() : hover === false ? collapse() : undefined));

  const seconds = useCountdown(status?.auto_stop_at_ms);
  const counting = seconds !== null;
  const paused = status?.paused === true;
  const level = paused ? 0 : micLevel;
  const horizontalExpanded = expanded && !vertical;

  const onPointerDown = (e: PointerEvent) => {
    const onButton = (e.target as Element).closest("button") !== null;
    press.current = e.button === 0 && !onButton ? { x: e.clientX, y: e.clientY, dragging: false } : null;
  };
  const onPointerMove = (e: PointerEvent) => {
    if (!becomesDrag(press.current, e.clientX, e.clientY, (e.buttons & 1) === 1)) return;
    press.current!.dragging = true;
    currentWindow()
      .startDragging()
      .catch(() => {});
  };
  const onPointerUp = () => {
    const was = press.current;
    press.current = null;
    if (was && !was.dragging) commands.notetakerTogglePanel().catch(() => {});
  };

  const clock = elapsedClock(status?.elapsed_ms ?? 0);
  const classes = ["nt-widget", vertical ? "is-vertical" : "is-horizontal", expanded ? "is-expanded" : "", paused ? "is-paused" : "", counting ? "is-counting" : ""];
  return (
    <div
      className={classes.join(" ").trim()}
      data-window-shape
      title={t("notetaker.widget.toggleNotes")}
      onPointerEnter={expand}
      onPointerLeave={collapse}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
    >
      {counting && horizontalExpanded ? null : (
        <span className="nt-widget-meter">
          <EmberMeter level={level} ready={!paused} vertical={vertical} dotSize={3} />
        </span>
      )}
      {counting ? (
        <span className="nt-widget-countdown" title={t("notetaker.autoStop.title")} role="status" aria-live="polite">
          {horizontalExpanded ? stoppingInText(t, seconds) : `${seconds}s`}
        </span>
      ) : (
        <span className="nt-widget-time" role="timer" aria-label={paused ? t("notetaker.panel.paused") : t("notetaker.widget.elapsed")}>
          {vertical ? clockParts(clock).map((part, i) => <span key={i}>{part}</span>) : clock}
        </span>
      )}
      {expanded ? (
        <span className="nt-widget-buttons">
          {!counting ? (
            <WidgetButton label={t("notetaker.widget.toggleNotes")} onClick={() => commands.notetakerTogglePanel().catch(() => {})}>
              <FileText size={12} aria-hidden="true" />
            </WidgetButton>
          ) : null}
          {counting ? (
            <WidgetButton label={t("notetaker.autoStop.keep")} onClick={keepRecording} text={vertical ? undefined : t("notetaker.autoStop.keepShort")}>
              <RotateCcw size={12} aria-hidden="true" />
            </WidgetButton>
          ) : (
            <WidgetButton
              label={paused ? t("notetaker.widget.resume") : t("notetaker.widget.pause")}
              brand={paused}
              onClick={() => (paused ? commands.notetakerResume() : commands.notetakerPause()).catch(() => {})}
            >
              {paused ? <Play size={12} aria-hidden="true" /> : <Pause size={12} aria-hidden="true" />}
            </WidgetButton>
          )}
          <WidgetButton label={t("notetaker.widget.stop")} onClick={() => commands.notetakerStop().catch(() => {})}>
            <Square size={11} aria-hidden="true" />
          </WidgetButton>
        </span>
      ) : null}
    </div>
  );
}

function WidgetButton({ label, onClick, brand = false, text, children }: { label: string; onClick: () => void; brand?: boolean; text?: string; children: React.ReactNode }) {
  return (
    <button type="button" className={brand ? "nt-widget-button is-brand" : "nt-widget-button"} aria-label={label} title={label} onClick={onClick}>
      {children}
      {text ? <span>{text}</span> : null}
    </button>
  );
}

export default WidgetPage;
