// Version texts of releases and release notes: "v1.2.3", " 0.10.1-beta ", and so on.

export type Version = readonly [number, number, number];

// The leading "major.minor.patch" numbers after trimming and dropping a leading "v" or "V";
// anything after them is ignored. Undefined when the text does not start with three numbers.
export function parseVersion(text: string | null | undefined): Version | undefined {
  if (typeof text !== "string") return undefined;
  const match = /^[vV]?(\d+)\.(\d+)\.(\d+)/.exec(text.trim());
  if (!match) return undefined;
  const numbers = [Number(match[1]), Number(match[2]), Number(match[3])] as const;
  return numbers.every(Number.isSafeInteger) ? numbers : undefined;
}

// Number by number; two versions of which either cannot be read count as equal.
export function compareVersions(a: string | null | undefined, b: string | null | undefined): number {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return 0;
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}
