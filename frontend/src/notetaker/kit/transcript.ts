// Transcript segments as the pages show them: merged into speaker blocks, searched as plain text,
// and written out for the clipboard.
import type { TranscriptSegment } from "../../lib/pendingCommands";
import { elapsedClock, speakerLabel, type Translate } from "./format";

export interface TranscriptBlock {
  speaker: string;
  start_ms: number;
  text: string;
}

export interface FindHit {
  block: number;
  start: number;
  end: number;
}

// Segments in time order; consecutive segments of one speaker become one block, joined by single
// spaces. A segment with only white space neither shows nor splits its speaker's block.
export function mergeBlocks(segments: readonly TranscriptSegment[]): TranscriptBlock[] {
  const blocks: TranscriptBlock[] = [];
  for (const segment of [...segments].sort((a, b) => a.start_ms - b.start_ms)) {
    const text = segment.text.trim();
    if (text === "") continue;
    const last = blocks[blocks.length - 1];
    if (last && last.speaker === segment.speaker) last.text += " " + text;
    else blocks.push({ speaker: segment.speaker, start_ms: segment.start_ms, text });
  }
  return blocks;
}

export const MIN_FIND_LENGTH = 2;

function escapePattern(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// Every non-overlapping match of the query as literal text, ignoring case, in reading order. A
// query shorter than two characters (after trimming) finds nothing.
export function findHits(blocks: readonly TranscriptBlock[], query: string): FindHit[] {
  const q = query.trim();
  if (q.length < MIN_FIND_LENGTH) return [];
  const pattern = new RegExp(escapePattern(q), "giu");
  const hits: FindHit[] = [];
  blocks.forEach((block, index) => {
    for (const m of block.text.matchAll(pattern)) hits.push({ block: index, start: m.index, end: m.index + m[0].length });
  });
  return hits;
}

// "You [00:12]\nHello there" per block, blocks separated by a blank line.
export function transcriptText(blocks: readonly TranscriptBlock[], t: Translate): string {
  return blocks.map((b) => `${speakerLabel(b.speaker, t)} [${elapsedClock(b.start_ms)}]\n${b.text}`).join("\n\n");
}

const HUES = [18, 212, 148, 268, 336, 42, 186] as const;

// A stable hue for a name: a 32-bit signed rolling hash (n × 31 + code point) picks one of seven.
export function hueOfName(name: string): number {
  let n = 0;
  for (const ch of name) n = (Math.imul(n, 31) + (ch.codePointAt(0) ?? 0)) | 0;
  return HUES[Math.abs(n) % HUES.length];
}
