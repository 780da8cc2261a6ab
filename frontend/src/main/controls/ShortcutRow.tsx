// One shortcut binding: its key cap, capture of a new binding (from the window's own key events,
// or from the keyboard hook's "nodra-keys-event" events when that backend is chosen) and a reset.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ResetButton, SettingRow } from "../../components/ui";
import { openInBrowser } from "../../components/Markdown";
import { commands } from "../../lib/commands";
import { listen } from "../../lib/ipc";
import { toast } from "../../lib/toast";
import { useSettings } from "../../stores/settingsStore";
import { SECURE_INPUT_ARTICLE } from "../frame/Banners";
import { platformName } from "../platform";
import { bindingFromKeys, displayBinding, keyName, withoutSides } from "./keys";

export interface HookKeyEvent {
  hotkey_string: string;
  is_key_down: boolean;
  key?: string | null;
  modifiers?: string[];
}

type Binding = { id: string; name: string; description: string; default_binding: string; current_binding: string };

interface Capture {
  active: boolean;
  method: "window" | "hook";
  previous: string;
  held: Set<string>;
  keys: string[];
  lastKey: string | null;
  lastModifiers: string | null;
  stopListening?: () => Promise<void>;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function ShortcutRow({ id, grouped = true, descriptionAs }: { id: string; grouped?: boolean; descriptionAs?: "text" | "tooltip" }) {
  const { t } = useTranslation();
  const { settings, isLoading, updateBinding, resetBinding, isUpdating } = useSettings();
  const [capturing, setCapturing] = useState(false);
  const [shown, setShown] = useState("");
  const cap = useRef<HTMLButtonElement>(null);
  // Everything a capture needs lives in one record, so the event handlers read its latest state.
  const capture = useRef<Capture | null>(null);
  const platform = useRef(platformName()).current;

  const bindings = settings?.bindings as Record<string, Binding> | undefined;
  const binding = bindings?.[id];
  const hook = settings?.keyboard_implementation === "nodra_keys";

  const end = () => {
    capture.current = null;
    setCapturing(false);
    setShown("");
  };

  const resume = () => commands.resumeAllBindings().catch((e: unknown) => console.error("Failed to resume bindings:", e));
  const stopHook = async (c: Capture) => {
    await c.stopListening?.().catch(() => {});
    try {
      await commands.stopNodraKeysRecording();
    } catch (e) {
      console.error("Failed to stop key recording:", e);
    }
  };

  const commit = async (text: string) => {
    const c = capture.current;
    if (!c || !c.active) return;
    c.active = false;
    try {
      await updateBinding(id, text);
    } catch (e) {
      console.error("Failed to change binding:", e);
      toast.error(t("settings.general.shortcut.errors.set", { error: message(e) }));
      if (c.previous) {
        try {
          await updateBinding(id, c.previous);
        } catch (err) {
          console.error("Failed to reset binding:", err);
          toast.error(t("settings.general.shortcut.errors.reset"));
        }
      }
    }
    if (c.method === "hook") await stopHook(c);
    else await resume();
    end();
  };

  const cancel = async () => {
    const c = capture.current;
    if (!c || !c.active) return;
    c.active = false;
    if (c.method === "hook") await stopHook(c);
    if (c.previous) {
      try {
        await updateBinding(id, c.previous);
      } catch (e) {
        console.error("Failed to restore original binding:", e);
        toast.error(t("settings.general.shortcut.errors.restore"));
      }
    }
    if (c.method === "window") await resume();
    end();
  };

  const start = async () => {
    if (capture.current) return;
    const previous = binding?.current_binding ?? "";
    if (!hook) {
      try {
        await commands.suspendAllBindings();
      } catch (e) {
        console.error("Failed to suspend bindings:", e);
      }
      capture.current = { active: true, method: "window", previous, held: new Set(), keys: [], lastKey: null, lastModifiers: null };
      setCapturing(true);
      setShown("");
      return;
    }
    const refuse = (error: string) => {
      if (error.includes("secure-input-active")) {
        toast.error(t(platform === "linux" ? "secureInput.recorderBlockedLinux" : "secureInput.recorderBlocked"), {
          action: { label: t("secureInput.learnMore"), onClick: () => void openInBrowser(SECURE_INPUT_ARTICLE).catch(() => {}) },
        });
      } else toast.error(t("settings.general.shortcut.errors.set", { error }));
    };
    try {
      const started = await commands.startNodraKeysRecording(id);
      if (started.status === "error") {
        refuse(started.error);
        return;
      }
    } catch (e) {
      console.error("Failed to start recording:", e);
      refuse(message(e));
      return;
    }
    const c: Capture = { active: true, method: "hook", previous, held: new Set(), keys: [], lastKey: null, lastModifiers: null };
    capture.current = c;
    setCapturing(true);
    setShown("");
    try {
      c.stopListening = await listen<HookKeyEvent>("nodra-keys-event", (record) => onHookEvent(record.payload));
      if (capture.current !== c) void c.stopListening().catch(() => {});
    } catch (e) {
      console.error("Failed to listen to key events:", e);
    }
  };

  const onHookEvent = (p: HookKeyEvent) => {
    const c = capture.current;
    if (!c || !c.active || c.method !== "hook" || !p) return;
    const hasKey = typeof p.key === "string" && p.key !== "";
    const hotkey = platform === "linux" ? withoutSides(p.hotkey_string ?? "") : p.hotkey_string;
    if (p.is_key_down) {
      if (!hotkey) return;
      if (hasKey) c.lastKey = hotkey;
      else c.lastModifiers = hotkey;
      setShown(hotkey);
      return;
    }
    if (hasKey) {
      const text = c.lastKey ?? hotkey;
      if (text) void commit(text);
    } else if ((p.modifiers?.length ?? 0) === 0 && !c.lastKey && c.lastModifiers) {
      void commit(c.lastModifiers);
    }
  };

  // The window's own key events while capturing: the keys of the binding being captured reach
  // nothing else (the page's own key bindings, Ctrl+Shift+D among them, nor a focused control),
  // and with the window method they make the binding.
  useEffect(() => {
    if (!capturing) return;
    const keep = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    const down = (e: KeyboardEvent) => {
      keep(e);
      const c = capture.current;
      if (!c || !c.active || c.method !== "window") return;
      if (e.repeat) return;
      const name = keyName(e, platform);
      if (!c.held.has(name)) c.held.add(name);
      if (!c.keys.includes(name)) c.keys.push(name);
      setShown(c.keys.join("+"));
    };
    const up = (e: KeyboardEvent) => {
      keep(e);
      const c = capture.current;
      if (!c || !c.active || c.method !== "window") return;
      c.held.delete(keyName(e, platform));
      if (c.held.size === 0 && c.keys.length > 0) void commit(bindingFromKeys(c.keys));
    };
    window.addEventListener("keydown", down, true);
    window.addEventListener("keyup", up, true);
    window.addEventListener("keypress", keep, true);
    return () => {
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("keyup", up, true);
      window.removeEventListener("keypress", keep, true);
    };
  }, [capturing]); // eslint-disable-line react-hooks/exhaustive-deps

  // A press anywhere outside the key cap cancels.
  useEffect(() => {
    if (!capturing) return;
    const outside = (e: MouseEvent) => {
      if (cap.current && !cap.current.contains(e.target as Node)) void cancel();
    };
    document.addEventListener("mousedown", outside, true);
    return () => document.removeEventListener("mousedown", outside, true);
  }, [capturing]); // eslint-disable-line react-hooks/exhaustive-deps

  // Leaving the page ends a capture: the hook stops recording, the shortcuts come back.
  useEffect(
    () => () => {
      const c = capture.current;
      if (!c || !c.active) return;
      c.active = false;
      if (c.method === "hook") void stopHook(c);
      else void resume();
    },
    [], // eslint-disable-line react-hooks/exhaustive-deps
  );

  const nameKey = `settings.general.shortcut.bindings.${id}.name`;
  const descriptionKey = `settings.general.shortcut.bindings.${id}.description`;
  if (isLoading) {
    return (
      <SettingRow grouped={grouped} descriptionAs={descriptionAs} title={t("settings.general.shortcut.title")} description={t("settings.general.shortcut.description")}>
        <span className="muted">{t("settings.general.shortcut.loading")}</span>
      </SettingRow>
    );
  }
  if (!bindings || Object.keys(bindings).length === 0 || !binding) {
    return (
      <SettingRow
        grouped={grouped}
        descriptionAs={descriptionAs}
        title={t(nameKey, { defaultValue: t("settings.general.shortcut.title") })}
        description={bindings && Object.keys(bindings).length > 0 ? t("settings.general.shortcut.notFound") : t("settings.general.shortcut.description")}
      >
        <span className="muted">{t("settings.general.shortcut.none")}</span>
      </SettingRow>
    );
  }
  const label = capturing
    ? shown
      ? displayBinding(shown, platform)
      : t("settings.general.shortcut.pressKeys")
    : displayBinding(binding.current_binding, platform);
  return (
    <SettingRow grouped={grouped} descriptionAs={descriptionAs} title={t(nameKey, { defaultValue: binding.name })} description={t(descriptionKey, { defaultValue: binding.description })}>
      <span className="shortcut-control">
        <button
          ref={cap}
          type="button"
          className={`key-cap${capturing ? " is-capturing" : ""}`}
          data-binding={id}
          onClick={() => void start()}
        >
          {label}
        </button>
        <ResetButton
          atDefault={binding.current_binding === binding.default_binding}
          disabled={isUpdating("binding_" + id)}
          onClick={() => void resetBinding(id)}
        />
      </span>
    </SettingRow>
  );
}
