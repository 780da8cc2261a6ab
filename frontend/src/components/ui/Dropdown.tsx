// A list of options that opens under its button (above it when the room below is too small); a
// press outside closes it.
import { Check, ChevronDown } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { placementProps, useListPlacement } from "./listPlacement";

export interface DropdownOption {
  value: string;
  label: string;
  description?: string;
  disabled?: boolean;
}

export interface DropdownProps {
  options: DropdownOption[];
  selectedValue: string | null | undefined;
  onSelect: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  onOpen?: () => void;
}

export function Dropdown({ options, selectedValue, onSelect, placeholder = "Select an option...", disabled = false, onOpen }: DropdownProps) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const placed = placementProps(useListPlacement(open, box, list));
  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);
  const selected = options.find((o) => o.value === selectedValue);
  const toggle = () => {
    if (disabled) return;
    if (!open) onOpen?.();
    setOpen(!open);
  };
  return (
    <div className="dropdown" ref={box}>
      <button type="button" className="dropdown-button" disabled={disabled} aria-haspopup="listbox" aria-expanded={open} onClick={toggle}>
        <span className={selected ? "" : "dropdown-placeholder"}>{selected ? selected.label : placeholder}</span>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {open ? (
        <ul ref={list} className={`dropdown-list${placed.className}`} style={placed.style} role="listbox">
          {options.length === 0 ? (
            <li className="dropdown-empty">{t("common.noOptionsFound", { defaultValue: "No options found" })}</li>
          ) : (
            options.map((o) => (
              <li key={o.value}>
                <button
                  type="button"
                  role="option"
                  aria-selected={o.value === selectedValue}
                  disabled={o.disabled}
                  className="dropdown-option"
                  onClick={() => {
                    onSelect(o.value);
                    setOpen(false);
                  }}
                >
                  <span>
                    <span className="dropdown-option-label">{o.label}</span>
                    {o.description ? <span className="dropdown-option-description">{o.description}</span> : null}
                  </span>
                  {o.value === selectedValue ? <Check size={14} aria-hidden="true" /> : null}
                </button>
              </li>
            ))
          )}
        </ul>
      ) : null}
    </div>
  );
}
