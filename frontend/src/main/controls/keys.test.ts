import { describe, expect, it } from "vitest";
import { bindingFromKeys, displayBinding, keyName, macSymbol, transcribeShortcutText, withoutSides } from "./keys";

describe("key names", () => {
  it.each([
    [{ code: "KeyK", key: "k" }, "linux", "k"],
    [{ code: "Digit7", key: "&" }, "linux", "7"],
    [{ code: "ShiftRight", key: "Shift" }, "linux", "shift"],
    [{ code: "ControlLeft", key: "Control" }, "linux", "ctrl"],
    [{ code: "AltLeft", key: "Alt" }, "linux", "alt"],
    [{ code: "AltLeft", key: "Alt" }, "macos", "option"],
    [{ code: "MetaLeft", key: "Meta" }, "linux", "super"],
    [{ code: "MetaRight", key: "Meta" }, "macos", "command"],
    [{ code: "F12", key: "F12" }, "linux", "f12"],
    [{ code: "Space", key: " " }, "linux", "space"],
    [{ code: "Escape", key: "Escape" }, "linux", "esc"],
    [{ code: "ArrowUp", key: "ArrowUp" }, "linux", "up"],
    [{ code: "PageDown", key: "PageDown" }, "linux", "pagedown"],
    [{ code: "Numpad5", key: "5" }, "linux", "numpad 5"],
    [{ code: "NumpadMultiply", key: "*" }, "linux", "numpad *"],
    [{ code: "Semicolon", key: "ö" }, "linux", ";"],
    [{ code: "Backslash", key: "\\" }, "linux", "\\"],
    [{ code: "IntlBackslash", key: "<" }, "linux", "intlbackslash"],
    [{ code: "", key: "Meta" }, "windows", "win"],
    [{ code: "", key: "Meta" }, "linux", "super"],
    [{ code: "", key: "Meta" }, "macos", "command"],
    [{ code: "", key: "Q" }, "linux", "q"],
    [{ code: "", key: "Left Shift" }, "linux", "shift"],
    [{ code: "", key: "", keyCode: 229 }, "linux", "unknown-229"],
  ])("%j on %s is %j", (event, platform, want) => {
    expect(keyName(event, platform)).toBe(want);
  });

  it.each([
    [["command", "shift", "k"], "command+shift+k"],
    [["k", "shift"], "shift+k"],
    [["k", "alt", "j", "ctrl"], "alt+ctrl+k+j"],
    [["Super", "space"], "Super+space"],
    [["f5"], "f5"],
  ])("keys %j are stored as %j", (keys, want) => {
    expect(bindingFromKeys(keys)).toBe(want);
  });

  it.each([
    ["ctrl+space", "Ctrl + Space"],
    ["shift_left+f7", "Left Shift + F7"],
    ["option_right+k", "Right Option + K"],
    ["fn+capslock", "fn + Caps Lock"],
    ["super+pagedown+printscreen", "Super + Page Down + Print Screen"],
    ["numpad 5", "Numpad 5"],
    ["ctrl+;", "Ctrl + ;"],
    ["", ""],
  ])("%j is shown as %j", (binding, want) => {
    expect(displayBinding(binding)).toBe(want);
  });

  it.each([
    ["ctrl_left+shift_left+space", "ctrl+shift+space"],
    ["ctrl_left+ctrl_right+k", "ctrl+k"],
    ["option_right+super_left+f5", "option+super+f5"],
    ["shift_left", "shift"],
    ["ctrl+space", "ctrl+space"],
    ["", ""],
  ])("%j works with either side as %j", (binding, want) => {
    expect(withoutSides(binding)).toBe(want);
  });

  // Elsewhere the keys carry the names printed on them.
  it.each([
    ["ctrl_left+option_left+k", "linux", "Left Ctrl + Left Alt + K"],
    ["option+space", "linux", "Alt + Space"],
    ["command+shift+f5", "linux", "Super + Shift + F5"],
    ["cmd+option_right+a", "windows", "Super + Right Alt + A"],
    ["option+space", "macos", "Option + Space"],
  ])("%j is shown on %s as %j", (binding, platform, want) => {
    expect(displayBinding(binding, platform)).toBe(want);
  });

  it.each([
    ["Command", "⌘"],
    ["Left Option", "⌥"],
    ["Shift", "⇧"],
    ["Ctrl", "⌃"],
    ["K", undefined],
  ])("the macOS key cap %j carries %j", (label, want) => {
    expect(macSymbol(label)).toBe(want);
  });

  // Sentences name the dictation shortcut as it is bound; with none bound they say "your shortcut".
  it.each([
    [{ transcribe: { current_binding: "ctrl+option+space" } }, "linux", "Ctrl + Alt + Space"],
    [{ transcribe: { current_binding: "option+space" } }, "macos", "Option + Space"],
    [{ transcribe: { current_binding: "" } }, "linux", null],
    [{ cancel: { current_binding: "esc" } }, "linux", null],
    [undefined, "linux", null],
  ])("the dictation shortcut of %j on %s reads %j", (bindings, platform, want) => {
    expect(transcribeShortcutText(bindings, platform)).toBe(want);
  });
});
