// Buttons, badges, text inputs, switches and sliders in the pages' one style.
import { Loader2 } from "lucide-react";
import { forwardRef, type ButtonHTMLAttributes, type InputHTMLAttributes, type ReactNode, type TextareaHTMLAttributes } from "react";
import { SettingRow } from "./SettingRow";

export type ButtonVariant = "primary" | "record" | "primary-soft" | "secondary" | "ghost" | "danger" | "danger-ghost";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: "sm" | "md" | "lg";
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "primary", size = "md", className, type = "button", ...rest },
  ref,
) {
  return <button ref={ref} type={type} className={["btn", `btn-${variant}`, `btn-${size}`, className ?? ""].join(" ").trim()} {...rest} />;
});

export function Badge({ variant = "primary", children }: { variant?: "primary" | "success" | "secondary"; children: ReactNode }) {
  return <span className={`badge badge-${variant}`}>{children}</span>;
}

export interface TextFieldProps extends InputHTMLAttributes<HTMLInputElement> {
  variant?: "default" | "compact";
}

export const TextField = forwardRef<HTMLInputElement, TextFieldProps>(function TextField({ variant = "default", className, ...rest }, ref) {
  return <input ref={ref} className={["text-field", `text-field-${variant}`, className ?? ""].join(" ").trim()} {...rest} />;
});

export interface TextAreaProps extends TextareaHTMLAttributes<HTMLTextAreaElement> {
  variant?: "default" | "compact";
}

export const TextArea = forwardRef<HTMLTextAreaElement, TextAreaProps>(function TextArea({ variant = "default", className, ...rest }, ref) {
  return <textarea ref={ref} className={["text-area", `text-area-${variant}`, className ?? ""].join(" ").trim()} {...rest} />;
});

export interface ToggleRowProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  isUpdating?: boolean;
  label: ReactNode;
  description?: ReactNode;
  grouped?: boolean;
  descriptionAs?: "text" | "tooltip";
}

export function ToggleRow({ checked, onChange, disabled = false, isUpdating = false, label, description, grouped, descriptionAs }: ToggleRowProps) {
  const off = disabled || isUpdating;
  return (
    <SettingRow title={label} description={description} grouped={grouped} disabled={disabled} descriptionAs={descriptionAs}>
      <span className="toggle-wrap">
        <button
          type="button"
          role="switch"
          aria-checked={checked}
          className={checked ? "toggle is-on" : "toggle"}
          disabled={off}
          onClick={() => onChange(!checked)}
        >
          <span className="toggle-knob" />
        </button>
        {isUpdating ? <Loader2 className="toggle-spinner" size={12} aria-hidden="true" /> : null}
      </span>
    </SettingRow>
  );
}

export interface SliderRowProps {
  value: number;
  onChange: (value: number) => void;
  min: number;
  max: number;
  step?: number;
  label: ReactNode;
  description?: ReactNode;
  showValue?: boolean;
  formatValue?: (value: number) => string;
  onReset?: () => void;
  onCommit?: (value: number) => void;
  disabled?: boolean;
  grouped?: boolean;
  descriptionAs?: "text" | "tooltip";
}

export function SliderRow({
  value,
  onChange,
  min,
  max,
  step = 0.01,
  label,
  description,
  showValue = true,
  formatValue = (v) => v.toFixed(2),
  onReset,
  onCommit,
  disabled,
  grouped,
  descriptionAs,
}: SliderRowProps) {
  const filled = max > min ? ((value - min) / (max - min)) * 100 : 0;
  const commit = () => onCommit?.(value);
  return (
    <SettingRow title={label} description={description} grouped={grouped} disabled={disabled} descriptionAs={descriptionAs}>
      <span className="slider-wrap">
        <input
          type="range"
          className="slider"
          min={min}
          max={max}
          step={step}
          value={value}
          disabled={disabled}
          style={{ ["--slider-fill" as string]: `${Math.min(100, Math.max(0, filled))}%` }}
          onChange={(e) => onChange(Number(e.target.value))}
          onPointerUp={commit}
          onKeyUp={commit}
        />
        {showValue ? <span className="slider-value">{formatValue(value)}</span> : null}
        {onReset ? (
          <button type="button" className="reset-button" onClick={onReset} aria-label="Reset" title="Reset">
            ↺
          </button>
        ) : null}
      </span>
    </SettingRow>
  );
}
