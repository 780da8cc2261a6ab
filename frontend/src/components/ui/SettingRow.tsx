// The frame every settings page gives its rows, and the small controls inside them.
import { Info, RotateCcw } from "lucide-react";
import type { ReactNode } from "react";

export interface SettingRowProps {
  title: ReactNode;
  description?: ReactNode;
  hint?: ReactNode;
  grouped?: boolean;
  layout?: "horizontal" | "stacked";
  disabled?: boolean;
  // Where the description shows: under the title, or as a tooltip of a small mark beside it.
  descriptionAs?: "text" | "tooltip";
  children?: ReactNode;
}

export function SettingRow({
  title,
  description,
  hint,
  grouped = false,
  layout = "horizontal",
  disabled = false,
  descriptionAs = "text",
  children,
}: SettingRowProps) {
  const classes = ["setting-row", `setting-row-${layout}`, grouped ? "setting-row-grouped" : "setting-card", disabled ? "is-disabled" : ""];
  return (
    <div className={classes.join(" ")} aria-disabled={disabled || undefined}>
      <div className="setting-row-text">
        <div className="setting-row-title">
          {title}
          {description && descriptionAs === "tooltip" && typeof description === "string" ? (
            <span className="setting-row-tip" title={description} aria-label={description} role="img">
              <Info size={12} aria-hidden="true" />
            </span>
          ) : null}
        </div>
        {description && (descriptionAs === "text" || typeof description !== "string") ? <div className="setting-row-description">{description}</div> : null}
        {hint ? <div className="setting-row-hint">{hint}</div> : null}
      </div>
      {children !== undefined ? <div className="setting-row-control">{children}</div> : null}
    </div>
  );
}

export function SettingGroup({ title, description, children }: { title?: ReactNode; description?: ReactNode; children: ReactNode }) {
  return (
    <section className="setting-group">
      {title ? <h3 className="setting-group-title">{title}</h3> : null}
      {description ? <p className="setting-group-description">{description}</p> : null}
      <div className="setting-group-rows">{children}</div>
    </section>
  );
}

export interface ResetButtonProps {
  onClick: () => void;
  disabled?: boolean;
  atDefault?: boolean;
  label?: string;
}

// Shown on hover of its row; absent while the value is at its default.
export function ResetButton({ onClick, disabled = false, atDefault = false, label = "Reset" }: ResetButtonProps) {
  if (atDefault) return null;
  return (
    <button type="button" className="reset-button" onClick={onClick} disabled={disabled} aria-label={label} title={label}>
      <RotateCcw size={12} />
    </button>
  );
}

export function PageHeader({ title, subtitle, actions }: { title: ReactNode; subtitle?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="page-header">
      <div>
        <h1 className="page-title">{title}</h1>
        {subtitle ? <p className="page-subtitle">{subtitle}</p> : null}
      </div>
      {actions ? <div className="page-header-actions">{actions}</div> : null}
    </header>
  );
}
