// A floating menu anchored to an element or a point, drawn in a layer above the page.
import { Check } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export const MENU_MARGIN = 8;
export const MENU_GAP = 4;

// Below the anchor, aligned to its start or end and held inside the window; above the anchor when
// it would end less than the margin above the window's bottom.
export function placeMenu(
  anchor: Rect,
  menu: { width: number; height: number },
  view: { width: number; height: number },
  align: "start" | "end",
): { left: number; top: number } {
  const wanted = align === "start" ? anchor.left : anchor.right - menu.width;
  const left = Math.max(MENU_MARGIN, Math.min(wanted, view.width - menu.width - MENU_MARGIN));
  let top = anchor.bottom + MENU_GAP;
  if (top + menu.height > view.height - MENU_MARGIN) top = Math.max(MENU_MARGIN, anchor.top - menu.height - MENU_GAP);
  return { left, top };
}

export type MenuAnchor = HTMLElement | null | { x: number; y: number };

const ITEM = '[role="menuitem"]:not([aria-disabled="true"]), [role="menuitemradio"]:not([aria-disabled="true"]), [role="menuitemcheckbox"]:not([aria-disabled="true"])';
const FIRST_FOCUS = '[data-autofocus], [role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"], input, button';

function anchorRect(anchor: MenuAnchor): Rect | null {
  if (!anchor) return null;
  if (anchor instanceof HTMLElement) return anchor.getBoundingClientRect();
  return { left: anchor.x, right: anchor.x, top: anchor.y, bottom: anchor.y };
}

export interface MenuProps {
  open: boolean;
  onClose: () => void;
  anchor: MenuAnchor;
  align?: "start" | "end";
  role?: string;
  label?: string;
  width?: number;
  className?: string;
  children: ReactNode;
}

export function Menu({ open, onClose, anchor, align = "start", role = "menu", label, width, className, children }: MenuProps) {
  const panel = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const close = useRef(onClose);
  close.current = onClose;
  const anchorKey = anchor instanceof HTMLElement || !anchor ? anchor : `${anchor.x},${anchor.y}`;

  useLayoutEffect(() => {
    if (!open) {
      setPlace(null);
      return;
    }
    const rect = anchorRect(anchor);
    const el = panel.current;
    if (!rect || !el) return;
    const size = el.getBoundingClientRect();
    setPlace(placeMenu(rect, { width: size.width, height: size.height }, { width: window.innerWidth, height: window.innerHeight }, align));
  }, [open, anchorKey, align]); // eslint-disable-line react-hooks/exhaustive-deps

  // Once placed, the focus moves into the menu.
  useEffect(() => {
    if (!open || !place) return;
    panel.current?.querySelector<HTMLElement>(FIRST_FOCUS)?.focus();
  }, [open, place !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node;
      if (panel.current?.contains(target)) return;
      if (anchor instanceof HTMLElement && anchor.contains(target)) return;
      close.current();
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        e.preventDefault();
        close.current();
      }
    };
    const onAway = () => close.current();
    document.addEventListener("mousedown", onPress, true);
    document.addEventListener("keydown", onKey, true);
    window.addEventListener("blur", onAway);
    window.addEventListener("resize", onAway);
    return () => {
      document.removeEventListener("mousedown", onPress, true);
      document.removeEventListener("keydown", onKey, true);
      window.removeEventListener("blur", onAway);
      window.removeEventListener("resize", onAway);
    };
  }, [open, anchorKey]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!open) return null;
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const items = Array.from(panel.current?.querySelectorAll<HTMLElement>(ITEM) ?? []);
    if (items.length === 0) return;
    e.preventDefault();
    const at = items.indexOf(document.activeElement as HTMLElement);
    const down = e.key === "ArrowDown";
    const next = at < 0 ? (down ? 0 : items.length - 1) : (at + (down ? 1 : items.length - 1)) % items.length;
    items[next].focus();
  };
  return createPortal(
    <div
      ref={panel}
      role={role}
      aria-label={label}
      className={["nt-menu", className ?? ""].join(" ").trim()}
      style={{ left: place?.left ?? -10000, top: place?.top ?? -10000, width, visibility: place ? "visible" : "hidden" }}
      onKeyDown={onKeyDown}
    >
      {children}
    </div>,
    document.body,
  );
}

export interface MenuItemProps {
  onSelect?: () => void;
  icon?: ReactNode;
  children: ReactNode;
  checked?: boolean;
  hint?: ReactNode;
  danger?: boolean;
  disabled?: boolean;
  kind?: "item" | "radio" | "check";
}

export function MenuItem({ onSelect, icon, children, checked = false, hint, danger = false, disabled = false, kind = "item" }: MenuItemProps) {
  const role = kind === "radio" ? "menuitemradio" : kind === "check" ? "menuitemcheckbox" : "menuitem";
  return (
    <button
      type="button"
      role={role}
      aria-checked={kind === "item" ? undefined : checked}
      aria-disabled={disabled || undefined}
      tabIndex={-1}
      className={["nt-menu-item", danger ? "is-danger" : "", disabled ? "is-disabled" : ""].join(" ").trim()}
      onClick={() => !disabled && onSelect?.()}
    >
      {kind !== "item" ? <span className="nt-menu-check">{checked ? <Check size={13} aria-hidden="true" /> : null}</span> : null}
      {icon ? <span className="nt-menu-icon">{icon}</span> : null}
      <span className="nt-menu-text">{children}</span>
      {hint !== undefined && hint !== null ? <span className="nt-menu-hint">{hint}</span> : null}
    </button>
  );
}

export function MenuLabel({ children }: { children: ReactNode }) {
  return <div className="nt-menu-label">{children}</div>;
}

export function MenuSeparator() {
  return <div className="nt-menu-separator" role="separator" />;
}
