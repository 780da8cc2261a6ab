// Writes a text to the clipboard through the shell, or through the web view's own clipboard
// when the shell refuses. Never throws: answers whether either worked, and writes each failure to
// the console.
import { writeClipboardText } from "../lib/ipc";

export async function copyText(text: string): Promise<boolean> {
  try {
    await writeClipboardText(text);
    return true;
  } catch (e) {
    console.error("Failed to copy to clipboard:", e);
  }
  try {
    if (!navigator.clipboard) throw new Error("The web view has no clipboard");
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    console.error("Failed to copy to clipboard:", e);
    return false;
  }
}
