// Writes a text to the clipboard through the shell, or through the web view's own clipboard
// when the shell refuses. Answers whether either worked.
import { writeClipboardText } from "../lib/ipc";

export async function copyText(text: string): Promise<boolean> {
  try {
    await writeClipboardText(text);
    return true;
  } catch {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      return false;
    }
  }
}
