// The live-notes panel's decisions: which meeting's lines to keep, the status line and the steps
// of making the note.
import type { PanelPhase, PanelState, SummaryStep, TranscriptSegment } from "../lib/pendingCommands";

export const STICK_DISTANCE_PX = 48;
export const COPIED_MS = 1500;

export type StepState = "done" | "active" | "todo" | "muted" | "failed";

export interface Step {
  key: "saving" | "transcribing" | "summarizing" | "needsKey" | "done" | "failed";
  state: StepState;
  // Whole percent shown at the end of the transcript step while it runs.
  percent?: number;
  text?: string | null;
}

const ORDER: readonly PanelPhase[] = ["recording", "saving", "transcribing", "summarizing", "done"];

// Done when the phase comes later than the step or the note is done; active when the phase is the
// step itself.
export function stepState(step: PanelPhase, phase: PanelPhase): StepState {
  if (phase === "done") return "done";
  const p = ORDER.indexOf(phase);
  const s = ORDER.indexOf(step);
  if (p > s) return "done";
  return p === s ? "active" : "todo";
}

export function panelSteps(phase: PanelPhase, progress: number, summary: SummaryStep, error: string | null | undefined): Step[] {
  if (phase === "failed") return [{ key: "failed", state: "failed", text: error ?? null }];
  const steps: Step[] = [{ key: "saving", state: stepState("saving", phase) }];
  const transcript: Step = { key: "transcribing", state: stepState("transcribing", phase) };
  if (phase === "transcribing" && progress > 0) transcript.percent = Math.round(progress * 100);
  steps.push(transcript);
  if (summary === "runs") steps.push({ key: "summarizing", state: stepState("summarizing", phase) });
  else if (summary === "needs_key") steps.push({ key: "needsKey", state: "muted" });
  steps.push({ key: "done", state: phase === "done" ? "done" : "todo" });
  return steps;
}

export type PanelStatus = "live" | "paused" | "ready" | "failed" | "processing";

export function panelStatus(phase: PanelPhase, paused: boolean): PanelStatus {
  if (phase === "recording") return paused ? "paused" : "live";
  if (phase === "done") return "ready";
  if (phase === "failed") return "failed";
  return "processing";
}

// Live lines of the current meeting join the list in time order.
export function addSegments(current: readonly TranscriptSegment[], added: readonly TranscriptSegment[]): TranscriptSegment[] {
  return [...current, ...added].sort((a, b) => a.start_ms - b.start_ms);
}

// A panel state of another meeting starts the view afresh.
export function isNewMeeting(current: PanelState | null, next: PanelState): boolean {
  return next.meeting_id !== current?.meeting_id;
}

export function stuckToBottom(scrollHeight: number, scrollTop: number, clientHeight: number): boolean {
  return scrollHeight - scrollTop - clientHeight < STICK_DISTANCE_PX;
}
