// The update checker: checks once when update checks are on, again on every "check-for-updates"
// event, and offers the update from a sidebar button. What a check the user asked for came to
// goes to the update store, for the about page to say.
import { Check, Download, Loader2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button, Dialog } from "../../components/ui";
import { openInBrowser } from "../../components/Markdown";
import { commands } from "../../lib/commands";
import { Channel, invoke, listen } from "../../lib/ipc";
import { useSettingsStore } from "../../stores/settingsStore";
import { installPercent, updateFailure, updateLabel } from "./frameRules";
import { useUpdateStore } from "./updateStore";

export const RELEASES_PAGE = "https://github.com/mervale/velto/releases/latest";
export const UP_TO_DATE_MS = 3000;
// A check that has no answer by then is given up as unanswered: the updater bounds its own waits,
// and the page does not wait on it for good either.
export const UPDATE_CHECK_LIMIT_MS = 60_000;

// The updater's answer, or the rejection of a check that had none in time.
function bounded<T>(answer: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject({ code: "timed_out", message: `the updater did not answer within ${ms / 1000} s` }), ms);
  });
  return Promise.race([answer, limit]).finally(() => clearTimeout(timer));
}

interface Update {
  version?: string;
  // Set by a shell that never installs updates itself: the user downloads the release.
  manual?: boolean;
  rawJson?: { platforms?: Record<string, { url?: unknown }> };
}

type UpdaterEvent = { event: "Started"; data?: { contentLength?: number } } | { event: "Progress"; data?: { chunkLength?: number } } | { event: "Finished" };

// The installer of this platform from the release manifest, else the release page.
export function downloadAddress(update: Update, platform: string, arch: string): string {
  if (platform === "windows") {
    const url = update.rawJson?.platforms?.[`windows-${arch}-nsis`]?.url;
    if (typeof url === "string" && url !== "") return url;
  }
  return RELEASES_PAGE;
}

export function UpdateChecker({ platform, arch }: { platform: string; arch: string }) {
  const { t } = useTranslation();
  const loaded = useSettingsStore((s) => s.settings !== null);
  const checksOn = useSettingsStore((s) => s.settings?.update_checks_enabled === true);
  const locked = useSettingsStore((s) => s.updateChecksLocked);
  const enabled = loaded && locked === false && checksOn;

  const [checking, setChecking] = useState(false);
  const [available, setAvailable] = useState(false);
  const [upToDate, setUpToDate] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState(0);
  const [portableDialog, setPortableDialog] = useState(false);
  const [address, setAddress] = useState(RELEASES_PAGE);
  const update = useRef<Update | null>(null);
  const busy = useRef(false);
  // A check the user asked for, told when the check running (or the next) ends.
  const askedByUser = useRef(false);
  // Set when the user asks while a check runs: another check follows it.
  const askAgain = useRef(false);
  const setOutcome = useUpdateStore((s) => s.setOutcome);
  const installingRef = useRef(false);
  const upToDateTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const enabledRef = useRef(enabled);
  enabledRef.current = enabled;

  const clearTimer = () => {
    if (upToDateTimer.current !== undefined) clearTimeout(upToDateTimer.current);
    upToDateTimer.current = undefined;
  };

  const check = useCallback(
    async (manual: boolean) => {
      if (!enabledRef.current) return;
      if (manual) {
        askedByUser.current = true;
        setOutcome({ kind: "checking" });
      }
      // One check: its answer is kept and, when `told` says the user asked, said.
      const once = async (told: () => boolean) => {
        try {
          const found = await bounded(invoke<Update | null>("plugin:updater|check", {}), UPDATE_CHECK_LIMIT_MS);
          if (!enabledRef.current) return;
          const asked = told();
          if (found) {
            update.current = found;
            setAvailable(true);
            setUpToDate(false);
            setAddress(downloadAddress(found, platform, arch));
            if (asked) setOutcome({ kind: "available", version: found.version ?? "" });
          } else {
            update.current = null;
            setAvailable(false);
            if (asked) {
              clearTimer();
              setUpToDate(true);
              upToDateTimer.current = setTimeout(() => setUpToDate(false), UP_TO_DATE_MS);
              setOutcome({ kind: "upToDate" });
            }
          }
        } catch (e) {
          const failure = updateFailure(e);
          console.error("Failed to check for updates:", failure.error);
          if (told() && enabledRef.current) setOutcome({ kind: "failed", ...failure });
        }
      };
      // The user's ask while a check runs is answered by a check made after it, once that one ends.
      if (busy.current) {
        if (manual) askAgain.current = true;
        return;
      }
      busy.current = true;
      setChecking(true);
      // An ask that came while this check ran waits for the next one: this answer predates it.
      const told = () => {
        if (askAgain.current) return false;
        const asked = askedByUser.current;
        askedByUser.current = false;
        return asked;
      };
      try {
        do {
          askAgain.current = false;
          await once(told);
        } while (askAgain.current && enabledRef.current);
      } finally {
        busy.current = false;
        setChecking(false);
      }
    },
    [platform, arch, setOutcome],
  );

  useEffect(() => {
    if (!enabled) {
      clearTimer();
      setChecking(false);
      setAvailable(false);
      setUpToDate(false);
      askedByUser.current = false;
      askAgain.current = false;
      setOutcome(null);
      return;
    }
    // Listening first: a "check-for-updates" sent once the first check is under way is heard.
    let live = true;
    let stop: (() => Promise<void>) | undefined;
    listen("check-for-updates", () => void check(true))
      .then((u) => (live ? (stop = u) : void u().catch(() => {})))
      .catch(() => {});
    void check(false);
    return () => {
      live = false;
      void stop?.().catch(() => {});
    };
  }, [enabled, check]);

  useEffect(() => clearTimer, []);

  const install = async () => {
    if (!available || installingRef.current) return;
    try {
      if (update.current?.manual) {
        await openInBrowser(address);
        return;
      }
      if (await commands.isPortable()) {
        setPortableDialog(true);
        return;
      }
    } catch (e) {
      console.error("Failed to install update:", e);
      return;
    }
    installingRef.current = true;
    setInstalling(true);
    setProgress(0);
    try {
      const again = await invoke<Update | null>("plugin:updater|check", {});
      if (!again) {
        console.log("No update available during install attempt");
        return;
      }
      let total = 0;
      let downloaded = 0;
      const onEvent = new Channel<UpdaterEvent>((e) => {
        if (e.event === "Started") total = e.data?.contentLength ?? 0;
        else if (e.event === "Progress") downloaded += e.data?.chunkLength ?? 0;
        setProgress(installPercent(downloaded, total));
      });
      await invoke("plugin:updater|download_and_install", { onEvent });
      await invoke("plugin:process|restart");
    } catch (e) {
      console.error("Failed to install update:", updateFailure(e).error);
    } finally {
      installingRef.current = false;
      setInstalling(false);
      setProgress(0);
    }
  };

  const setInstall = useUpdateStore((s) => s.setInstall);
  const installRef = useRef(install);
  installRef.current = install;
  useEffect(() => setInstall(() => void installRef.current()), [setInstall]);

  const label = updateLabel({ enabled, installing, progress, checking, upToDate, available });
  const text = t(label.key, label.values);
  const shown = enabled && (checking || installing || available || upToDate);
  const installer = address !== RELEASES_PAGE;
  return (
    <>
      {shown ? (
        <button
          type="button"
          className={`sidebar-button sidebar-update${available && !installing ? " is-available" : ""}`}
          title={text}
          aria-label={text}
          disabled={!(available && !installing)}
          onClick={() => void install()}
          data-update-label={text}
        >
          {checking || installing ? (
            <Loader2 size={18} className="spin" aria-hidden="true" />
          ) : available ? (
            <Download size={18} aria-hidden="true" />
          ) : (
            <Check size={18} aria-hidden="true" />
          )}
        </button>
      ) : null}
      <Dialog
        open={portableDialog}
        onClose={() => setPortableDialog(false)}
        title={t("footer.portableUpdateTitle")}
        closeLabel={t("common.close")}
        footer={
          <>
            <Button variant="secondary" onClick={() => setPortableDialog(false)}>
              {t("common.close")}
            </Button>
            <Button
              onClick={() => {
                setPortableDialog(false);
                openInBrowser(address).catch((e) => console.error("Failed to open link:", e));
              }}
            >
              {installer ? t("footer.portableUpdateButton") : t("footer.portableUpdateBrowseButton")}
            </Button>
          </>
        }
      >
        <p>{installer ? t("footer.portableUpdateMessage") : t("footer.portableUpdateBrowseMessage")}</p>
      </Dialog>
    </>
  );
}
