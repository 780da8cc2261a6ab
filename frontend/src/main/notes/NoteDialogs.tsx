// The notes page's dialogs: the recording consent asked before the first recording, and the
// confirmation before a note is deleted.
import { Check, Copy } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { IconButton, KitButton } from "../../notetaker/kit/controls";
import { KitDialog } from "../../notetaker/kit/Dialog";
import { copyText } from "../../notetaker/kit/format";

export const COPIED_MS = 1500;

export function ConsentDialog({ open, onCancel, onConfirm }: { open: boolean; onCancel: () => void; onConfirm: () => Promise<void> }) {
  const { t } = useTranslation();
  const [ticked, setTicked] = useState(false);
  const [copied, setCopied] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // Each opening starts unticked and without the copied mark.
  useEffect(() => {
    if (!open) return;
    setTicked(false);
    setCopied(false);
    return () => clearTimeout(timer.current);
  }, [open]);

  const line = t("notetaker.consent.line");
  const copy = async () => {
    if (!(await copyText(line))) return;
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  const confirm = async () => {
    setConfirming(true);
    try {
      await onConfirm();
    } finally {
      setConfirming(false);
    }
  };
  return (
    <KitDialog
      open={open}
      onClose={onCancel}
      title={t("notetaker.consent.title")}
      closeLabel={t("notetaker.consent.close")}
      className="consent-dialog"
      footer={
        <>
          <KitButton variant="secondary" onClick={onCancel}>
            {t("notetaker.consent.cancel")}
          </KitButton>
          <KitButton variant="record" disabled={!ticked || confirming} onClick={() => void confirm()}>
            {t("notetaker.consent.start")}
          </KitButton>
        </>
      }
    >
      <p className="consent-text">{t("notetaker.consent.body")}</p>
      <p className="consent-text">{t("notetaker.consent.tell")}</p>
      <div className="consent-line">
        <span>{line}</span>
        <IconButton
          size="sm"
          label={t("notetaker.consent.copy")}
          icon={copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
          onClick={() => void copy()}
        />
      </div>
      <label className="consent-check">
        <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} />
        <span>{t("notetaker.consent.checkbox")}</span>
      </label>
    </KitDialog>
  );
}

// Asks before a note goes for good.
export function DeleteDialog({ open, onCancel, onConfirm }: { open: boolean; onCancel: () => void; onConfirm: () => void }) {
  const { t } = useTranslation();
  return (
    <KitDialog
      open={open}
      onClose={onCancel}
      title={t("notetaker.detail.deleteTitle")}
      description={t("notetaker.detail.confirmDelete")}
      closeLabel={t("notetaker.detail.cancel")}
      footer={
        <>
          <KitButton onClick={onCancel}>{t("notetaker.detail.cancel")}</KitButton>
          <KitButton variant="danger" onClick={onConfirm}>
            {t("notetaker.detail.delete")}
          </KitButton>
        </>
      }
    />
  );
}
