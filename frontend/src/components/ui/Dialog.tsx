// A modal over a dimmed backdrop that keeps keyboard focus inside while it is open.
import { X } from "lucide-react";
import { useEffect, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { cycleTab, tabStops } from "../../lib/focusCycle";

export interface DialogProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  description?: ReactNode;
  footer?: ReactNode;
  closeLabel?: string;
  dismissible?: boolean;
  closeOnBackdrop?: boolean;
  showCloseButton?: boolean;
  children?: ReactNode;
}

export function Dialog({
  open,
  onClose,
  title,
  description,
  footer,
  closeLabel = "Close",
  dismissible = true,
  closeOnBackdrop = true,
  showCloseButton = true,
  children,
}: DialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  const latestClose = useRef(onClose);
  latestClose.current = onClose;

  useEffect(() => {
    if (!open) return;
    const previous = document.activeElement as HTMLElement | null;
    const overflow = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    const first = panel.current ? tabStops(panel.current)[0] : undefined;
    (first ?? panel.current)?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && dismissible) {
        e.preventDefault();
        latestClose.current();
        return;
      }
      if (panel.current) cycleTab(e, panel.current);
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.body.style.overflow = overflow;
      previous?.focus?.();
    };
  }, [open, dismissible]);

  if (!open) return null;
  // On the document's body: a page still running its entry animation is transformed, and a fixed
  // backdrop inside it would stand over that page only, then jump once the animation ends.
  return createPortal(
    <div className="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && dismissible && closeOnBackdrop && onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" ref={panel} tabIndex={-1}>
        {title || (showCloseButton && dismissible) ? (
          <div className="dialog-head">
            {title ? <h2 className="dialog-title">{title}</h2> : <span />}
            {showCloseButton && dismissible ? (
              <button type="button" className="dialog-close" onClick={onClose} aria-label={closeLabel} title={closeLabel}>
                <X size={16} />
              </button>
            ) : null}
          </div>
        ) : null}
        {description ? <p className="dialog-description">{description}</p> : null}
        {children}
        {footer ? <div className="dialog-footer">{footer}</div> : null}
      </div>
    </div>,
    document.body,
  );
}
