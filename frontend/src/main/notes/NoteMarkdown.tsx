// A note's summary or the user's notes drawn from Markdown: headings a level or two smaller, task
// items as check boxes, links as plain underlined text, and no pictures, scripts or frames (their
// inner text stays).
import type { ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";

export const NOTE_ELEMENTS = ["p", "br", "ul", "ol", "li", "strong", "em", "code", "pre", "blockquote", "hr", "h1", "h2", "h3", "h4", "h5", "h6", "a"] as const;

interface HastNode {
  type: string;
  tagName?: string;
  value?: string;
  children?: HastNode[];
  properties?: Record<string, unknown>;
}

function firstText(node: HastNode): HastNode | null {
  for (const child of node.children ?? []) {
    if (child.type === "text") {
      if ((child.value ?? "").trim() === "") continue;
      return child;
    }
    if (child.type === "element") return firstText(child);
  }
  return null;
}

const TASK = /^\[([ xX])\]\s+/;

// Marks list items that begin with "[ ]", "[x]" or "[X]" and removes the marker from their text.
export function rehypeTaskItems() {
  return (tree: HastNode) => {
    const visit = (node: HastNode) => {
      if (node.type === "element" && node.tagName === "li") {
        const text = firstText(node);
        const m = text ? TASK.exec(text.value ?? "") : null;
        if (text && m) {
          text.value = (text.value ?? "").slice(m[0].length);
          node.properties = { ...node.properties, dataTask: m[1] === " " ? "open" : "done" };
        }
      }
      node.children?.forEach(visit);
    };
    visit(tree);
  };
}

const heading = (Tag: "h3" | "h4", lighter = false) =>
  function Heading({ children }: { children?: ReactNode }) {
    return <Tag className={lighter ? "md-lighter" : undefined}>{children}</Tag>;
  };

const components: Components = {
  h1: heading("h3"),
  h2: heading("h3"),
  h3: heading("h4"),
  h4: heading("h4", true),
  h5: heading("h4", true),
  h6: heading("h4", true),
  a: ({ children }) => <span className="md-link">{children}</span>,
  li({ node, children }) {
    const task = node?.properties?.dataTask;
    if (task !== "open" && task !== "done") return <li>{children}</li>;
    return (
      <li className={task === "done" ? "md-task is-done" : "md-task"}>
        <input type="checkbox" checked={task === "done"} readOnly disabled aria-hidden="true" tabIndex={-1} />
        <span className="md-task-text">{children}</span>
      </li>
    );
  },
};

export function NoteMarkdown({ text }: { text: string }) {
  return (
    <div className="note-markdown">
      <ReactMarkdown allowedElements={[...NOTE_ELEMENTS]} unwrapDisallowed skipHtml rehypePlugins={[rehypeTaskItems]} components={components}>
        {text}
      </ReactMarkdown>
    </div>
  );
}
