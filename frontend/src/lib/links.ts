// Which addresses a rendered note may link to or show.

export const WEB_SCHEMES: readonly string[] = ["http:", "https:"];

// The address to open for a link, or null when the link must stay plain text: only absolute
// addresses whose scheme is one of `schemes` (compared without case) are live. White space
// around the address is dropped; control characters and white space inside it make it dead, so
// nothing can hide a scheme from the check.
export function liveLink(href: string | null | undefined, schemes: readonly string[] = WEB_SCHEMES): string | null {
  if (typeof href !== "string") return null;
  const text = href.trim();
  // eslint-disable-next-line no-control-regex
  if (text === "" || /[\u0000-\u0020\u007f-\u009f\u2028\u2029]/.test(text)) return null;
  const scheme = /^([A-Za-z][A-Za-z0-9+.-]*):/.exec(text)?.[1];
  if (!scheme || !schemes.includes(scheme.toLowerCase() + ":")) return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if ((url.protocol === "http:" || url.protocol === "https:") && url.hostname === "") return null;
  return url.href;
}

// A release-note picture is drawn only from the page's own "/release-notes/" folder.
export function isReleaseNoteImage(src: string | null | undefined): boolean {
  return typeof src === "string" && src.startsWith("/release-notes/") && !src.includes("\\") && !src.includes("..");
}
