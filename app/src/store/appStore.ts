// The interface's single store: open tabs, each tab's workspace state and
// view, selections, attention reports, scratch terminals and agent progress.
// Nothing held here is changed in place: every update replaces what it
// changes, so components can compare by reference.

import { useStore } from "zustand";
import { createStore, type StoreApi } from "zustand/vanilla";
import { callBackend, subscribeBackend } from "../lib/backend";
import { errorText } from "../lib/errors";
import type {
  Agent,
  AgentProgressEvent,
  AttentionChangedEvent,
  AttentionEvent,
  OpenFile,
  Session,
  WorkspaceState,
  WorkspaceStateEvent,
  WorkspaceTab,
} from "../lib/types";
import {
  collectPaneIds,
  keepPanes,
  leaf,
  loadSplitLayout,
  placeBeside,
  removePane,
  saveSplitLayout,
  split,
  splitAt,
  type SplitDirection,
  type SplitLayout,
  type SplitSide,
} from "./splitLayout";

export type ViewMode = "dashboard" | "overview" | "session" | "terminal" | "file" | "settings";

export type TerminalContext = { kind: "session" } | { kind: "agent"; parentSessionId: string };

export interface OpenedFile {
  relativePath: string;
  content: string;
  extension: string;
}

export interface ViewState {
  viewMode: ViewMode;
  terminalPaneId: string | null;
  terminalSessionName: string | null;
  terminalContext: TerminalContext | null;
  splitLayout: SplitLayout | null;
  focusedPaneId: string | null;
  viewingFile: OpenedFile | null;
  openedFiles: OpenedFile[];
}

export interface AgentProgress {
  sessionId: string | null;
  currentTurn: number;
  lastContent: string | null;
  streaming: boolean;
}

export type AttentionMap = Record<string, AttentionEvent>;

export interface AppState {
  tabs: WorkspaceTab[];
  activeTabId: string | null;
  states: Record<string, WorkspaceState>;
  selectedSessionIds: Record<string, string | null>;
  viewStates: Record<string, ViewState>;
  attention: Record<string, AttentionMap>;
  standalonePanes: Record<string, string>;
  agentProgress: Record<string, AgentProgress>;
  loading: boolean;
  error: string | null;
}

export interface AppActions {
  loadTabs(): Promise<void>;
  setActiveTab(tabId: string): Promise<void>;
  openTab(path: string): Promise<string>;
  closeTab(tabId: string): Promise<void>;
  selectSession(sessionId: string | null): void;
  setViewMode(mode: ViewMode): void;
  setViewingFile(file: OpenedFile | null): void;
  setTerminalState(paneId: string | null, label: string | null, context: TerminalContext | null): void;
  splitPane(direction: SplitDirection): Promise<void>;
  closeSplitPane(paneId: string): Promise<void>;
  setFocusedPane(paneId: string | null): void;
  clearSplits(): void;
  movePaneTo(movedPaneId: string, targetPaneId: string, side: SplitSide): void;
  reorderTabs(draggedId: string, targetId: string): void;
  createStandaloneTerminal(tabId: string, workingDir: string): Promise<string>;
  promoteStandaloneTerminal(tabId: string): Promise<void>;
  destroyStandaloneTerminal(tabId: string): Promise<void>;
  startListening(): Promise<() => void>;
  // Forgets an agent's live progress, so a new run's turns and text start afresh.
  clearAgentProgress(agentId: string): void;
}

export type AppStore = AppState & AppActions;

export const DEFAULT_VIEW_STATE: ViewState = Object.freeze({
  viewMode: "dashboard",
  terminalPaneId: null,
  terminalSessionName: null,
  terminalContext: null,
  splitLayout: null,
  focusedPaneId: null,
  viewingFile: null,
  openedFiles: Object.freeze([]) as unknown as OpenedFile[],
}) as ViewState;

export const initialAppState = (): AppState => ({
  tabs: [],
  activeTabId: null,
  states: {},
  selectedSessionIds: {},
  viewStates: {},
  attention: {},
  standalonePanes: {},
  agentProgress: {},
  loading: true,
  error: null,
});

// ---- rules shared with the views ----

export function isActiveSession(session: Session): boolean {
  return session.status === "Active" || session.status === "Creating";
}

export function isLiveSession(session: Session): boolean {
  return session.status !== "Archived";
}

// Indexes built once per list: the state replaces a list whenever anything in
// it changes, so a list's index holds for as long as the list is shown, and a
// selection moving through a long one looks records up instead of going over
// every one again.
const agentIndexes = new WeakMap<Agent[], Map<string, Agent[]>>();
const positionIndexes = new WeakMap<{ id: string }[], Map<string, number>>();

// The agents of each session, by session id.
export function agentsBySession(agents: Agent[]): Map<string, Agent[]> {
  let index = agentIndexes.get(agents);
  if (!index) {
    index = new Map();
    for (const agent of agents) {
      const own = index.get(agent.parent_session);
      if (own) own.push(agent);
      else index.set(agent.parent_session, [agent]);
    }
    agentIndexes.set(agents, index);
  }
  return index;
}

// The position of each record in `records`, by id.
export function positionsById(records: { id: string }[]): Map<string, number> {
  let index = positionIndexes.get(records);
  if (!index) {
    index = new Map();
    records.forEach((record, i) => {
      if (!index!.has(record.id)) index!.set(record.id, i);
    });
    positionIndexes.set(records, index);
  }
  return index;
}

export function windowTitle(tab: WorkspaceTab | undefined, state: WorkspaceState | undefined): string | null {
  if (state) return `Skiv - ${state.workspace.name} (${state.sessions.filter(isActiveSession).length} active)`;
  if (tab) return `Skiv - ${tab.name}`;
  return null;
}

function selectionOnLoad(state: WorkspaceState): string | null {
  const chosen = state.sessions.find(isActiveSession) ?? state.sessions[0];
  return chosen ? chosen.id : null;
}

function selectionOnEvent(current: string | null | undefined, state: WorkspaceState): string | null {
  const live = state.sessions.filter(isLiveSession);
  if (current && live.some((s) => s.id === current)) return current;
  if (live.length === 0) return current ?? null;
  return (live.find((s) => s.is_main) ?? live[0]).id;
}

function openedFromState(files: OpenFile[]): OpenedFile[] {
  return files.map((f) => ({ relativePath: f.relative_path, content: "", extension: f.extension }));
}

function withoutKey<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const copy = { ...map };
  delete copy[key];
  return copy;
}

// The pane a tab's layout is anchored on: the terminal view's pane, else the
// tab's scratch terminal.
export function primaryPaneOf(view: ViewState | undefined, scratchPane: string | undefined): string | null {
  return view?.terminalPaneId ?? scratchPane ?? null;
}

// The pane the keyboard belongs to: in the terminal view, or in a tab
// without state (its scratch terminal), the split layout's focused pane, else
// the primary pane (the layout's first pane when it does not hold that one);
// none in every other view.
export function selectKeyboardPane(s: AppState): string | null {
  const tabId = s.activeTabId;
  if (!tabId) return null;
  const view = s.viewStates[tabId] ?? DEFAULT_VIEW_STATE;
  const primary = s.states[tabId]
    ? view.viewMode === "terminal"
      ? view.terminalPaneId
      : null
    : s.standalonePanes[tabId] ?? null;
  if (!primary || !view.splitLayout) return primary;
  const panes = collectPaneIds(view.splitLayout);
  if (view.focusedPaneId && panes.includes(view.focusedPaneId)) return view.focusedPaneId;
  return panes.includes(primary) ? primary : panes[0];
}

// ---- the store ----

export function createAppStore(): StoreApi<AppStore> {
  // Scratch terminals whose promotion is under way: each tab is promoted once,
  // however many state events arrive before the backend answers.
  const promoting = new Set<string>();

  return createStore<AppStore>()((set, get) => {
    const viewOf = (tabId: string): ViewState => get().viewStates[tabId] ?? DEFAULT_VIEW_STATE;

    const updateView = (tabId: string, changes: Partial<ViewState>) => {
      set((s) => ({
        viewStates: { ...s.viewStates, [tabId]: { ...(s.viewStates[tabId] ?? DEFAULT_VIEW_STATE), ...changes } },
      }));
    };

    const sendTitle = (tabId: string | null) => {
      if (!tabId) return;
      const { tabs, states } = get();
      const title = windowTitle(
        tabs.find((t) => t.id === tabId),
        states[tabId],
      );
      if (title !== null) callBackend("set_window_title", { title }).catch(() => {});
    };

    const closeExtraPanes = (layout: SplitLayout, primary: string | null) => {
      for (const paneId of collectPaneIds(layout)) {
        if (paneId !== primary) callBackend("close_terminal_split", { paneId }).catch(() => {});
      }
    };

    // The saved layouts of all tabs, pruned to the panes tmux still has.
    const restoreSplitLayouts = async (tabIds: string[]) => {
      const saved: [string, SplitLayout][] = [];
      for (const id of tabIds) {
        const layout = loadSplitLayout(id);
        if (layout) saved.push([id, layout]);
      }
      if (saved.length === 0) return;
      let alive: Set<string>;
      try {
        const ids = await callBackend<string[]>("verify_panes", {
          paneIds: saved.flatMap(([, layout]) => collectPaneIds(layout)),
        });
        alive = new Set(Array.isArray(ids) ? ids : []);
      } catch (err) {
        console.error("[skiv] verify_panes failed:", err);
        return;
      }
      for (const [id, layout] of saved) {
        const kept = keepPanes(layout, alive);
        if (kept && kept.type === "split") updateView(id, { splitLayout: kept, focusedPaneId: null });
        else saveSplitLayout(id, null);
      }
    };

    const onStateChanged = ({ workspace_id: id, state }: WorkspaceStateEvent) => {
      set((s) => ({
        states: { ...s.states, [id]: state },
        selectedSessionIds: { ...s.selectedSessionIds, [id]: selectionOnEvent(s.selectedSessionIds[id], state) },
      }));
      if (get().standalonePanes[id] !== undefined) void get().promoteStandaloneTerminal(id);
      if (Array.isArray(state.open_files)) {
        const view = viewOf(id);
        const incoming = openedFromState(state.open_files);
        const paths = (files: OpenedFile[]) => files.map((f) => f.relativePath).join(",");
        if (paths(view.openedFiles) !== paths(incoming)) {
          const current = new Map(view.openedFiles.map((f) => [f.relativePath, f]));
          const openedFiles = incoming.map((f) => current.get(f.relativePath) ?? f);
          const changes: Partial<ViewState> = { openedFiles };
          if (view.viewingFile && !openedFiles.some((f) => f.relativePath === view.viewingFile!.relativePath)) {
            changes.viewingFile = null;
            if (view.viewMode === "file") changes.viewMode = "dashboard";
          }
          updateView(id, changes);
        }
      }
      if (id === get().activeTabId) sendTitle(id);
    };

    const onAttention = ({ workspace_id: id, events }: AttentionChangedEvent) => {
      const map: AttentionMap = {};
      for (const event of Array.isArray(events) ? events : []) map[event.session_name] = event;
      set((s) => ({ attention: { ...s.attention, [id]: map } }));
    };

    const onProgress = (event: AgentProgressEvent) => {
      set((s) => {
        const prev = s.agentProgress[event.agent_id] ?? { sessionId: null, currentTurn: 0, lastContent: null };
        const next: AgentProgress = {
          sessionId: event.session_id ?? prev.sessionId,
          currentTurn: event.num_turns ?? prev.currentTurn,
          lastContent: event.content ?? prev.lastContent,
          streaming: event.event_type !== "result",
        };
        return { agentProgress: { ...s.agentProgress, [event.agent_id]: next } };
      });
    };

    return {
      ...initialAppState(),

      async loadTabs() {
        set({ loading: true, error: null });
        try {
          const listed = await callBackend<WorkspaceTab[]>("list_workspace_tabs");
          const tabs = Array.isArray(listed) ? listed : [];
          const active = tabs.find((t) => t.is_active) ?? tabs[0];
          set({ tabs, activeTabId: active ? active.id : null });

          const states: Record<string, WorkspaceState> = {};
          for (const tab of tabs) {
            try {
              states[tab.id] = await callBackend<WorkspaceState>("get_workspace_state", { workspaceId: tab.id });
            } catch {
              // shown as a tab without workspace state
            }
          }
          set({ states, loading: false });

          const selections: Record<string, string | null> = {};
          for (const [id, state] of Object.entries(states)) selections[id] = selectionOnLoad(state);
          set({ selectedSessionIds: selections });

          await restoreSplitLayouts(tabs.map((t) => t.id));

          for (const [id, state] of Object.entries(get().states)) {
            if (Array.isArray(state.open_files) && state.open_files.length > 0) {
              updateView(id, { openedFiles: openedFromState(state.open_files) });
            }
          }
          sendTitle(get().activeTabId);
        } catch (err) {
          set({ error: errorText(err), loading: false });
        }
      },

      async setActiveTab(tabId) {
        set({ activeTabId: tabId });
        await callBackend("set_active_workspace", { workspaceId: tabId }).catch(() => {});
        sendTitle(tabId);
      },

      async openTab(path) {
        const id = await callBackend<string>("open_workspace_tab", { path });
        await get().loadTabs();
        set({ activeTabId: id });
        return id;
      },

      async closeTab(tabId) {
        saveSplitLayout(tabId, null);
        const view = get().viewStates[tabId];
        if (view?.splitLayout) closeExtraPanes(view.splitLayout, primaryPaneOf(view, get().standalonePanes[tabId]));
        await callBackend("close_workspace_tab", { workspaceId: tabId });
        const wasActive = get().activeTabId === tabId;
        set((s) => {
          const tabs = s.tabs.filter((t) => t.id !== tabId);
          return {
            tabs,
            states: withoutKey(s.states, tabId),
            selectedSessionIds: withoutKey(s.selectedSessionIds, tabId),
            viewStates: withoutKey(s.viewStates, tabId),
            attention: withoutKey(s.attention, tabId),
            standalonePanes: withoutKey(s.standalonePanes, tabId),
            activeTabId: wasActive ? (tabs[0]?.id ?? null) : s.activeTabId,
          };
        });
        if (wasActive) sendTitle(get().activeTabId);
      },

      selectSession(sessionId) {
        const tabId = get().activeTabId;
        if (!tabId) return;
        set((s) => ({ selectedSessionIds: { ...s.selectedSessionIds, [tabId]: sessionId } }));
      },

      setViewMode(mode) {
        const tabId = get().activeTabId;
        if (tabId) updateView(tabId, { viewMode: mode });
      },

      setViewingFile(file) {
        const tabId = get().activeTabId;
        if (!tabId) return;
        if (!file) {
          updateView(tabId, { viewingFile: null, viewMode: "dashboard" });
          return;
        }
        const rest = viewOf(tabId).openedFiles.filter((f) => f.relativePath !== file.relativePath);
        updateView(tabId, { openedFiles: [file, ...rest], viewingFile: file, viewMode: "file" });
        callBackend("open_file_tab", {
          relativePath: file.relativePath,
          extension: file.extension,
          workspaceId: tabId,
        }).catch((err) => console.warn("[skiv] failed to persist open file:", err));
      },

      setTerminalState(paneId, label, context) {
        const tabId = get().activeTabId;
        if (!tabId) return;
        const view = viewOf(tabId);
        let keep = true;
        if (view.splitLayout) {
          keep = !paneId || collectPaneIds(view.splitLayout).includes(paneId) || view.terminalPaneId === null;
          if (!keep) get().clearSplits();
        }
        updateView(tabId, {
          terminalPaneId: paneId,
          terminalSessionName: label,
          terminalContext: context,
          splitLayout: keep ? viewOf(tabId).splitLayout : null,
          focusedPaneId: keep ? viewOf(tabId).focusedPaneId : null,
        });
      },

      async splitPane(direction) {
        const tabId = get().activeTabId;
        if (!tabId) return;
        const view = viewOf(tabId);
        const primary =
          view.viewMode === "terminal" && view.terminalPaneId ? view.terminalPaneId : get().standalonePanes[tabId];
        if (!primary) return;
        const source = view.focusedPaneId ?? primary;
        let newPane: string;
        try {
          newPane = await callBackend<string>("create_terminal_split", { sourcePaneId: source });
        } catch (err) {
          console.error("Failed to create split:", err);
          return;
        }
        const current = viewOf(tabId).splitLayout;
        const layout = current
          ? splitAt(current, source, newPane, direction)
          : split(direction, leaf(primary), leaf(newPane));
        updateView(tabId, { splitLayout: layout, focusedPaneId: newPane });
        saveSplitLayout(tabId, layout);
      },

      async closeSplitPane(paneId) {
        const tabId = get().activeTabId;
        if (!tabId || !viewOf(tabId).splitLayout) return;
        const primary = primaryPaneOf(viewOf(tabId), get().standalonePanes[tabId]);
        if (paneId === primary) return;
        await callBackend("close_terminal_split", { paneId }).catch(() => {});
        const view = viewOf(tabId);
        if (!view.splitLayout) return;
        const rest = removePane(view.splitLayout, paneId);
        if (!rest || rest.type === "pane") {
          updateView(tabId, { splitLayout: null, focusedPaneId: null });
          saveSplitLayout(tabId, null);
          return;
        }
        updateView(tabId, {
          splitLayout: rest,
          focusedPaneId: view.focusedPaneId === paneId ? primary : view.focusedPaneId,
        });
        saveSplitLayout(tabId, rest);
      },

      setFocusedPane(paneId) {
        const tabId = get().activeTabId;
        if (tabId) updateView(tabId, { focusedPaneId: paneId });
      },

      clearSplits() {
        const tabId = get().activeTabId;
        if (!tabId) return;
        const view = viewOf(tabId);
        if (!view.splitLayout) return;
        closeExtraPanes(view.splitLayout, primaryPaneOf(view, get().standalonePanes[tabId]));
        updateView(tabId, { splitLayout: null, focusedPaneId: null });
        saveSplitLayout(tabId, null);
      },

      movePaneTo(movedPaneId, targetPaneId, side) {
        const tabId = get().activeTabId;
        if (movedPaneId === targetPaneId || !tabId) return;
        const layout = viewOf(tabId).splitLayout;
        if (!layout) return;
        const rest = removePane(layout, movedPaneId);
        if (!rest) return;
        const direction: SplitDirection = side === "left" || side === "right" ? "h" : "v";
        const moved = placeBeside(rest, targetPaneId, movedPaneId, direction, side === "left" || side === "top");
        updateView(tabId, { splitLayout: moved, focusedPaneId: movedPaneId });
        saveSplitLayout(tabId, moved);
      },

      reorderTabs(draggedId, targetId) {
        if (draggedId === targetId) return;
        const tabs = get().tabs;
        const from = tabs.findIndex((t) => t.id === draggedId);
        const to = tabs.findIndex((t) => t.id === targetId);
        if (from < 0 || to < 0) return;
        const next = tabs.filter((t) => t.id !== draggedId);
        next.splice(to, 0, tabs[from]);
        set({ tabs: next });
        callBackend("reorder_workspace_tabs", { orderedIds: next.map((t) => t.id) }).catch((err) =>
          console.error("[skiv] reorder_workspace_tabs failed:", err),
        );
      },

      async createStandaloneTerminal(tabId, workingDir) {
        const paneId = await callBackend<string>("create_scratch_terminal", { workspaceId: tabId, workingDir });
        set((s) => ({ standalonePanes: { ...s.standalonePanes, [tabId]: paneId } }));
        return paneId;
      },

      async promoteStandaloneTerminal(tabId) {
        if (promoting.has(tabId)) return;
        promoting.add(tabId);
        try {
          await callBackend("promote_scratch_terminal", { workspaceId: tabId });
        } catch (err) {
          console.error("[skiv] promote_scratch_terminal failed:", err);
        } finally {
          set((s) => ({ standalonePanes: withoutKey(s.standalonePanes, tabId) }));
          promoting.delete(tabId);
        }
      },

      async destroyStandaloneTerminal(tabId) {
        if (get().standalonePanes[tabId] === undefined) return;
        await callBackend("destroy_scratch_terminal", { workspaceId: tabId }).catch((err) =>
          console.error("[skiv] destroy_scratch_terminal failed:", err),
        );
        set((s) => ({ standalonePanes: withoutKey(s.standalonePanes, tabId) }));
      },

      async startListening() {
        // The attention monitor reports what it finds at start at once, and
        // afterwards only changes: what it reported before this page
        // listened is asked for. An event that comes before the answer is
        // newer than the answer for its workspace.
        const heard = new Set<string>();
        let asked = false;
        const stops = [
          await subscribeBackend<WorkspaceStateEvent>("workspace-state-changed", (e) => onStateChanged(e.payload)),
          await subscribeBackend<AttentionChangedEvent>("attention-changed", (e) => {
            if (!asked) heard.add(e.payload.workspace_id);
            onAttention(e.payload);
          }),
          await subscribeBackend<AgentProgressEvent>("agent-progress", (e) => onProgress(e.payload)),
        ];
        await callBackend<AttentionChangedEvent[]>("get_attention")
          .then((reports) => {
            for (const report of Array.isArray(reports) ? reports : [])
              if (report && !heard.has(report.workspace_id)) onAttention(report);
          })
          .catch((err) => console.error("[skiv] get_attention failed:", err))
          .finally(() => {
            asked = true;
            heard.clear();
          });
        return () => stops.forEach((stop) => stop());
      },

      clearAgentProgress(agentId) {
        set((s) => ({ agentProgress: withoutKey(s.agentProgress, agentId) }));
      },
    };
  });
}

// ---- selectors ----

const EMPTY_ATTENTION: AttentionMap = Object.freeze({}) as AttentionMap;
const EMPTY_FILES: OpenedFile[] = DEFAULT_VIEW_STATE.openedFiles;

const activeView = (s: AppState): ViewState | undefined => (s.activeTabId ? s.viewStates[s.activeTabId] : undefined);

export const selectActiveState = (s: AppState): WorkspaceState | null =>
  (s.activeTabId && s.states[s.activeTabId]) || null;
export const selectSelectedSessionId = (s: AppState): string | null =>
  (s.activeTabId && s.selectedSessionIds[s.activeTabId]) || null;
export const selectActiveAttention = (s: AppState): AttentionMap =>
  (s.activeTabId && s.attention[s.activeTabId]) || EMPTY_ATTENTION;
export const selectViewMode = (s: AppState): ViewMode => activeView(s)?.viewMode ?? "dashboard";
export const selectTerminalPaneId = (s: AppState) => activeView(s)?.terminalPaneId ?? null;
export const selectTerminalSessionName = (s: AppState) => activeView(s)?.terminalSessionName ?? null;
export const selectTerminalContext = (s: AppState) => activeView(s)?.terminalContext ?? null;
export const selectSplitLayout = (s: AppState) => activeView(s)?.splitLayout ?? null;
export const selectFocusedPaneId = (s: AppState) => activeView(s)?.focusedPaneId ?? null;
export const selectViewingFile = (s: AppState) => activeView(s)?.viewingFile ?? null;
export const selectOpenedFiles = (s: AppState): OpenedFile[] => activeView(s)?.openedFiles ?? EMPTY_FILES;
export const selectStandalonePane = (s: AppState): string | null =>
  (s.activeTabId && s.standalonePanes[s.activeTabId]) || null;
export const selectAgentProgress = (s: AppState) => s.agentProgress;

// ---- the page's one instance ----

export const appStore = createAppStore();

export function useAppStore<T>(selector: (s: AppStore) => T): T {
  return useStore(appStore, selector);
}
