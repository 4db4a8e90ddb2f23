// One opened workspace file, rendered as Markdown whatever its extension, by
// the same renderer as agent transcripts: raw HTML in the file is not
// rendered, and links leave the window for the system's opener.

import { useEffect, useRef, useState } from "react";
import Kbd from "../components/Kbd";
import Markdown from "../components/LazyMarkdown";
import { callBackend } from "../lib/backend";
import { errorText } from "../lib/errors";
import { useViewKeys } from "../lib/overlays";
import type { FileContent } from "../lib/types";
import { useAppStore } from "../store/appStore";
import type { FileViewProps } from "./shared";

export const SCROLL_STEP_PX = 60;

// Entries restored from the state's open_files carry no text: it is read
// when the file is shown.
function useFileText(relativePath: string, content: string): { text: string; error: string | null } {
  const activeTabId = useAppStore((s) => s.activeTabId);
  const [read, setRead] = useState<{ path: string; text: string; error: string | null } | null>(null);
  const needsRead = content === "";

  useEffect(() => {
    if (!needsRead || !activeTabId) return;
    let current = true;
    callBackend<FileContent>("read_file_content", { workspaceId: activeTabId, relativePath })
      .then((file) => current && setRead({ path: relativePath, text: file?.content ?? "", error: null }))
      .catch((err) => current && setRead({ path: relativePath, text: "", error: errorText(err) }));
    return () => {
      current = false;
    };
  }, [needsRead, activeTabId, relativePath]);

  if (!needsRead) return { text: content, error: null };
  return read && read.path === relativePath ? { text: read.text, error: read.error } : { text: "", error: null };
}

export default function FileView({ relativePath, content, onClose, onClear }: FileViewProps) {
  const bodyRef = useRef<HTMLDivElement>(null);
  const { text, error } = useFileText(relativePath, content);
  const name = relativePath.slice(relativePath.lastIndexOf("/") + 1);

  useViewKeys(
    (event) => {
      const body = bodyRef.current;
      switch (event.key) {
        case "Escape":
          onClose();
          return;
        case "j":
        case "ArrowDown":
          if (body) body.scrollTop += SCROLL_STEP_PX;
          return;
        case "k":
        case "ArrowUp":
          if (body) body.scrollTop -= SCROLL_STEP_PX;
          return;
      }
    },
    { fromFields: true },
  );

  return (
    <div data-testid="file-view" className="flex h-full flex-col">
      <div className="flex h-9 shrink-0 items-center gap-2 border-b border-[var(--border-subtle)] bg-[var(--bg-card)] px-3 text-xs">
        <button
          type="button"
          onClick={onClose}
          className="rounded px-1.5 py-0.5 text-[var(--text-secondary)] hover:bg-[var(--bg-elevated)] hover:text-white"
        >
          ← Back
        </button>
        <span className="text-[var(--text-muted)]">/</span>
        <span data-testid="file-name" className="font-mono text-[var(--text-primary)]">
          {name}
        </span>
        <span
          data-testid="file-path"
          title={relativePath}
          className="max-w-[300px] truncate font-mono text-[var(--text-muted)]"
        >
          {relativePath}
        </span>
        <span className="ml-auto flex items-center gap-1 font-mono text-[11px] text-[var(--text-muted)]">
          j/k scroll · Esc dashboard · <Kbd>⌘</Kbd>4 reopen
        </span>
        {onClear && (
          <button
            type="button"
            title="Close file"
            onClick={onClear}
            className="rounded px-1.5 text-[var(--text-muted)] hover:bg-[var(--bg-elevated)] hover:text-red-400"
          >
            ✕
          </button>
        )}
      </div>
      <div ref={bodyRef} data-testid="file-body" className="custom-scrollbar min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto max-w-[48rem] px-6 py-5">
          {error ? <div className="font-mono text-xs text-red-400">{error}</div> : <Markdown text={text} />}
        </div>
      </div>
    </div>
  );
}
