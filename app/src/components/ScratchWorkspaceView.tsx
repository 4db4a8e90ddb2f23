// A tab whose directory has no workspace state yet: a shell in the directory
// (the backend's scratch terminal) in which the user can initialise it. The
// view ends when the tab's state arrives.

import { useEffect, type ReactNode } from "react";
import type { WorkspaceTab } from "../lib/types";
import {
  selectFocusedPaneId,
  selectSplitLayout,
  selectStandalonePane,
  useAppStore,
} from "../store/appStore";
import Kbd from "./Kbd";
import SplitView from "./SplitView";
import StatusBar from "./StatusBar";
import TabBar from "./TabBar";
import TerminalPane from "./TerminalPane";

export interface ScratchWorkspaceViewProps {
  tab: WorkspaceTab;
  onNewTab: () => void;
  onCloseTab: (tabId: string) => void;
  // The shell's overlays (picker, toasts, the close confirmation).
  overlays?: ReactNode;
}

export default function ScratchWorkspaceView({ tab, onNewTab, onCloseTab, overlays }: ScratchWorkspaceViewProps) {
  const scratchPane = useAppStore(selectStandalonePane);
  const layout = useAppStore(selectSplitLayout);
  const focused = useAppStore(selectFocusedPaneId);
  const createStandaloneTerminal = useAppStore((s) => s.createStandaloneTerminal);
  const setFocusedPane = useAppStore((s) => s.setFocusedPane);
  const closeSplitPane = useAppStore((s) => s.closeSplitPane);
  const movePaneTo = useAppStore((s) => s.movePaneTo);

  useEffect(() => {
    if (scratchPane) return;
    let current = true;
    createStandaloneTerminal(tab.id, tab.root).catch((err) => {
      if (current) console.error("Failed to create scratch terminal:", err);
    });
    return () => {
      current = false;
    };
  }, [tab.id, tab.root, scratchPane, createStandaloneTerminal]);

  return (
    <div className="flex h-full w-full flex-col bg-[var(--bg-primary)] text-[var(--text-primary)]">
      <TabBar onNewTab={onNewTab} onCloseTab={onCloseTab} />
      <div className="flex h-8 shrink-0 items-center gap-3 border-b border-[var(--border-subtle)] bg-[var(--bg-card)] px-3 font-mono text-[11px]">
        <span className="text-[var(--text-primary)]">{tab.name}</span>
        {layout && (
          <span className="flex items-center gap-1 text-[var(--text-muted)]">
            <Kbd>⌘</Kbd>D split <Kbd>⌘</Kbd>W close
          </span>
        )}
        <span className="ml-auto text-[var(--text-muted)]">
          Not initialized — run <code className="text-[var(--brand-cyan)]">skiv init</code> in the terminal below to
          get started
        </span>
      </div>
      <div className="relative min-h-0 flex-1" data-testid="scratch-body">
        {scratchPane &&
          (layout ? (
            <SplitView
              layout={layout}
              focusedPaneId={focused}
              primaryPaneId={scratchPane}
              onFocusPane={setFocusedPane}
              onClosePane={(id) => void closeSplitPane(id)}
              onMovePaneTo={movePaneTo}
            />
          ) : (
            <TerminalPane key={scratchPane} paneId={scratchPane} />
          ))}
      </div>
      <StatusBar workspace={null} sessionCount={0} activeCount={0} runningAgents={0} />
      {overlays}
    </div>
  );
}
