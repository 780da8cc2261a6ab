// The level meter's arithmetic: 6 level bands ("columns") of 3 dots each.

export const METER_COLUMNS = 6;
export const METER_DOTS = 3;
export const UNLIT = "#3a2a22";
export const PULSE = "#7a3a26";
export const LIT_COLOURS = ["#E0452B", "#F26B3A", "#F78C3B", "#FFA041", "#FFB347", "#FFD166"] as const;

// A level as the meter reads it: anything but a finite number is silence; limited to 0..1.
export function normaliseLevel(level: unknown): number {
  if (typeof level !== "number" || !Number.isFinite(level)) return 0;
  return Math.min(1, Math.max(0, level));
}

// Intensity 0..1 of dot `dot` (0..2) in column `column` (0..5). The outer dots start half a band
// later than the middle one, so each column lights its middle dot first.
export function dotIntensity(level: unknown, column: number, dot: number, ready: boolean): number {
  if (!ready) return 0;
  const v = normaliseLevel(level) * 6.5 - (dot === 1 ? 0 : 0.5);
  return Math.min(1, Math.max(0, v - column));
}

function channels(hex: string): [number, number, number] {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

// The intensity as a whole percent, halves upwards (0.39 → 39, 0.745 → 75).
export function intensityPercent(intensity: number): number {
  return Math.floor(intensity * 100 + 0.5 + 1e-9);
}

// The dot's colour: the lit colour mixed into the unlit one by the intensity in whole percent.
export function dotColour(column: number, intensity: number): string {
  const lit = LIT_COLOURS[column];
  const percent = intensityPercent(intensity);
  if (percent <= 0) return UNLIT;
  if (percent >= 100) return lit;
  const a = channels(lit);
  const b = channels(UNLIT);
  const mix = a.map((c, i) => Math.round((c * percent + b[i] * (100 - percent)) / 100));
  return `rgb(${mix[0]}, ${mix[1]}, ${mix[2]})`;
}

// A glowing dot's shadow, or none.
export function dotGlow(column: number, intensity: number): string {
  if (intensity <= 0.35) return "none";
  const [r, g, b] = channels(LIT_COLOURS[column]);
  return `0 0 ${(intensity * 4).toFixed(1)}px rgba(${r}, ${g}, ${b}, 0.5)`;
}

// Grid cell (1-based) of a dot: horizontally the level grows to the right, vertically upwards.
export function dotCell(column: number, dot: number, vertical: boolean): { row: number; col: number } {
  return vertical ? { row: METER_COLUMNS - column, col: dot + 1 } : { row: dot + 1, col: column + 1 };
}

// Recording time as minutes:seconds (0:07, 1:05, 12:00); minutes are not limited.
export function formatRecordingTime(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}
