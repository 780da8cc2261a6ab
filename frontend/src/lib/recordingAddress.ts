// A playable address for a dictation's recording. On Linux the web view cannot load files through
// the asset protocol, so the file is read through the shell's file service and played from an
// in-memory copy; elsewhere the path becomes an asset-protocol address.
import { commands } from "./commands";
import { fileAddress, invoke, osInfo } from "./ipc";

function onLinux(): boolean {
  try {
    return osInfo().platform === "linux";
  } catch {
    return false;
  }
}

// Whether the address is an in-memory copy that its owner must release.
export function isObjectAddress(address: string): boolean {
  return address.startsWith("blob:");
}

export async function recordingAddress(fileName: string): Promise<string | null> {
  try {
    const path = await commands.getAudioFilePath(fileName);
    if (path.status === "error") throw path.error;
    if (!onLinux()) return fileAddress(path.data);
    const bytes = await invoke<Uint8Array>("plugin:fs|read_file", { path: path.data });
    return URL.createObjectURL(new Blob([bytes as BlobPart], { type: "audio/wav" }));
  } catch (e) {
    console.error("Failed to get audio file path:", e);
    return null;
  }
}
