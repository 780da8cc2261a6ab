// The small credit line under the permissions step, the home page and the about page.
import type { MouseEvent, ReactNode } from "react";
import { Trans } from "react-i18next";
import { openInBrowser } from "../../components/Markdown";

export const MAKER_SITE = "https://mervale.co/";
export const AUTHOR_PAGE = "https://github.com/nodra-dev";

function Link({ href, children }: { href: string; children?: ReactNode }) {
  const open = (e: MouseEvent) => {
    e.preventDefault();
    openInBrowser(href).catch((err) => console.error("Failed to open link:", err));
  };
  return (
    <a href={href} onClick={open}>
      {children}
    </a>
  );
}

export function CreditLine() {
  return (
    <p className="credit-line">
      <Trans i18nKey="credit.line" components={{ maker: <Link href={MAKER_SITE} />, author: <Link href={AUTHOR_PAGE} /> }} />
    </p>
  );
}
