// Adds a style sheet to the document once, at its first use. Constructed sheets are used where
// the web view has them, since a strict content policy refuses inline style elements.
const added = new Set<string>();

export function addStyleOnce(id: string, css: string): void {
  if (added.has(id) || typeof document === "undefined") return;
  added.add(id);
  if ("adoptedStyleSheets" in document && typeof CSSStyleSheet !== "undefined" && "replaceSync" in CSSStyleSheet.prototype) {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(css);
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
    return;
  }
  const style = document.createElement("style");
  style.dataset.velto = id;
  style.textContent = css;
  document.head.appendChild(style);
}
