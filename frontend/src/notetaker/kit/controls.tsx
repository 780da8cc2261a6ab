// The small controls the notetaker's pages and the notes library are built from: buttons, tabs,
// avatars and tiles, empty states, switches, selects, chips and settings rows.
import { ChevronDown, X } from "lucide-react";
import { forwardRef, useRef, type ButtonHTMLAttributes, type ElementType, type KeyboardEvent, type ReactNode } from "react";
import { withoutMarkup } from "./format";

const cx = (...names: Array<string | false | null | undefined>) => names.filter(Boolean).join(" ");

export type KitButtonVariant = "primary" | "record" | "secondary" | "ghost" | "danger";

export interface KitButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: KitButtonVariant;
  size?: "md" | "sm";
}

export const KitButton = forwardRef<HTMLButtonElement, KitButtonProps>(function KitButton(
  { variant = "secondary", size = "md", className, type = "button", ...rest },
  ref,
) {
  return <button ref={ref} type={type} className={cx("nt-btn", `nt-btn-${variant}`, `nt-btn-${size}`, className)} {...rest} />;
});

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "children"> {
  label: string;
  icon: ReactNode;
  size?: "md" | "sm";
  bordered?: boolean;
  active?: boolean;
  children?: ReactNode;
}

// The label is the accessible name and the tooltip.
export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { label, icon, size = "md", bordered = false, active = false, className, type = "button", children, ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      aria-label={label}
      title={label}
      className={cx("nt-icon-btn", `nt-icon-btn-${size}`, bordered && "is-bordered", active && "is-active", children !== undefined && "has-text", className)}
      {...rest}
    >
      {icon}
      {children}
    </button>
  );
});

export function SectionLabel({ children, as: Tag = "h2" }: { children: ReactNode; as?: ElementType }) {
  return <Tag className="nt-section-label">{children}</Tag>;
}

export function KeyCap({ children }: { children: ReactNode }) {
  return <kbd className="nt-keycap">{children}</kbd>;
}

export interface TabItem<K extends string> {
  key: K;
  label: ReactNode;
  count?: number | null;
}

export interface TabsProps<K extends string> {
  label: string;
  items: ReadonlyArray<TabItem<K>>;
  value: K;
  onChange: (key: K) => void;
  right?: ReactNode;
  idPrefix?: string;
}

// Only the selected tab is in the tab order; the arrows move to the next or previous tab, wrapping.
export function Tabs<K extends string>({ label, items, value, onChange, right, idPrefix }: TabsProps<K>) {
  const list = useRef<HTMLDivElement>(null);
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
    e.preventDefault();
    const at = Math.max(0, items.findIndex((i) => i.key === value));
    const next = items[(at + (e.key === "ArrowRight" ? 1 : items.length - 1)) % items.length];
    onChange(next.key);
    requestAnimationFrame(() => list.current?.querySelector<HTMLElement>(`[data-tab="${next.key}"]`)?.focus());
  };
  return (
    <div className="nt-tabs">
      <div className="nt-tablist" role="tablist" aria-label={label} ref={list} onKeyDown={onKey}>
        {items.map((item) => {
          const selected = item.key === value;
          return (
            <button
              key={item.key}
              type="button"
              role="tab"
              id={idPrefix ? `${idPrefix}-${item.key}` : undefined}
              data-tab={item.key}
              aria-selected={selected}
              tabIndex={selected ? 0 : -1}
              className={cx("nt-tab", selected && "is-selected")}
              onClick={() => onChange(item.key)}
            >
              {item.label}
              {item.count !== undefined && item.count !== null ? <span className="nt-tab-count">{item.count}</span> : null}
            </button>
          );
        })}
      </div>
      {right ? <div className="nt-tabs-right">{right}</div> : null}
    </div>
  );
}

export function Avatar({ name, label, size = 24, you = false }: { name: string; label: string; size?: number; you?: boolean }) {
  return (
    <span
      className={cx("nt-avatar", you && "is-you")}
      title={withoutMarkup(name).replace(/\s+/g, " ").trim()}
      style={{ width: size, height: size, fontSize: Math.max(9, Math.round(size * 0.4)) }}
    >
      {label}
    </span>
  );
}

export function Tile({ label, hue, size = 32 }: { label: string; hue: number; size?: number }) {
  return (
    <span
      className="nt-tile"
      aria-hidden="true"
      style={{ width: size, height: size, fontSize: Math.round(size * 0.38), ["--tile-hue" as string]: String(hue) }}
    >
      {label}
    </span>
  );
}

export interface AvatarStackProps {
  names: readonly string[];
  initials: (name: string) => string;
  max?: number;
  size?: number;
  title?: string;
}

export function AvatarStack({ names, initials, max = 3, size = 24, title }: AvatarStackProps) {
  if (names.length === 0) return null;
  const shown = names.slice(0, max);
  const rest = names.length - shown.length;
  return (
    <span className="nt-avatar-stack" title={title}>
      {shown.map((name, i) => {
        const letters = initials(name);
        return <Avatar key={`${i}-${name}`} name={name} label={size <= 22 ? Array.from(letters)[0] ?? "" : letters} size={size} />;
      })}
      {rest > 0 ? <span className="nt-avatar-more">+{rest}</span> : null}
    </span>
  );
}

export function EmptyState({ icon, title, body, actions }: { icon?: ReactNode; title: ReactNode; body?: ReactNode; actions?: ReactNode }) {
  return (
    <div className="nt-empty">
      {icon ? <div className="nt-empty-icon">{icon}</div> : null}
      <div className="nt-empty-title">{title}</div>
      {body ? <p className="nt-empty-body">{body}</p> : null}
      {actions ? <div className="nt-empty-actions">{actions}</div> : null}
    </div>
  );
}

export function Switch({ checked, onChange, disabled = false, label }: { checked: boolean; onChange: (value: boolean) => void; disabled?: boolean; label?: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={cx("nt-switch", checked && "is-on")}
      onClick={() => onChange(!checked)}
    >
      <span className="nt-switch-knob" />
    </button>
  );
}

export interface SelectOption {
  value: string;
  label: string;
}

export function Select({ value, options, onChange, disabled = false, label }: { value: string; options: readonly SelectOption[]; onChange: (value: string) => void; disabled?: boolean; label?: string }) {
  return (
    <span className={cx("nt-select", disabled && "is-disabled")}>
      <select value={value} disabled={disabled} aria-label={label} onChange={(e) => onChange(e.target.value)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      <ChevronDown size={14} aria-hidden="true" />
    </span>
  );
}

export function Chip({ children, onRemove, removeLabel }: { children: ReactNode; onRemove?: () => void; removeLabel?: string }) {
  return (
    <span className="nt-chip">
      <span className="nt-chip-text">{children}</span>
      {onRemove ? (
        <button type="button" className="nt-chip-remove" aria-label={removeLabel} title={removeLabel} onClick={onRemove}>
          <X size={11} aria-hidden="true" />
        </button>
      ) : null}
    </span>
  );
}

export function SettingsSection({ title, description, children }: { title?: ReactNode; description?: ReactNode; children: ReactNode }) {
  return (
    <section className="nt-settings-section">
      {title ? <h3 className="nt-settings-section-title">{title}</h3> : null}
      {description ? <p className="nt-settings-section-description">{description}</p> : null}
      <div className="nt-settings-rows">{children}</div>
    </section>
  );
}

export interface SettingsRowProps {
  title: ReactNode;
  description?: ReactNode;
  control?: ReactNode;
  disabled?: boolean;
  stacked?: boolean;
}

export function SettingsRow({ title, description, control, disabled = false, stacked = false }: SettingsRowProps) {
  return (
    <div className={cx("nt-settings-row", stacked && "is-stacked", disabled && "is-disabled")} aria-disabled={disabled || undefined}>
      <div className="nt-settings-row-text">
        <div className="nt-settings-row-title">{title}</div>
        {description ? <div className="nt-settings-row-description">{description}</div> : null}
      </div>
      {control !== undefined ? <div className="nt-settings-row-control">{control}</div> : null}
    </div>
  );
}
