import { bridge, deferred, settle } from "./test/bridge";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import App from "./App";
import { useViewKeys } from "./lib/overlays";
import type { WorkspaceState } from "./lib/types";
import { appStore, initialAppState } from "./store/appStore";
import { leaf, split, type SplitLayout } from "./store/splitLayout";
import { agent, session, tab, wsState } from "./test/fixtures";
import type { DirectoryPickerProps, OpenActions } from "./views/shared";
import { views } from "./views/slots";

const pristineViews = { ...views };

beforeEach(() => {
  bridge.reset();
  localStorage.clear();
  document.documentElement.style.fontSize = "";
  appStore.setState(initialAppState());
  bridge
    .on("set_window_title", () => null)
    .on("set_active_workspace", () => null)
    .on("terminal_input", () => null)
    .on("terminal_resize", () => null)
    .on("disconnect_terminal", () => null);
});

afterEach(() => {
  cleanup();
  Object.assign(views, pristineViews);
  vi.restoreAllMocks();
});

function serve(tabs: ReturnType<typeof tab>[], states: Record<string, WorkspaceState>) {
  bridge.on("list_workspace_tabs", () => tabs).on("get_attention", () => []);
  bridge.on("get_workspace_state", ({ workspaceId }) => {
    const state = states[workspaceId as string];
    if (!state) throw `No state for ${workspaceId}`;
    return state;
  });
}

async function start() {
  const result = render(<App />);
  await act(() => settle());
  return result;
}

function key(k: string, mods: { ctrl?: boolean; meta?: boolean; shift?: boolean } = {}, target: Element = document.body) {
  fireEvent.keyDown(target, { key: k, ctrlKey: !!mods.ctrl, metaKey: !!mods.meta, shiftKey: !!mods.shift });
}

describe("the screen", () => {
  it("shows the loading screen until the tab list comes", async () => {
    const tabs = deferred<unknown>();
    bridge.on("list_workspace_tabs", () => tabs.promise);
    render(<App />);
    expect(screen.getByText("Loading workspace...")).toBeTruthy();
    tabs.resolve([]);
    await act(() => settle());
    expect(screen.queryByText("Loading workspace...")).toBeNull();
    expect(screen.getByText("No workspace open")).toBeTruthy();
  });

  it("shows the empty screen with the load error, and opens the directory picker once by itself", async () => {
    const picker = vi.fn((props: DirectoryPickerProps) => (props.open ? <div>picker open</div> : null));
    views.DirectoryPicker = picker;
    bridge.on("list_workspace_tabs", () => {
      throw "registry unavailable";
    });
    await start();
    expect(screen.getByText("No workspace open")).toBeTruthy();
    expect(screen.getByText("registry unavailable")).toBeTruthy();
    expect(screen.getByRole("img", { name: "SKIVMOOR" })).toBeTruthy();
    expect(screen.getByText("picker open")).toBeTruthy();
  });

  it("shows a tab without state as a scratch tab running a shell in its directory, until its state arrives", async () => {
    serve([tab("a", "fresh", true)], {});
    bridge.on("connect_terminal", () => 1);
    bridge.on("create_scratch_terminal", () => "%5");
    bridge.on("promote_scratch_terminal", () => null);
    await start();
    expect(bridge.callsOf("create_scratch_terminal")).toEqual([{ workspaceId: "a", workingDir: "/work/fresh" }]);
    expect(screen.getByText(/Not initialized/)).toBeTruthy();
    expect(document.querySelector("[data-terminal-pane='%5']")).not.toBeNull();
    expect(bridge.callsOf("set_window_title")).toEqual([{ title: "Skiv - fresh" }]);

    await act(async () => {
      await settle();
      bridge.emit("workspace-state-changed", { workspace_id: "a", state: wsState("fresh") });
      await settle();
    });
    expect(bridge.callsOf("promote_scratch_terminal")).toEqual([{ workspaceId: "a" }]);
    expect(screen.queryByText(/Not initialized/)).toBeNull();
    expect(screen.getByTestId("status-bar").textContent).toContain("fresh");
  });

  it("leaves a scratch tab's body empty when the shell cannot be made", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    serve([tab("a", "fresh", true)], {});
    await start();
    expect(screen.getByTestId("scratch-body").childElementCount).toBe(0);
    expect(error).toHaveBeenCalledWith("Failed to create scratch terminal:", "Command create_scratch_terminal not found");
  });

  it("shows the workspace: tabs, banner over the dashboard, the status bar's counts", async () => {
    // Without a dashboard in the build its place is held.
    views.Dashboard = null;
    serve([tab("a", "api", true), tab("b", "web")], {
      a: wsState("api", [session("1", "one", "Active"), session("2", "two", "Creating"), session("3", "three", "Paused")], {
        agents: [agent("g1", "1", "x"), agent("g2", "1", "y"), agent("g3", "1", "z", { status: "Completed" })],
      }),
      b: wsState("web"),
    });
    await start();
    const tabs = screen.getByTestId("workspace-tabs");
    expect([...tabs.querySelectorAll("[data-tab-id]")].map((b) => b.textContent?.replace("✕", ""))).toEqual(["api", "web"]);
    expect(screen.getByRole("img", { name: "SKIVMOOR" })).toBeTruthy();
    const status = screen.getByTestId("status-bar");
    expect(within(status).getByTestId("session-counts").textContent).toBe("2/3");
    expect(status.textContent).toContain("2 agents");
    // The dashboard is not part of this build: its place is held, nothing more.
    expect(document.querySelector("[data-missing-view='Dashboard']")).not.toBeNull();
  });

  it("draws a plugged-in view in its place and hands it the open actions", async () => {
    let actions: OpenActions | null = null;
    views.Dashboard = (props: OpenActions) => {
      actions = props;
      return <div>the dashboard</div>;
    };
    serve([tab("a", "api", true)], { a: wsState("api", [session("1", "one")]) });
    bridge.on("get_session_pane", () => "%8").on("connect_terminal", () => 1);
    await start();
    expect(screen.getByText("the dashboard")).toBeTruthy();
    await act(() => actions!.onOpenTerminal("one"));
    expect(appStore.getState().viewStates.a).toMatchObject({
      viewMode: "terminal",
      terminalPaneId: "%8",
      terminalSessionName: "one",
      terminalContext: { kind: "session" },
    });
  });
});

describe("the open-session action", () => {
  beforeEach(() => {
    serve([tab("a", "api", true)], {
      a: wsState("api", [session("1", "one"), session("2", "two")], {
        agents: [agent("g1", "2", "alpha", { tmux_pane: "%21" }), agent("g2", "2", "beta", { tmux_pane: "%22" })],
      }),
    });
    bridge.on("connect_terminal", () => 1);
  });

  it.each([
    ["a pane", () => "%9", "terminal"],
    ["no pane", () => null, "session"],
    ["a failure", () => {
      throw "can't find window";
    }, "session"],
  ])("with %s shows the %s view and selects the session", async (_what, answer, mode) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let open: OpenActions["onOpenTerminal"] | null = null;
    // The action alone: the session grid's tile looks its pane up by itself.
    views.SessionGrid = null;
    views.Dashboard = (props: OpenActions) => {
      open = props.onOpenTerminal;
      return null;
    };
    bridge.on("get_session_pane", answer);
    await start();
    await act(() => open!("two"));
    expect(bridge.callsOf("get_session_pane")).toEqual([{ sessionName: "two", workspaceId: "a" }]);
    expect(appStore.getState().viewStates.a.viewMode).toBe(mode);
    expect(appStore.getState().selectedSessionIds.a).toBe("2");
    expect(error.mock.calls.length > 0).toBe(mode === "session" && _what === "a failure");
  });

  it("heads the terminal view with the label, parent and position", async () => {
    await start();
    act(() => {
      appStore.getState().setTerminalState("%22", "beta", { kind: "agent", parentSessionId: "2" });
      appStore.getState().setViewMode("terminal");
    });
    const header = screen.getByTestId("terminal-label").parentElement!;
    expect(screen.getByTestId("terminal-label").textContent).toBe("beta");
    expect(header.textContent).toContain("— two");
    expect(header.textContent).toMatch(/2\/2$/);
    expect(header.textContent).not.toContain("split");
  });

  it("says so when the terminal view has no pane", async () => {
    await start();
    act(() => appStore.getState().setViewMode("terminal"));
    expect(screen.getByText("No terminal connected")).toBeTruthy();
  });
});

describe("zoom", () => {
  beforeEach(() => serve([], {}));

  it("scales the root font, stores the unrounded sum, and stops at 2 and 0.5", async () => {
    await start();
    expect(localStorage.getItem("skiv-zoom")).toBe("1");
    key("=", { meta: true });
    key("+", { ctrl: true, shift: true });
    expect(localStorage.getItem("skiv-zoom")).toBe("1.2000000000000002");
    expect(document.documentElement.style.fontSize).toBe(`${1.2000000000000002 * 16}px`);
    for (let i = 0; i < 20; i++) key("=", { ctrl: true });
    expect(localStorage.getItem("skiv-zoom")).toBe("2");
    for (let i = 0; i < 30; i++) key("-", { meta: true });
    expect(localStorage.getItem("skiv-zoom")).toBe("0.5");
    key("0", { ctrl: true });
    expect(localStorage.getItem("skiv-zoom")).toBe("1");
    expect(document.documentElement.style.fontSize).toBe("16px");
  });

  it.each([
    ["1.5", "1.5"],
    ["7", "1"],
    ["big", "1"],
  ])("starts from the stored %s as %s", async (stored, used) => {
    localStorage.setItem("skiv-zoom", stored);
    await start();
    expect(localStorage.getItem("skiv-zoom")).toBe(used);
  });
});

describe("keys in the terminal", () => {
  beforeEach(async () => {
    serve([tab("a", "api", true)], { a: wsState("api", [session("1", "one")]) });
    bridge.on("connect_terminal", () => 1).on("create_terminal_split", () => "%9");
    await start();
    act(() => {
      appStore.getState().setTerminalState("%4", "one", { kind: "session" });
      appStore.getState().setViewMode("terminal");
    });
    await act(() => settle());
  });

  const typeIn = (k: string, code: number, mods: { ctrl?: boolean; shift?: boolean } = {}) => {
    const input = document.querySelector("[data-terminal-pane='%4'] textarea")!;
    input.dispatchEvent(
      new KeyboardEvent("keydown", { key: k, keyCode: code, ctrlKey: !!mods.ctrl, shiftKey: !!mods.shift, bubbles: true, cancelable: true }),
    );
  };

  it("never passes a consumed shortcut to the shell, and passes every other control key unchanged", async () => {
    typeIn("w", 87, { ctrl: true }); // ⌘W: one tab, no split: consumed, does nothing
    typeIn("k", 75, { ctrl: true }); // ⌘K: the palette
    typeIn("1", 49, { ctrl: true }); // ⌘1: back to the dashboard... (then return below)
    await act(() => settle());
    act(() => appStore.getState().setViewMode("terminal"));
    await act(() => settle());
    typeIn("e", 69, { ctrl: true }); // not a shortcut: to the shell
    typeIn("u", 85, { ctrl: true });
    typeIn("c", 67, { ctrl: true });
    await act(() => settle());
    expect(bridge.callsOf("terminal_input").map((a) => a.data)).toEqual(["\x05", "\x15", "\x03"]);
  });

  it("splits on ⌘D without sending Ctrl+D to the shell", async () => {
    typeIn("d", 68, { ctrl: true });
    await act(() => settle());
    expect(bridge.callsOf("create_terminal_split")).toEqual([{ sourcePaneId: "%4" }]);
    expect(bridge.callsOf("terminal_input")).toEqual([]);
    expect(appStore.getState().viewStates.a.splitLayout).toEqual({
      type: "split",
      direction: "h",
      children: [
        { type: "pane", paneId: "%4" },
        { type: "pane", paneId: "%9" },
      ],
    });
    expect(document.querySelectorAll("[data-split-pane-id]")).toHaveLength(2);
  });
});

describe("keyboard focus", () => {
  // The pane whose terminal has the keyboard, or what else has it.
  const keyboardAt = () => {
    const el = document.activeElement;
    const pane = el?.closest("[data-terminal-pane]")?.getAttribute("data-terminal-pane");
    return pane ?? el?.tagName ?? null;
  };
  // The focus moves a moment after what moved it.
  const keyboardReaches = (where: string) => waitFor(() => expect(keyboardAt()).toBe(where));

  const enter = () =>
    document.activeElement!.dispatchEvent(
      new KeyboardEvent("keydown", { key: "Enter", keyCode: 13, bubbles: true, cancelable: true }),
    );

  async function showTerminal(layout: SplitLayout | null, focused: string | null) {
    serve([tab("a", "api", true), tab("b", "web")], { a: wsState("api", [session("1", "one")]), b: wsState("web") });
    bridge
      .on("connect_terminal", () => 1)
      .on("close_terminal_split", () => null)
      .on("scan_workspace_directories", () => [])
      .on("get_home_dir", () => "/home/ann");
    if (layout) localStorage.setItem("skiv-splits-a", JSON.stringify(layout));
    await start();
    act(() => {
      appStore.getState().setTerminalState("%4", "one", { kind: "session" });
      appStore.getState().setViewMode("terminal");
      appStore.setState((s) => ({ viewStates: { ...s.viewStates, a: { ...s.viewStates.a, splitLayout: layout, focusedPaneId: focused } } }));
    });
    await act(() => settle());
  }

  it.each([
    ["the focused nested pane: to the primary pane", split("h", leaf("%4"), split("v", leaf("%9"), leaf("%10"))), "%10", "%4"],
    ["the last extra pane: to the terminal left", split("h", leaf("%4"), leaf("%9")), "%9", "%4"],
  ])("⌘W closing %s, not to a terminal that started anew", async (_what, layout, focused, expected) => {
    await showTerminal(layout, focused);
    await keyboardReaches(focused);
    key("w", { ctrl: true }, document.activeElement!);
    await act(() => settle());
    expect(bridge.callsOf("close_terminal_split")).toEqual([{ paneId: focused }]);
    expect(appStore.getState().viewStates.a.focusedPaneId ?? appStore.getState().viewStates.a.terminalPaneId).toBe(expected);
    await keyboardReaches(expected);
    // The next key reaches that pane.
    bridge.calls = [];
    enter();
    await act(() => settle());
    expect(bridge.callsOf("terminal_input")).toEqual([{ paneId: expected, data: "\r" }]);
  });

  it("stays in the focused pane when another pane is closed by its close mark", async () => {
    await showTerminal(split("h", leaf("%4"), split("v", leaf("%9"), leaf("%10"))), "%9");
    fireEvent.click(within(document.querySelector("[data-split-pane-id='%10']")!).getByLabelText("Close pane"));
    await act(() => settle());
    expect(document.querySelectorAll("[data-split-pane-id]")).toHaveLength(2);
    await keyboardReaches("%9");
  });

  const escape = () => key("Escape", {}, document.activeElement!);
  it.each([
    ["the command palette", "%9", () => key("k", { ctrl: true }), "[data-testid=command-palette] input", escape],
    ["the directory picker", "%9", () => key("t", { ctrl: true }), "input[placeholder='Search workspace directory...']", escape],
    // ⌘W on the primary pane asks to close the tab.
    ["the close-tab confirmation, cancelled", "%4", () => key("w", { ctrl: true }), "[role=dialog] button", () => fireEvent.click(screen.getByText("Cancel"))],
    ["the close-tab confirmation, dismissed with Escape", "%4", () => key("w", { ctrl: true }), "[role=dialog] button", escape],
  ])("goes back to the focused pane when %s closes", async (_what, focused, open, overlayField, close) => {
    await showTerminal(split("h", leaf("%4"), leaf("%9")), focused);
    open();
    await act(() => new Promise((r) => requestAnimationFrame(r)));
    expect(document.activeElement?.matches(overlayField)).toBe(true);
    act(() => close());
    await act(() => settle());
    expect(document.querySelector(overlayField)).toBeNull();
    await keyboardReaches(focused);
    bridge.calls = [];
    enter();
    await act(() => settle());
    expect(bridge.callsOf("terminal_input")).toEqual([{ paneId: focused, data: "\r" }]);
  });

  it("moves only after the key that closed a dialog: its keypress does not reach the shell", async () => {
    await showTerminal(null, null);
    key("w", { ctrl: true }, document.activeElement!);
    await act(() => settle());
    expect(screen.getByRole("dialog")).toBeTruthy();
    bridge.calls = [];
    // Escape closes the dialog on its keydown; the keypress WebKit sends
    // for it follows in the same task, to whatever has the focus then.
    key("Escape");
    fireEvent.keyPress(document.activeElement!, { key: "Escape", keyCode: 27, charCode: 27 });
    await act(() => settle());
    await keyboardReaches("%4");
    expect(bridge.callsOf("terminal_input")).toEqual([]);
  });

  it("goes to a scratch tab's terminal when the picker closes", async () => {
    serve([tab("a", "fresh", true)], {});
    bridge
      .on("connect_terminal", () => 1)
      .on("create_scratch_terminal", () => "%5")
      .on("scan_workspace_directories", () => [])
      .on("get_home_dir", () => "/home/ann");
    await start();
    await act(() => settle());
    await keyboardReaches("%5");
    key("t", { ctrl: true });
    await act(() => new Promise((r) => requestAnimationFrame(r)));
    await keyboardReaches("INPUT");
    key("Escape", {}, document.activeElement!);
    await act(() => settle());
    await keyboardReaches("%5");
  });

  it("leaves the keyboard alone in views without a terminal", async () => {
    await showTerminal(null, null);
    await keyboardReaches("%4");
    act(() => appStore.getState().setViewMode("settings"));
    key("k", { ctrl: true });
    await act(() => new Promise((r) => requestAnimationFrame(r)));
    key("Escape", {}, document.activeElement!);
    await act(() => settle());
    await keyboardReaches("BODY");
  });
});

describe("closing a tab", () => {
  beforeEach(() => {
    serve([tab("a", "api", true), tab("b", "web")], {
      a: wsState("api", [session("1", "one"), session("2", "two", "Archived")]),
      b: wsState("web"),
    });
    bridge.on("close_workspace_tab", () => null);
  });

  it("asks first: Enter confirms it and nothing in the view underneath acts on Enter", async () => {
    const viewEnter = vi.fn();
    function KeyedDashboard() {
      useViewKeys((event) => {
        if (event.key === "Enter") {
          event.preventDefault();
          viewEnter();
        }
      });
      return <div>dashboard with keys</div>;
    }
    views.Dashboard = KeyedDashboard;
    const user = userEvent.setup();
    await start();

    await user.keyboard("{Enter}");
    expect(viewEnter).toHaveBeenCalledTimes(1);

    await user.keyboard("{Control>}w{/Control}");
    const dialog = screen.getByRole("dialog", { name: "Close Workspace Tab" });
    expect(dialog.textContent).toContain('Close "api"? This will kill 2 sessions and their tmux windows.');
    expect(document.activeElement?.textContent).toBe("Close Tab");

    await user.keyboard("{Enter}");
    await act(() => settle());
    expect(viewEnter).toHaveBeenCalledTimes(1);
    expect(bridge.callsOf("close_workspace_tab")).toEqual([{ workspaceId: "a" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(appStore.getState().tabs.map((t) => t.id)).toEqual(["b"]);
    expect(bridge.callsOf("set_window_title").slice(-1)[0]).toEqual({ title: "Skiv - web (0 active)" });

    // One tab left: ⌘W does nothing.
    await user.keyboard("{Control>}w{/Control}");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("keeps the tab and shows the backend's refusal in the dialog; Escape dismisses it", async () => {
    bridge.on("close_workspace_tab", () => {
      throw "Cannot close the last workspace tab";
    });
    await start();
    key("w", { meta: true });
    await act(() => settle());
    fireEvent.click(screen.getByText("Close Tab"));
    await act(() => settle());
    expect(screen.getByRole("dialog").textContent).toContain("Cannot close the last workspace tab");
    expect(appStore.getState().tabs).toHaveLength(2);
    key("Escape");
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("the tab bar", () => {
  beforeEach(() => {
    serve([tab("a", "api", true), tab("b", "web"), tab("c", "cli")], { a: wsState("api"), b: wsState("web"), c: wsState("cli") });
    bridge.on("reorder_workspace_tabs", () => null);
  });

  const tabButton = (id: string) => document.querySelector(`[data-tab-id='${id}']`)!;

  it("activates a tab on click and titles the window", async () => {
    await start();
    fireEvent.click(tabButton("b"));
    await act(() => settle());
    expect(appStore.getState().activeTabId).toBe("b");
    expect(bridge.callsOf("set_active_workspace")).toEqual([{ workspaceId: "b" }]);
    expect(bridge.callsOf("set_window_title").slice(-1)[0]).toEqual({ title: "Skiv - web (0 active)" });
  });

  it("asks to close a tab from its close mark without activating it", async () => {
    await start();
    fireEvent.click(within(tabButton("c") as HTMLElement).getByRole("button", { name: "Close cli" }));
    expect(screen.getByRole("dialog").textContent).toContain('Close "cli"?');
    expect(appStore.getState().activeTabId).toBe("a");
  });

  it("reorders by dragging past 5 pixels, and ignores the click that ends the drag", async () => {
    await start();
    // Tabs side by side, 100 px each.
    ["a", "b", "c"].forEach((id, i) => {
      (tabButton(id) as HTMLElement).getBoundingClientRect = () =>
        ({ left: i * 100, right: i * 100 + 100, top: 0, bottom: 32, width: 100, height: 32 }) as DOMRect;
    });
    fireEvent.pointerDown(tabButton("a"), { button: 0, clientX: 50 });
    fireEvent.pointerMove(window, { clientX: 53 });
    fireEvent.pointerUp(window, { clientX: 53 });
    expect(appStore.getState().tabs.map((t) => t.id)).toEqual(["a", "b", "c"]);

    fireEvent.pointerDown(tabButton("a"), { button: 0, clientX: 50 });
    fireEvent.pointerMove(window, { clientX: 250 });
    fireEvent.pointerUp(window, { clientX: 250 });
    fireEvent.click(tabButton("c"));
    await act(() => settle());
    expect(appStore.getState().tabs.map((t) => t.id)).toEqual(["b", "c", "a"]);
    expect(bridge.callsOf("reorder_workspace_tabs")).toEqual([{ orderedIds: ["b", "c", "a"] }]);
    expect(appStore.getState().activeTabId).toBe("a");
    fireEvent.click(tabButton("c"));
    expect(appStore.getState().activeTabId).toBe("c");
  });

  it("marks a tab other than the active one whose sessions need attention", async () => {
    await start();
    act(() => {
      bridge.emit("attention-changed", { workspace_id: "b", events: [{ session_name: "x", reason: "IdleAtPrompt" }] });
      bridge.emit("attention-changed", { workspace_id: "a", events: [{ session_name: "y", reason: "IdleAtPrompt" }] });
    });
    expect(tabButton("b").querySelector(".skiv-pulse")).not.toBeNull();
    expect(tabButton("a").querySelector(".skiv-pulse")).toBeNull();
    // The status bar counts the active tab's only.
    expect(screen.getByTestId("status-bar").textContent).toContain("⚠ 1");
    act(() => bridge.emit("attention-changed", { workspace_id: "a", events: [] }));
    expect(screen.getByTestId("status-bar").textContent).not.toContain("⚠");
  });
});
