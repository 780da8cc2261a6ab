// The overlay's whole state and how each event changes it.
import { normaliseLevel } from "../components/meter";

export type Position = "top" | "bottom" | "left" | "right";
export type Mode = "recording" | "streaming" | "transcribing" | "processing";

export const SLOW_LOAD_MS = 2000;

// What a dictation tells the user when its words did not land or were not all kept, as the back
// end names it, with the failure's own text for the last two.
export type NoticeKind = "no_sound" | "no_speech" | "recording_not_saved" | "not_kept";
export interface Notice {
  kind: NoticeKind;
  reason: string;
}
const NOTICE_KINDS: readonly string[] = ["no_sound", "no_speech", "recording_not_saved", "not_kept"];

export function normaliseNotice(value: unknown): Notice | null {
  if (typeof value !== "object" || value === null) return null;
  const { kind, reason } = value as { kind?: unknown; reason?: unknown };
  if (typeof kind !== "string" || !NOTICE_KINDS.includes(kind)) return null;
  return { kind: kind as NoticeKind, reason: typeof reason === "string" ? reason : "" };
}

export interface OverlayState {
  visible: boolean;
  mode: string;
  ready: boolean;
  modelLoading: boolean;
  loadingSlow: boolean;
  loadingSeen: boolean;
  level: number;
  text: { committed: string; tentative: string };
  phase: "listening" | "working";
  workKind: "transcribing" | "polishing";
  seconds: number;
  run: number;
  position: Position;
  overflowing: boolean;
  stickToBottom: boolean;
  notice: Notice | null;
}

export const initialOverlayState: OverlayState = {
  visible: false,
  mode: "recording",
  ready: false,
  modelLoading: false,
  loadingSlow: false,
  loadingSeen: false,
  level: 0,
  text: { committed: "", tentative: "" },
  phase: "listening",
  workKind: "transcribing",
  seconds: 0,
  run: 0,
  position: "bottom",
  overflowing: false,
  stickToBottom: true,
  notice: null,
};

const POSITIONS: readonly string[] = ["top", "bottom", "left", "right"];

export function normalisePosition(value: unknown): Position {
  return typeof value === "string" && POSITIONS.includes(value) ? (value as Position) : "bottom";
}

export type OverlayAction =
  | { type: "show"; mode: string }
  | { type: "hide" }
  | { type: "ready" }
  | { type: "level"; level: unknown }
  | { type: "position"; position: unknown }
  | { type: "text"; text: { committed?: string | null; tentative?: string | null } | null | undefined }
  | { type: "phase"; payload: { phase?: string | null; kind?: string | null } | null | undefined }
  | { type: "loading-started" }
  | { type: "loading-slow" }
  | { type: "loading-ended" }
  | { type: "loading-seen" }
  | { type: "tick" }
  | { type: "overflowing"; overflowing: boolean }
  | { type: "stick"; stick: boolean }
  | { type: "notice"; notice: unknown };

export function overlayReducer(state: OverlayState, action: OverlayAction): OverlayState {
  switch (action.type) {
    case "show": {
      let next = { ...state };
      if (action.mode === "recording" || action.mode === "streaming") {
        next = { ...next, ready: false, level: 0, text: { committed: "", tentative: "" } };
      }
      next.mode = action.mode;
      next.notice = null;
      if (action.mode === "streaming") {
        next = {
          ...next,
          phase: "listening",
          workKind: "transcribing",
          seconds: 0,
          loadingSeen: false,
          run: state.run + 1,
          stickToBottom: true,
          overflowing: false,
        };
      }
      next.visible = true;
      return next;
    }
    case "hide":
      return { ...state, visible: false, ready: false, notice: null };
    case "notice": {
      const notice = normaliseNotice(action.notice);
      return notice ? { ...state, visible: true, mode: "notice", notice } : state;
    }
    case "ready":
      return { ...state, seconds: 0, ready: true };
    case "level":
      return { ...state, level: normaliseLevel(action.level) };
    case "position":
      return { ...state, position: normalisePosition(action.position) };
    case "text":
      return {
        ...state,
        text: { committed: action.text?.committed ?? "", tentative: action.text?.tentative ?? "" },
      };
    case "phase": {
      const phase = action.payload?.phase === "working" ? "working" : "listening";
      const kind = action.payload?.kind;
      return {
        ...state,
        phase,
        workKind: kind === "polishing" || kind === "transcribing" ? kind : state.workKind,
      };
    }
    case "loading-started":
      return { ...state, modelLoading: true, loadingSlow: false };
    case "loading-slow":
      return { ...state, loadingSlow: true };
    case "loading-ended":
      return { ...state, modelLoading: false, loadingSlow: false };
    case "loading-seen":
      return state.loadingSeen ? state : { ...state, loadingSeen: true };
    case "tick":
      return { ...state, seconds: state.seconds + 1 };
    case "overflowing":
      return { ...state, overflowing: action.overflowing };
    case "stick":
      return { ...state, stickToBottom: action.stick };
  }
}
