// Number formats of the about page's performance panel and its plain-text report.

// The snapshot's records as the command list describes them: the figures a reading could not
// give are null.
import type { BatteryState, PerfSnapshot } from "@bindings";
export type { BatteryState, LiveStats, PerfSnapshot, RecordingStats } from "@bindings";

export const DASH = "–";

const known = (v: number | null | undefined): v is number => typeof v === "number" && Number.isFinite(v);

// A value with n decimals and a suffix, or "–".
export function fixed(v: number | null | undefined, decimals: number, suffix = ""): string {
  return known(v) ? `${v.toFixed(decimals)}${suffix}` : DASH;
}

export function speedFactor(v: number | null | undefined): string {
  return known(v) ? `${v.toFixed(1)}×` : DASH;
}

// "1h 2m", "2m 5s", "0s": seconds rounded, minutes and hours rounded down.
export function duration(ms: number): string {
  const s = Math.round(ms / 1000);
  const m = Math.floor(s / 60);
  const h = Math.floor(m / 60);
  if (h >= 1) return `${h}h ${m % 60}m`;
  if (m >= 1) return `${m}m ${s % 60}s`;
  return `${s}s`;
}

export function batteryState(b: BatteryState): "onBattery" | "charging" | "pluggedIn" {
  return b.on_battery ? "onBattery" : b.charging ? "charging" : "pluggedIn";
}

const REPORT_BATTERY = { onBattery: "on battery", charging: "charging", pluggedIn: "plugged in" };

// The copyable report, in English whatever the interface language.
export function perfReport(p: PerfSnapshot): string {
  const lines = [
    `Velto ${p.version} on ${p.os}, ${p.cores} cores`,
    `CPU now: ${fixed(p.cpu_percent, 1, "%")} of one core`,
    `Memory now: ${fixed(p.memory_mb, 0, " MB")} (peak ${fixed(p.peak_memory_mb, 0, " MB")})`,
    `Dictation model: ${p.dictation_model ?? "none"} (${p.dictation_model_loaded ? "loaded" : "not loaded"})`,
  ];
  if (p.battery) lines.push(`Battery: ${fixed(p.battery.percent, 0, "%")}, ${REPORT_BATTERY[batteryState(p.battery)]}`);
  const r = p.recording;
  if (r) {
    lines.push("");
    lines.push(`Recording now: ${r.title} (${duration(r.elapsed_ms)})`);
    lines.push(`  Call model: ${r.call_model ?? "loading"}${known(r.model_load_ms) ? `, loaded in ${(r.model_load_ms / 1000).toFixed(1)} s` : ""}`);
    lines.push(`  Live speed: ${speedFactor(r.realtime_factor)} realtime (${fixed(r.audio_seconds, 0, "")} s of speech in ${fixed(r.compute_seconds, 1, "")} s)`);
    lines.push(`  Last chunk: ${fixed(r.last_chunk_ms, 0, " ms")}`);
    lines.push(`  CPU avg: ${fixed(r.avg_cpu_percent, 1, "%")}, memory peak: ${fixed(r.peak_memory_mb, 0, " MB")}`);
  }
  if (p.recent.length > 0) {
    lines.push("");
    lines.push("Recent calls:");
    for (const c of p.recent) {
      lines.push(
        `  ${c.title}: ${duration(c.duration_ms)} call, ${fixed(c.compute_seconds, 1, "")} s compute (${fixed(c.after_stop_seconds, 1, "")} s after Stop), ` +
          `${speedFactor(c.realtime_factor)} realtime, CPU avg ${fixed(c.avg_cpu_percent, 1, "%")}, memory peak ${fixed(c.peak_memory_mb, 0, " MB")}`,
      );
    }
  }
  return lines.join("\n");
}
