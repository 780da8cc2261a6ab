// A transcript as speaker blocks, with the hits of a find query marked and the active one kept in
// view; and the way every notetaker page sends the user to the AI settings.
import { useEffect, useMemo, useRef, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../lib/commands";
import { emit } from "../../lib/ipc";
import { elapsedClock, speakerLabel } from "./format";
import { findHits, type FindHit, type TranscriptBlock } from "./transcript";

// Asks the main window to open its AI settings and brings it forward; failures change nothing.
export async function openAiSettings(): Promise<void> {
  try {
    await emit("velto-open-section", "postprocessing");
  } catch {
    // The main window shows what it showed.
  }
  try {
    await commands.showMainWindowCommand();
  } catch {
    // Nothing to report to the user.
  }
}

function markedText(text: string, hits: ReadonlyArray<FindHit & { n: number }>, active: number): ReactNode {
  if (hits.length === 0) return text;
  const parts: ReactNode[] = [];
  let at = 0;
  for (const hit of hits) {
    if (hit.start > at) parts.push(text.slice(at, hit.start));
    parts.push(
      <mark key={hit.n} className={hit.n === active ? "nt-hit is-active" : "nt-hit"} data-hit={hit.n}>
        {text.slice(hit.start, hit.end)}
      </mark>,
    );
    at = hit.end;
  }
  if (at < text.length) parts.push(text.slice(at));
  return parts;
}

export interface TranscriptViewProps {
  blocks: readonly TranscriptBlock[];
  find?: string;
  activeHit?: number;
  compact?: boolean;
}

export function TranscriptView({ blocks, find = "", activeHit = -1, compact = false }: TranscriptViewProps) {
  const { t } = useTranslation();
  const root = useRef<HTMLDivElement>(null);
  const byBlock = useMemo(() => {
    const map = new Map<number, Array<FindHit & { n: number }>>();
    findHits(blocks, find).forEach((hit, n) => {
      const list = map.get(hit.block) ?? [];
      list.push({ ...hit, n });
      map.set(hit.block, list);
    });
    return map;
  }, [blocks, find]);

  useEffect(() => {
    if (activeHit < 0) return;
    const el = root.current?.querySelector<HTMLElement>(`[data-hit="${activeHit}"]`);
    el?.scrollIntoView?.({ block: "center", behavior: "smooth" });
  }, [activeHit, find]);

  return (
    <div ref={root} className={compact ? "nt-transcript is-compact" : "nt-transcript"}>
      {blocks.map((block, i) => (
        <div key={i} className="nt-block" data-speaker={block.speaker}>
          <div className="nt-block-head">
            <span className={block.speaker.trim() === "me" ? "nt-block-speaker is-me" : "nt-block-speaker"}>{speakerLabel(block.speaker, t)}</span>
            <span className="nt-block-time">{elapsedClock(block.start_ms)}</span>
          </div>
          <p className="nt-block-text">{markedText(block.text, byBlock.get(i) ?? [], activeHit)}</p>
        </div>
      ))}
    </div>
  );
}

export default TranscriptView;
