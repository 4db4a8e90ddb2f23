import "../test/bridge";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Agent, AttentionReason } from "../lib/types";
import { appStore, DEFAULT_VIEW_STATE, initialAppState } from "../store/appStore";
import { agent, session, tab, wsState } from "../test/fixtures";
import SessionDetail from "./SessionDetail";
import { BLINK_MS } from "../lib/blink";
import SessionList, { OVERSCAN, ROW_HEIGHT_GUESS, WINDOW_FROM } from "./SessionList";
import { sessionColor } from "../lib/sessionColor";

// Rows are counted as they draw: each draw asks for its session's colour.
vi.mock("../lib/sessionColor", async (original) => {
  const actual = await original<typeof import("../lib/sessionColor")>();
  return { ...actual, sessionColor: vi.fn(actual.sessionColor) };
});

function attention(map: Record<string, AttentionReason>) {
  const events = Object.fromEntries(Object.entries(map).map(([name, reason]) => [name, { session_name: name, reason }]));
  act(() => appStore.setState((s) => ({ attention: { ...s.attention, w: events } })));
}

beforeEach(() => {
  appStore.setState({ ...initialAppState(), loading: false, tabs: [tab("w", "w", true)], activeTabId: "w", states: { w: wsState("w") } });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("SessionList", () => {
  const sessions = [session("2aa", "api", "Active"), session("d00", "web", { Failed: "x" }), session("5cc", "db", "Paused")];
  const glyphs = () => screen.getAllByTestId("session-glyph").map((g) => g.textContent);
  const row = (id: string) => document.querySelector(`[data-session-id="${id}"]`)!;

  it("shows glyphs in the session colour, a failed one in red, counts agents, and reports clicks", () => {
    const onSelect = vi.fn();
    render(
      <SessionList
        sessions={sessions}
        agents={[agent("g1", "2aa", "a"), agent("g2", "2aa", "b"), agent("g3", "other", "c")]}
        selectedId="2aa"
        onSelect={onSelect}
      />,
    );
    expect(glyphs()).toEqual(["●", "✗", "○"]);
    const [api, web, db] = screen.getAllByTestId("session-glyph");
    expect(api.className).toContain("text-cyan-400");
    expect(web.className).toContain("text-red-400");
    expect(db.className).toContain("text-green-400");
    expect(screen.getAllByTestId("agent-count").map((c) => c.textContent)).toEqual(["2"]);
    expect(row("2aa").className).toContain("border-cyan-400");
    fireEvent.click(row("5cc"));
    expect(onSelect).toHaveBeenCalledWith("5cc");
  });

  it("blinks ⚠ every 500 ms for sessions needing attention while the badge and border stay", () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    render(<SessionList sessions={sessions} agents={[]} selectedId="2aa" onSelect={() => {}} />);
    attention({ api: "PermissionPrompt", db: "ProcessExited" });
    expect(glyphs()).toEqual(["⚠", "✗", "⚠"]);
    expect(screen.getAllByTestId("attention-badge").map((b) => b.textContent)).toEqual(["Prompt", "Exited"]);
    act(() => vi.advanceTimersByTime(500));
    expect(glyphs()).toEqual(["●", "✗", "○"]);
    expect(screen.getAllByTestId("attention-badge")).toHaveLength(2);
    // Selected keeps the session colour's border; unselected with attention is yellow.
    expect(row("2aa").className).toContain("border-cyan-400");
    expect(row("5cc").className).toContain("border-yellow-400/60");
    act(() => vi.advanceTimersByTime(500));
    expect(glyphs()).toEqual(["⚠", "✗", "⚠"]);
    attention({});
    act(() => vi.advanceTimersByTime(2000));
    expect(glyphs()).toEqual(["●", "✗", "○"]);
    expect(screen.queryAllByTestId("attention-badge")).toHaveLength(0);
  });

  it.each([
    ["ProcessExited", "Exited", "text-red-400"],
    ["PermissionPrompt", "Prompt", "text-yellow-400"],
    ["IdleAtPrompt", "Idle", "text-orange-400"],
  ] as const)("badge for %s reads %s", (reason, label, color) => {
    render(<SessionList sessions={sessions} agents={[]} selectedId={null} onSelect={() => {}} />);
    attention({ api: reason });
    const badge = screen.getByTestId("attention-badge");
    expect(badge.textContent).toBe(label);
    expect(badge.className).toContain(color);
  });

  it("says so when there are no sessions", () => {
    render(<SessionList sessions={[]} agents={[]} selectedId={null} onSelect={() => {}} />);
    expect(screen.getByText("No sessions yet")).toBeTruthy();
  });

  it.each([
    ["no agents", [], {}],
    ["agents of sessions not listed", [["x1", "gone"]], {}],
    ["several per session, in any order", [["g1", "d00"], ["g2", "2aa"], ["g3", "d00"], ["g4", "d00"]], { "2aa": "1", d00: "3" }],
  ] as const)("counts agents per session: %s", (_, pairs, expected) => {
    const agents = pairs.map(([id, parent]) => agent(id, parent, id));
    render(<SessionList sessions={sessions} agents={agents} selectedId={null} onSelect={() => {}} />);
    const shown = Object.fromEntries(
      [...document.querySelectorAll("[data-session-id]")]
        .map((r) => [r.getAttribute("data-session-id"), r.querySelector("[data-testid=agent-count]")?.textContent])
        .filter(([, count]) => count !== undefined),
    );
    expect(shown).toEqual(expected);
  });

  it("follows a new state's agents and selection", () => {
    const { rerender } = render(
      <SessionList sessions={sessions} agents={[agent("g1", "2aa", "a")]} selectedId="2aa" onSelect={() => {}} />,
    );
    rerender(
      <SessionList sessions={sessions} agents={[agent("g1", "5cc", "a"), agent("g2", "5cc", "b")]} selectedId="5cc" onSelect={() => {}} />,
    );
    expect(row("2aa").querySelector("[data-testid=agent-count]")).toBeNull();
    expect(row("5cc").querySelector("[data-testid=agent-count]")!.textContent).toBe("2");
    expect(row("2aa").hasAttribute("data-selected")).toBe(false);
    expect(row("5cc").getAttribute("data-selected")).toBe("true");
  });

  it("calls the newest onSelect after the parent re-rendered with another", () => {
    const first = vi.fn();
    const second = vi.fn();
    const { rerender } = render(<SessionList sessions={sessions} agents={[]} selectedId={null} onSelect={first} />);
    rerender(<SessionList sessions={sessions} agents={[]} selectedId={null} onSelect={second} />);
    fireEvent.click(row("d00"));
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith("d00");
  });
});

describe("SessionList, long lists", () => {
  // jsdom lays nothing out: the list's view is 10 rows high here, and rows
  // keep their first guessed height.
  const VIEW = 10 * ROW_HEIGHT_GUESS;
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.dataset.testid === "session-list" ? VIEW : 0;
    });
  });
  afterEach(() => vi.restoreAllMocks());

  const many = (n: number) => Array.from({ length: n }, (_, i) => session(`s${i}`, `session-${i}`));
  const drawn = () => [...document.querySelectorAll("[data-session-id]")].map((r) => r.getAttribute("data-session-id"));
  const view = () => screen.getByTestId("session-list");

  it("draws a list up to the limit whole, and a longer one only around the view", () => {
    render(<SessionList sessions={many(WINDOW_FROM)} agents={[]} selectedId={null} onSelect={() => {}} />);
    expect(drawn()).toHaveLength(WINDOW_FROM);
    cleanup();

    const sessions = many(1000);
    render(<SessionList sessions={sessions} agents={[agent("g", "s3", "a")]} selectedId={null} onSelect={() => {}} />);
    expect(drawn()).toEqual(sessions.slice(0, 10 + OVERSCAN).map((s) => s.id));
    // The rows not drawn still take their room, so the scroll bar is the whole list's.
    const rows = view().firstElementChild as HTMLElement;
    expect(rows.style.paddingTop).toBe("0px");
    expect(rows.style.paddingBottom).toBe(`${(1000 - 20) * ROW_HEIGHT_GUESS}px`);
    expect(document.querySelector('[data-session-id="s3"] [data-testid=agent-count]')!.textContent).toBe("1");

    view().scrollTop = 500 * ROW_HEIGHT_GUESS;
    fireEvent.scroll(view());
    expect(drawn()).toEqual(sessions.slice(500 - OVERSCAN, 510 + OVERSCAN).map((s) => s.id));
    expect(rows.style.paddingTop).toBe(`${(500 - OVERSCAN) * ROW_HEIGHT_GUESS}px`);
  });

  it("scrolls the selected row into view as the selection moves, and no further", () => {
    const sessions = many(1000);
    const list = (selectedId: string | null) => <SessionList sessions={sessions} agents={[]} selectedId={selectedId} onSelect={() => {}} />;
    const { rerender } = render(list("s0"));
    expect(view().scrollTop).toBe(0);

    const cases: [string, number][] = [
      ["s9", 0], // the last row in view: nothing moves
      ["s10", ROW_HEIGHT_GUESS], // one row below: one row down
      ["s500", 501 * ROW_HEIGHT_GUESS - VIEW], // far below: at the bottom of the view
      ["s495", 501 * ROW_HEIGHT_GUESS - VIEW], // still in view
      ["s480", 480 * ROW_HEIGHT_GUESS], // above: at the top of the view
      ["s999", 1000 * ROW_HEIGHT_GUESS - VIEW],
      ["s0", 0],
    ];
    for (const [id, top] of cases) {
      rerender(list(id));
      expect([id, view().scrollTop]).toEqual([id, top]);
      expect(drawn()).toContain(id);
      expect(document.querySelector(`[data-session-id="${id}"]`)!.getAttribute("data-selected")).toBe("true");
    }
  });

  it("draws again only the rows whose look changed", () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const sessions = many(50);
    const agents = [agent("g1", "s7", "a")];
    const list = (selectedId: string, list: Agent[] = agents) => (
      <SessionList sessions={sessions} agents={list} selectedId={selectedId} onSelect={() => {}} />
    );
    const { rerender } = render(list("s1"));
    const draws = vi.mocked(sessionColor);
    const drawsOf = (step: () => void) => {
      draws.mockClear();
      step();
      return draws.mock.calls.map(([id]) => id).sort();
    };
    expect(drawsOf(() => rerender(list("s2")))).toEqual(["s1", "s2"]);
    // A new state with the same counts draws nothing again.
    expect(drawsOf(() => rerender(list("s2", [agent("g1", "s7", "a")])))).toEqual([]);
    expect(drawsOf(() => rerender(list("s2", [agent("g1", "s7", "a"), agent("g2", "s9", "b")])))).toEqual(["s9"]);
    // The blink draws only the rows that blink.
    expect(drawsOf(() => attention({ "session-4": "IdleAtPrompt" }))).toEqual(["s4"]);
    expect(drawsOf(() => act(() => vi.advanceTimersByTime(BLINK_MS)))).toEqual(["s4"]);
  });
});

describe("SessionDetail", () => {
  it("shows a failed main session with its star, its fields and repositories", () => {
    const s = session("1", "main", { Failed: "window gone" }, {
      is_main: true,
      worktree_path: "/work/wt/shop-main",
      metadata: { description: "the trunk", pr_number: 12, parent_session: null, turns: 0 },
      repo_worktrees: { api: "/work/wt/api-main" },
    });
    render(<SessionDetail session={s} agents={[]} onOpenTerminalDirect={() => {}} focusPanel="sessions" />);
    const text = document.body.textContent!;
    expect(text).toContain("★main");
    expect(screen.getByTestId("session-status").textContent).toBe("Failed: window gone");
    expect(screen.getByTitle("/work/wt/shop-main").textContent).toBe("shop-main");
    expect(text).toContain("the trunk");
    expect(text).toContain("#12");
    expect(text).toMatch(/turns0/);
    expect(screen.getByTitle("/work/wt/api-main").textContent).toBe("apiapi-main");
    expect(screen.getByText("No agents. Press s to spawn one.")).toBeTruthy();
  });

  it("hides absent optional fields", () => {
    render(<SessionDetail session={session("1", "x")} agents={[]} onOpenTerminalDirect={() => {}} focusPanel="sessions" />);
    const text = document.body.textContent!;
    expect(text).not.toContain("turns");
    expect(text).not.toContain("description");
    expect(text).not.toContain("pr");
    expect(text).not.toContain("repos");
  });

  it.each([
    ["ProcessExited", "Process has exited — press Enter to open terminal and restart"],
    ["PermissionPrompt", "Waiting for permission — press Enter to respond"],
    ["IdleAtPrompt", "Idle at prompt"],
  ] as const)("banner for %s", (reason, text) => {
    render(<SessionDetail session={session("1", "api")} agents={[]} onOpenTerminalDirect={() => {}} focusPanel="sessions" />);
    attention({ api: reason });
    expect(screen.getByTestId("attention-banner").textContent).toBe(text);
  });

  it("lists agents with glyph, mode, duration, R and status line; a click opens a pane or only selects", () => {
    const running = agent("h", "1", "worker", { mode: "Headless", status: "Running" });
    const paned = agent("i", "1", "talk", {
      mode: "Interactive",
      status: "Completed",
      tmux_pane: "%3",
      claude_session_id: "s",
      result: { success: true, summary: "", duration_ms: 61_500, session_id: "s", raw_result: null },
    });
    act(() =>
      appStore.setState({ agentProgress: { h: { sessionId: null, currentTurn: 3, lastContent: "Reading", streaming: true } } }),
    );
    const onOpen = vi.fn();
    const onSelect = vi.fn();
    render(
      <SessionDetail
        session={session("1", "api")}
        agents={[running, paned]}
        onOpenTerminalDirect={onOpen}
        focusPanel="agents"
        selectedAgentIdx={1}
        onAgentSelect={onSelect}
      />,
    );
    expect(screen.getByTestId("agents-heading").textContent).toBe("▸ agents (2)");
    const [first, second] = document.querySelectorAll("[data-agent-id]");
    expect(first.textContent).toBe("⟳workerheadlessturn 3 — Reading");
    expect(first.firstElementChild!.className).toContain("skiv-pulse");
    expect(second.textContent).toBe("✓talkinteractive1m 2sRCompleted");
    expect(second.getAttribute("data-highlighted")).toBe("true");
    fireEvent.click(first);
    expect(onSelect).toHaveBeenCalledWith(0);
    expect(onOpen).not.toHaveBeenCalled();
    fireEvent.click(second);
    expect(onOpen).toHaveBeenCalledWith("%3", "talk", "1");
  });

  it("lists the tab's opened files and opens a clicked one", () => {
    const file = { relativePath: "docs/guide.md", content: "", extension: "md" };
    act(() => appStore.setState({ viewStates: { w: { ...DEFAULT_VIEW_STATE, openedFiles: [file] } } }));
    const onOpenFile = vi.fn();
    const onFileSelect = vi.fn();
    render(
      <SessionDetail
        session={session("1", "api")}
        agents={[]}
        onOpenTerminalDirect={() => {}}
        focusPanel="sessions"
        onOpenFile={onOpenFile}
        onFileSelect={onFileSelect}
      />,
    );
    expect(screen.getByTestId("files-heading").textContent).toBe("  files (1)");
    const row = document.querySelector("[data-file]")!;
    expect(row.textContent).toBe("☰guide.mddocs/guide.md");
    fireEvent.click(row);
    expect(onFileSelect).toHaveBeenCalledWith(0);
    expect(onOpenFile).toHaveBeenCalledWith(file);
  });
});
