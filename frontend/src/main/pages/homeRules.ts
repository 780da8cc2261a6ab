// What the home page shows of a dictation, and how it greets the user.
export interface ShownEntry {
  transcription_text: string;
  post_processed_text?: string | null;
}

// The post-processed text when there is one, else the transcript; trimmed.
export function shownText(entry: ShownEntry): string {
  const processed = entry.post_processed_text?.trim();
  return processed ? processed : entry.transcription_text.trim();
}

// A user who has just finished the first start is welcomed, not welcomed back.
export function greetingKey(onboardedNow: boolean, named: boolean): string {
  if (onboardedNow) return named ? "home.welcomeFirstName" : "home.welcomeFirst";
  return named ? "home.welcomeName" : "home.welcome";
}
