// A button that opens a list with a search field: typing filters by name, Enter chooses the first
// match, Escape or a press outside closes; the search is cleared on every close. The list opens
// above the button when the room below is too small.
import { ChevronDown } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { placementProps, useListPlacement } from "../../components/ui/listPlacement";
import { searchLanguages } from "../speechLanguages";

export interface SearchOption {
  value: string;
  name: string;
}

export interface SearchListProps {
  label: ReactNode;
  options: readonly SearchOption[];
  selected: string;
  onChoose: (value: string) => void;
  searchPlaceholder: string;
  noResults: string;
  disabled?: boolean;
  icon?: ReactNode;
  className?: string;
  buttonLabel?: string;
}

export function SearchList({ label, options, selected, onChoose, searchPlaceholder, noResults, disabled, icon, className, buttonLabel }: SearchListProps) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const box = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const placed = placementProps(useListPlacement(open, box, panel));
  const close = () => {
    setOpen(false);
    setQuery("");
  };
  useEffect(() => {
    if (!open) return;
    field.current?.focus();
    const outside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) close();
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);
  const matches = searchLanguages(options, query);
  const choose = (value: string) => {
    onChoose(value);
    close();
  };
  return (
    <div className={`search-list ${className ?? ""}`.trim()} ref={box}>
      <button
        type="button"
        className="dropdown-button"
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={buttonLabel}
        onClick={() => (open ? close() : setOpen(true))}
      >
        {icon}
        <span className="search-list-label">{label}</span>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {open ? (
        <div ref={panel} className={`dropdown-list search-list-panel${placed.className}`} style={placed.style}>
          <input
            ref={field}
            className="text-field text-field-compact"
            placeholder={searchPlaceholder}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && matches.length > 0) {
                e.preventDefault();
                choose(matches[0].value);
              } else if (e.key === "Escape") {
                e.preventDefault();
                close();
              }
            }}
          />
          <ul role="listbox">
            {matches.length === 0 ? <li className="dropdown-empty">{noResults}</li> : null}
            {matches.map((o) => (
              <li key={o.value}>
                <button type="button" role="option" aria-selected={o.value === selected} className="dropdown-option" onClick={() => choose(o.value)}>
                  <span className="dropdown-option-label">{o.name}</span>
                </button>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </div>
  );
}
