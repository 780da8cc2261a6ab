// The two banners above every page: the accessibility permission (macOS) and Secure Input.
import { AlertTriangle, X } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/ui";
import { openInBrowser } from "../../components/Markdown";
import { commands } from "../../lib/commands";
import { useEvent } from "../../lib/hooks";
import { invoke } from "../../lib/ipc";
import { platformName } from "../platform";
import { secureInputBlocking, secureInputText, type SecureInputState } from "./frameRules";

export const SECURE_INPUT_ARTICLE = "https://mervale.co/velto/help/secure-input";

export function AccessibilityBanner() {
  const { t } = useTranslation();
  const [state, setState] = useState<"unknown" | "request" | "verify" | "granted">("unknown");
  useEffect(() => {
    invoke<boolean>("plugin:macos-permissions|check_accessibility_permission")
      .then((granted) => setState(granted ? "granted" : "request"))
      .catch(() => setState("request"));
  }, []);
  if (state === "unknown" || state === "granted") return null;
  const press = async () => {
    if (state === "request") {
      try {
        await invoke("plugin:macos-permissions|request_accessibility_permission");
      } catch (e) {
        console.error("Error requesting permissions:", e);
      }
      setState("verify");
      return;
    }
    try {
      if (await invoke<boolean>("plugin:macos-permissions|check_accessibility_permission")) setState("granted");
    } catch (e) {
      console.error("Error requesting permissions:", e);
    }
  };
  return (
    <div className="banner banner-warning" role="status">
      <span className="banner-text">{t("accessibility.permissionsDescription")}</span>
      <Button size="sm" variant={state === "request" ? "primary" : "secondary"} onClick={() => void press()}>
        {t("accessibility.openSettings")}
      </Button>
    </div>
  );
}

export function SecureInputBanner() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<SecureInputState | null>(null);
  const [dismissed, setDismissed] = useState(false);
  useEffect(() => {
    commands
      .getSecureInputStatus()
      .then((s) => setStatus(s))
      .catch((e) => console.error("Failed to fetch secure input status:", e));
  }, []);
  useEvent<SecureInputState>("secure-input-changed", (s) => setStatus(s));
  const blocking = secureInputBlocking(status);
  // A dismissal lasts until the condition clears.
  useEffect(() => {
    if (!blocking) setDismissed(false);
  }, [blocking]);
  if (!blocking || dismissed || !status) return null;
  const text = secureInputText(status, platformName());
  return (
    <div className="banner banner-warning" role="status" data-banner="secure-input">
      <AlertTriangle size={16} aria-hidden="true" />
      <span className="banner-text">{t(text.key, text.values)}</span>
      <Button size="sm" variant="secondary" onClick={() => openInBrowser(SECURE_INPUT_ARTICLE).catch((e) => console.error("Failed to open link:", e))}>
        {t("secureInput.learnMore")}
      </Button>
      <button type="button" className="banner-dismiss" aria-label={t("secureInput.dismiss")} title={t("secureInput.dismiss")} onClick={() => setDismissed(true)}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
