// The shell's actions that views and keys share: opening a session or a pane
// in the terminal view, stepping through sessions or agent panes, stepping
// through tabs.

import type { StoreApi } from "zustand/vanilla";
import { callBackend } from "../lib/backend";
import type { WorkspaceState } from "../lib/types";
import { sessionColor, type SessionColor } from "../lib/sessionColor";
import { DEFAULT_VIEW_STATE, isLiveSession, type AppStore, type ViewState } from "../store/appStore";

export type OpenSession = (sessionName: string) => Promise<void>;
export type OpenPane = (paneId: string, label: string, parentSessionId?: string) => void;

export async function openSession(store: StoreApi<AppStore>, sessionName: string): Promise<void> {
  const { activeTabId, states } = store.getState();
  if (!activeTabId) return;
  const session = states[activeTabId]?.sessions.find((s) => s.name === sessionName);
  if (session) store.getState().selectSession(session.id);
  try {
    const paneId = await callBackend<string | null>("get_session_pane", { sessionName, workspaceId: activeTabId });
    if (paneId) {
      store.getState().setTerminalState(paneId, sessionName, { kind: "session" });
      store.getState().setViewMode("terminal");
    } else {
      store.getState().setViewMode("session");
    }
  } catch (err) {
    console.error("Failed to get session pane:", err);
    store.getState().setViewMode("session");
  }
}

export function openPane(store: StoreApi<AppStore>, paneId: string, label: string, parentSessionId?: string): void {
  store
    .getState()
    .setTerminalState(paneId, label, parentSessionId ? { kind: "agent", parentSessionId } : { kind: "session" });
  store.getState().setViewMode("terminal");
}

// ⌘] / ⌘[: the next or previous agent pane of the same session while an
// agent's pane is shown, else the next or previous live session. No wrap.
export function stepAction(store: StoreApi<AppStore>, step: 1 | -1, open: OpenSession, openAt: OpenPane): void {
  const s = store.getState();
  const tabId = s.activeTabId;
  const state = tabId ? s.states[tabId] : undefined;
  if (!tabId || !state) return;
  const view = s.viewStates[tabId] ?? DEFAULT_VIEW_STATE;
  const context = view.terminalContext;
  if (view.viewMode === "terminal" && view.terminalPaneId && context?.kind === "agent") {
    const siblings = state.agents.filter((a) => a.parent_session === context.parentSessionId && a.tmux_pane);
    const at = siblings.findIndex((a) => a.tmux_pane === view.terminalPaneId);
    const next = siblings[at + step];
    if (at >= 0 && next) openAt(next.tmux_pane!, next.name, context.parentSessionId);
    return;
  }
  const live = state.sessions.filter(isLiveSession);
  const at = live.findIndex((x) => x.id === s.selectedSessionIds[tabId]);
  const next = live[at + step];
  if (at >= 0 && next) void open(next.name);
}

// Ctrl+Tab and friends: wraps around.
export function tabStep(store: StoreApi<AppStore>, step: 1 | -1): void {
  const { tabs, activeTabId, setActiveTab } = store.getState();
  if (tabs.length < 2) return;
  const at = tabs.findIndex((t) => t.id === activeTabId);
  void setActiveTab(tabs[(at + step + tabs.length) % tabs.length].id);
}

export interface TerminalHeader {
  label: string;
  position: string;
  color: SessionColor | null;
  parentName: string | null;
}

export function terminalHeader(state: WorkspaceState, view: ViewState): TerminalHeader {
  const label = view.terminalSessionName ?? "";
  const context = view.terminalContext;
  if (context?.kind === "agent" && context.parentSessionId) {
    const parent = state.sessions.find((s) => s.id === context.parentSessionId);
    const siblings = state.agents.filter((a) => a.parent_session === context.parentSessionId && a.tmux_pane);
    const at = siblings.findIndex((a) => a.tmux_pane === view.terminalPaneId);
    return {
      label,
      position: at >= 0 ? `${at + 1}/${siblings.length}` : "",
      color: sessionColor(context.parentSessionId),
      parentName: parent ? parent.name : null,
    };
  }
  const live = state.sessions.filter(isLiveSession);
  const at = live.findIndex((s) => s.name === label);
  return {
    label,
    position: at >= 0 ? `${at + 1}/${live.length}` : "",
    color: at >= 0 ? sessionColor(live[at].id) : null,
    parentName: null,
  };
}
