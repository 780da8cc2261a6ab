// The recording overlay: a compact pill with a level meter, or, for a streaming model, a card
// that also shows the live transcript. Driven entirely by the back end's events.
import { AlertCircle, Check, Loader2, X } from "lucide-react";
import { useEffect, useLayoutEffect, useReducer, useRef } from "react";
import { useTranslation } from "react-i18next";
import { EmberMeter } from "../components/EmberMeter";
import { FireSwirl } from "../components/FireSwirl";
import { formatRecordingTime } from "../components/meter";
import { getLanguageDirection, syncLanguageFromSettings } from "../i18n";
import { commands, events } from "../lib/commands";
import { DRAG_ATTRIBUTE } from "../lib/dragRegion";
import { listen } from "../lib/ipc";
import { initialOverlayState, overlayReducer, SLOW_LOAD_MS, type Notice, type NoticeKind, type OverlayAction, type Position } from "./overlayState";

const NOTICE_TEXT: Record<NoticeKind, string> = {
  no_sound: "overlay.notice.noSound",
  no_speech: "overlay.notice.noSpeech",
  recording_not_saved: "overlay.notice.recordingNotSaved",
  not_kept: "overlay.notice.notKept",
};

export function RecordingOverlay() {
  const [state, dispatch] = useReducer(overlayReducer, initialOverlayState);
  const { t, i18n } = useTranslation();

  useOverlayEvents(dispatch);

  // The streaming card stays open once a slow load was seen during this recording.
  useEffect(() => {
    if (state.loadingSlow && state.mode === "streaming") dispatch({ type: "loading-seen" });
  }, [state.loadingSlow, state.mode]);

  // Recording time: counts while recording, shown and ready.
  const counting = (state.mode === "recording" || state.mode === "streaming") && state.visible && state.ready;
  useEffect(() => {
    if (!counting) return;
    const timer = setInterval(() => dispatch({ type: "tick" }), 1000);
    return () => clearInterval(timer);
  }, [counting]);

  // A left press on the card outside its buttons tells the back end the user moves the overlay.
  // Listened for on the window in the capture phase: the shell's drag marker handles the same
  // press on the document and stops it there.
  useEffect(() => {
    const onPress = (e: globalThis.MouseEvent) => {
      const target = e.target as Element | null;
      if (e.button !== 0 || !target?.closest?.(".overlay-pill, .overlay-card") || target.closest("button")) return;
      commands.overlayDragStart().catch(() => {});
    };
    window.addEventListener("mousedown", onPress, true);
    return () => window.removeEventListener("mousedown", onPress, true);
  }, []);

  if (!state.visible) return null;

  const dir = getLanguageDirection(i18n.language);
  const workingLabel = state.modelLoading ? t("overlay.loadingModel") : t("overlay.transcribing");
  const content =
    state.mode === "notice" && state.notice ? (
      <NoticeCard notice={state.notice} />
    ) : state.mode === "streaming" ? (
      <StreamingCard key={state.run} state={state} dispatch={dispatch} workingLabel={workingLabel} />
    ) : (
      <CompactPill state={state} label={state.mode === "processing" ? t("overlay.processing") : workingLabel} />
    );
  return (
    <div className={`overlay-frame overlay-at-${state.position}`} dir={dir}>
      {content}
    </div>
  );
}

function useOverlayEvents(dispatch: (action: OverlayAction) => void) {
  useEffect(() => {
    const stops: Array<Promise<() => Promise<void>>> = [];
    const on = <T,>(event: string, handle: (payload: T) => void) =>
      stops.push(listen<T>(event, (record) => handle(record.payload)));
    let slowTimer: ReturnType<typeof setTimeout> | undefined;
    const clearSlowTimer = () => {
      if (slowTimer !== undefined) clearTimeout(slowTimer);
      slowTimer = undefined;
    };

    on<string>("show-overlay", (mode) => {
      dispatch({ type: "show", mode });
      void syncLanguageFromSettings();
      commands
        .getAppSettings()
        .then((result) => {
          if (result.status === "ok") dispatch({ type: "position", position: result.data.overlay_position as Position });
        })
        .catch(() => {});
    });
    on<string>("overlay-placement", (position) => dispatch({ type: "position", position: position as Position }));
    on<null>("hide-overlay", () => dispatch({ type: "hide" }));
    on<null>("recording-ready", () => dispatch({ type: "ready" }));
    on<unknown>("dictation-notice", (notice) => {
      dispatch({ type: "notice", notice });
      void syncLanguageFromSettings();
    });
    on<unknown>("mic-level", (level) => dispatch({ type: "level", level }));
    on<{ event_type?: string }>("model-state-changed", (payload) => {
      const kind = payload?.event_type;
      if (kind === "loading_started") {
        clearSlowTimer();
        dispatch({ type: "loading-started" });
        slowTimer = setTimeout(() => dispatch({ type: "loading-slow" }), SLOW_LOAD_MS);
      } else if (kind === "loading_completed" || kind === "loading_failed") {
        clearSlowTimer();
        dispatch({ type: "loading-ended" });
      }
    });
    stops.push(events.streamTextEvent.listen((record) => dispatch({ type: "text", text: record.payload })));
    stops.push(events.streamPhaseEvent.listen((record) => dispatch({ type: "phase", payload: record.payload })));
    // The overlay lives as long as its page; the subscriptions are only dropped in development
    // re-mounts.
    return () => {
      clearSlowTimer();
      for (const stop of stops) stop.then((s) => s()).catch(() => {});
    };
  }, [dispatch]);
}

type OverlayState = typeof initialOverlayState;

function CancelButton() {
  const { t } = useTranslation();
  return (
    <button
      type="button"
      className="overlay-button overlay-cancel"
      aria-label={t("overlay.cancel")}
      title={t("overlay.cancel")}
      onClick={() => commands.cancelOperation().catch(() => {})}
    >
      <X size={14} strokeWidth={2.5} />
    </button>
  );
}

function FinishButton() {
  const { t } = useTranslation();
  return (
    <button
      type="button"
      className="overlay-button overlay-finish"
      aria-label={t("overlay.finish")}
      title={t("overlay.finish")}
      onClick={() => commands.finishRecording().catch(() => {})}
    >
      <Check size={14} strokeWidth={3} />
    </button>
  );
}

function Spinner({ label }: { label?: string }) {
  return (
    <span className="overlay-spinner" role={label ? "img" : undefined} aria-label={label} title={label}>
      <Loader2 size={14} />
    </span>
  );
}

function CompactPill({ state, label }: { state: OverlayState; label: string }) {
  const busy = state.mode === "transcribing" || state.mode === "processing";
  const vertical = state.position === "left" || state.position === "right";
  const classes = ["overlay-pill", busy ? "overlay-pill-busy" : "", vertical ? "overlay-pill-vertical" : ""].join(" ");
  return (
    <div className={classes} {...{ [DRAG_ATTRIBUTE]: "deep" }} data-mode={state.mode} data-window-shape>
      <div className="overlay-bar">
        <div className="overlay-bar-start">
          <CancelButton />
        </div>
        {busy ? (
          vertical ? (
            <div className="overlay-bar-middle">
              <Spinner label={label} />
            </div>
          ) : (
            <>
              <div className="overlay-bar-middle overlay-label">{label}</div>
              <div className="overlay-bar-end">
                <Spinner />
              </div>
            </>
          )
        ) : (
          <>
            <div className="overlay-bar-middle">
              <EmberMeter level={state.level} ready={state.ready} vertical={vertical} dotSize={5} />
            </div>
            <div className="overlay-bar-end">
              <FinishButton />
            </div>
          </>
        )}
      </div>
    </div>
  );
}

// Why a dictation typed nothing, or what of it was not kept, in the user's language.
function NoticeCard({ notice }: { notice: Notice }) {
  const { t } = useTranslation();
  return (
    <div className="overlay-card overlay-notice" role="status" data-notice={notice.kind} {...{ [DRAG_ATTRIBUTE]: "deep" }} data-window-shape>
      <AlertCircle size={16} className="overlay-notice-icon" aria-hidden="true" />
      <span className="overlay-notice-text">{t(NOTICE_TEXT[notice.kind], { reason: notice.reason })}</span>
    </div>
  );
}

function StreamingCard({
  state,
  dispatch,
  workingLabel,
}: {
  state: OverlayState;
  dispatch: (action: OverlayAction) => void;
  workingLabel: string;
}) {
  const { t } = useTranslation();
  const region = useRef<HTMLDivElement>(null);
  const { committed, tentative } = state.text;
  const hasText = committed !== "" || tentative !== "";
  const working = state.phase === "working";
  const showLoading = state.loadingSlow && !working && !hasText;
  const open = hasText || showLoading || (state.loadingSeen && !working);
  const width = open ? 340 : working && !hasText ? 152 : 160;

  // After each change of the text: measure, and follow the end while sticking to it.
  useLayoutEffect(() => {
    const el = region.current;
    if (!el) return;
    const overflowing = el.scrollHeight > el.clientHeight + 1;
    if (overflowing !== state.overflowing) dispatch({ type: "overflowing", overflowing });
    if (state.stickToBottom) el.scrollTop = el.scrollHeight;
  });

  const onScroll = () => {
    const el = region.current;
    if (!el) return;
    const stick = el.scrollHeight - el.scrollTop - el.clientHeight <= 16;
    if (stick !== state.stickToBottom) dispatch({ type: "stick", stick });
  };

  const fade = state.position !== "top" || state.overflowing;
  const transcript = open ? (
    <div
      ref={region}
      className={fade ? "overlay-transcript overlay-transcript-fade" : "overlay-transcript"}
      {...{ [DRAG_ATTRIBUTE]: "false" }}
      onScroll={onScroll}
      data-overflowing={state.overflowing}
    >
      {showLoading ? <span className="overlay-muted">{t("overlay.loadingModel")}</span> : null}
      {committed !== "" ? <span className="overlay-committed">{committed + " "}</span> : null}
      <span className="overlay-tentative">{tentative}</span>
      {!working && !showLoading ? <span className="overlay-caret" /> : null}
    </div>
  ) : null;

  const bar = working ? (
    <div className="overlay-bar">
      <div className="overlay-bar-start">
        <CancelButton />
      </div>
      <div className="overlay-bar-middle overlay-label">{state.workKind === "polishing" ? t("overlay.processing") : workingLabel}</div>
      <div className="overlay-bar-end">
        <Spinner />
      </div>
    </div>
  ) : (
    <div className="overlay-bar">
      <div className="overlay-bar-start">
        <CancelButton />
      </div>
      <div className="overlay-bar-middle">
        <FireSwirl level={state.ready ? state.level : 0} size={13} style={{ opacity: state.ready ? 1 : 0.45 }} />
        <EmberMeter level={state.level} ready={state.ready} />
      </div>
      <div className="overlay-bar-end">
        <span className="overlay-time">{formatRecordingTime(state.seconds)}</span>
        <FinishButton />
      </div>
    </div>
  );

  return (
    <div
      className={open ? "overlay-card overlay-card-open" : "overlay-card"}
      style={{ width }}
      {...{ [DRAG_ATTRIBUTE]: "deep" }}
      data-mode="streaming"
      data-window-shape
    >
      {state.position === "top" ? (
        <>
          {bar}
          {transcript}
        </>
      ) : (
        <>
          {transcript}
          {bar}
        </>
      )}
    </div>
  );
}

export default RecordingOverlay;
