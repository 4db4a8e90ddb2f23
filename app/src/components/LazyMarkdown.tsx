// The Markdown renderer, loaded when a transcript or file first shows: its
// libraries (react-markdown, remark-gfm) stay out of the page's start. Until
// it has loaded, the text shows as it is.

import { useEffect, useState, type ComponentType } from "react";

type MarkdownComponent = ComponentType<{ text: string }>;

let loaded: MarkdownComponent | null = null;
let loading: Promise<MarkdownComponent> | null = null;

export function loadMarkdown(): Promise<MarkdownComponent> {
  loading ??= import("./Markdown").then(
    (module) => (loaded = module.default),
    (err) => {
      loading = null; // the next view tries again
      throw err;
    },
  );
  return loading;
}

export default function LazyMarkdown({ text }: { text: string }) {
  const [Markdown, setMarkdown] = useState<MarkdownComponent | null>(() => loaded);

  useEffect(() => {
    if (Markdown) return;
    let live = true;
    loadMarkdown().then(
      (component) => live && setMarkdown(() => component),
      (err) => console.error("[skiv] the Markdown renderer failed to load:", err),
    );
    return () => {
      live = false;
    };
  }, [Markdown]);

  if (!Markdown) return <div className="prose-dark whitespace-pre-wrap" data-markdown-pending="">{text}</div>;
  return <Markdown text={text} />;
}
