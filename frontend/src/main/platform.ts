// The operating system the page runs on, as the shell's OS plugin reports it.
import { osInfo } from "../lib/ipc";

export type PlatformClass = "macos" | "windows" | "other";

export function platformName(): string {
  try {
    return osInfo().platform;
  } catch {
    return "unknown";
  }
}

export function platformClass(name: string = platformName()): PlatformClass {
  return name === "macos" ? "macos" : name === "windows" ? "windows" : "other";
}
