import { bridge, settle } from "../../test/bridge";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { WorkspaceState } from "../../lib/types";
import { openSession } from "../../shell/actions";
import { appStore, initialAppState } from "../../store/appStore";
import { agent, session, tab, wsState } from "../../test/fixtures";
import { gridColumns, gridMoveOf, moveSelection } from "./gridMoves";
import OverviewGrid from "./OverviewGrid";
import OverviewTile, { TILE_SCROLLBACK, type TileItem } from "./OverviewTile";
import { TERMINAL_FONT } from "../../components/TerminalPane";
import { forgetMeasuredFonts, rememberMeasuredFont, scaledFontSize, TILE_FONT_SCALE } from "../../lib/fitTerminal";
import SessionGrid from "./SessionGrid";

beforeEach(() => {
  bridge.reset();
  appStore.setState(initialAppState());
  bridge
    .on("get_session_pane", () => null)
    .on("connect_terminal", () => 1)
    .on("disconnect_terminal", () => null)
    .on("terminal_resize", () => null);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function show(state: WorkspaceState, selected: string | null = null) {
  appStore.setState({
    tabs: [tab("a", "api", true)],
    activeTabId: "a",
    states: { a: state },
    selectedSessionIds: { a: selected },
    loading: false,
  });
}

function key(k: string, mods: { ctrl?: boolean; meta?: boolean; alt?: boolean } = {}, target: Element = document.body) {
  return fireEvent.keyDown(target, { key: k, ctrlKey: !!mods.ctrl, metaKey: !!mods.meta, altKey: !!mods.alt });
}

const tiles = () => [...document.querySelectorAll<HTMLElement>("[data-tile-id]")];
const selectedTile = () => tiles().findIndex((t) => t.dataset.selected === "true");
const labels = () => tiles().map((t) => within(t).getByTestId("tile-label").textContent);

describe("grid moves", () => {
  it.each([
    [0, 1],
    [1, 1],
    [2, 2],
    [4, 2],
    [5, 3],
    [9, 3],
    [10, 4],
    [17, 4],
  ])("%i tiles take %i columns", (n, c) => {
    expect(gridColumns(n)).toBe(c);
  });

  it.each([
    // [key, from, tiles, to]
    ["ArrowDown", 3, 5, 1],
    ["ArrowUp", 0, 5, 2],
    ["l", 4, 5, 0],
    ["ArrowRight", 2, 5, 3],
    ["h", 0, 5, 4],
    ["ArrowLeft", 3, 5, 2],
    ["j", 0, 4, 2],
    ["k", 1, 4, 3],
    ["j", 0, 1, 0],
    ["k", 0, 1, 0],
  ])("%s from %i of %i tiles selects %i", (k, from, n, to) => {
    expect(moveSelection(gridMoveOf(k)!, from, n, gridColumns(n))).toBe(to);
  });

  it("has no move for other keys", () => {
    expect(gridMoveOf("x")).toBeNull();
    expect(gridMoveOf("Enter")).toBeNull();
  });
});

describe("the overview grid", () => {
  const five = wsState("api", [
    session("m", "main", "Active", { is_main: true }),
    session("s1", "one"),
    session("s2", "two", "Archived"),
    session("s3", "three", "Paused"),
    session("s4", "four", "Creating"),
    session("s5", "five"),
  ]);

  it("shows every session that is not archived, starting at the store's selection", async () => {
    show(five, "s4");
    render(<OverviewGrid onOpenTerminal={vi.fn()} />);
    expect(labels()).toEqual(["★ main", "one", "three", "four", "five"]);
    expect(screen.getByTestId("tile-grid").dataset.columns).toBe("3");
    expect(selectedTile()).toBe(3);
  });

  it("moves through the tiles with the keys, and takes the store's selection along", async () => {
    show(five, "s4");
    render(<OverviewGrid onOpenTerminal={vi.fn()} />);
    const moves: [string, number, string][] = [
      ["ArrowDown", 1, "s1"],
      ["ArrowUp", 3, "s4"],
      ["l", 4, "s5"],
      ["j", 2, "s3"],
      ["h", 1, "s1"],
      ["h", 0, "m"],
      ["ArrowUp", 2, "s3"],
      ["ArrowLeft", 1, "s1"],
      ["k", 3, "s4"],
    ];
    for (const [k, index, id] of moves) {
      const notPrevented = key(k);
      expect(notPrevented).toBe(false);
      expect(selectedTile()).toBe(index);
      expect(appStore.getState().selectedSessionIds.a).toBe(id);
    }
  });

  it("keeps a session opened from elsewhere (the palette) selected instead of pulling back its own", async () => {
    show(five, "m");
    bridge.on("get_session_pane", () => "%5");
    render(<OverviewGrid onOpenTerminal={vi.fn()} />);
    key("l");
    expect(appStore.getState().selectedSessionIds.a).toBe("s1");
    // The palette's "Open terminal: five" while the overview still shows.
    await act(async () => {
      await openSession(appStore, "five");
      await settle();
    });
    expect(appStore.getState().selectedSessionIds.a).toBe("s5");
    expect(selectedTile()).toBe(4);
    expect(appStore.getState().viewStates.a?.terminalSessionName).toBe("five");
    // The keys go on from there.
    key("h");
    expect(appStore.getState().selectedSessionIds.a).toBe("s4");
  });

  it("selects the first tile's session when the selection is archived or missing", async () => {
    show(five, "s2");
    render(<OverviewGrid onOpenTerminal={vi.fn()} />);
    expect(selectedTile()).toBe(0);
    expect(appStore.getState().selectedSessionIds.a).toBe("m");
  });

  it("opens the selected session with Enter and a clicked one with a click", async () => {
    show(five, "s1");
    const open = vi.fn();
    render(<OverviewGrid onOpenTerminal={open} />);
    key("Enter");
    expect(open).toHaveBeenLastCalledWith("one");
    fireEvent.click(tiles()[4]);
    expect(open).toHaveBeenLastCalledWith("five");
    expect(selectedTile()).toBe(4);
  });

  it("ignores keys with modifiers and keys typed into fields", async () => {
    show(five, "s1");
    const open = vi.fn();
    render(
      <>
        <input data-testid="field" />
        <OverviewGrid onOpenTerminal={open} />
      </>,
    );
    expect(key("l", { meta: true })).toBe(true);
    key("l", { ctrl: true });
    key("l", { alt: true });
    key("j", {}, screen.getByTestId("field"));
    key("Enter", {}, screen.getByTestId("field"));
    expect(selectedTile()).toBe(1);
    expect(open).not.toHaveBeenCalled();
  });

  it("pulls the selection back to the last tile when tiles go", async () => {
    show(five, "s5");
    render(<OverviewGrid onOpenTerminal={vi.fn()} />);
    expect(selectedTile()).toBe(4);
    act(() => show(wsState("api", five.sessions.slice(0, 4)), "s5"));
    expect(labels()).toEqual(["★ main", "one", "three"]);
    expect(selectedTile()).toBe(2);
    expect(appStore.getState().selectedSessionIds.a).toBe("s3");
  });

  it("says so when there is nothing to show, and listens for no keys", async () => {
    show(wsState("api", [session("x", "gone", "Archived")]), null);
    const open = vi.fn();
    render(<OverviewGrid onOpenTerminal={open} />);
    expect(screen.getByText("No sessions to display")).toBeTruthy();
    expect(screen.getByText(/1 for dashboard, then n to create/)).toBeTruthy();
    expect(key("Enter")).toBe(true);
    expect(open).not.toHaveBeenCalled();
  });

  it("passes each session's attention to its tile", async () => {
    show(five, "m");
    appStore.setState({ attention: { a: { four: { session_name: "four", reason: "PermissionPrompt" } } } });
    render(<OverviewGrid onOpenTerminal={vi.fn()} />);
    expect(tiles().map((t) => t.dataset.attention)).toEqual(["", "", "", "PermissionPrompt", ""]);
    expect(within(tiles()[3]).getByText("Needs Input")).toBeTruthy();
  });
});

describe("the session grid", () => {
  const state = wsState("api", [session("s1", "feature"), session("s2", "other")], {
    agents: [
      agent("g1", "s1", "alpha", { tmux_pane: "%11" }),
      agent("g2", "s1", "headless", { mode: "Headless" }),
      agent("g3", "s2", "elsewhere", { tmux_pane: "%31" }),
      agent("g4", "s1", "shell", { mode: "Shell", tmux_pane: "%12", status: "Completed" }),
    ],
  });

  function renderGrid() {
    const actions = { onOpenTerminal: vi.fn(), onOpenTerminalDirect: vi.fn() };
    render(<SessionGrid {...actions} />);
    return actions;
  }

  it("shows the session's tile and one per agent pane, and counts every agent", async () => {
    show(state, "s1");
    renderGrid();
    expect(labels()).toEqual(["feature", "▸ alpha", "▸ shell"]);
    expect(screen.getByTestId("session-grid-count").textContent).toBe("3 tiles · 3 agents");
    expect(selectedTile()).toBe(0);
  });

  it.each([
    [[session("s1", "main", "Active", { is_main: true })], "★ main", "1 tile"],
    [[session("s1", "solo")], "solo", "1 tile"],
  ])("heads a session without agents", async (sessions, name, count) => {
    show(wsState("api", sessions), "s1");
    renderGrid();
    expect(screen.getByTestId("session-grid-name").textContent).toBe(name);
    expect(screen.getByTestId("session-grid-count").textContent).toBe(count);
  });

  it("asks for a session first", async () => {
    show(state, null);
    renderGrid();
    expect(screen.getByText("No session selected")).toBeTruthy();
  });

  it("opens the session tile by name and an agent tile by its pane", async () => {
    show(state, "s1");
    const actions = renderGrid();
    key("Enter");
    expect(actions.onOpenTerminal).toHaveBeenCalledWith("feature");
    key("ArrowRight");
    key("Enter");
    expect(actions.onOpenTerminalDirect).toHaveBeenCalledWith("%11", "alpha", "s1");
    fireEvent.click(tiles()[2]);
    expect(actions.onOpenTerminalDirect).toHaveBeenLastCalledWith("%12", "shell", "s1");
  });

  it("gives attention to the session tile only", async () => {
    show(state, "s1");
    appStore.setState({ attention: { a: { feature: { session_name: "feature", reason: "IdleAtPrompt" } } } });
    renderGrid();
    expect(tiles().map((t) => t.dataset.attention)).toEqual(["IdleAtPrompt", "", ""]);
  });

  it("kills an agent after asking: Backspace asks, Enter in the question confirms", async () => {
    show(state, "s1");
    bridge.on("kill_agent", () => null).on("refresh_state", () => state);
    const actions = renderGrid();
    key("Backspace");
    expect(screen.queryByRole("dialog")).toBeNull();
    key("l");
    key("Backspace");
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain('Kill agent "alpha"? This will close its terminal.');
    // Keys go to the question, not to the grid.
    key("l");
    expect(selectedTile()).toBe(1);
    // Enter on the focused confirm button confirms.
    expect(document.activeElement?.textContent).toBe("Kill");
    fireEvent.click(document.activeElement!);
    await act(() => settle());
    expect(bridge.commandNames().filter((c) => c === "kill_agent" || c === "refresh_state")).toEqual([
      "kill_agent",
      "refresh_state",
    ]);
    expect(bridge.callsOf("kill_agent")).toEqual([{ agentId: "g1", workspaceId: "a" }]);
    expect(bridge.callsOf("refresh_state")).toEqual([{ workspaceId: "a" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(actions.onOpenTerminalDirect).not.toHaveBeenCalled();
  });

  it("keeps the question open with the backend's text when the kill fails", async () => {
    show(state, "s1");
    bridge.on("kill_agent", () => {
      throw "Agent not found: g1";
    });
    renderGrid();
    key("Delete");
    expect(screen.queryByRole("dialog")).toBeNull();
    key("l");
    key("Delete");
    fireEvent.click(screen.getByText("Kill"));
    await act(() => settle());
    expect(screen.getByRole("dialog").textContent).toContain("Agent not found: g1");
    expect(bridge.callsOf("refresh_state")).toEqual([]);
  });

  it("goes back to the dashboard with Escape", async () => {
    show(state, "s1");
    appStore.getState().setViewMode("session");
    renderGrid();
    key("Escape");
    expect(appStore.getState().viewStates.a.viewMode).toBe("dashboard");
  });
});

describe("a tile", () => {
  const sessionItem = (extra: Partial<TileItem> = {}): TileItem => ({
    id: "s1",
    name: "feature",
    label: "feature",
    kind: "session",
    isMain: false,
    active: true,
    paneId: null,
    sessionName: "feature",
    tmuxWindow: "@1",
    ...extra,
  });

  function showTab() {
    appStore.setState({ tabs: [tab("a", "api", true)], activeTabId: "a", loading: false });
  }

  function renderTile(item: TileItem, attention: Parameters<typeof OverviewTile>[0]["attention"] = null) {
    const onClick = vi.fn();
    const result = render(<OverviewTile item={item} attention={attention} selected={false} onClick={onClick} />);
    return { ...result, onClick };
  }

  it("looks the session's pane up six times, 1500 ms apart, then gives up", async () => {
    vi.useFakeTimers();
    showTab();
    renderTile(sessionItem());
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.callsOf("get_session_pane")).toEqual([{ sessionName: "feature", workspaceId: "a" }]);
    for (let n = 2; n <= 6; n++) {
      await vi.advanceTimersByTimeAsync(1499);
      expect(bridge.callsOf("get_session_pane").length).toBe(n - 1);
      await vi.advanceTimersByTimeAsync(1);
      expect(bridge.callsOf("get_session_pane").length).toBe(n);
    }
    await vi.advanceTimersByTimeAsync(10000);
    expect(bridge.callsOf("get_session_pane").length).toBe(6);
    expect(bridge.callsOf("connect_terminal")).toEqual([]);
  });

  it("logs a failed lookup and retries it by the same rule, stopping at the first pane", async () => {
    vi.useFakeTimers();
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    let calls = 0;
    bridge.on("get_session_pane", () => {
      calls += 1;
      if (calls === 1) throw "tmux error: no server running";
      return calls === 2 ? "" : "%7";
    });
    showTab();
    const { container } = renderTile(sessionItem());
    await vi.advanceTimersByTimeAsync(0);
    expect(logged).toHaveBeenCalledWith(
      "[OverviewTile] get_session_pane failed for feature:",
      "tmux error: no server running",
    );
    await vi.advanceTimersByTimeAsync(3000);
    expect(calls).toBe(3);
    expect(container.querySelector<HTMLElement>("[data-tile-id]")!.dataset.pane).toBe("%7");
    await vi.advanceTimersByTimeAsync(10000);
    expect(calls).toBe(3);
  });

  it("looks again when the session's window changes, dropping the pending retry", async () => {
    vi.useFakeTimers();
    showTab();
    const { rerender } = renderTile(sessionItem());
    await vi.advanceTimersByTimeAsync(1500);
    expect(bridge.callsOf("get_session_pane").length).toBe(2);
    rerender(<OverviewTile item={sessionItem({ tmuxWindow: "@9" })} attention={null} selected={false} onClick={() => {}} />);
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.callsOf("get_session_pane").length).toBe(3);
    // One chain of retries, not two.
    await vi.advanceTimersByTimeAsync(1500);
    expect(bridge.callsOf("get_session_pane").length).toBe(4);
  });

  it("ignores an answer that comes after it went", async () => {
    let answer: (pane: string) => void = () => {};
    bridge.on("get_session_pane", () => new Promise<string>((resolve) => (answer = resolve)));
    showTab();
    const { unmount } = renderTile(sessionItem());
    await act(() => settle());
    unmount();
    answer("%3");
    await act(() => settle());
    expect(bridge.callsOf("connect_terminal")).toEqual([]);
  });

  it("of a session that is not active never looks for a pane and is dimmed", async () => {
    vi.useFakeTimers();
    showTab();
    const { container } = renderTile(sessionItem({ active: false }));
    await vi.advanceTimersByTimeAsync(10000);
    expect(bridge.callsOf("get_session_pane")).toEqual([]);
    expect(container.querySelector("[data-tile-id]")!.className).toContain("opacity-60");
  });

  it("blinks while its session needs attention, and says why", async () => {
    vi.useFakeTimers();
    showTab();
    const attention = { session_name: "feature", reason: "ProcessExited" as const };
    const { container, rerender } = renderTile(sessionItem({ active: false }), attention);
    const frame = () => container.querySelector("[data-tile-id]")!.className;
    expect(frame()).toMatch(/border-yellow-400 /);
    expect(container.textContent).toContain("Exited");
    await vi.advanceTimersByTimeAsync(500);
    expect(frame()).toContain("border-yellow-400/30");
    await vi.advanceTimersByTimeAsync(500);
    expect(frame()).toMatch(/border-yellow-400 /);
    rerender(<OverviewTile item={sessionItem({ active: false })} attention={null} selected={false} onClick={() => {}} />);
    expect(frame()).not.toContain("yellow");
  });

  it("blinks in step with every other tile, whenever its attention came", async () => {
    vi.useFakeTimers();
    showTab();
    const need = { session_name: "feature", reason: "IdleAtPrompt" as const };
    const tiles = (second: typeof need | null) => (
      <>
        <OverviewTile item={sessionItem({ id: "one", active: false })} attention={need} selected={false} onClick={() => {}} />
        <OverviewTile item={sessionItem({ id: "two", active: false })} attention={second} selected={false} onClick={() => {}} />
      </>
    );
    const { container, rerender } = render(tiles(null));
    const lit = () =>
      [...container.querySelectorAll<HTMLElement>("[data-tile-id]")].map((t) =>
        t.className.includes("border-yellow-400/30") ? "dim" : t.className.includes("border-yellow-400") ? "lit" : "-",
      );
    await vi.advanceTimersByTimeAsync(250);
    rerender(tiles(need));
    await vi.advanceTimersByTimeAsync(250);
    expect(lit()).toEqual(["dim", "dim"]);
    await vi.advanceTimersByTimeAsync(500);
    expect(lit()).toEqual(["lit", "lit"]);
  });

  describe("with a box to draw in", () => {
    beforeEach(() => {
      vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(320);
      vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(180);
    });

    it("connects an agent's pane read-only, writes its output, and disconnects by connection id", async () => {
      bridge.on("connect_terminal", () => 42).on("terminal_input", () => null);
      showTab();
      const item: TileItem = { id: "g1", name: "alpha", label: "alpha", kind: "agent", active: true, paneId: "%11", sessionName: null };
      const { container, unmount } = renderTile(item);
      await act(() => settle());
      expect(bridge.callsOf("get_session_pane")).toEqual([]);
      const [connect] = bridge.callsOf("connect_terminal");
      expect(Object.keys(connect).sort()).toEqual(["cols", "paceMs", "paneId", "rows", "scrollback"]);
      expect(connect.paneId).toBe("%11");
      // A tile keeps 100 lines of history: the relay sends no more.
      expect(connect.scrollback).toBe(100);
      // Its frames are applied every 100 ms: the pane is captured no more often.
      expect(connect.paceMs).toBe(100);
      expect(bridge.listening("terminal-output-pane11")).toBe(1);

      bridge.emit("terminal-output-pane11", "hello from the pane");
      // xterm draws on an animation frame, later on a loaded machine.
      await waitFor(() => expect(container.querySelector(".xterm-rows")?.textContent).toContain("hello from the pane"), {
        timeout: 5000,
      });

      // Typing into a tile sends nothing.
      const input = container.querySelector("textarea");
      if (input) fireEvent.keyDown(input, { key: "a", keyCode: 65 });
      expect(bridge.callsOf("terminal_input")).toEqual([]);

      unmount();
      await act(() => settle());
      expect(bridge.callsOf("disconnect_terminal")).toEqual([{ paneId: "%11", connectionId: 42 }]);
      expect(bridge.listening("terminal-output-pane11")).toBe(0);
    });

    it.each([
      { measured: true, openAtConnect: false, wish: { cols: 61, rows: 18 } },
      { measured: false, openAtConnect: true, wish: null },
    ])(
      "with a tile of its font measured ($measured) connects before its terminal opens ($openAtConnect)",
      async ({ measured, openAtConnect, wish }) => {
        forgetMeasuredFonts();
        // A cell of 5 x 10 pixels and a 14-pixel scrollbar in a 320 x 180 box.
        const font = { fontFamily: TERMINAL_FONT, fontSize: scaledFontSize(320, TILE_FONT_SCALE), lineHeight: 1 };
        if (measured) rememberMeasuredFont({ ...font, scrollback: TILE_SCROLLBACK }, { width: 5, height: 10 }, { width: 14, height: 0 });
        const opened: boolean[] = [];
        bridge.on("connect_terminal", () => {
          opened.push(document.querySelector("[data-tile-id] .xterm") !== null);
          return 7;
        });
        showTab();
        const item: TileItem = { id: "g1", name: "alpha", label: "alpha", kind: "agent", active: true, paneId: "%11", sessionName: null };
        const { container } = renderTile(item);
        await waitFor(() => expect(bridge.callsOf("connect_terminal").length).toBe(1));
        expect(opened).toEqual([openAtConnect]);
        if (wish) expect(bridge.callsOf("connect_terminal")[0]).toMatchObject(wish);
        // It opens all the same, and shows what the relay sent meanwhile.
        bridge.emit("terminal-output-pane11", "sent before the terminal opened");
        await waitFor(() => expect(container.querySelector(".xterm-rows")?.textContent).toContain("sent before the terminal opened"), {
          timeout: 5000,
        });
        forgetMeasuredFonts();
      },
    );

    it("shows what the relay sent before connect_terminal answered once it answers, not before", async () => {
      let connected: (id: number) => void = () => {};
      bridge.on("connect_terminal", () => new Promise<number>((resolve) => (connected = resolve)));
      showTab();
      const item: TileItem = { id: "g1", name: "alpha", label: "alpha", kind: "agent", active: true, paneId: "%11", sessionName: null };
      const { container } = renderTile(item);
      await act(() => settle());
      bridge.emit("terminal-output-pane11", "first payload");
      await act(() => settle());
      expect(container.querySelector(".xterm-rows")?.textContent ?? "").not.toContain("first payload");
      connected(3);
      await waitFor(() => expect(container.querySelector(".xterm-rows")?.textContent).toContain("first payload"), {
        timeout: 5000,
      });
    });

    it("disconnects at once a connection that completes after the tile went", async () => {
      let connected: (id: number) => void = () => {};
      bridge.on("connect_terminal", () => new Promise<number>((resolve) => (connected = resolve)));
      showTab();
      bridge.on("get_session_pane", () => "%5");
      const { unmount } = renderTile(sessionItem());
      await act(() => settle());
      expect(bridge.callsOf("connect_terminal").length).toBe(1);
      unmount();
      connected(9);
      await act(() => settle());
      expect(bridge.callsOf("disconnect_terminal")).toEqual([{ paneId: "%5", connectionId: 9 }]);
    });

    it("looks its pane up again when the relay says the pane went with its tmux server", async () => {
      let connections = 0;
      bridge.on("connect_terminal", () => (connections += 1));
      // The new server gives the same id to the session's re-created pane.
      const found = ["%5", "%5"];
      bridge.on("get_session_pane", () => found.shift() ?? null);
      showTab();
      const { container } = renderTile(sessionItem());
      await act(() => settle());
      expect(bridge.callsOf("connect_terminal").map((c) => c.paneId)).toEqual(["%5"]);

      bridge.emit("terminal-gone-pane5", null);
      await act(() => settle());
      await act(() => settle());
      expect(bridge.callsOf("get_session_pane").length).toBe(2);
      expect(bridge.callsOf("disconnect_terminal")).toEqual([{ paneId: "%5", connectionId: 1 }]);
      expect(bridge.callsOf("connect_terminal").map((c) => c.paneId)).toEqual(["%5", "%5"]);
      expect(container.querySelector<HTMLElement>("[data-tile-id]")!.dataset.pane).toBe("%5");
      expect(bridge.listening("terminal-gone-pane5")).toBe(1);
    });

    it("of an agent never takes back a pane id that went with its tmux server, only a new one", async () => {
      showTab();
      const item: TileItem = { id: "g1", name: "alpha", label: "alpha", kind: "agent", active: true, paneId: "%11", sessionName: null };
      const { container, rerender } = renderTile(item);
      await act(() => settle());
      bridge.emit("terminal-gone-pane11", null);
      await act(() => settle());
      expect(bridge.callsOf("connect_terminal").map((c) => c.paneId)).toEqual(["%11"]);
      expect(container.querySelector<HTMLElement>("[data-tile-id]")!.dataset.pane).toBe("");
      expect(bridge.listening("terminal-output-pane11")).toBe(0);

      rerender(<OverviewTile item={{ ...item, paneId: "%2" }} attention={null} selected={false} onClick={() => {}} />);
      await act(() => settle());
      expect(bridge.callsOf("connect_terminal").map((c) => c.paneId)).toEqual(["%11", "%2"]);
    });

    it("calls onClick from anywhere on the tile", async () => {
      showTab();
      const { container, onClick } = renderTile(sessionItem({ active: false }));
      fireEvent.click(container.querySelector("[data-tile-id] .pointer-events-none")!);
      expect(onClick).toHaveBeenCalledTimes(1);
    });
  });
});
