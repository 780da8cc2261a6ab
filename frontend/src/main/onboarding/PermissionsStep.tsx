// The permissions step: the microphone (macOS and Windows) and accessibility (macOS) permissions.
// Linux asks for neither, so there the step completes at once and shows nothing.
import { Check, Keyboard, Loader2, Mic } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { AppMark } from "../../components/AppMark";
import { Button } from "../../components/ui";
import { commands } from "../../lib/commands";
import { invoke } from "../../lib/ipc";
import { toast } from "../../lib/toast";
import { useSettingsStore } from "../../stores/settingsStore";
import { CreditLine } from "../controls/CreditLine";
import { platformClass, type PlatformClass } from "../platform";

export type PermissionState = "checking" | "needed" | "waiting" | "granted";

export const POLL_MS = 1500;
export const FINISH_DELAY_MS = 300;
const MAX_POLL_FAILURES = 3;

const check = (what: "accessibility" | "microphone") => invoke<boolean>(`plugin:macos-permissions|check_${what}_permission`);
const request = (what: "accessibility" | "microphone") => invoke(`plugin:macos-permissions|request_${what}_permission`);

async function windowsMicrophoneGranted(): Promise<boolean> {
  const status = await commands.getWindowsMicrophonePermissionStatus();
  return !status.supported || status.overall_access !== "denied";
}

async function initialiseInput(): Promise<void> {
  try {
    await Promise.all([commands.initializeInputSimulator(), commands.initializeShortcuts()]);
  } catch (e) {
    console.error("Failed to initialize after permission grant:", e);
  }
}

export interface PermissionsStepProps {
  onComplete: () => void;
  preview?: boolean;
}

export function PermissionsStep({ onComplete, preview = false }: PermissionsStepProps) {
  const { t } = useTranslation();
  const [platform] = useState<PlatformClass>(() => platformClass());
  const [accessibility, setAccessibility] = useState<PermissionState>("checking");
  const [microphone, setMicrophone] = useState<PermissionState>("checking");
  const poll = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  const finishTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const failures = useRef(0);
  const finished = useRef(false);
  const alive = useRef(true);
  const latestComplete = useRef(onComplete);
  latestComplete.current = onComplete;

  const stopPolling = () => {
    if (poll.current !== undefined) clearInterval(poll.current);
    poll.current = undefined;
  };

  const finish = useCallback(async () => {
    if (finished.current) return;
    finished.current = true;
    stopPolling();
    const store = useSettingsStore.getState();
    await Promise.all([store.refreshAudioDevices(), store.refreshOutputDevices()]);
    if (!alive.current) return;
    finishTimer.current = setTimeout(() => latestComplete.current(), FINISH_DELAY_MS);
  }, []);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      stopPolling();
      if (finishTimer.current !== undefined) clearTimeout(finishTimer.current);
    };
  }, []);

  // First check.
  useEffect(() => {
    if (preview) {
      setAccessibility(platform === "macos" ? "needed" : "granted");
      setMicrophone(platform === "other" ? "granted" : "needed");
      return;
    }
    if (platform === "other") {
      latestComplete.current();
      return;
    }
    void (async () => {
      if (platform === "macos") {
        try {
          const [a, m] = await Promise.all([check("accessibility"), check("microphone")]);
          if (a) void initialiseInput();
          setAccessibility(a ? "granted" : "needed");
          setMicrophone(m ? "granted" : "needed");
          if (a && m) void finish();
        } catch (e) {
          console.error("Failed to check macOS permissions:", e);
          toast.error(t("onboarding.permissions.errors.checkFailed"));
          setAccessibility("needed");
          setMicrophone("needed");
        }
        return;
      }
      setAccessibility("granted");
      try {
        const granted = await windowsMicrophoneGranted();
        setMicrophone(granted ? "granted" : "needed");
        if (granted) void finish();
      } catch (e) {
        console.error("Failed to check Windows microphone permissions:", e);
        setMicrophone("granted");
        void finish();
      }
    })();
  }, [preview, platform]); // eslint-disable-line react-hooks/exhaustive-deps

  const pollOnce = useCallback(async () => {
    try {
      if (platform === "windows") {
        if (await windowsMicrophoneGranted()) {
          setMicrophone("granted");
          void finish();
        }
      } else {
        const [a, m] = await Promise.all([check("accessibility"), check("microphone")]);
        setAccessibility((previous) => {
          if (a && previous !== "granted") void initialiseInput();
          return a ? "granted" : previous;
        });
        if (m) setMicrophone("granted");
        if (a && m) void finish();
      }
      failures.current = 0;
    } catch (e) {
      console.error("Error checking permissions:", e);
      failures.current += 1;
      if (failures.current >= MAX_POLL_FAILURES) {
        stopPolling();
        toast.error(t("onboarding.permissions.errors.checkFailed"));
      }
    }
  }, [platform, finish, t]);

  const startPolling = useCallback(() => {
    if (poll.current !== undefined || finished.current) return;
    poll.current = setInterval(() => void pollOnce(), POLL_MS);
  }, [pollOnce]);

  const everythingGranted =
    platform === "macos" ? accessibility === "granted" && microphone === "granted" : platform === "windows" ? microphone === "granted" : true;

  // Polling starts by itself while something is still needed.
  useEffect(() => {
    if (preview || platform === "other" || everythingGranted) return;
    if (accessibility === "checking" || microphone === "checking") return;
    startPolling();
  }, [preview, platform, everythingGranted, accessibility, microphone, startPolling]);

  const ask = async (what: "accessibility" | "microphone") => {
    if (preview) return;
    try {
      if (what === "microphone" && platform === "windows") {
        const opened = await commands.openMicrophonePrivacySettings();
        if (opened.status === "error") throw opened.error;
      } else {
        await request(what);
      }
      (what === "accessibility" ? setAccessibility : setMicrophone)("waiting");
      startPolling();
    } catch (e) {
      console.error(`Failed to request ${what} permission:`, e);
      toast.error(t("onboarding.permissions.errors.requestFailed"));
    }
  };

  if (platform === "other" && !preview) return null;
  if ((platform === "macos" && accessibility === "checking" && microphone === "checking") || (platform === "windows" && microphone === "checking")) {
    return (
      <div className="onboarding onboarding-center">
        <Loader2 className="spin" size={28} aria-hidden="true" />
      </div>
    );
  }
  if (everythingGranted) {
    return (
      <div className="onboarding onboarding-center">
        <div className="onboarding-all-set">
          <Check size={48} aria-hidden="true" />
          <span>{t("onboarding.permissions.allGranted")}</span>
        </div>
      </div>
    );
  }
  return (
    <div className="onboarding">
      <div className="onboarding-permissions">
        <AppMark size={40} />
        <h1 className="onboarding-title">{t("onboarding.permissions.title")}</h1>
        <p className="onboarding-text">{t("onboarding.permissions.description")}</p>
        {platform !== "other" ? (
          <PermissionCard
            icon={<Mic size={18} aria-hidden="true" />}
            title={t("onboarding.permissions.microphone.title")}
            text={t("onboarding.permissions.microphone.description")}
            state={microphone}
            button={platform === "windows" ? t("accessibility.openSettings") : t("onboarding.permissions.grant")}
            onAsk={() => void ask("microphone")}
          />
        ) : null}
        {platform === "macos" ? (
          <PermissionCard
            icon={<Keyboard size={18} aria-hidden="true" />}
            title={t("onboarding.permissions.accessibility.title")}
            text={t("onboarding.permissions.accessibility.description")}
            hint={accessibility !== "granted" ? t("onboarding.permissions.accessibility.regrantHint") : undefined}
            state={accessibility}
            button={t("onboarding.permissions.grant")}
            onAsk={() => void ask("accessibility")}
          />
        ) : null}
        <CreditLine />
      </div>
    </div>
  );
}

function PermissionCard(props: { icon: React.ReactNode; title: string; text: string; hint?: string; state: PermissionState; button: string; onAsk: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="permission-card" data-state={props.state}>
      <span className="permission-icon">{props.icon}</span>
      <div className="permission-text">
        <div className="permission-title">{props.title}</div>
        <div className="permission-description">{props.text}</div>
        {props.hint ? <div className="permission-hint">{props.hint}</div> : null}
      </div>
      <div className="permission-action">
        {props.state === "granted" ? (
          <span className="permission-granted">
            <Check size={14} aria-hidden="true" /> {t("onboarding.permissions.granted")}
          </span>
        ) : props.state === "waiting" ? (
          <span className="permission-waiting">
            <Loader2 size={14} className="spin" aria-hidden="true" /> {t("onboarding.permissions.waiting")}
          </span>
        ) : (
          <Button size="sm" onClick={props.onAsk}>
            {props.button}
          </Button>
        )}
      </div>
    </div>
  );
}
