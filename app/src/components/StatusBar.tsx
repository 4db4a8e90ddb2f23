// The bottom bar: the workspace, the view switches, and the counts of
// sessions, running agents and sessions waiting for the user.

import { useBlink } from "../lib/blink";
import type { Workspace } from "../lib/types";
import { selectActiveAttention, selectViewMode, useAppStore, type ViewMode } from "../store/appStore";
import Kbd from "./Kbd";

export interface StatusBarProps {
  workspace: Workspace | null;
  sessionCount: number;
  activeCount: number;
  runningAgents: number;
}

const VIEW_BUTTONS: { mode: ViewMode; label: string; key?: string }[] = [
  { mode: "dashboard", label: "Dashboard", key: "⌘1" },
  { mode: "overview", label: "Overview", key: "⌘2" },
  { mode: "session", label: "Session", key: "⌘3" },
  { mode: "terminal", label: "Terminal" },
];

export default function StatusBar({ workspace, sessionCount, activeCount, runningAgents }: StatusBarProps) {
  const attentionCount = Object.keys(useAppStore(selectActiveAttention)).length;
  const viewMode = useAppStore(selectViewMode);
  const setViewMode = useAppStore((s) => s.setViewMode);

  const blink = useBlink(attentionCount > 0);

  const button = (active: boolean) =>
    "rounded px-1.5 py-0.5 " +
    (active ? "text-[var(--brand-cyan)] bg-[var(--bg-elevated)]" : "text-[var(--text-muted)] hover:text-[var(--text-secondary)]");

  return (
    <div
      data-testid="status-bar"
      className="flex h-8 shrink-0 items-center gap-4 border-t border-[var(--border-subtle)] bg-[var(--bg-primary)] px-3 font-mono text-[11px]"
    >
      <div className="flex min-w-0 items-center gap-2">
        <span className="text-gradient font-bold">SKIV</span>
        {workspace && (
          <span className="truncate text-[var(--text-secondary)]" title={workspace.root}>
            {workspace.name}
          </span>
        )}
        {workspace?.kind === "MultiRepo" && (
          <span className="text-[var(--text-muted)]">[{workspace.repos.length} repos]</span>
        )}
      </div>
      <div className="flex flex-1 items-center justify-center gap-1">
        {VIEW_BUTTONS.filter((b) => b.mode !== "terminal" || viewMode === "terminal").map((b) => (
          <button
            key={b.mode}
            type="button"
            title={b.key}
            onClick={() => setViewMode(b.mode)}
            className={button(viewMode === b.mode)}
          >
            {b.label}
            {b.key && <span className="ml-1 opacity-60">{b.key}</span>}
          </button>
        ))}
        <button
          type="button"
          title="⌘,"
          onClick={() => setViewMode("settings")}
          className={button(viewMode === "settings")}
        >
          ⚙
        </button>
        <span className="ml-1 flex items-center gap-0.5 text-[var(--text-muted)]" title="Command palette">
          <Kbd>⌘</Kbd>K
        </span>
      </div>
      <div className="flex items-center gap-3 text-[var(--text-secondary)]">
        <span data-testid="session-counts">
          {activeCount}/{sessionCount}
        </span>
        {runningAgents > 0 && (
          <span className="text-[var(--brand-cyan)]">
            {runningAgents} agent{runningAgents > 1 ? "s" : ""}
          </span>
        )}
        {attentionCount > 0 && (
          <span className={"text-yellow-400 " + (blink ? "opacity-100" : "opacity-30")}>⚠ {attentionCount}</span>
        )}
      </div>
    </div>
  );
}
