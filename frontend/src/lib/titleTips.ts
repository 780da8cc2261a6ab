// The tooltips of elements with a title, drawn by the page. The desktop shell keeps the web view
// from opening tooltip windows of its own: on X desktops without a compositor (openbox, i3 and
// the like) GTK draws those as empty black boxes over the control. A blank title shows nothing.
const INSTALLED_FLAG = "__VELTO_TITLE_TIPS__";
export const TIP_CLASS = "velto-title-tip";
// About as long as GTK waits before showing a tooltip.
export const TIP_DELAY_MS = 500;
const GAP = 6;
const MARGIN = 4;

// The text an element's tooltip shows: its title without surrounding space, or none.
export function tipText(el: Element | null): string | null {
  const text = el?.getAttribute("title")?.trim();
  return text ? text : null;
}

export interface TipPlace {
  left: number;
  top: number;
}

// Where a tip of `tip` size goes for a control at `anchor`: centred below it, above it when the
// window has no room below, and kept inside the window.
export function placeTip(
  anchor: { left: number; top: number; width: number; height: number },
  tip: { width: number; height: number },
  view: { width: number; height: number },
): TipPlace {
  const maxLeft = Math.max(MARGIN, view.width - tip.width - MARGIN);
  const left = Math.min(Math.max(anchor.left + anchor.width / 2 - tip.width / 2, MARGIN), maxLeft);
  const below = anchor.top + anchor.height + GAP;
  const above = anchor.top - GAP - tip.height;
  const top = below + tip.height + MARGIN <= view.height || above < MARGIN ? below : above;
  return { left: Math.round(left), top: Math.round(Math.max(MARGIN, top)) };
}

function tipElement(doc: Document): HTMLDivElement {
  const tip = doc.createElement("div");
  tip.className = TIP_CLASS;
  tip.setAttribute("role", "tooltip");
  tip.hidden = true;
  // Inline, so every page of the application gets it without a stylesheet of its own; dark in
  // every theme, like the desktop's own tooltips.
  tip.style.cssText = [
    "position: fixed",
    "z-index: 2147483647",
    "pointer-events: none",
    "max-width: min(360px, calc(100vw - 8px))",
    "padding: 5px 8px",
    "border-radius: 6px",
    "border: 1px solid rgba(255, 255, 255, 0.14)",
    "background: #26231f",
    "color: #fbf8f4",
    "font: 500 12px/1.35 Montserrat, system-ui, sans-serif",
    "white-space: pre-line",
    "overflow-wrap: anywhere",
    "box-shadow: 0 4px 14px rgba(0, 0, 0, 0.22)",
  ].join(";");
  doc.body.appendChild(tip);
  return tip;
}

// Shows the title of the element under the pointer after a short rest, until the pointer leaves
// it, a button or key is pressed, or the page scrolls. Installs once per page.
export function installTitleTips(doc: Document = document): void {
  const win = doc.defaultView as (Window & { [INSTALLED_FLAG]?: boolean }) | null;
  if (!win || win[INSTALLED_FLAG]) return;
  win[INSTALLED_FLAG] = true;
  let target: Element | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let tip: HTMLDivElement | null = null;

  const hide = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    target = null;
    if (tip) tip.hidden = true;
  };
  const show = () => {
    timer = undefined;
    const text = target?.isConnected ? tipText(target) : null;
    if (!target || !text) return hide();
    tip ??= tipElement(doc);
    tip.textContent = text;
    tip.style.left = "0px";
    tip.style.top = "0px";
    tip.hidden = false;
    const a = target.getBoundingClientRect();
    const place = placeTip(
      { left: a.left, top: a.top, width: a.width, height: a.height },
      { width: tip.offsetWidth, height: tip.offsetHeight },
      { width: doc.documentElement.clientWidth, height: doc.documentElement.clientHeight },
    );
    tip.style.left = `${place.left}px`;
    tip.style.top = `${place.top}px`;
  };
  doc.addEventListener(
    "mouseover",
    (e) => {
      const over = e.target instanceof Element ? e.target.closest("[title]") : null;
      if (over === target) return;
      hide();
      if (!over || !tipText(over)) return;
      target = over;
      timer = setTimeout(show, TIP_DELAY_MS);
    },
    true,
  );
  doc.addEventListener(
    "mouseout",
    (e) => {
      // Out of the window altogether.
      if (!(e as MouseEvent).relatedTarget) hide();
    },
    true,
  );
  for (const type of ["mousedown", "keydown", "wheel", "scroll"]) doc.addEventListener(type, hide, true);
  win.addEventListener("blur", hide);
}
