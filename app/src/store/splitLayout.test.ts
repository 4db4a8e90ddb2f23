import { bridge, deferred, settle } from "../test/bridge";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { StoreApi } from "zustand/vanilla";
import { tab, wsState } from "../test/fixtures";
import { createAppStore, type AppStore } from "./appStore";
import {
  checkSplitLayout,
  collectPaneIds,
  keepPanes,
  leaf,
  loadSplitLayout,
  placeBeside,
  removePane,
  saveSplitLayout,
  split,
  splitAt,
  splitsKey,
  type SplitLayout,
} from "./splitLayout";

const P = leaf("%1");
const N = leaf("%2");
const N2 = leaf("%3");
// split "h" [P, split "v" [N, N2]]
const tree = split("h", P, split("v", N, N2));

describe("tree operations", () => {
  it("collects pane ids first child first", () => {
    expect(collectPaneIds(tree)).toEqual(["%1", "%2", "%3"]);
    expect(collectPaneIds(P)).toEqual(["%1"]);
  });

  it.each<[string, SplitLayout, string, "h" | "v", SplitLayout]>([
    ["a single leaf", P, "%1", "h", split("h", P, N)],
    ["a nested leaf", split("h", P, N), "%2", "v", split("h", P, split("v", N, N2))],
    ["a pane not in the tree", split("h", P, N), "%7", "v", split("h", P, N)],
  ])("splitAt %s", (_what, input, at, dir, expected) => {
    const copy = structuredClone(input);
    expect(splitAt(input, at, at === "%1" ? "%2" : "%3", dir)).toEqual(expected);
    expect(input).toEqual(copy);
  });

  it.each<[string, SplitLayout, string, SplitLayout | null]>([
    ["the last of a nested split", tree, "%3", split("h", P, N)],
    ["the first child of the root", tree, "%1", split("v", N, N2)],
    ["the only leaf", P, "%1", null],
    ["a pane that is not there", tree, "%9", tree],
  ])("removePane: %s", (_what, input, pane, expected) => {
    const copy = structuredClone(input);
    expect(removePane(input, pane)).toEqual(expected);
    expect(input).toEqual(copy);
  });

  it.each<[string, string, "h" | "v", boolean, SplitLayout]>([
    ["left of the target", "%2", "h", true, split("h", P, split("h", leaf("%4"), N))],
    ["below the target", "%1", "v", false, split("h", split("v", P, leaf("%4")), N)],
  ])("placeBeside puts the moved pane %s", (_what, target, dir, first, expected) => {
    expect(placeBeside(split("h", P, N), target, "%4", dir, first)).toEqual(expected);
  });

  it.each<[string, string[], SplitLayout | null]>([
    ["all panes alive", ["%1", "%2", "%3"], tree],
    ["one inner pane gone", ["%1", "%3"], split("h", P, N2)],
    ["only one pane left", ["%2"], N],
    ["none left", [], null],
  ])("keepPanes with %s", (_what, alive, expected) => {
    expect(keepPanes(tree, new Set(alive))).toEqual(expected);
  });

  it("keeps unchanged subtrees by reference", () => {
    const inner = split("v", N, N2);
    const t = split("h", P, inner);
    expect((splitAt(t, "%1", "%5", "h") as Extract<SplitLayout, { type: "split" }>).children[1]).toBe(inner);
    expect(removePane(t, "%9")).toBe(t);
  });
});

describe("checking a saved layout", () => {
  const cyclic: Record<string, unknown> = { type: "split", direction: "h" };
  cyclic.children = [{ type: "pane", paneId: "%1" }, cyclic];
  const shared = { type: "pane", paneId: "%1" };
  let deep: unknown = { type: "pane", paneId: "%0" };
  for (let i = 1; i <= 100; i++) deep = { type: "split", direction: "h", children: [deep, { type: "pane", paneId: `%${i}` }] };

  it.each<[string, unknown]>([
    ["null", null],
    ["a list", [{ type: "pane", paneId: "%1" }]],
    ["a text", "%1"],
    ["an unknown node kind", { type: "tabs", paneId: "%1" }],
    ["a pane id without %", { type: "pane", paneId: "12" }],
    ["a pane id with other text", { type: "pane", paneId: "%1; rm -rf" }],
    ["a numeric pane id", { type: "pane", paneId: 1 }],
    ["a split with one child", { type: "split", direction: "h", children: [{ type: "pane", paneId: "%1" }] }],
    ["a split with three children", { type: "split", direction: "v", children: [shared, { type: "pane", paneId: "%2" }, { type: "pane", paneId: "%3" }] }],
    ["an unknown direction", { type: "split", direction: "x", children: [{ type: "pane", paneId: "%1" }, { type: "pane", paneId: "%2" }] }],
    ["a repeated pane", { type: "split", direction: "h", children: [{ type: "pane", paneId: "%1" }, { type: "pane", paneId: "%1" }] }],
    ["one node reached twice", { type: "split", direction: "h", children: [shared, shared] }],
    ["a cycle", cyclic],
    ["a tree nested beyond reason", deep],
  ])("refuses %s", (_what, value) => {
    expect(checkSplitLayout(value)).toBeNull();
  });

  it("accepts a well-formed tree as a fresh copy without foreign keys", () => {
    const value = { type: "split", direction: "v", extra: 1, children: [{ type: "pane", paneId: "%10", x: 2 }, { type: "pane", paneId: "%0" }] };
    expect(checkSplitLayout(value)).toEqual(split("v", leaf("%10"), leaf("%0")));
  });

  it.each([
    ["text that is not JSON", "{not json"],
    ["a hand-edited entry", JSON.stringify({ type: "split", direction: "h", children: [{ type: "pane", paneId: "%1" }, { type: "pane" }] })],
  ])("drops %s from storage with a warning", (_what, text) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    localStorage.setItem(splitsKey("t1"), text);
    expect(loadSplitLayout("t1")).toBeNull();
    expect(localStorage.getItem(splitsKey("t1"))).toBeNull();
    expect(warn).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });

  it("reads back what it saved, and removes the key for no layout", () => {
    saveSplitLayout("t1", tree);
    expect(localStorage.getItem("skiv-splits-t1")).toBe(JSON.stringify(tree));
    expect(loadSplitLayout("t1")).toEqual(tree);
    saveSplitLayout("t1", null);
    expect(localStorage.getItem("skiv-splits-t1")).toBeNull();
    expect(loadSplitLayout("t1")).toBeNull();
  });
});

describe("store actions on the split layout", () => {
  let store: StoreApi<AppStore>;
  let nextPane: number;
  const saved = () => {
    const text = localStorage.getItem(splitsKey("a"));
    return text === null ? null : JSON.parse(text);
  };
  const view = () => store.getState().viewStates.a;

  beforeEach(async () => {
    bridge.reset();
    localStorage.clear();
    nextPane = 2;
    bridge
      .on("set_window_title", () => null)
      .on("list_workspace_tabs", () => [tab("a", "api", true), tab("b", "web")])
      .on("get_workspace_state", ({ workspaceId }) => wsState(String(workspaceId)))
      .on("create_terminal_split", () => `%${nextPane++}`)
      .on("close_terminal_split", () => null);
    store = createAppStore();
    await store.getState().loadTabs();
    store.getState().setTerminalState("%1", "api", { kind: "session" });
    store.getState().setViewMode("terminal");
    bridge.calls = [];
  });

  it("splits, splits again at the focus, closes back down and removes the key", async () => {
    await store.getState().splitPane("h");
    expect(view()).toMatchObject({ splitLayout: split("h", P, N), focusedPaneId: "%2" });
    expect(bridge.callsOf("create_terminal_split")).toEqual([{ sourcePaneId: "%1" }]);
    expect(saved()).toEqual(split("h", P, N));

    await store.getState().splitPane("v");
    expect(view()).toMatchObject({ splitLayout: tree, focusedPaneId: "%3" });
    expect(bridge.callsOf("create_terminal_split")[1]).toEqual({ sourcePaneId: "%2" });

    await store.getState().closeSplitPane("%3");
    expect(view()).toMatchObject({ splitLayout: split("h", P, N), focusedPaneId: "%1" });
    expect(saved()).toEqual(split("h", P, N));

    await store.getState().closeSplitPane("%2");
    expect(view()).toMatchObject({ splitLayout: null, focusedPaneId: null });
    expect(saved()).toBeNull();
    expect(bridge.callsOf("close_terminal_split")).toEqual([{ paneId: "%3" }, { paneId: "%2" }]);
  });

  it("keeps the focus when another pane closes, and never closes the primary pane", async () => {
    await store.getState().splitPane("h");
    await store.getState().splitPane("v");
    store.getState().setFocusedPane("%2");
    await store.getState().closeSplitPane("%3");
    expect(view().focusedPaneId).toBe("%2");
    await store.getState().closeSplitPane("%1");
    expect(view().splitLayout).toEqual(split("h", P, N));
    expect(bridge.callsOf("close_terminal_split")).toEqual([{ paneId: "%3" }]);
  });

  it("removes a pane whose closing the backend refuses, and leaves the layout when the split cannot be made", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await store.getState().splitPane("h");
    bridge.on("close_terminal_split", () => {
      throw "no such pane";
    });
    await store.getState().closeSplitPane("%2");
    expect(view().splitLayout).toBeNull();

    bridge.on("create_terminal_split", () => {
      throw "tmux failed";
    });
    await store.getState().splitPane("h");
    expect(view().splitLayout).toBeNull();
    expect(error).toHaveBeenCalledWith("Failed to create split:", "tmux failed");
    error.mockRestore();
  });

  it("does not split without a pane to split: the dashboard of a workspace tab", async () => {
    store.getState().setViewMode("dashboard");
    await store.getState().splitPane("h");
    expect(bridge.callsOf("create_terminal_split")).toEqual([]);
  });

  it("splits a scratch terminal, with the scratch pane as the primary pane", async () => {
    store.setState({ viewStates: {}, standalonePanes: { a: "%7" } });
    await store.getState().splitPane("v");
    expect(view()).toMatchObject({ splitLayout: split("v", leaf("%7"), N), focusedPaneId: "%2" });
    await store.getState().closeSplitPane("%7");
    expect(view().splitLayout).toEqual(split("v", leaf("%7"), N));
  });

  it.each<[string, "left" | "right" | "top" | "bottom", SplitLayout]>([
    ["onto the left half of N", "left", split("h", P, N)],
    ["onto the bottom half of N", "bottom", split("v", N, P)],
    ["onto the top half of N", "top", split("v", P, N)],
    ["onto the right half of N", "right", split("h", N, P)],
  ])("moves P %s", async (_what, side, expected) => {
    await store.getState().splitPane("h");
    bridge.calls = [];
    store.getState().movePaneTo("%1", "%2", side);
    expect(view()).toMatchObject({ splitLayout: expected, focusedPaneId: "%1" });
    expect(saved()).toEqual(expected);
    await settle();
    expect(bridge.calls).toEqual([]);
  });

  it("does not move a pane onto itself", async () => {
    await store.getState().splitPane("h");
    const before = view();
    store.getState().movePaneTo("%2", "%2", "left");
    expect(view()).toBe(before);
  });

  it("clears the splits when the terminal view moves to a pane outside them, closing the extra panes", async () => {
    await store.getState().splitPane("h");
    store.getState().setTerminalState("%2", "api", { kind: "session" });
    expect(view().splitLayout).toEqual(split("h", P, N));
    store.getState().setTerminalState("%9", "other", { kind: "session" });
    await settle();
    expect(view()).toMatchObject({ splitLayout: null, focusedPaneId: null, terminalPaneId: "%9" });
    expect(saved()).toBeNull();
    // The primary pane then was %2.
    expect(bridge.callsOf("close_terminal_split")).toEqual([{ paneId: "%1" }]);
  });

  it("closes the extra panes of a closed tab and removes its key", async () => {
    await store.getState().splitPane("h");
    await store.getState().splitPane("v");
    bridge.on("close_workspace_tab", () => null);
    await store.getState().closeTab("a");
    await settle();
    expect(bridge.callsOf("close_terminal_split")).toEqual([{ paneId: "%2" }, { paneId: "%3" }]);
    expect(saved()).toBeNull();
  });
});

describe("saved layouts at load", () => {
  let store: StoreApi<AppStore>;
  beforeEach(() => {
    bridge.reset();
    localStorage.clear();
    bridge
      .on("set_window_title", () => null)
      .on("list_workspace_tabs", () => [tab("a", "api", true), tab("b", "web"), tab("c", "cli")])
      .on("get_workspace_state", ({ workspaceId }) => wsState(String(workspaceId)));
    store = createAppStore();
    saveSplitLayout("a", tree);
    saveSplitLayout("c", split("h", leaf("%5"), leaf("%6")));
  });

  it("checks every saved pane in one call, applies what is left, drops a layout down to one pane", async () => {
    bridge.on("verify_panes", () => ["%1", "%3", "%6"]);
    await store.getState().loadTabs();
    expect(bridge.callsOf("verify_panes")).toEqual([{ paneIds: ["%1", "%2", "%3", "%5", "%6"] }]);
    expect(store.getState().viewStates.a).toMatchObject({ splitLayout: split("h", P, N2), focusedPaneId: null, terminalPaneId: null });
    // The stored text keeps the unpruned tree until the next save.
    expect(JSON.parse(localStorage.getItem(splitsKey("a"))!)).toEqual(tree);
    expect(store.getState().viewStates.c).toBeUndefined();
    expect(localStorage.getItem(splitsKey("c"))).toBeNull();
  });

  it("applies nothing and keeps every key when the check fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.on("verify_panes", () => {
      throw "tmux not running";
    });
    await store.getState().loadTabs();
    expect(store.getState().viewStates).toEqual({});
    expect(localStorage.getItem(splitsKey("a"))).not.toBeNull();
    expect(localStorage.getItem(splitsKey("c"))).not.toBeNull();
    expect(store.getState().loading).toBe(false);
    error.mockRestore();
  });

  it("skips a malformed entry, with a warning, and checks the others", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    localStorage.setItem(splitsKey("b"), JSON.stringify({ type: "split", direction: "h", children: "oops" }));
    const check = deferred<string[]>();
    bridge.on("verify_panes", () => check.promise);
    const loading = store.getState().loadTabs();
    await settle();
    expect(bridge.callsOf("verify_panes")).toEqual([{ paneIds: ["%1", "%2", "%3", "%5", "%6"] }]);
    check.resolve(["%1", "%2", "%3", "%5", "%6"]);
    await loading;
    expect(warn).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem(splitsKey("b"))).toBeNull();
    expect(store.getState().viewStates.a.splitLayout).toEqual(tree);
    warn.mockRestore();
  });

  it("asks nothing when no tab has a saved layout", async () => {
    localStorage.clear();
    await store.getState().loadTabs();
    expect(bridge.callsOf("verify_panes")).toEqual([]);
  });

  it("keeps a restored layout when the terminal view first opens on a pane", async () => {
    bridge.on("verify_panes", () => ["%1", "%2", "%3", "%5", "%6"]);
    await store.getState().loadTabs();
    store.getState().setTerminalState("%42", "api", { kind: "session" });
    expect(store.getState().viewStates.a).toMatchObject({ splitLayout: tree, terminalPaneId: "%42" });
  });
});
