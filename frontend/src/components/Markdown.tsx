// Markdown drawn with an allow-list of elements: raw HTML in the text is dropped, links are live
// only for the allowed schemes and open in the default browser through the shell, and pictures
// come only from the page's own release-note folder.
import type { ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import { invoke } from "../lib/ipc";
import { isReleaseNoteImage, liveLink, WEB_SCHEMES } from "../lib/links";

export const MARKDOWN_ELEMENTS = [
  "a", "blockquote", "br", "code", "em", "h1", "h2", "h3", "hr", "img", "li", "ol", "p", "pre", "strong", "ul",
] as const;

export async function openInBrowser(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}

export interface MarkdownProps {
  text: string;
  // Schemes whose links are live; other links show as plain text.
  schemes?: readonly string[];
  // Logged with the error when the browser cannot be opened.
  openFailure?: string;
  // Headings are drawn one level smaller (a note's "#" is a section of the dialog, not its title).
  demoteHeadings?: boolean;
}

export function Markdown({ text, schemes = WEB_SCHEMES, openFailure = "Failed to open link:", demoteHeadings = true }: MarkdownProps) {
  const heading = (level: 1 | 2 | 3) =>
    function Heading({ children }: { children?: ReactNode }) {
      const Tag = (demoteHeadings ? `h${level + 1}` : `h${level}`) as "h2";
      return <Tag>{children}</Tag>;
    };
  const components: Components = {
    a({ href, children }) {
      const url = liveLink(href, schemes);
      if (!url) return <span className="markdown-dead-link">{children}</span>;
      return (
        <a
          href={url}
          onClick={(e) => {
            e.preventDefault();
            openInBrowser(url).catch((err) => console.error(openFailure, err));
          }}
        >
          {children}
        </a>
      );
    },
    img({ src, alt }) {
      if (typeof src !== "string" || !isReleaseNoteImage(src)) return null;
      return <img src={src} alt={alt ?? ""} loading="lazy" className="markdown-image" />;
    },
    h1: heading(1),
    h2: heading(2),
    h3: heading(3),
  };
  return (
    <div className="markdown">
      <ReactMarkdown
        allowedElements={[...MARKDOWN_ELEMENTS]}
        unwrapDisallowed
        skipHtml
        // The element renderers above decide about addresses; nothing is rewritten before them.
        urlTransform={(url) => url}
        components={components}
      >
        {text}
      </ReactMarkdown>
    </div>
  );
}
