// Snippets as the editor keeps them: triggers compared after collapsing white space and ignoring
// case, the list's order kept, new snippets at its end.
export interface SnippetItem {
  trigger: string;
  expansion: string;
}

export const MAX_TRIGGER = 80;
export const MAX_EXPANSION = 4000;

export const normaliseTrigger = (text: string) => text.replace(/\s+/g, " ").trim();
export const normaliseExpansion = (text: string) => text.trim();
export const sameTrigger = (a: string, b: string) => normaliseTrigger(a).toLowerCase() === normaliseTrigger(b).toLowerCase();

// Length in characters, not UTF-16 units.
const length = (text: string) => [...text].length;

export type EditorMessage = { key: "snippets.triggerTooLong" | "snippets.expansionTooLong"; max: number } | { key: "snippets.replaces"; trigger: string } | null;

// The one message under the editor, the first that applies. `editing` is the trigger of the
// snippet being edited, null for a new one.
export function editorMessage(list: readonly SnippetItem[], editing: string | null, trigger: string, expansion: string): EditorMessage {
  const t = normaliseTrigger(trigger);
  if (length(t) > MAX_TRIGGER) return { key: "snippets.triggerTooLong", max: MAX_TRIGGER };
  if (length(normaliseExpansion(expansion)) > MAX_EXPANSION) return { key: "snippets.expansionTooLong", max: MAX_EXPANSION };
  if (t !== "" && list.some((s) => sameTrigger(s.trigger, t) && (editing === null || s.trigger !== editing))) return { key: "snippets.replaces", trigger: t };
  return null;
}

export function canSave(trigger: string, expansion: string): boolean {
  const t = normaliseTrigger(trigger);
  const e = normaliseExpansion(expansion);
  return t !== "" && e !== "" && length(t) <= MAX_TRIGGER && length(e) <= MAX_EXPANSION;
}

// The list after saving the draft: snippets with the same trigger go, the new one takes the
// edited one's place or the end of the list.
export function saveSnippet(list: readonly SnippetItem[], editing: string | null, trigger: string, expansion: string): SnippetItem[] {
  const item = { trigger: normaliseTrigger(trigger), expansion: normaliseExpansion(expansion) };
  if (editing === null) return [...list.filter((s) => !sameTrigger(s.trigger, item.trigger)), item];
  const out: SnippetItem[] = [];
  let placed = false;
  for (const s of list) {
    if (!placed && s.trigger === editing) {
      out.push(item);
      placed = true;
    } else if (!sameTrigger(s.trigger, item.trigger)) out.push(s);
  }
  if (!placed) out.push(item);
  return out;
}

export function deleteSnippet(list: readonly SnippetItem[], trigger: string): SnippetItem[] {
  return list.filter((s) => !sameTrigger(s.trigger, trigger));
}
