// The main window: onboarding until a first model is chosen, then the sidebar, the top bar with
// the theme toggle, the banners and the page of the current section; it also reports failures
// that the back end announces, checks for updates and shows What's New.
import { X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ComponentType } from "react";
import { useTranslation } from "react-i18next";
import { getLanguageDirection } from "../i18n";
import { commands } from "../lib/commands";
import { useEvent } from "../lib/hooks";
import { cycleTab } from "../lib/focusCycle";
import { invoke, osInfo } from "../lib/ipc";
import { toast, Toaster } from "../lib/toast";
import { useModelStore } from "../stores/modelStore";
import { useSettings, useSettingsStore } from "../stores/settingsStore";
import { AccessibilityBanner, SecureInputBanner } from "./frame/Banners";
import { isSectionKey, modelLoadFailedToast, recordingErrorToast, type SectionKey, type ToastText } from "./frame/frameRules";
import { Sidebar } from "./frame/Sidebar";
import { ThemeToggle } from "./frame/ThemeToggle";
import { WhatsNew } from "./frame/WhatsNew";
import { useNavigation } from "./navigation";
import { asStartRequest } from "./notes/notetakerUiStore";
import { ModelStep } from "./onboarding/ModelStep";
import { PermissionsStep } from "./onboarding/PermissionsStep";
import { AboutPage } from "./pages/AboutPage";
import { AdvancedPage } from "./pages/AdvancedPage";
import { AiPage } from "./pages/AiPage";
import { DebugPage } from "./pages/DebugPage";
import { DictationPage } from "./pages/DictationPage";
import { HistoryPage } from "./pages/HistoryPage";
import { HomePage } from "./pages/HomePage";
import { ModelsPage } from "./pages/ModelsPage";
import { NotetakerSection } from "./pages/NotetakerSection";
import { SnippetsPage } from "./pages/SnippetsPage";
import { platformName } from "./platform";
import { SettingsDialogRoot } from "./settings/SettingsDialogRoot";

type Step = "unknown" | "accessibility" | "model" | "done";

export const SELECT_AFTER_DOWNLOAD_MS = 500;

const PAGES: Record<SectionKey, ComponentType> = {
  home: HomePage,
  notetaker: NotetakerSection,
  general: DictationPage,
  history: HistoryPage,
  snippets: SnippetsPage,
  models: ModelsPage,
  postprocessing: AiPage,
  advanced: AdvancedPage,
  debug: DebugPage,
  about: AboutPage,
};

function arch(): string {
  try {
    return osInfo().arch;
  } catch {
    return "unknown";
  }
}

function showToast(text: ToastText) {
  toast.error(text.title, text.description ? { description: text.description } : undefined);
}

// Onboarding counts as completed only when the settings say so exactly; on macOS and Windows a
// missing permission brings the permissions step back.
async function decideStep(platform: string): Promise<{ step: Step; completedBefore: boolean }> {
  let completed = false;
  try {
    const result = await commands.getAppSettings();
    completed = result.status === "ok" && result.data.onboarding_completed === true;
  } catch (e) {
    console.error("Failed to check onboarding status:", e);
    return { step: "accessibility", completedBefore: false };
  }
  if (!completed) return { step: "accessibility", completedBefore: false };
  const bringForward = async () => {
    try {
      const shown = await commands.showMainWindowCommand();
      if (shown.status === "error") throw shown.error;
    } catch (e) {
      console.error("Failed to show main window for permission onboarding:", e);
    }
  };
  if (platform === "macos") {
    try {
      const [a, m] = await Promise.all([
        invoke<boolean>("plugin:macos-permissions|check_accessibility_permission"),
        invoke<boolean>("plugin:macos-permissions|check_microphone_permission"),
      ]);
      if (!a || !m) {
        await bringForward();
        return { step: "accessibility", completedBefore: true };
      }
    } catch (e) {
      console.error("Failed to check macOS permissions:", e);
    }
  } else if (platform === "windows") {
    try {
      const status = await commands.getWindowsMicrophonePermissionStatus();
      if (status.supported && status.overall_access === "denied") {
        await bringForward();
        return { step: "accessibility", completedBefore: true };
      }
    } catch (e) {
      console.error("Failed to check Windows microphone permissions:", e);
    }
  }
  return { step: "done", completedBefore: true };
}

export function MainWindow() {
  const { t, i18n } = useTranslation();
  const platform = useRef(platformName()).current;
  const [step, setStep] = useState<Step>("unknown");
  const completedBefore = useRef(false);
  const initialised = useRef(false);
  const { settings, refreshAudioDevices, refreshOutputDevices } = useSettings();
  const nav = useNavigation();
  const scroller = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    void decideStep(platform).then((d) => {
      if (!live) return;
      completedBefore.current = d.completedBefore;
      setStep(d.step);
    });
    return () => {
      live = false;
    };
  }, [platform]);

  // The first time onboarding is over in this page's life.
  useEffect(() => {
    if (step !== "done" || initialised.current) return;
    initialised.current = true;
    Promise.all([commands.initializeInputSimulator(), commands.initializeShortcuts()]).catch((e) => console.error("Failed to initialize:", e));
    void refreshAudioDevices();
    void refreshOutputDevices();
  }, [step]); // eslint-disable-line react-hooks/exhaustive-deps

  const onboarding = step === "accessibility" || step === "model" || nav.preview !== null;
  useLayoutEffect(() => {
    const root = document.documentElement;
    if (onboarding) root.setAttribute("data-onboarding-active", "");
    else root.removeAttribute("data-onboarding-active");
  }, [onboarding]);

  // A new section starts at the top.
  useLayoutEffect(() => {
    scroller.current?.scrollTo?.({ top: 0 });
  }, [nav.section]);

  // Ctrl+Shift+D (Cmd+Shift+D) flips debug mode; Ctrl+, (Cmd+,), which the tray's "Settings…"
  // names, opens the settings.
  const openSettings = useRef(nav.openSettingsDialog);
  openSettings.current = nav.openSettingsDialog;
  const settingsShortcut = step === "done" && nav.preview === null;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.key === "d" || e.key === "D") && e.shiftKey && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        const on = useSettingsStore.getState().settings?.debug_mode === true;
        void useSettingsStore.getState().updateSetting("debug_mode", !on);
      } else if (settingsShortcut && e.key === "," && (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey) {
        e.preventDefault();
        openSettings.current("general");
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [settingsShortcut]);

  // The page is all the window holds: Tab past its last element comes round to its first
  // (Shift+Tab the other way) instead of leaving the page for a stop that shows no focus. A
  // dialog keeps its own round (its trap, on the document, acts first).
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Tab" || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
      if (document.querySelector('[aria-modal="true"]')) return;
      cycleTab(e, document.body);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useEvent<{ event_type?: string; model_id?: string | null; model_name?: string | null; error?: string | null }>("model-state-changed", (p) => {
    if (p?.event_type === "loading_failed") showToast(modelLoadFailedToast(p, t));
  });
  useEvent<string>("model-download-complete", (id) => {
    setTimeout(async () => {
      try {
        if (!(await commands.isRecording())) await useModelStore.getState().selectModel(id);
      } catch {
        // Nothing to report: the model stays downloaded and can be chosen by hand.
      }
    }, SELECT_AFTER_DOWNLOAD_MS);
  });
  useEvent<{ error_type?: string; detail?: string | null }>("recording-error", (p) => showToast(recordingErrorToast(p, platform, t)));
  useEvent("paste-error", () => showToast({ title: t("errors.pasteFailedTitle"), description: t("errors.pasteFailed") }));
  // A dictation fails while the user works in another window: the window comes forward with the
  // reason, or nothing would say that the words were not transcribed.
  useEvent<string>("transcription-error", (text) => {
    commands.showMainWindowCommand().catch((e) => console.error("Failed to show main window for a failed transcription:", e));
    showToast({ title: t("errors.transcriptionFailedTitle"), description: String(text ?? "") });
  });
  useEvent<unknown>("velto-open-section", (key) => {
    if (!isSectionKey(key)) return;
    nav.closeSettingsDialog();
    nav.showSection(key);
  });
  // An update check the user asked for (the tray's "Check for Updates…" or the about page's
  // button): its answer is told on the about page, so that page shows.
  useEvent("check-for-updates", () => {
    if (step !== "done" || nav.preview !== null) return;
    nav.closeSettingsDialog();
    nav.showSection("about");
  });
  useEvent<string | null>("notetaker-open", (id) => {
    nav.closeSettingsDialog();
    nav.showSection("notetaker");
    nav.requestNote(typeof id === "string" ? id : null);
  });
  useEvent<unknown>("notetaker-consent-required", (asked) => {
    nav.showSection("notetaker");
    nav.requestConsent(asStartRequest(asked));
  });

  const direction = getLanguageDirection(i18n.language);
  if (nav.preview) {
    const end = nav.endPreview;
    return (
      <div className="main-window" dir={direction}>
        <button type="button" className="exit-preview" onClick={end}>
          <X size={14} aria-hidden="true" /> {t("settings.debug.onboardingPreview.exitButton")}
        </button>
        {nav.preview === "accessibility" ? <PermissionsStep preview onComplete={() => {}} /> : <ModelStep preview onModelSelected={() => {}} />}
        <Toaster />
      </div>
    );
  }
  if (step !== "done") {
    return (
      <div className="main-window" dir={direction}>
        {step === "accessibility" ? (
          <PermissionsStep onComplete={() => setStep(completedBefore.current ? "done" : "model")} />
        ) : step === "model" ? (
          <ModelStep
            onModelSelected={() => {
              nav.markOnboarded();
              setStep("done");
            }}
          />
        ) : null}
        <Toaster />
      </div>
    );
  }

  const section: SectionKey = isSectionKey(nav.section) ? nav.section : "general";
  const Page = PAGES[section];
  const banners = (
    <>
      {platform === "macos" ? <AccessibilityBanner /> : null}
      <SecureInputBanner />
    </>
  );
  return (
    <div className="main-window" dir={direction}>
      <WhatsNew />
      <div className="main-row">
        <Sidebar
          current={section}
          debugMode={settings?.debug_mode === true}
          onSelect={nav.showSection}
          onSettings={() => nav.openSettingsDialog("general")}
          platform={platform}
          arch={arch()}
        />
        <div className="main-column">
          <div className="top-bar">
            <ThemeToggle />
          </div>
          {section === "notetaker" ? (
            <div className="main-fill">
              {banners}
              <div className="page-enter main-fill-page" key={section}>
                <Page />
              </div>
            </div>
          ) : (
            <div className="main-scroll" ref={scroller}>
              <div className="main-content">
                {banners}
                <div className="page-enter" key={section} data-page={section}>
                  <Page />
                </div>
              </div>
            </div>
          )}
        </div>
      </div>
      <SettingsDialogRoot />
      <Toaster />
    </div>
  );
}

export default MainWindow;
