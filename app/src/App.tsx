// The root of the interface: starts the store, chooses what the window shows,
// owns the zoom and the global keys, and wires the views to the store.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import Banner from "./components/Banner";
import ConfirmDialog from "./components/dialogs/ConfirmDialog";
import Kbd from "./components/Kbd";
import ScratchWorkspaceView from "./components/ScratchWorkspaceView";
import SplitView from "./components/SplitView";
import StatusBar from "./components/StatusBar";
import TabBar from "./components/TabBar";
import TerminalPane from "./components/TerminalPane";
import { useOverlayOpen } from "./lib/overlays";
import { setKeyboardPane } from "./lib/terminalFocus";
import { applyZoom, loadZoom } from "./lib/zoom";
import { openPane, openSession, terminalHeader } from "./shell/actions";
import { handleGlobalKey } from "./shell/globalKeys";
import { shellPaletteActions } from "./shell/paletteActions";
import {
  appStore,
  DEFAULT_VIEW_STATE,
  isActiveSession,
  selectActiveState,
  selectKeyboardPane,
  type TerminalContext,
  useAppStore,
} from "./store/appStore";
import { views } from "./views/slots";

// What stands in for a view that is not part of this build.
function MissingView({ name }: { name: string }) {
  return (
    <div data-missing-view={name} className="flex h-full items-center justify-center">
      <span className="font-mono text-xs text-[var(--text-dim)]">{name}</span>
    </div>
  );
}

function LoadingScreen() {
  return (
    <div className="bg-dot-grid flex h-full flex-col items-center justify-center gap-2">
      <div className="text-gradient font-mono text-4xl font-bold">SKIVMOOR</div>
      <div className="text-xs text-[var(--text-muted)]">Loading workspace...</div>
    </div>
  );
}

export default function App() {
  const loading = useAppStore((s) => s.loading);
  const tabs = useAppStore((s) => s.tabs);
  const activeTabId = useAppStore((s) => s.activeTabId);
  const activeState = useAppStore(selectActiveState);
  const error = useAppStore((s) => s.error);
  const view = useAppStore((s) => (s.activeTabId && s.viewStates[s.activeTabId]) || DEFAULT_VIEW_STATE);

  const [paletteOpen, setPaletteOpen] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [closeRequest, setCloseRequest] = useState<string | null>(null);
  const closingState = useAppStore((s) => (closeRequest ? s.states[closeRequest] : undefined));
  const [zoom, setZoom] = useState(loadZoom);
  const firstLoadHandled = useRef(false);

  useEffect(() => applyZoom(zoom), [zoom]);

  // The keyboard goes to the store's focused pane whenever that pane or the
  // layout changes (terminals that start anew do not take it), and back to
  // it when the last overlay closes.
  const keyboardPane = useAppStore(selectKeyboardPane);
  const overlayOpen = useOverlayOpen();
  useEffect(() => setKeyboardPane(keyboardPane), [keyboardPane, overlayOpen, view.splitLayout]);

  useEffect(() => {
    const store = appStore.getState();
    void store.loadTabs();
    const listening = store.startListening();
    return () => {
      void listening.then((stop) => stop());
    };
  }, []);

  useEffect(() => {
    if (loading || firstLoadHandled.current) return;
    firstLoadHandled.current = true;
    if (appStore.getState().tabs.length === 0) setPickerOpen(true);
  }, [loading]);

  const onOpenTerminal = useCallback((name: string) => openSession(appStore, name), []);
  // A session's pane whose id went with its tmux server is looked up again;
  // an agent's pane that went so stays as it was last shown.
  const lookSessionUpAgain = useCallback((name: string | null, context: TerminalContext | null) => {
    if (!name || context?.kind !== "session") return;
    appStore.getState().setTerminalState(null, name, context);
    void openSession(appStore, name);
  }, []);
  const onOpenTerminalDirect = useCallback(
    (paneId: string, label: string, parentSessionId?: string) => openPane(appStore, paneId, label, parentSessionId),
    [],
  );
  const openPicker = useCallback(() => setPickerOpen(true), []);
  const requestClose = useCallback((tabId: string) => setCloseRequest(tabId), []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) =>
      handleGlobalKey(event, {
        store: appStore,
        togglePalette: () => setPaletteOpen((open) => !open),
        togglePicker: () => setPickerOpen((open) => !open),
        requestCloseTab: requestClose,
        setZoom,
        openSession: onOpenTerminal,
        openPane: onOpenTerminalDirect,
      });
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onOpenTerminal, onOpenTerminalDirect, requestClose]);

  const extraActions = useMemo(
    () =>
      activeTabId && activeState
        ? shellPaletteActions({
            tabId: activeTabId,
            state: activeState,
            close: () => setPaletteOpen(false),
            openSession: (name) => void onOpenTerminal(name),
            openPicker,
            showSettings: () => appStore.getState().setViewMode("settings"),
          })
        : [],
    [activeTabId, activeState, onOpenTerminal, openPicker],
  );

  const { CommandPalette, DirectoryPicker, ToastLayer } = views;
  const pickerAndToasts = (
    <>
      {DirectoryPicker && (
        <DirectoryPicker
          open={pickerOpen}
          onClose={() => setPickerOpen(false)}
          onSelect={(path) => {
            setPickerOpen(false);
            appStore
              .getState()
              .openTab(path)
              .catch((err) => console.error("[skiv] open_workspace_tab failed:", err));
          }}
        />
      )}
      {ToastLayer && <ToastLayer />}
    </>
  );

  const closingTab = tabs.find((t) => t.id === closeRequest);
  const sessionCount = closingState?.sessions.length ?? 0;
  const closeConfirmation = (
    <ConfirmDialog
      open={closeRequest !== null}
      onClose={() => setCloseRequest(null)}
      title="Close Workspace Tab"
      message={
        `Close "${closingTab?.name ?? ""}"?` +
        (sessionCount > 0
          ? ` This will kill ${sessionCount} session${sessionCount === 1 ? "" : "s"} and their tmux windows.`
          : "")
      }
      confirmLabel="Close Tab"
      destructive
      onConfirm={() => appStore.getState().closeTab(closeRequest!)}
    />
  );

  const activeTab = tabs.find((t) => t.id === activeTabId);

  // 1. Loading, nothing known yet.
  if (loading && tabs.length === 0) return <LoadingScreen />;

  // 2. A tab whose directory has no workspace state.
  if (activeTab && !activeState && !loading) {
    return (
      <ScratchWorkspaceView
        tab={activeTab}
        onNewTab={openPicker}
        onCloseTab={requestClose}
        overlays={
          <>
            {pickerAndToasts}
            {closeConfirmation}
          </>
        }
      />
    );
  }

  // 3. Nothing open.
  if (!activeState && !loading) {
    return (
      <div className="bg-dot-grid flex h-full flex-col items-center justify-center gap-4 px-8 text-center">
        <Banner />
        <div className="text-lg text-[var(--text-primary)]">No workspace open</div>
        <div className="text-sm text-[var(--text-muted)]">
          Press <Kbd>⌘T</Kbd> to open a workspace directory, or run{" "}
          <code className="font-mono text-[var(--brand-cyan)]">skiv init</code> in a git repository.
        </div>
        <button
          type="button"
          onClick={openPicker}
          className="rounded border border-[var(--border-accent)] px-4 py-1.5 text-sm text-[var(--text-primary)] hover:border-[var(--brand-cyan)]"
        >
          Open Workspace
        </button>
        {error && <div className="font-mono text-xs text-[var(--text-muted)]">{error}</div>}
        {pickerAndToasts}
      </div>
    );
  }

  // 4. Loading again with no state for the active tab.
  if (!activeState) return null;

  // 5. The workspace.
  const sessions = activeState.sessions;
  const activeCount = sessions.filter(isActiveSession).length;
  const runningAgents = activeState.agents.filter((a) => a.status === "Running").length;

  let body: ReactNode;
  switch (view.viewMode) {
    case "dashboard":
      body = views.Dashboard ? (
        <views.Dashboard onOpenTerminal={onOpenTerminal} onOpenTerminalDirect={onOpenTerminalDirect} />
      ) : (
        <MissingView name="Dashboard" />
      );
      break;
    case "terminal":
      body = view.terminalPaneId ? (
        <TerminalView
          header={terminalHeader(activeState, view)}
          split={view.splitLayout !== null}
          body={
            view.splitLayout ? (
              <SplitView
                layout={view.splitLayout}
                focusedPaneId={view.focusedPaneId}
                primaryPaneId={view.terminalPaneId}
                onFocusPane={(id) => appStore.getState().setFocusedPane(id)}
                onClosePane={(id) => void appStore.getState().closeSplitPane(id)}
                onMovePaneTo={(moved, target, side) => appStore.getState().movePaneTo(moved, target, side)}
              />
            ) : (
              <TerminalPane
                key={view.terminalPaneId}
                paneId={view.terminalPaneId}
                onGone={() => lookSessionUpAgain(view.terminalSessionName, view.terminalContext)}
              />
            )
          }
        />
      ) : (
        <div className="flex h-full flex-col items-center justify-center gap-2 text-sm text-[var(--text-muted)]">
          <div>No terminal connected</div>
          <div>
            Press <Kbd>⌘</Kbd>1 for dashboard, select a session, then Enter
          </div>
        </div>
      );
      break;
    case "overview":
      body = views.OverviewGrid ? (
        <views.OverviewGrid onOpenTerminal={onOpenTerminal} />
      ) : (
        <MissingView name="Overview" />
      );
      break;
    case "session":
      body = views.SessionGrid ? (
        <views.SessionGrid onOpenTerminal={onOpenTerminal} onOpenTerminalDirect={onOpenTerminalDirect} />
      ) : (
        <MissingView name="Session" />
      );
      break;
    case "file":
      body = view.viewingFile ? (
        views.FileView ? (
          <views.FileView
            relativePath={view.viewingFile.relativePath}
            content={view.viewingFile.content}
            onClose={() => appStore.getState().setViewMode("dashboard")}
            onClear={() => {
              appStore.getState().setViewingFile(null);
              appStore.getState().setViewMode("dashboard");
            }}
          />
        ) : (
          <MissingView name="File" />
        )
      ) : null;
      break;
    case "settings":
      body = views.SettingsView ? <views.SettingsView /> : <MissingView name="Settings" />;
      break;
  }

  return (
    <div className="flex h-full w-full flex-col bg-[var(--bg-primary)] text-[var(--text-primary)]">
      <TabBar onNewTab={openPicker} onCloseTab={requestClose} />
      {view.viewMode === "dashboard" && <Banner />}
      <main data-view={view.viewMode} className="relative min-h-0 flex-1">
        {body}
      </main>
      <StatusBar
        workspace={activeState.workspace}
        sessionCount={sessions.length}
        activeCount={activeCount}
        runningAgents={runningAgents}
      />
      {CommandPalette && (
        <CommandPalette open={paletteOpen} onClose={() => setPaletteOpen(false)} extraActions={extraActions} />
      )}
      {pickerAndToasts}
      {closeConfirmation}
    </div>
  );
}

function TerminalView({
  header,
  split,
  body,
}: {
  header: ReturnType<typeof terminalHeader>;
  split: boolean;
  body: ReactNode;
}) {
  return (
    <div className="flex h-full flex-col">
      <div className="flex h-8 shrink-0 items-center gap-2 border-b border-[var(--border-subtle)] bg-[var(--bg-card)] px-3 font-mono text-[11px] text-[var(--text-muted)]">
        <span>Esc dashboard</span>
        <span className="flex items-center gap-1">
          <Kbd>⌘</Kbd>
          <Kbd>[</Kbd>
        </span>
        <span data-testid="terminal-label" className={header.color ? header.color.text : "text-white"}>
          {header.label}
        </span>
        {header.parentName && <span>— {header.parentName}</span>}
        <span className="flex items-center gap-1">
          <Kbd>⌘</Kbd>
          <Kbd>]</Kbd>
        </span>
        {split && (
          <span className="flex items-center gap-1">
            <Kbd>⌘</Kbd>D split <Kbd>⌘</Kbd>W close
          </span>
        )}
        <span className="ml-auto">{header.position}</span>
      </div>
      <div className="relative min-h-0 flex-1">{body}</div>
    </div>
  );
}
