// Markdown from an agent's output, with GitHub's extensions. Raw HTML in it is
// shown as text, never run or embedded. Links to web, mail and phone addresses
// open in a new window, which the desktop window hands to the system's
// default program; any other link is plain text. Images are shown as links
// to their address, so nothing is fetched into the page.

import { memo } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";

const EXTERNAL = /^(https?:|mailto:|tel:)/i;

export function externalHref(href: string | undefined | null): string | null {
  return href && EXTERNAL.test(href.trim()) ? href.trim() : null;
}

const components: Components = {
  a({ href, children }) {
    const target = externalHref(href);
    if (!target) return <span>{children}</span>;
    return (
      <a href={target} target="_blank" rel="noopener noreferrer">
        {children}
      </a>
    );
  },
  img({ src, alt }) {
    const target = externalHref(typeof src === "string" ? src : null);
    const label = alt || (typeof src === "string" ? src : "") || "image";
    if (!target) return <span>{label}</span>;
    return (
      <a href={target} target="_blank" rel="noopener noreferrer">
        {label}
      </a>
    );
  },
};

const plugins = [remarkGfm];

// Only the addresses that the links above open survive; everything else
// (javascript:, file:, relative paths) is dropped before rendering.
const keepExternal = (url: string) => externalHref(url) ?? "";

function Markdown({ text }: { text: string }) {
  return (
    <div className="prose-dark">
      <ReactMarkdown remarkPlugins={plugins} components={components} urlTransform={keepExternal}>
        {text}
      </ReactMarkdown>
    </div>
  );
}

// Rendered again only when its text changes.
export default memo(Markdown);
