// The first-model step's way forward without a connection: the models folder's path, a button
// that opens Velto's data folder (which holds it) and a rescan, after which a model file the user
// copied there is listed among their models and can be chosen.
import { FolderOpen, RefreshCw } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/ui";
import { commands } from "../../lib/commands";
import { toast } from "../../lib/toast";

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

// The models folder inside the data folder, written with the data folder's own separator.
export function modelsFolderOf(dataDir: string): string {
  const separator = dataDir.includes("\\") && !dataDir.includes("/") ? "\\" : "/";
  return dataDir.endsWith(separator) ? `${dataDir}models` : `${dataDir}${separator}models`;
}

export interface ModelFolderProps {
  rescanning: boolean;
  // Rescans the models folder; the caller's model list follows the result.
  onRescan: () => Promise<void>;
  // Whether the last rescan found a model to choose.
  found: boolean;
  preview?: boolean;
}

export function ModelFolder({ rescanning, onRescan, found, preview = false }: ModelFolderProps) {
  const { t } = useTranslation();
  const [folder, setFolder] = useState<string | null>(null);
  const [scanned, setScanned] = useState(false);
  useEffect(() => {
    let live = true;
    commands
      .getAppDirPath()
      .then((r) => live && r.status === "ok" && setFolder(modelsFolderOf(r.data)))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  const open = async () => {
    if (preview) return;
    try {
      const r = await commands.openAppDataDir();
      if (r.status === "error") toast.error(r.error);
    } catch (e) {
      toast.error(message(e));
    }
  };
  const rescan = async () => {
    if (preview) return;
    await onRescan();
    setScanned(true);
  };
  return (
    <section className="onboarding-section onboarding-folder">
      <h2 className="section-heading">{t("onboarding.modelFolder.title")}</h2>
      <p className="onboarding-folder-text">{t("onboarding.modelFolder.description")}</p>
      <code className="onboarding-folder-path">{folder ?? "…"}</code>
      <div className="onboarding-folder-actions">
        <Button variant="secondary" size="sm" onClick={() => void open()}>
          <FolderOpen size={14} aria-hidden="true" /> {t("onboarding.modelFolder.open")}
        </Button>
        <Button variant="secondary" size="sm" disabled={rescanning} onClick={() => void rescan()}>
          <RefreshCw size={14} className={rescanning ? "spin" : ""} aria-hidden="true" /> {t("onboarding.modelFolder.rescan")}
        </Button>
      </div>
      {scanned && !rescanning && !found ? (
        <p className="onboarding-folder-none" role="status">
          {t("onboarding.modelFolder.nothingFound")}
        </p>
      ) : null}
    </section>
  );
}
