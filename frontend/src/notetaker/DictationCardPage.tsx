// The dictation card: the text of a dictation that could not be pasted, with a copy button.
import { Check, Copy, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { AppMark } from "../components/AppMark";
import { commands } from "../lib/commands";
import { DRAG_ATTRIBUTE } from "../lib/dragRegion";
import { useEvent } from "../lib/hooks";
import { copyText } from "./copyText";

export const CARD_CLOSE_AFTER_COPY_MS = 1200;

// What became of the text, as the back end says it; null while the page does not know yet.
export type CardNote = "not_pasted" | "pasted" | "copied";
const HINT: Record<CardNote, string> = {
  not_pasted: "notetaker.card.hint",
  pasted: "notetaker.card.hintPasted",
  copied: "notetaker.card.hintCopied",
};
const asNote = (value: unknown): CardNote | null => (value === "not_pasted" || value === "pasted" || value === "copied" ? value : null);

export function DictationCard() {
  const { t } = useTranslation();
  const [text, setText] = useState<string | null>(null);
  const [note, setNote] = useState<CardNote | null>(null);
  const [copied, setCopied] = useState(false);
  const [version, setVersion] = useState(0);
  const eventSeen = useRef(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const card = useRef<HTMLDivElement>(null);

  const cancelClose = () => {
    if (closeTimer.current !== undefined) clearTimeout(closeTimer.current);
    closeTimer.current = undefined;
  };

  useEffect(() => {
    commands
      .dictationCardText()
      .then((initial) => {
        // A text brought by an event in the meantime is newer.
        if (!eventSeen.current && typeof initial === "string") setText(initial);
      })
      .catch(() => {});
    return cancelClose;
  }, []);

  useEvent<{ text?: string | null; note?: unknown } | null>("dictation-card", (payload) => {
    const repeat = eventSeen.current === false && payload?.text === text && text !== null;
    eventSeen.current = true;
    setNote(asNote(payload?.note));
    // The showing the page read at its start, told again with what became of it: nothing else changes.
    if (repeat) return;
    cancelClose();
    setCopied(false);
    setText(payload?.text ?? null);
    setVersion((v) => v + 1);
  });

  // The back end sizes the window to the card.
  const fit = useCallback(() => {
    const el = card.current;
    if (!el) return;
    commands.dictationCardFit(Math.ceil(el.getBoundingClientRect().height)).catch(() => {});
  }, []);
  useLayoutEffect(fit, [text, version, fit]);
  useEffect(() => {
    const el = card.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(fit);
    observer.observe(el);
    return () => observer.disconnect();
  }, [text, version, fit]);

  const close = () => commands.dictationCardClose().catch(() => {});

  const onCopy = async () => {
    if (text === null) return;
    if (!(await copyText(text))) return;
    setCopied(true);
    cancelClose();
    closeTimer.current = setTimeout(() => {
      closeTimer.current = undefined;
      void close();
    }, CARD_CLOSE_AFTER_COPY_MS);
  };

  if (text === null) return null;
  return (
    <div key={version} ref={card} className="dictation-card" {...{ [DRAG_ATTRIBUTE]: "true" }} data-window-shape>
      <div className="dictation-card-header">
        <AppMark size={15} />
        <span className="dictation-card-hint">{note ? t(HINT[note]) : ""}</span>
        <button type="button" className="dictation-card-close" aria-label={t("notetaker.card.close")} title={t("notetaker.card.close")} onClick={close}>
          <X size={14} />
        </button>
      </div>
      <div className="dictation-card-text" title={text}>
        {text}
      </div>
      <div className="dictation-card-actions">
        <button type="button" className={copied ? "dictation-card-copy is-copied" : "dictation-card-copy"} onClick={onCopy}>
          {copied ? <Check size={13} /> : <Copy size={13} />}
          <span>{copied ? t("notetaker.card.copied") : t("notetaker.card.copy")}</span>
        </button>
      </div>
    </div>
  );
}

export default DictationCard;
