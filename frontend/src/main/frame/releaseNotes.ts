// The release notes carried with the page, keyed by the version in each file's name.
import { noteVersionFromFileName, type ReleaseNote } from "./frameRules";

const files = import.meta.glob<string>("../../release-notes/*.md", { query: "?raw", import: "default", eager: true });

export function notesFrom(files: Record<string, string>): ReleaseNote[] {
  const notes: ReleaseNote[] = [];
  for (const [path, markdown] of Object.entries(files)) {
    const version = noteVersionFromFileName(path.slice(path.lastIndexOf("/") + 1));
    if (version) notes.push({ version, markdown });
  }
  return notes;
}

export const RELEASE_NOTES: readonly ReleaseNote[] = notesFrom(files);
