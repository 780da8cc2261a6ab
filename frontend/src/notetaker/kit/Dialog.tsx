// A modal dialog over a dimmed backdrop, and the focus trap it keeps while open.
import { X } from "lucide-react";
import { useEffect, useRef, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { cycleTab } from "../../lib/focusCycle";
import { IconButton } from "./controls";

// While open: remembers the focused element, stops the page behind from scrolling, moves the
// focus (next frame) to the element marked for autofocus or the container, closes on Escape and
// cycles Tab and Shift+Tab through the container's visible focusable elements. On closing, the
// scrolling and the focus come back.
export function useFocusTrap(open: boolean, onClose: () => void, container: RefObject<HTMLElement | null>): void {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!open) return;
    const previous = document.activeElement as HTMLElement | null;
    const overflow = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    const frame = requestAnimationFrame(() => {
      // A Tab pressed before this frame has already moved the focus into the dialog: it stays.
      if (container.current?.contains(document.activeElement)) return;
      const target = container.current?.querySelector<HTMLElement>("[data-autofocus]") ?? container.current;
      target?.focus();
    });
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        close.current();
        return;
      }
      if (container.current) cycleTab(e, container.current);
    };
    document.addEventListener("keydown", onKey);
    return () => {
      cancelAnimationFrame(frame);
      document.removeEventListener("keydown", onKey);
      document.body.style.overflow = overflow;
      previous?.focus?.();
    };
  }, [open, container]);
}

export interface KitDialogProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  description?: ReactNode;
  closeLabel: string;
  footer?: ReactNode;
  className?: string;
  children?: ReactNode;
}

export function KitDialog({ open, onClose, title, description, closeLabel, footer, className, children }: KitDialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  useFocusTrap(open, onClose, panel);
  if (!open) return null;
  // On the document's body, as the menus are: inside a page still running its entry animation
  // (a transform) the fixed backdrop would cover that page only and jump when the animation ends.
  return createPortal(
    <div className="nt-dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={panel} className={["nt-dialog", className ?? ""].join(" ").trim()} role="dialog" aria-modal="true" aria-label={typeof title === "string" ? title : undefined} tabIndex={-1}>
        <div className="nt-dialog-head">
          {title ? <h2 className="nt-dialog-title">{title}</h2> : <span />}
          <IconButton label={closeLabel} icon={<X size={15} aria-hidden="true" />} size="sm" onClick={onClose} className="nt-dialog-close" />
        </div>
        {description ? <p className="nt-dialog-description">{description}</p> : null}
        {children}
        {footer ? <div className="nt-dialog-footer">{footer}</div> : null}
      </div>
    </div>,
    document.body,
  );
}
