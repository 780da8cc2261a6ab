// Binding texts: key names joined by "+", as the back end stores them, captured from the
// window's key events and shown to the user.

const CODE_NAMES: Record<string, string> = {
  Space: "space",
  Enter: "enter",
  Tab: "tab",
  Escape: "esc",
  Backspace: "backspace",
  Delete: "delete",
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
  Home: "home",
  End: "end",
  PageUp: "pageup",
  PageDown: "pagedown",
  Insert: "insert",
  PrintScreen: "printscreen",
  ScrollLock: "scrolllock",
  Pause: "pause",
  ContextMenu: "menu",
  CapsLock: "capslock",
  NumLock: "numlock",
  NumpadMultiply: "numpad *",
  NumpadAdd: "numpad +",
  NumpadSubtract: "numpad -",
  NumpadDecimal: "numpad .",
  NumpadDivide: "numpad /",
  Semicolon: ";",
  Equal: "=",
  Comma: ",",
  Minus: "-",
  Period: ".",
  Slash: "/",
  Backquote: "`",
  BracketLeft: "[",
  Backslash: "\\",
  BracketRight: "]",
  Quote: "'",
};

const KEY_NAMES: Record<string, string> = {
  " ": "space",
  Escape: "esc",
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
  Control: "ctrl",
  Shift: "shift",
  ContextMenu: "menu",
};

export interface KeyLike {
  code?: string;
  key?: string;
  keyCode?: number;
}

// The name of the key of one key event, on the given platform ("macos", "windows", "linux"...).
export function keyName(e: KeyLike, platform: string): string {
  const mac = platform === "macos";
  const code = e.code ?? "";
  if (code) {
    if (/^(Shift)(Left|Right)$/.test(code)) return "shift";
    if (/^(Control)(Left|Right)$/.test(code)) return "ctrl";
    if (/^(Alt)(Left|Right)$/.test(code)) return mac ? "option" : "alt";
    if (/^(Meta|OS)(Left|Right)$/.test(code)) return mac ? "command" : "super";
    const letter = /^Key([A-Z])$/.exec(code);
    if (letter) return letter[1].toLowerCase();
    const digit = /^Digit([0-9])$/.exec(code);
    if (digit) return digit[1];
    const numpad = /^Numpad([0-9])$/.exec(code);
    if (numpad) return `numpad ${numpad[1]}`;
    if (/^F\d{1,2}$/.test(code)) return code.toLowerCase();
    if (CODE_NAMES[code]) return CODE_NAMES[code];
    return code.toLowerCase();
  }
  const key = e.key ?? "";
  if (key) {
    if (key === "Meta") return mac ? "command" : platform === "windows" ? "win" : "super";
    if (key === "Alt") return mac ? "option" : "alt";
    if (KEY_NAMES[key]) return KEY_NAMES[key];
    const name = key.length === 1 ? key.toLowerCase() : key.toLowerCase();
    return name.replace(/^(left|right) /, "");
  }
  return `unknown-${e.keyCode ?? 0}`;
}

const MODIFIERS = new Set(["ctrl", "control", "shift", "alt", "option", "meta", "command", "cmd", "super", "win", "windows"]);

export function isModifier(name: string): boolean {
  return MODIFIERS.has(name.toLowerCase());
}

// Modifiers first, each class in the order of first press.
export function bindingFromKeys(keys: readonly string[]): string {
  return [...keys.filter(isModifier), ...keys.filter((k) => !isModifier(k))].join("+");
}

// A binding captured from the keyboard hook names the side of each modifier held. On a Linux
// desktop either side of a modifier fires a binding (the X server gives both sides of Ctrl,
// Shift, Alt and Super one modifier), so the binding stored and shown is the one that works:
// "ctrl_left+shift_right+space" is "ctrl+shift+space".
export function withoutSides(binding: string): string {
  const parts: string[] = [];
  for (const part of binding.split("+")) {
    const name = part.replace(/_(left|right)$/, "");
    if (!parts.includes(name)) parts.push(name);
  }
  return parts.join("+");
}

const SPECIAL: Record<string, string> = {
  capslock: "Caps Lock",
  numlock: "Num Lock",
  pageup: "Page Up",
  pagedown: "Page Down",
  printscreen: "Print Screen",
  scrolllock: "Scroll Lock",
};

// The keys macOS calls Option and Command are Alt and Super on every other desktop, whichever
// name the binding was stored with.
const OTHER_DESKTOP_NAMES: Record<string, string> = { option: "Alt", alt: "Alt", command: "Super", cmd: "Super", meta: "Super", super: "Super", win: "Super" };

function displayPart(part: string, platform: string): string {
  const side = /^(.*)_(left|right)$/.exec(part);
  if (side) return `${side[2] === "left" ? "Left" : "Right"} ${displayPart(side[1], platform)}`;
  if (part === "fn") return "fn";
  if (platform !== "macos" && OTHER_DESKTOP_NAMES[part]) return OTHER_DESKTOP_NAMES[part];
  if ([...part].length === 1 || /^f\d+$/.test(part)) return part.toUpperCase();
  if (SPECIAL[part]) return SPECIAL[part];
  return part.replace(/(^|\s)(\S)/g, (_m, space: string, c: string) => space + c.toUpperCase());
}

// The parts of a binding as shown on key caps, with the key names of `platform` ("macos",
// "linux", "windows"...).
export function displayParts(binding: string, platform = "macos"): string[] {
  if (!binding) return [];
  return binding.split("+").filter((p) => p !== "").map((p) => displayPart(p, platform));
}

export function displayBinding(binding: string, platform = "macos"): string {
  return displayParts(binding, platform).join(" + ");
}

// The dictation shortcut as the pages name it in a sentence ("Ctrl + Alt + Space"), from the
// settings' bindings; null when none is bound.
export function transcribeShortcutText(bindings: unknown, platform: string): string | null {
  const binding = (bindings as Record<string, { current_binding?: unknown } | undefined> | null | undefined)?.transcribe?.current_binding;
  const text = typeof binding === "string" ? displayBinding(binding, platform) : "";
  return text === "" ? null : text;
}

const MAC_SYMBOLS: Record<string, string> = { option: "⌥", command: "⌘", cmd: "⌘", shift: "⇧", control: "⌃", ctrl: "⌃" };

// On macOS a modifier's key cap carries its symbol.
export function macSymbol(label: string): string | undefined {
  return MAC_SYMBOLS[label.toLowerCase().replace(/^(left|right) /, "")];
}
