// ⌘T, the tab bar's "+", and by itself when no tab is open: choose, browse or
// create the directory to open as a workspace tab.

import { Fragment, useCallback, useEffect, useMemo, useRef, useState } from "react";
import Highlight from "../components/Highlight";
import { callBackend } from "../lib/backend";
import { fuzzyMatch } from "../lib/fuzzy";
import { useOverlay } from "../lib/overlays";
import type { DirectoryEntry } from "../lib/types";
import { clampIndex, type DirectoryPickerProps } from "./shared";

// The directory above `path`; "/" has none (null).
export function parentPath(path: string): string | null {
  const cut = path.slice(0, path.lastIndexOf("/")) || "/";
  return cut === path ? null : cut;
}

export interface PathSegment {
  name: string;
  // Where a click browses to; null for the last segment.
  target: string | null;
}

// The path line while browsing: the path without "/Users/<name>/", cut at
// "/", each segment but the last a button to the path up to it.
export function pathSegments(path: string): PathSegment[] {
  const shown = path.replace(/^\/Users\/[^/]+\/?/, "");
  const hidden = path.length - shown.length;
  const names = shown.split("/").filter((n) => n !== "");
  const segments: PathSegment[] = [];
  let end = hidden;
  for (let i = 0; i < names.length; i++) {
    end = path.indexOf(names[i], end) + names[i].length;
    segments.push({ name: names[i], target: i === names.length - 1 ? null : path.slice(0, end) });
  }
  return segments;
}

export default function DirectoryPicker({ open, onClose, onSelect }: DirectoryPickerProps) {
  useOverlay(open);
  // Mounted afresh at each opening: its first frame has an empty query and
  // the workspace directories being listed, never the last opening's rows.
  return open ? <OpenPicker onClose={onClose} onSelect={onSelect} /> : null;
}

function OpenPicker({ onClose, onSelect }: Omit<DirectoryPickerProps, "open">) {
  const [query, setQuery] = useState("");
  const [entries, setEntries] = useState<DirectoryEntry[]>([]);
  const [index, setIndex] = useState(0);
  // The first listing starts with the picker.
  const [scanning, setScanning] = useState(true);
  const [browsePath, setBrowsePath] = useState<string | null>(null);
  const [newFolder, setNewFolder] = useState(false);
  const [folderName, setFolderName] = useState("");
  const [home, setHome] = useState<string | null>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const folderRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  // Only the newest listing's answer counts.
  const listing = useRef(0);

  useEffect(() => {
    callBackend<string>("get_home_dir")
      .then((dir) => setHome(typeof dir === "string" && dir !== "" ? dir : null))
      .catch(() => {});
    const frame = requestAnimationFrame(() => inputRef.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, []);

  // Another directory: the query goes with the rows it filtered, in the same
  // frame.
  const browse = (path: string | null) => {
    if (path === browsePath) return;
    setBrowsePath(path);
    setQuery("");
    setIndex(0);
    setScanning(true);
  };

  useEffect(() => {
    const mine = ++listing.current;
    setScanning(true);
    const request =
      browsePath !== null
        ? callBackend<DirectoryEntry[]>("browse_directory", { path: browsePath })
        : callBackend<DirectoryEntry[]>("scan_workspace_directories");
    request
      .then((list) => mine === listing.current && setEntries(Array.isArray(list) ? list : []))
      .catch(() => mine === listing.current && setEntries([]))
      .finally(() => mine === listing.current && setScanning(false));
  }, [browsePath]);

  const trimmed = query.trim();
  const filtered = useMemo(
    () => (trimmed === "" ? entries : entries.filter((e) => fuzzyMatch(query, e.name) || fuzzyMatch(query, e.path))),
    [entries, query, trimmed],
  );
  const showCreate = trimmed !== "" && !entries.some((e) => e.name.toLowerCase() === trimmed.toLowerCase());
  const rowCount = filtered.length + (showCreate ? 1 : 0);
  const selected = clampIndex(index, rowCount);
  const selectedEntry = showCreate ? (selected === 0 ? null : filtered[selected - 1]) : filtered[selected];

  useEffect(() => {
    const row = listRef.current?.querySelector<HTMLElement>(`[data-row="${selected}"]`);
    row?.scrollIntoView?.({ block: "nearest" });
  }, [selected]);

  const create = useCallback(
    async (name: string) => {
      const clean = name.trim();
      if (clean === "") return;
      const parent = browsePath ?? (home ? `${home}/projects` : null);
      if (!parent) return;
      const path = `${parent === "/" ? "" : parent}/${clean}`;
      try {
        await callBackend("create_directory", { path });
      } catch (err) {
        console.error("Failed to create directory:", err);
        return;
      }
      setNewFolder(false);
      setFolderName("");
      setQuery("");
      onSelect(path);
    },
    [browsePath, home, onSelect],
  );

  const toParent = () => {
    if (browsePath === null) return;
    browse(parentPath(browsePath));
  };

  const onKeyDown = (event: React.KeyboardEvent<HTMLInputElement>) => {
    if ((event.metaKey || event.ctrlKey) && event.key.toLowerCase() === "n") {
      event.preventDefault();
      if (browsePath === null) return;
      setNewFolder((on) => !on);
      setFolderName("");
      requestAnimationFrame(() => folderRef.current?.focus());
      return;
    }
    switch (event.key) {
      case "ArrowDown":
        event.preventDefault();
        setIndex(clampIndex(selected + 1, rowCount));
        break;
      case "ArrowUp":
        event.preventDefault();
        setIndex(clampIndex(selected - 1, rowCount));
        break;
      case "ArrowRight":
        if (selectedEntry) {
          event.preventDefault();
          browse(selectedEntry.path);
        }
        break;
      case "Backspace":
        if (query === "" && browsePath !== null) {
          event.preventDefault();
          toParent();
        }
        break;
      case "Enter":
        event.preventDefault();
        if (showCreate && selected === 0) void create(query);
        else if (selectedEntry) onSelect(selectedEntry.path);
        break;
      case "Escape":
        event.preventDefault();
        if (newFolder) setNewFolder(false);
        else if (browsePath !== null) toParent();
        else onClose();
        break;
    }
  };

  const target =
    browsePath !== null ? `${browsePath === "/" ? "" : browsePath}/${trimmed}` : `~/projects/${trimmed}`;

  const hint = (key: string, text: string) => (
    <span>
      <span className="text-[var(--text-secondary)]">{key}</span>
      {text}
    </span>
  );

  return (
    <div
      data-testid="directory-picker"
      className="animate-fade-in fixed inset-0 z-50 bg-black/70 text-left"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="border-gradient mx-auto mt-[15vh] flex max-h-[60vh] w-[560px] flex-col overflow-hidden rounded-lg shadow-2xl">
        {browsePath !== null && (
          <div data-testid="picker-path" className="flex flex-wrap items-center px-3 pt-2 font-mono text-[11px] text-[var(--text-muted)]">
            <button type="button" onClick={() => browse(null)} className="hover:text-[var(--brand-cyan)]">
              ~/
            </button>
            {pathSegments(browsePath).map((segment, i) => (
              <Fragment key={i}>
                <span>/</span>
                {segment.target !== null ? (
                  <button
                    type="button"
                    onClick={() => browse(segment.target)}
                    className="hover:text-[var(--brand-cyan)]"
                  >
                    {segment.name}
                  </button>
                ) : (
                  <span className="text-[var(--text-primary)]">{segment.name}</span>
                )}
              </Fragment>
            ))}
          </div>
        )}
        <div className="flex items-center gap-2 border-b border-[var(--border-subtle)] px-3 py-2">
          <span className="font-mono text-xs text-[var(--brand-cyan)]">{browsePath !== null ? "📂" : "~/"}</span>
          <input
            ref={inputRef}
            value={query}
            onChange={(event) => {
              setQuery(event.target.value);
              setIndex(0);
            }}
            onKeyDown={onKeyDown}
            placeholder={browsePath !== null ? "Filter directories..." : "Search workspace directory..."}
            className="flex-1 bg-transparent text-sm text-[var(--text-primary)] outline-none placeholder:text-[var(--text-muted)]"
          />
        </div>
        {browsePath !== null && newFolder && (
          <div className="flex items-center gap-2 border-b border-[var(--border-subtle)] px-3 py-2">
            <span className="font-mono text-xs text-[var(--brand-green)]">+</span>
            <input
              ref={folderRef}
              value={folderName}
              onChange={(event) => setFolderName(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter") {
                  event.preventDefault();
                  void create(folderName);
                } else if (event.key === "Escape") {
                  event.preventDefault();
                  event.stopPropagation();
                  setNewFolder(false);
                  inputRef.current?.focus();
                }
              }}
              placeholder="New folder name..."
              className="flex-1 bg-transparent text-sm text-[var(--text-primary)] outline-none placeholder:text-[var(--text-muted)]"
            />
          </div>
        )}
        <div ref={listRef} role="listbox" className="custom-scrollbar max-h-[45vh] overflow-y-auto py-1">
          {scanning ? (
            <div className="px-3 py-4 text-center text-xs text-[var(--text-muted)]">Scanning directories...</div>
          ) : rowCount === 0 ? (
            <div className="px-3 py-4 text-center text-xs text-[var(--text-muted)]">
              {entries.length === 0 ? "No directories found" : "No matching directories"}
            </div>
          ) : (
            <>
              {showCreate && (
                <div
                  role="option"
                  aria-selected={selected === 0}
                  data-row={0}
                  data-create-row=""
                  onMouseEnter={() => setIndex(0)}
                  onClick={() => void create(query)}
                  className={
                    "flex cursor-pointer items-center gap-2 px-3 py-1.5 " +
                    (selected === 0 ? "bg-[rgba(0,200,255,0.1)]" : "")
                  }
                >
                  <span className="font-mono text-[var(--brand-green)]">+</span>
                  <div className="min-w-0 flex-1">
                    <div className="text-sm text-[var(--text-primary)]">
                      Create <span className="text-[var(--brand-cyan)]">{trimmed}</span>
                    </div>
                    <div className="truncate font-mono text-[10px] text-[var(--text-muted)]">{target}</div>
                  </div>
                  <span className="rounded bg-[rgba(0,220,100,0.15)] px-1.5 text-[10px] text-[var(--brand-green)]">new</span>
                </div>
              )}
              {filtered.map((entry, i) => {
                const row = i + (showCreate ? 1 : 0);
                return (
                  <div
                    key={entry.path}
                    role="option"
                    aria-selected={row === selected}
                    data-row={row}
                    data-path={entry.path}
                    onMouseEnter={() => setIndex(row)}
                    onClick={() => onSelect(entry.path)}
                    className={
                      "flex cursor-pointer items-center gap-2 px-3 py-1.5 " +
                      (row === selected ? "bg-[rgba(0,200,255,0.1)]" : "")
                    }
                  >
                    <div className="min-w-0 flex-1">
                      <div className="text-sm text-[var(--text-primary)]">
                        <Highlight query={query} text={entry.name} />
                      </div>
                      <div className="truncate font-mono text-[10px] text-[var(--text-muted)]">{entry.path}</div>
                    </div>
                    {entry.has_skiv ? (
                      <span className="rounded bg-[rgba(0,200,255,0.15)] px-1.5 text-[10px] text-[var(--brand-cyan)]">skiv</span>
                    ) : entry.has_git ? (
                      <span className="rounded bg-orange-500/15 px-1.5 text-[10px] text-orange-400">git</span>
                    ) : null}
                  </div>
                );
              })}
            </>
          )}
        </div>
        <div className="flex flex-wrap gap-3 border-t border-[var(--border-subtle)] px-3 py-1.5 font-mono text-[10px] text-[var(--text-muted)]">
          {hint("↑↓", " navigate")}
          {hint("→", " enter dir")}
          {browsePath !== null && hint("⌫", " parent")}
          {hint("⏎", " open")}
          {browsePath !== null && hint("⌘", "N new folder")}
          {hint("Esc ", browsePath !== null ? "back" : "cancel")}
        </div>
      </div>
    </div>
  );
}
