// The dashboard's spawn dialog: a shell in the selected session, a headless
// agent there, or a search through the workspace's files to open one.

import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import Modal from "./Modal";
import { ErrorBox, inputClass, labelClass, primaryButton, secondaryButton } from "./NewSessionDialog";
import { callBackend } from "../../lib/backend";
import { errorText } from "../../lib/errors";
import type { FileContent, FileEntry } from "../../lib/types";
import { appStore, type OpenedFile } from "../../store/appStore";

export type SpawnScreen = "select" | "shell" | "agent" | "files";

export const FILE_SEARCH_DELAY_MS = 200;

export interface SpawnDialogProps {
  open: boolean;
  onClose: () => void;
  sessionName: string | null;
  onOpenTerminal?: (paneId: string) => void;
  onAgentSpawned?: (agentId: string) => void;
  onOpenFile?: (file: OpenedFile) => void;
}

export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

const OPTIONS: { screen: SpawnScreen; glyph: string; label: string; description: string; accent: string }[] = [
  { screen: "shell", glyph: "$", label: "Shell", description: "Open a terminal in the session worktree", accent: "text-[var(--brand-green)]" },
  { screen: "agent", glyph: "⟳", label: "Agent", description: "Spawn a Claude Code agent with a prompt", accent: "text-[var(--brand-cyan)]" },
  { screen: "files", glyph: "☰", label: "Files", description: "Browse and open workspace files", accent: "text-[var(--brand-purple)]" },
];

const TITLES: Record<SpawnScreen, string> = {
  select: "New Spawn",
  shell: "Open Shell",
  agent: "Spawn Agent",
  files: "Open File",
};

function NavHint() {
  return (
    <span className="font-mono text-[10px] text-[var(--text-muted)]">
      <span className="text-[var(--text-secondary)]">↑↓</span> navigate · Enter open
    </span>
  );
}

export default function SpawnDialog({
  open,
  onClose,
  sessionName,
  onOpenTerminal,
  onAgentSpawned,
  onOpenFile,
}: SpawnDialogProps) {
  const [screen, setScreen] = useState<SpawnScreen>("select");
  const [prompt, setPrompt] = useState("");
  const [shellName, setShellName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<FileEntry[]>([]);
  const [highlight, setHighlight] = useState(0);
  const [searching, setSearching] = useState(false);
  // Set at once, before React re-renders: a second Enter sees it.
  const busyRef = useRef(false);
  const optionRefs = useRef<(HTMLButtonElement | null)[]>([]);
  const fieldRef = useRef<HTMLInputElement>(null);
  const resultsRef = useRef<HTMLDivElement>(null);

  const reset = () => {
    setScreen("select");
    setPrompt("");
    setShellName("");
    setQuery("");
    setResults([]);
    setError(null);
    setHighlight(0);
  };
  const close = () => {
    reset();
    onClose();
  };

  const startBusy = (): boolean => {
    if (busyRef.current) return false;
    busyRef.current = true;
    setBusy(true);
    return true;
  };
  const endBusy = () => {
    busyRef.current = false;
    setBusy(false);
  };

  // Focus: the first option on "select", the field on the others.
  useEffect(() => {
    if (!open) return;
    if (screen === "select") {
      optionRefs.current[0]?.focus();
      return;
    }
    fieldRef.current?.focus();
    if (screen !== "files") return;
    const again = setTimeout(() => fieldRef.current?.focus(), 50);
    return () => clearTimeout(again);
  }, [open, screen]);

  // The file search, 200 ms after the last change of the query.
  useEffect(() => {
    if (!open || screen !== "files") return;
    const workspaceId = appStore.getState().activeTabId;
    const timer = setTimeout(() => {
      setSearching(true);
      callBackend<FileEntry[]>("list_workspace_files", {
        workspaceId,
        query: query === "" ? null : query,
        extensions: [],
      })
        .then((list) => {
          setResults(Array.isArray(list) ? list : []);
          setHighlight(0);
        })
        .catch(() => setResults([]))
        .finally(() => setSearching(false));
    }, FILE_SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [open, screen, query]);

  useEffect(() => {
    const row = resultsRef.current?.querySelector<HTMLElement>(`[data-row="${highlight}"]`);
    row?.scrollIntoView?.({ block: "nearest" });
  }, [highlight]);

  const openShell = async () => {
    const workspaceId = appStore.getState().activeTabId;
    if (busyRef.current || !workspaceId || !sessionName) return;
    startBusy();
    setError(null);
    try {
      const name = shellName.trim();
      const paneId = await callBackend<string>("open_shell", {
        workspaceId,
        sessionName,
        name: name === "" ? null : name,
      });
      close();
      if (paneId) onOpenTerminal?.(paneId);
    } catch (err) {
      setError(errorText(err));
    } finally {
      endBusy();
    }
  };

  const spawnAgent = async () => {
    const workspaceId = appStore.getState().activeTabId;
    const text = prompt.trim();
    if (text === "" || !workspaceId || busyRef.current) return;
    startBusy();
    setError(null);
    try {
      const agentId = await callBackend<string>("spawn_agent", {
        workspaceId,
        prompt: text,
        sessionName,
        template: null,
        name: null,
        interactive: false,
      });
      close();
      if (agentId) onAgentSpawned?.(agentId);
    } catch (err) {
      setError(errorText(err));
    } finally {
      endBusy();
    }
  };

  const openEntry = async (entry: FileEntry) => {
    const workspaceId = appStore.getState().activeTabId;
    if (!workspaceId || !onOpenFile || busyRef.current) return;
    startBusy();
    try {
      const file = await callBackend<FileContent>("read_file_content", {
        workspaceId,
        relativePath: entry.relative_path,
      });
      close();
      onOpenFile({ relativePath: file.relative_path, content: file.content, extension: file.extension });
    } catch (err) {
      setError(errorText(err));
    } finally {
      endBusy();
    }
  };

  const onOptionKey = (event: ReactKeyboardEvent, i: number) => {
    const step = event.key === "ArrowDown" || event.key === "j" ? 1 : event.key === "ArrowUp" || event.key === "k" ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    optionRefs.current[i + step]?.focus();
  };

  const onSearchKey = (event: ReactKeyboardEvent) => {
    const down = event.key === "ArrowDown" || (event.ctrlKey && event.key === "j");
    const up = event.key === "ArrowUp" || (event.ctrlKey && event.key === "k");
    if (down) {
      event.preventDefault();
      setHighlight((h) => Math.min(h + 1, Math.max(results.length - 1, 0)));
    } else if (up) {
      event.preventDefault();
      setHighlight((h) => Math.max(h - 1, 0));
    } else if (event.key === "Enter") {
      event.preventDefault();
      const entry = results[highlight];
      if (entry) void openEntry(entry);
    }
  };

  const sessionLine =
    sessionName && screen !== "files" ? (
      <div className="mb-3 font-mono text-[11px] text-[var(--text-muted)]">session: {sessionName}</div>
    ) : null;

  let body;
  switch (screen) {
    case "select":
      body = (
        <div className="flex flex-col gap-2">
          {OPTIONS.map((option, i) => (
            <button
              key={option.screen}
              ref={(el) => {
                optionRefs.current[i] = el;
              }}
              type="button"
              data-option={option.screen}
              onKeyDown={(event) => onOptionKey(event, i)}
              onClick={() => setScreen(option.screen)}
              className="flex items-center gap-3 rounded border border-[var(--border-subtle)] px-3 py-2 text-left outline-none hover:border-[var(--border-accent)] focus:border-[var(--brand-cyan)] focus:bg-[var(--bg-elevated)]"
            >
              <span className={`w-4 font-mono text-base ${option.accent}`}>{option.glyph}</span>
              <span>
                <span className={`block text-sm font-medium ${option.accent}`}>{option.label}</span>
                <span className="block text-xs text-[var(--text-muted)]">{option.description}</span>
              </span>
            </button>
          ))}
        </div>
      );
      break;
    case "shell":
      body = (
        <div>
          <label className="block">
            <span className={labelClass}>
              name <span className="text-[var(--text-muted)]">(optional, auto: shell-N)</span>
            </span>
            <input
              ref={fieldRef}
              value={shellName}
              onChange={(event) => setShellName(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter") {
                  event.preventDefault();
                  void openShell();
                }
              }}
              placeholder="shell-1"
              className={inputClass}
            />
          </label>
          <ErrorBox text={error} />
          <div className="mt-4 flex gap-2">
            <button type="button" onClick={() => setScreen("select")} className={secondaryButton}>
              Back
            </button>
            <span className="flex-1" />
            <button type="button" onClick={close} className={secondaryButton}>
              Cancel
            </button>
            <button type="button" disabled={busy} onClick={() => void openShell()} className={primaryButton}>
              {busy ? "Opening..." : "Open Shell"}
            </button>
          </div>
        </div>
      );
      break;
    case "agent":
      body = (
        <form
          onSubmit={(event) => {
            event.preventDefault();
            void spawnAgent();
          }}
        >
          <label className="block">
            <span className={labelClass}>prompt</span>
            <input
              ref={fieldRef}
              value={prompt}
              onChange={(event) => setPrompt(event.target.value)}
              placeholder="Describe the task for the agent..."
              className={inputClass}
            />
          </label>
          <ErrorBox text={error} />
          <div className="mt-4 flex gap-2">
            <button type="button" onClick={() => setScreen("select")} className={secondaryButton}>
              Back
            </button>
            <span className="flex-1" />
            <button type="button" onClick={close} className={secondaryButton}>
              Cancel
            </button>
            <button type="submit" disabled={busy || prompt.trim() === ""} className={primaryButton}>
              {busy ? "Spawning..." : "Spawn Agent"}
            </button>
          </div>
        </form>
      );
      break;
    case "files":
      body = (
        <div>
          <input
            ref={fieldRef}
            value={query}
            onChange={(event) => setQuery(event.target.value)}
            onKeyDown={onSearchKey}
            placeholder="Search files..."
            className={inputClass}
          />
          <div ref={resultsRef} className="custom-scrollbar mt-2 max-h-[24rem] overflow-y-auto">
            {searching ? (
              <div className="px-2 py-3 text-xs text-[var(--text-muted)]">Searching...</div>
            ) : results.length > 0 ? (
              results.map((entry, i) => (
                <div
                  key={entry.relative_path}
                  data-row={i}
                  data-file-result={entry.relative_path}
                  data-highlighted={i === highlight || undefined}
                  onClick={() => void openEntry(entry)}
                  className={`cursor-pointer rounded px-2 py-1 ${i === highlight ? "bg-[rgba(128,0,255,0.15)]" : ""}`}
                >
                  <div className="truncate font-mono text-xs text-[var(--text-primary)]">{entry.relative_path}</div>
                  <div className="font-mono text-[10px] text-[var(--text-muted)]">
                    {entry.extension !== "" ? `.${entry.extension}` : ""}
                    {entry.size > 0 ? ` — ${formatFileSize(entry.size)}` : ""}
                  </div>
                </div>
              ))
            ) : query !== "" ? (
              <div className="px-2 py-3 text-xs text-[var(--text-muted)]">No files matching "{query}"</div>
            ) : (
              <div className="flex flex-col items-center gap-1 py-6 text-xs text-[var(--text-muted)]">
                <span className="text-2xl text-[var(--brand-purple)]">☰</span>
                <span>Type to search files</span>
                <NavHint />
              </div>
            )}
          </div>
          <ErrorBox text={error} />
          <div className="mt-3 flex items-center gap-2">
            <button type="button" onClick={() => setScreen("select")} className={secondaryButton}>
              Back
            </button>
            <span className="flex-1" />
            <NavHint />
          </div>
        </div>
      );
      break;
  }

  return (
    <Modal open={open} onClose={close} title={TITLES[screen]}>
      {sessionLine}
      {body}
    </Modal>
  );
}
