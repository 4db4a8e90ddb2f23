// ⌘K: a filterable list of actions, the views first, then what the shell adds.

import { useEffect, useMemo, useRef, useState } from "react";
import Highlight from "../components/Highlight";
import { fuzzyMatch } from "../lib/fuzzy";
import { useOverlay } from "../lib/overlays";
import { appStore } from "../store/appStore";
import { clampIndex, type CommandPaletteProps, type PaletteAction } from "./shared";

function baseActions(close: () => void): PaletteAction[] {
  const go = (mode: "dashboard" | "overview" | "terminal") => () => {
    appStore.getState().setViewMode(mode);
    close();
  };
  return [
    { id: "view-dashboard", label: "Go to Dashboard", category: "Navigation", shortcut: "⌘ 1", handler: go("dashboard") },
    { id: "view-overview", label: "Go to Overview", category: "Navigation", shortcut: "⌘ 2", handler: go("overview") },
    // ⌘3 opens the session view, not this one: no shortcut is shown.
    { id: "view-terminal", label: "Go to Terminal", category: "Navigation", handler: go("terminal") },
  ];
}

export default function CommandPalette({ open, onClose, extraActions }: CommandPaletteProps) {
  useOverlay(open);
  // Mounted afresh at each opening: its first frame already has an empty
  // query, never the rows of the last one.
  return open ? <OpenPalette onClose={onClose} extraActions={extraActions} /> : null;
}

function OpenPalette({ onClose, extraActions }: Omit<CommandPaletteProps, "open">) {
  const [query, setQuery] = useState("");
  const [index, setIndex] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const frame = requestAnimationFrame(() => inputRef.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, []);

  const actions = useMemo(() => [...baseActions(onClose), ...extraActions], [onClose, extraActions]);
  const rows = useMemo(
    () =>
      query.trim() === ""
        ? actions
        : actions.filter((a) => fuzzyMatch(query, a.label) || fuzzyMatch(query, a.category)),
    [actions, query],
  );
  const selected = clampIndex(index, rows.length);

  useEffect(() => {
    const row = listRef.current?.querySelector<HTMLElement>(`[data-row="${selected}"]`);
    row?.scrollIntoView?.({ block: "nearest" });
  }, [selected]);

  const onKeyDown = (event: React.KeyboardEvent) => {
    switch (event.key) {
      case "ArrowDown":
        event.preventDefault();
        setIndex(clampIndex(selected + 1, rows.length));
        break;
      case "ArrowUp":
        event.preventDefault();
        setIndex(clampIndex(selected - 1, rows.length));
        break;
      case "Enter":
        event.preventDefault();
        rows[selected]?.handler();
        break;
      case "Escape":
        event.preventDefault();
        onClose();
        break;
    }
  };

  return (
    <div
      data-testid="command-palette"
      className="animate-fade-in fixed inset-0 z-50 bg-black/70 text-left"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="border-gradient mx-auto mt-[15vh] flex max-h-[60vh] w-[520px] flex-col overflow-hidden rounded-lg shadow-2xl">
        <div className="flex items-center gap-2 border-b border-[var(--border-subtle)] px-3 py-2">
          <span className="font-mono text-[var(--brand-cyan)]">⌘</span>
          <input
            ref={inputRef}
            value={query}
            onChange={(event) => {
              setQuery(event.target.value);
              setIndex(0);
            }}
            onKeyDown={onKeyDown}
            placeholder="Type a command..."
            className="flex-1 bg-transparent text-sm text-[var(--text-primary)] outline-none placeholder:text-[var(--text-muted)]"
          />
        </div>
        <div ref={listRef} role="listbox" className="custom-scrollbar overflow-y-auto py-1">
          {rows.length === 0 ? (
            <div className="px-3 py-4 text-center text-xs text-[var(--text-muted)]">No matching commands</div>
          ) : (
            rows.map((action, i) => (
              <div
                key={action.id}
                role="option"
                aria-selected={i === selected}
                data-row={i}
                data-action-id={action.id}
                onMouseEnter={() => setIndex(i)}
                onClick={() => action.handler()}
                className={
                  "flex cursor-pointer items-center gap-3 px-3 py-1.5 text-sm " +
                  (i === selected ? "bg-[rgba(0,200,255,0.1)] text-white" : "text-[var(--text-secondary)]")
                }
              >
                <span className="w-20 shrink-0 text-right text-[10px] uppercase tracking-wider text-[var(--text-muted)]">
                  {action.category}
                </span>
                <span className="flex-1 truncate">
                  <Highlight query={query} text={action.label} />
                </span>
                {action.shortcut && (
                  <span className="font-mono text-[10px] text-[var(--text-muted)]">{action.shortcut}</span>
                )}
              </div>
            ))
          )}
        </div>
      </div>
    </div>
  );
}
