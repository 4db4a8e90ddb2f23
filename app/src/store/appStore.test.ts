import { bridge, deferred, settle } from "../test/bridge";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { session, tab, wsState } from "../test/fixtures";
import type { WorkspaceState } from "../lib/types";
import {
  createAppStore,
  selectActiveAttention,
  selectOpenedFiles,
  selectSelectedSessionId,
  windowTitle,
  type AppStore,
} from "./appStore";
import type { StoreApi } from "zustand/vanilla";

let store: StoreApi<AppStore>;

beforeEach(() => {
  bridge.reset();
  localStorage.clear();
  bridge
    .on("set_window_title", () => null)
    .on("set_active_workspace", () => null)
    .on("open_file_tab", () => null)
    .on("reorder_workspace_tabs", () => null)
    .on("get_attention", () => []);
  store = createAppStore();
});

afterEach(() => {
  vi.restoreAllMocks();
});

const titles = () => bridge.callsOf("set_window_title").map((a) => a.title);

function serveTabs(tabs: ReturnType<typeof tab>[], states: Record<string, WorkspaceState>) {
  bridge.on("list_workspace_tabs", () => tabs);
  bridge.on("get_workspace_state", ({ workspaceId }) => {
    const state = states[workspaceId as string];
    if (!state) throw `Unknown workspace: ${workspaceId}`;
    return state;
  });
}

async function loaded(tabs: ReturnType<typeof tab>[], states: Record<string, WorkspaceState>) {
  serveTabs(tabs, states);
  await store.getState().loadTabs();
  bridge.calls = [];
}

function emitState(id: string, state: WorkspaceState) {
  bridge.emit("workspace-state-changed", { workspace_id: id, state });
}

describe("start sequence", () => {
  it("lists the tabs, then loads each tab's state one after another, then titles the window", async () => {
    const first = deferred<WorkspaceState>();
    const second = deferred<WorkspaceState>();
    bridge.on("list_workspace_tabs", () => [tab("a", "api"), tab("b", "web", true)]);
    bridge.on("get_workspace_state", ({ workspaceId }) => (workspaceId === "a" ? first.promise : second.promise));

    const done = store.getState().loadTabs();
    await settle();
    expect(store.getState().tabs.map((t) => t.id)).toEqual(["a", "b"]);
    expect(store.getState().activeTabId).toBe("b");
    expect(store.getState().loading).toBe(true);
    // The second state is asked for only once the first has answered.
    expect(bridge.callsOf("get_workspace_state")).toEqual([{ workspaceId: "a" }]);
    first.resolve(wsState("api", [session("s1", "one", "Active")]));
    await settle();
    expect(bridge.callsOf("get_workspace_state")).toEqual([{ workspaceId: "a" }, { workspaceId: "b" }]);
    second.resolve(wsState("web"));
    await done;

    const s = store.getState();
    expect(s.loading).toBe(false);
    expect(Object.keys(s.states)).toEqual(["a", "b"]);
    expect(s.selectedSessionIds).toEqual({ a: "s1", b: null });
    expect(bridge.commandNames()).toEqual([
      "list_workspace_tabs",
      "get_workspace_state",
      "get_workspace_state",
      "set_window_title",
    ]);
    expect(titles()).toEqual(["Skiv - web (0 active)"]);
  });

  it("leaves out a tab whose state fails, titles it by its name, and picks the first tab without an active one", async () => {
    serveTabs([tab("a", "api"), tab("b", "fresh")], { b: wsState("fresh") });
    await store.getState().loadTabs();
    expect(store.getState().activeTabId).toBe("a");
    expect(Object.keys(store.getState().states)).toEqual(["b"]);
    expect(store.getState().error).toBeNull();
    expect(titles()).toEqual(["Skiv - api"]);
  });

  it("sets the error text when the tab list fails, and stops loading", async () => {
    bridge.on("list_workspace_tabs", () => {
      throw "registry unavailable";
    });
    await store.getState().loadTabs();
    expect(store.getState()).toMatchObject({ loading: false, error: "registry unavailable", tabs: [] });
    expect(titles()).toEqual([]);
  });

  it.each([
    ["the first Active or Creating session", [session("p", "p", "Paused"), session("c", "c", "Creating"), session("a", "a", "Active")], "c"],
    ["the first session when none is active, archived or not", [session("x", "x", "Archived"), session("p", "p", "Paused")], "x"],
    ["nothing without sessions", [], null],
  ])("selects on load %s", async (_what, sessions, expected) => {
    await loaded([tab("a")], { a: wsState("a", sessions) });
    expect(store.getState().selectedSessionIds.a).toBe(expected);
  });

  it("restores opened files from the state with empty contents", async () => {
    const state = wsState("a", [], {
      open_files: [
        { relative_path: "docs/guide.md", extension: "md" },
        { relative_path: "src/main.rs", extension: "rs" },
      ],
    });
    await loaded([tab("a", "a", true)], { a: state });
    expect(selectOpenedFiles(store.getState())).toEqual([
      { relativePath: "docs/guide.md", content: "", extension: "md" },
      { relativePath: "src/main.rs", content: "", extension: "rs" },
    ]);
  });

  it("lists no tabs and titles nothing when the backend has none", async () => {
    await loaded([], {});
    expect(store.getState()).toMatchObject({ loading: false, activeTabId: null, error: null });
    expect(titles()).toEqual([]);
  });
});

describe("workspace-state-changed", () => {
  beforeEach(async () => {
    await loaded([tab("a", "api", true), tab("b", "web")], {
      a: wsState("api", [session("m", "main", "Active", { is_main: true }), session("s", "feature", "Active")]),
      b: wsState("web"),
    });
    await store.getState().startListening();
  });

  it("replaces the tab's state and titles the window for the active tab only", async () => {
    const next = wsState("api", [session("s", "feature", "Creating"), session("t", "two", "Active"), session("p", "p", "Paused")]);
    emitState("a", next);
    expect(store.getState().states.a).toBe(next);
    emitState("b", wsState("web", [session("w", "w", "Active")]));
    await settle();
    expect(titles()).toEqual(["Skiv - api (2 active)"]);
  });

  it("also keeps a state for a workspace that has no tab", () => {
    const stray = wsState("elsewhere");
    emitState("zzz", stray);
    expect(store.getState().states.zzz).toBe(stray);
    expect(store.getState().tabs.map((t) => t.id)).toEqual(["a", "b"]);
  });

  it.each([
    ["keeps a live selection", "s", [session("m", "main", "Active", { is_main: true }), session("s", "feature", "Paused")], "s"],
    ["moves off an archived selection to the live main session", "s", [session("x", "x", "Active"), session("m", "main", "Active", { is_main: true }), session("s", "feature", "Archived")], "m"],
    ["takes the first live session without a live main one", "s", [session("m", "main", "Archived", { is_main: true }), session("y", "y", "Paused"), session("s", "feature", "Archived")], "y"],
    ["keeps the selection when every session is archived", "s", [session("s", "feature", "Archived")], "s"],
    ["keeps no selection when there are no sessions", null, [], null],
  ])("selection %s", (_what, before, sessions, expected) => {
    store.setState({ selectedSessionIds: { ...store.getState().selectedSessionIds, a: before } });
    emitState("a", wsState("api", sessions));
    expect(selectSelectedSessionId(store.getState())).toBe(expected);
  });

  it("merges opened files: new order from the state, known contents kept, a dropped viewed file leaves the file view", () => {
    store.getState().setViewingFile({ relativePath: "b.md", content: "B!", extension: "md" });
    store.getState().setViewingFile({ relativePath: "a.md", content: "A!", extension: "md" });
    expect(store.getState().viewStates.a.viewMode).toBe("file");
    const before = store.getState().viewStates.a;

    // Same order as the interface: nothing changes.
    emitState("a", wsState("api", [], { open_files: [{ relative_path: "a.md", extension: "md" }, { relative_path: "b.md", extension: "md" }] }));
    expect(store.getState().viewStates.a).toBe(before);

    // Another order and a new file: the state's order, contents kept.
    emitState("a", wsState("api", [], { open_files: [{ relative_path: "c.md", extension: "md" }, { relative_path: "b.md", extension: "md" }, { relative_path: "a.md", extension: "md" }] }));
    expect(store.getState().viewStates.a.openedFiles).toEqual([
      { relativePath: "c.md", content: "", extension: "md" },
      { relativePath: "b.md", content: "B!", extension: "md" },
      { relativePath: "a.md", content: "A!", extension: "md" },
    ]);
    expect(store.getState().viewStates.a.viewMode).toBe("file");

    // The viewed file goes: the tab shows the dashboard.
    emitState("a", wsState("api", [], { open_files: [{ relative_path: "c.md", extension: "md" }] }));
    expect(store.getState().viewStates.a).toMatchObject({ viewingFile: null, viewMode: "dashboard" });

    // A state without open_files leaves the list alone.
    const { open_files: _omit, ...withoutFiles } = wsState("api");
    emitState("a", withoutFiles as WorkspaceState);
    expect(store.getState().viewStates.a.openedFiles.map((f) => f.relativePath)).toEqual(["c.md"]);
  });

  it("promotes a tab's scratch terminal once, however many state events arrive meanwhile", async () => {
    const promotion = deferred();
    bridge.on("create_scratch_terminal", () => "%9");
    bridge.on("promote_scratch_terminal", () => promotion.promise);
    await store.getState().createStandaloneTerminal("b", "/work/web");
    expect(store.getState().standalonePanes).toEqual({ b: "%9" });

    emitState("b", wsState("web"));
    emitState("b", wsState("web"));
    emitState("b", wsState("web"));
    await settle();
    expect(bridge.callsOf("promote_scratch_terminal")).toEqual([{ workspaceId: "b" }]);
    expect(store.getState().standalonePanes).toEqual({ b: "%9" });

    promotion.resolve(null);
    await settle();
    expect(store.getState().standalonePanes).toEqual({});
    emitState("b", wsState("web"));
    await settle();
    expect(bridge.callsOf("promote_scratch_terminal")).toHaveLength(1);
  });

  it("drops the scratch entry also when the promotion fails, with a console error", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.on("create_scratch_terminal", () => "%9");
    bridge.on("promote_scratch_terminal", () => {
      throw "No scratch terminal for workspace";
    });
    await store.getState().createStandaloneTerminal("b", "/work/web");
    emitState("b", wsState("web"));
    await settle();
    expect(store.getState().standalonePanes).toEqual({});
    expect(error).toHaveBeenCalledTimes(1);
  });
});

describe("attention reported before the page listened", () => {
  const exited = (name: string) => ({ session_name: name, reason: "ProcessExited" });

  it("is asked for once listening, an event that comes before the answer winning for its workspace", async () => {
    await loaded([tab("a", "api", true), tab("b", "web")], { a: wsState("api"), b: wsState("web") });
    const answer = deferred<unknown>();
    let listeningWhenAsked = -1;
    bridge.on("get_attention", () => {
      listeningWhenAsked = bridge.listening("attention-changed");
      return answer.promise;
    });
    const listening = store.getState().startListening();
    await settle();
    expect(listeningWhenAsked).toBe(1);
    bridge.emit("attention-changed", { workspace_id: "b", events: [] });
    answer.resolve([
      { workspace_id: "a", events: [exited("main")] },
      { workspace_id: "b", events: [exited("old")] },
    ]);
    await listening;
    expect(store.getState().attention).toEqual({ a: { main: exited("main") }, b: {} });
    // Later events go on replacing what was answered.
    bridge.emit("attention-changed", { workspace_id: "a", events: [] });
    expect(store.getState().attention.a).toEqual({});
  });

  it("leaves the marks to the events when the question fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.on("get_attention", () => {
      throw "Command get_attention not found";
    });
    await store.getState().startListening();
    expect(error).toHaveBeenCalled();
    bridge.emit("attention-changed", { workspace_id: "a", events: [exited("main")] });
    expect(store.getState().attention).toEqual({ a: { main: exited("main") } });
  });
});

describe("attention-changed and agent-progress", () => {
  beforeEach(async () => {
    await loaded([tab("a", "api", true)], { a: wsState("api") });
    await store.getState().startListening();
  });

  it("files attention by session name, later events for a name winning; an empty list leaves an empty map", () => {
    bridge.emit("attention-changed", {
      workspace_id: "a",
      events: [
        { session_name: "one", reason: "IdleAtPrompt" },
        { session_name: "two", reason: "ProcessExited" },
        { session_name: "one", reason: "PermissionPrompt" },
      ],
    });
    expect(selectActiveAttention(store.getState())).toEqual({
      one: { session_name: "one", reason: "PermissionPrompt" },
      two: { session_name: "two", reason: "ProcessExited" },
    });
    bridge.emit("attention-changed", { workspace_id: "a", events: [] });
    expect(store.getState().attention).toEqual({ a: {} });
  });

  it("keeps earlier values where an event carries null, and a result ends streaming", () => {
    const progress = (event_type: string, session_id: string | null, content: string | null, num_turns: number | null) =>
      bridge.emit("agent-progress", { workspace_id: "a", agent_id: "g1", event_type, session_id, content, num_turns });
    progress("init", "claude-1", null, null);
    expect(store.getState().agentProgress.g1).toEqual({ sessionId: "claude-1", currentTurn: 0, lastContent: null, streaming: true });
    progress("assistant", null, "thinking", 3);
    progress("assistant", null, null, null);
    expect(store.getState().agentProgress.g1).toEqual({ sessionId: "claude-1", currentTurn: 3, lastContent: "thinking", streaming: true });
    progress("result", null, "done", 4);
    expect(store.getState().agentProgress.g1).toEqual({ sessionId: "claude-1", currentTurn: 4, lastContent: "done", streaming: false });
  });

  it("ends all three subscriptions with the function it resolves with", async () => {
    const other = createAppStore();
    const stop = await other.getState().startListening();
    expect(bridge.listening("workspace-state-changed")).toBe(2);
    stop();
    expect(["workspace-state-changed", "attention-changed", "agent-progress"].map((e) => bridge.listening(e))).toEqual([1, 1, 1]);
  });
});

describe("window title", () => {
  it.each([
    ["Skiv - api (2 active)", tab("a", "api"), wsState("api", [session("1", "a", "Active"), session("2", "b", "Creating"), session("3", "c", "Paused"), session("4", "d", { Failed: "x" })])],
    ["Skiv - api (0 active)", tab("a", "api"), wsState("api")],
    ["Skiv - fresh", tab("a", "fresh"), undefined],
  ])("is %s", (expected, t, state) => {
    expect(windowTitle(t, state)).toBe(expected);
  });

  it("follows setActiveTab (after the backend has the tab) and closing the active tab", async () => {
    const activated = deferred();
    await loaded([tab("a", "api", true), tab("b", "web"), tab("c", "fresh")], { a: wsState("api"), b: wsState("web", [session("s", "s")]) });
    bridge.on("set_active_workspace", () => activated.promise);
    const switching = store.getState().setActiveTab("b");
    expect(store.getState().activeTabId).toBe("b");
    expect(titles()).toEqual([]);
    activated.reject("ignored");
    await switching;
    await store.getState().setActiveTab("c");
    expect(titles()).toEqual(["Skiv - web (1 active)", "Skiv - fresh"]);

    bridge.on("close_workspace_tab", () => null);
    bridge.calls = [];
    await store.getState().closeTab("c");
    expect(store.getState().activeTabId).toBe("a");
    expect(titles()).toEqual(["Skiv - api (0 active)"]);
    expect(bridge.callsOf("set_active_workspace")).toEqual([]);
    await store.getState().closeTab("b");
    expect(titles()).toEqual(["Skiv - api (0 active)"]);
  });
});

describe("nothing is changed in place", () => {
  it("leaves every map and record held before an update as it was", async () => {
    await loaded([tab("a", "api", true), tab("b", "web")], {
      a: wsState("api", [session("s", "one")], { open_files: [{ relative_path: "x.md", extension: "md" }] }),
      b: wsState("web"),
    });
    await store.getState().startListening();
    bridge.emit("attention-changed", { workspace_id: "a", events: [{ session_name: "one", reason: "IdleAtPrompt" }] });
    bridge.emit("agent-progress", { workspace_id: "a", agent_id: "g", event_type: "init", session_id: "c", content: null, num_turns: null });
    store.getState().setViewMode("terminal");

    const before = store.getState();
    const snapshot = structuredClone({
      tabs: before.tabs,
      states: before.states,
      selectedSessionIds: before.selectedSessionIds,
      viewStates: before.viewStates,
      attention: before.attention,
      agentProgress: before.agentProgress,
      standalonePanes: before.standalonePanes,
    });

    emitState("a", wsState("api", [session("t", "two")], { open_files: [{ relative_path: "y.md", extension: "md" }] }));
    bridge.emit("attention-changed", { workspace_id: "a", events: [] });
    bridge.emit("agent-progress", { workspace_id: "a", agent_id: "g", event_type: "result", session_id: null, content: "ok", num_turns: 2 });
    store.getState().selectSession("t");
    store.getState().setViewMode("dashboard");
    store.getState().setViewingFile({ relativePath: "z.md", content: "z", extension: "md" });
    store.getState().reorderTabs("b", "a");
    bridge.on("create_scratch_terminal", () => "%4");
    await store.getState().createStandaloneTerminal("b", "/w");

    expect({
      tabs: before.tabs,
      states: before.states,
      selectedSessionIds: before.selectedSessionIds,
      viewStates: before.viewStates,
      attention: before.attention,
      agentProgress: before.agentProgress,
      standalonePanes: before.standalonePanes,
    }).toEqual(snapshot);
    const after = store.getState();
    for (const key of ["tabs", "states", "selectedSessionIds", "viewStates", "attention", "agentProgress", "standalonePanes"] as const) {
      expect(after[key]).not.toBe(before[key]);
    }
    // What an update does not touch keeps its identity.
    expect(after.states.b).toBe(before.states.b);
  });

  it("gives the same empty map and list to selectors with nothing to return", () => {
    const s = store.getState();
    expect(selectActiveAttention(s)).toBe(selectActiveAttention(createAppStore().getState()));
    expect(selectOpenedFiles(s)).toBe(selectOpenedFiles(createAppStore().getState()));
  });
});

describe("tab actions", () => {
  beforeEach(async () => {
    await loaded([tab("a", "api", true), tab("b", "web"), tab("c", "cli")], { a: wsState("api"), b: wsState("web"), c: wsState("cli") });
  });

  it.each([
    ["a", "c", ["b", "c", "a"]],
    ["c", "a", ["c", "a", "b"]],
    ["b", "a", ["b", "a", "c"]],
  ])("reorders %s onto %s", async (dragged, target, expected) => {
    bridge.on("reorder_workspace_tabs", () => null);
    store.getState().reorderTabs(dragged, target);
    expect(store.getState().tabs.map((t) => t.id)).toEqual(expected);
    await settle();
    expect(bridge.callsOf("reorder_workspace_tabs")).toEqual([{ orderedIds: expected }]);
  });

  it.each([
    ["a", "a"],
    ["a", "nope"],
  ])("leaves the order alone for %s onto %s", async (dragged, target) => {
    const tabs = store.getState().tabs;
    store.getState().reorderTabs(dragged, target);
    await settle();
    expect(store.getState().tabs).toBe(tabs);
    expect(bridge.callsOf("reorder_workspace_tabs")).toEqual([]);
  });

  it("opens a tab: reloads everything and activates the returned id", async () => {
    bridge.on("open_workspace_tab", () => "d");
    serveTabs([tab("a", "api"), tab("b", "web"), tab("c", "cli"), tab("d", "new", true)], { a: wsState("api"), d: wsState("new") });
    await expect(store.getState().openTab("/work/new")).resolves.toBe("d");
    expect(bridge.callsOf("open_workspace_tab")).toEqual([{ path: "/work/new" }]);
    expect(store.getState().activeTabId).toBe("d");
    expect(Object.keys(store.getState().states)).toEqual(["a", "d"]);
  });

  it("keeps a tab whose closing the backend refuses, and passes the failure on", async () => {
    bridge.on("close_workspace_tab", () => {
      throw "Cannot close the last workspace tab";
    });
    await expect(store.getState().closeTab("a")).rejects.toBe("Cannot close the last workspace tab");
    expect(store.getState().tabs).toHaveLength(3);
    expect(store.getState().states.a).toBeDefined();
  });

  it("records a viewed file in front and in the backend; clearing it leaves the list", async () => {
    bridge.on("open_file_tab", () => null);
    store.getState().setViewingFile({ relativePath: "a.md", content: "1", extension: "md" });
    store.getState().setViewingFile({ relativePath: "b.md", content: "2", extension: "md" });
    store.getState().setViewingFile({ relativePath: "a.md", content: "3", extension: "md" });
    await settle();
    expect(store.getState().viewStates.a.openedFiles.map((f) => [f.relativePath, f.content])).toEqual([
      ["a.md", "3"],
      ["b.md", "2"],
    ]);
    expect(bridge.callsOf("open_file_tab")[2]).toEqual({ relativePath: "a.md", extension: "md", workspaceId: "a" });
    store.getState().setViewingFile(null);
    await settle();
    expect(store.getState().viewStates.a).toMatchObject({ viewingFile: null, viewMode: "dashboard" });
    expect(store.getState().viewStates.a.openedFiles).toHaveLength(2);
    expect(bridge.callsOf("open_file_tab")).toHaveLength(3);
  });

  it("selects a session and sets a view mode for the active tab only", () => {
    store.getState().selectSession("s1");
    store.getState().setViewMode("overview");
    expect(store.getState().selectedSessionIds).toMatchObject({ a: "s1", b: null });
    expect(Object.keys(store.getState().viewStates)).toEqual(["a"]);
  });
});
