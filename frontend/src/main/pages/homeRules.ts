// What the home page shows of a dictation.
export interface ShownEntry {
  transcription_text: string;
  post_processed_text?: string | null;
}

// The post-processed text when there is one, else the transcript; trimmed.
export function shownText(entry: ShownEntry): string {
  const processed = entry.post_processed_text?.trim();
  return processed ? processed : entry.transcription_text.trim();
}
