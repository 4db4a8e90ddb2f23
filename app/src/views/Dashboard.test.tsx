import { bridge, settle } from "../test/bridge";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clearChatCache } from "../lib/chatTranscripts";
import type { Agent, WorkspaceState } from "../lib/types";
import { appStore, DEFAULT_VIEW_STATE, initialAppState, type OpenedFile } from "../store/appStore";
import { agent, session, tab, wsState } from "../test/fixtures";
import { ROW_HEIGHT_GUESS } from "../components/SessionList";
import Dashboard from "./Dashboard";

const main = session("m1", "main", "Active", { is_main: true });
const api = session("a1", "api", "Active");
const web = session("b1", "web", "Creating");
const old = session("c1", "old", "Archived");

const shell = agent("g-shell", "a1", "shell-1", { mode: "Shell", status: "Running", tmux_pane: "%4" });
const live = agent("g-live", "a1", "worker", { mode: "Headless", status: "Running", claude_session_id: "s-live" });
const done = agent("g-done", "a1", "done", { mode: "Headless", status: "Completed", claude_session_id: "s-done", prompt: "do it" });
const failed = agent("g-fail", "a1", "bad", { mode: "Headless", status: { Failed: "x" }, claude_session_id: "s-fail" });
const noSession = agent("g-nos", "a1", "nos", { mode: "Headless", status: "Completed" });
const interactive = agent("g-int", "a1", "talk", { mode: "Interactive", status: "Completed", claude_session_id: "s-int", tmux_pane: "%9" });

function setup({
  agents = [] as Agent[],
  selected = null as string | null,
  files = [] as OpenedFile[],
  sessions = [main, api, web, old],
} = {}) {
  const state: WorkspaceState = wsState("w", sessions, { agents });
  appStore.setState({
    ...initialAppState(),
    loading: false,
    tabs: [tab("w", "w", true)],
    activeTabId: "w",
    states: { w: state },
    selectedSessionIds: { w: selected },
    viewStates: { w: { ...DEFAULT_VIEW_STATE, openedFiles: files } },
  });
  const onOpenTerminal = vi.fn(async () => {});
  const onOpenTerminalDirect = vi.fn();
  render(<Dashboard onOpenTerminal={onOpenTerminal} onOpenTerminalDirect={onOpenTerminalDirect} />);
  return { onOpenTerminal, onOpenTerminalDirect };
}

function press(k: string, mods: { shiftKey?: boolean; ctrlKey?: boolean; metaKey?: boolean; altKey?: boolean; code?: string } = {}) {
  const event = new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...mods });
  act(() => {
    window.dispatchEvent(event);
  });
  return event;
}

const selectedId = () => appStore.getState().selectedSessionIds.w;
const dialogTitle = () => screen.queryByRole("dialog")?.getAttribute("aria-label") ?? null;
const highlightedAgent = () => document.querySelector("[data-agent-id][data-highlighted]")?.getAttribute("data-agent-id") ?? null;
const highlightedFile = () => document.querySelector("[data-file][data-highlighted]")?.getAttribute("data-file") ?? null;
const heading = () => document.querySelector("[data-testid=dashboard] > div > div")?.textContent;

beforeEach(() => {
  bridge.reset();
  localStorage.clear();
  clearChatCache();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("dashboard layout", () => {
  it("lists the sessions that are not archived and says what to do without a selection", () => {
    setup();
    expect([...document.querySelectorAll("[data-session-id]")].map((r) => r.textContent)).toEqual(["★main", "●api", "◐web"]);
    expect(screen.getByText("Select a session")).toBeTruthy();
    cleanup();
    setup({ sessions: [] });
    expect(screen.getAllByText("No sessions yet")).toHaveLength(2);
    expect(screen.getByText("Press n to create a new session")).toBeTruthy();
  });

  it("opens a clicked session at once", () => {
    const { onOpenTerminal } = setup();
    fireEvent.click(document.querySelector("[data-session-id=b1]")!);
    expect(selectedId()).toBe("b1");
    expect(onOpenTerminal).toHaveBeenCalledWith("web");
  });
});

describe("dashboard keys: sessions panel", () => {
  it("j selects the first visible session without a selection; k does nothing then", () => {
    const { onOpenTerminal } = setup();
    press("k");
    expect(selectedId()).toBeNull();
    press("j");
    expect(selectedId()).toBe("m1");
    press("ArrowDown");
    press("j");
    expect(selectedId()).toBe("b1");
    // At the last: nothing; archived sessions are skipped.
    press("j");
    expect(selectedId()).toBe("b1");
    press("k");
    press("ArrowUp");
    press("k");
    expect(selectedId()).toBe("m1");
    // Moving only selects.
    expect(onOpenTerminal).not.toHaveBeenCalled();
  });

  it("keeps the selected session drawn and in view while j and k move through a long list", () => {
    const rowHeight = ROW_HEIGHT_GUESS;
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.dataset.testid === "session-list" ? 10 * rowHeight : 0;
    });
    const sessions = Array.from({ length: 1000 }, (_, i) => session(`s${i}`, `session-${i}`));
    setup({ sessions, selected: "s0", agents: [agent("g", "s25", "a")] });
    const list = screen.getByTestId("session-list");
    const inView = (id: string) => {
      const index = Number(id.slice(1));
      const row = document.querySelector(`[data-session-id="${id}"]`);
      return (
        row?.getAttribute("data-selected") === "true" &&
        index * rowHeight >= list.scrollTop &&
        (index + 1) * rowHeight <= list.scrollTop + 10 * rowHeight
      );
    };
    for (let i = 1; i <= 30; i++) {
      press(i % 2 ? "j" : "ArrowDown");
      expect([selectedId(), inView(`s${i}`)]).toEqual([`s${i}`, true]);
    }
    expect(document.querySelector('[data-session-id="s25"] [data-testid=agent-count]')?.textContent).toBe("1");
    for (let i = 29; i >= 0; i--) {
      press("k");
      expect([selectedId(), inView(`s${i}`)]).toEqual([`s${i}`, true]);
    }
    expect(list.scrollTop).toBe(0);
    expect(document.querySelectorAll("[data-session-id]").length).toBeLessThan(50);
  });

  it("moves through a thousand sessions without going over every session and agent on each move", () => {
    // Counts the records read out of the state's lists of sessions and agents.
    let reads = 0;
    const counted = <T,>(records: T[]): T[] =>
      new Proxy(records, {
        get(target, key, receiver) {
          if (typeof key === "string" && /^\d+$/.test(key)) reads++;
          return Reflect.get(target, key, receiver);
        },
      });
    const sessions = Array.from({ length: 1000 }, (_, i) => session(`s${i}`, `session-${i}`));
    const agents = sessions.flatMap((s) => [0, 1, 2, 3, 4].map((n) => agent(`${s.id}-g${n}`, s.id, `${s.name}-agent-${n}`)));
    setup({ sessions: counted(sessions), agents: counted(agents), selected: "s500" });
    const shownAgents = () => [...document.querySelectorAll("[data-agent-id]")].map((a) => a.getAttribute("data-agent-id"));

    const moves: [string, string][] = [
      ["j", "s501"],
      ["k", "s500"],
      ["k", "s499"],
      ["ArrowDown", "s500"],
    ];
    for (const [key, id] of moves) {
      reads = 0;
      press(key);
      expect([key, selectedId(), reads < 20]).toEqual([key, id, true]);
      expect(shownAgents()).toEqual([0, 1, 2, 3, 4].map((n) => `${id}-g${n}`));
    }
  });

  it("Enter opens the selected session, and nothing without one", () => {
    const first = setup();
    press("Enter");
    expect(first.onOpenTerminal).not.toHaveBeenCalled();
    cleanup();
    const second = setup({ selected: "a1" });
    press("Enter");
    expect(second.onOpenTerminal).toHaveBeenCalledWith("api");
  });

  it.each([
    ["no selection", null, null],
    ["the main session", "m1", null],
    ["another session", "a1", "Kill Session"],
  ])("Backspace with %s asks: %s", (_, selected, title) => {
    setup({ selected });
    press("Backspace");
    expect(dialogTitle()).toBe(title);
    cleanup();
    setup({ selected });
    press("Delete");
    expect(dialogTitle()).toBe(title);
  });

  it.each([
    ["n", null, "New Session"],
    ["n", "a1", "New Session"],
    ["s", null, null],
    ["s", "a1", "New Spawn"],
  ])("%s with selection %s opens %s", (k, selected, title) => {
    setup({ selected });
    press(k);
    expect(dialogTitle()).toBe(title);
  });

  it("r refreshes and logs a failure", async () => {
    bridge.on("refresh_state", () => {
      throw "Unknown workspace: w";
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    setup();
    press("r");
    await act(() => settle());
    expect(bridge.callsOf("refresh_state")).toEqual([{ workspaceId: "w" }]);
    expect(error).toHaveBeenCalledWith("[skiv] refresh_state failed:", "Unknown workspace: w");
  });

  it("prevents the default of its keys in every panel, ignores held modifiers and fields", () => {
    setup({ selected: "a1" });
    expect(press("o").defaultPrevented).toBe(true);
    expect(press("Tab").defaultPrevented).toBe(true);
    expect(press("x").defaultPrevented).toBe(false);
    // Escape in the sessions panel does nothing, so it keeps its default.
    press("Tab", { shiftKey: true });
    expect(press("Escape").defaultPrevented).toBe(false);
    press("n", { metaKey: true });
    press("n", { ctrlKey: true });
    press("n", { altKey: true });
    expect(dialogTitle()).toBeNull();
    const input = document.createElement("input");
    document.body.append(input);
    fireEvent.keyDown(input, { key: "n" });
    expect(dialogTitle()).toBeNull();
    input.remove();
  });

  it("stands aside while a dialog is open: n and r typed into its field do nothing", () => {
    setup({ selected: "a1" });
    press("n");
    const field = screen.getByPlaceholderText("my-feature");
    fireEvent.keyDown(field, { key: "n" });
    fireEvent.keyDown(field, { key: "r" });
    press("r");
    press("s");
    expect(bridge.callsOf("refresh_state")).toEqual([]);
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(dialogTitle()).toBe("New Session");
  });
});

describe("dashboard keys: panels", () => {
  it("Tab goes sessions, agents, then files when there are opened files, else back to sessions; Shift+Tab to sessions", () => {
    setup({ selected: "a1", agents: [done] });
    expect(heading()).toBe("▸ Sessions");
    press("Tab");
    expect(screen.getByTestId("agents-heading").textContent).toBe("▸ agents (1)");
    press("Tab");
    expect(heading()).toBe("▸ Sessions");
    cleanup();

    setup({ selected: "a1", agents: [done], files: [{ relativePath: "docs/a.md", content: "", extension: "md" }] });
    press("Tab");
    press("Tab");
    expect(screen.getByTestId("files-heading").textContent).toBe("▸ files (1)");
    press("Tab");
    expect(heading()).toBe("▸ Sessions");
    press("Tab");
    press("Tab", { shiftKey: true });
    expect(heading()).toBe("▸ Sessions");
  });

  // Shift+Tab as WebKitGTK delivers it: the key unidentified, the code Tab.
  const webkitShiftTab = ["Unidentified", { shiftKey: true, code: "Tab" }] as const;
  it.each([
    ["from the agents panel", 1],
    ["from the files panel", 2],
  ])("Shift+Tab as the web view reports it moves to sessions %s, its default prevented", (_what, tabs) => {
    setup({ selected: "a1", agents: [done], files: [{ relativePath: "docs/a.md", content: "", extension: "md" }] });
    for (let i = 0; i < tabs; i++) press("Tab", { code: "Tab" });
    expect(heading()).toBe("  Sessions");
    expect(press(...webkitShiftTab).defaultPrevented).toBe(true);
    expect(heading()).toBe("▸ Sessions");
    // From the sessions panel it stays there, still prevented.
    expect(press(...webkitShiftTab).defaultPrevented).toBe(true);
    expect(heading()).toBe("▸ Sessions");
  });

  it("j and k move through agents and into the files and back", () => {
    const files = [
      { relativePath: "a.md", content: "", extension: "md" },
      { relativePath: "b.md", content: "", extension: "md" },
    ];
    setup({ selected: "a1", agents: [shell, done], files });
    press("Tab");
    expect(highlightedAgent()).toBe("g-shell");
    press("k");
    expect(highlightedAgent()).toBe("g-shell");
    press("j");
    expect(highlightedAgent()).toBe("g-done");
    press("j");
    expect(highlightedFile()).toBe("a.md");
    press("j");
    press("j");
    expect(highlightedFile()).toBe("b.md");
    press("k");
    press("k");
    // From the first file back to the last agent.
    expect(highlightedAgent()).toBe("g-done");
    press("j");
    press("Escape");
    expect(highlightedAgent()).toBe("g-done");
    expect(press("Escape").defaultPrevented).toBe(true);
    expect(heading()).toBe("▸ Sessions");
  });

  it("j at the last agent stays there without opened files", () => {
    setup({ selected: "a1", agents: [shell, done] });
    press("Tab");
    press("j");
    press("j");
    expect(highlightedAgent()).toBe("g-done");
  });

  it("Enter on an agent opens its pane, or its transcript when it has none; o always opens the transcript", () => {
    const { onOpenTerminalDirect } = setup({ selected: "a1", agents: [shell, done] });
    press("Tab");
    press("Enter");
    expect(onOpenTerminalDirect).toHaveBeenCalledWith("%4", "shell-1", "a1");
    press("o");
    expect(screen.getByTestId("agent-chat")).toBeTruthy();
    press("Escape");
    expect(screen.queryByTestId("agent-chat")).toBeNull();
    press("j");
    press("Enter");
    expect(screen.getByText("do it")).toBeTruthy();
  });

  it.each([
    ["a live agent", live, false],
    ["a finished agent", done, true],
    ["a failed agent", failed, true],
    ["a finished agent without a session", noSession, false],
    ["an interactive finished agent", interactive, true],
    ["a running shell", shell, false],
  ])("R on %s resumes: %s", async (_, a, resumes) => {
    bridge.on("resume_agent", () => null);
    setup({ selected: "a1", agents: [a] });
    press("Tab");
    press("R");
    await act(() => settle());
    // Without a prompt key: the backend's default prompt.
    expect(bridge.callsOf("resume_agent")).toEqual(resumes ? [{ agentId: a.id, workspaceId: "w" }] : []);
    // r is not R: it refreshes instead.
    expect(bridge.callsOf("refresh_state")).toEqual([]);
  });

  it("R logs a failed resume", async () => {
    bridge.on("resume_agent", () => {
      throw "Agent is still running";
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    setup({ selected: "a1", agents: [done] });
    press("Tab");
    press("R");
    await act(() => settle());
    expect(error).toHaveBeenCalledWith("[skiv] resume_agent failed:", "Agent is still running");
  });

  it("Enter on a file shows it", () => {
    const file = { relativePath: "docs/a.md", content: "# A", extension: "md" };
    bridge.on("open_file_tab", () => null);
    setup({ selected: "a1", files: [file] });
    press("Tab");
    press("Tab");
    press("Enter");
    expect(appStore.getState().viewStates.w.viewingFile).toEqual(file);
    expect(appStore.getState().viewStates.w.viewMode).toBe("file");
  });
});

describe("dashboard confirmations", () => {
  it("kills a session after confirming, and shows a failure in place", async () => {
    bridge.on("kill_session", () => {
      throw "Cannot kill the main session";
    });
    setup({ selected: "a1" });
    press("Backspace");
    expect(screen.getByRole("dialog").textContent).toContain(
      'Kill session "api"? This will remove the tmux window and git worktree.',
    );
    fireEvent.click(screen.getByRole("button", { name: "Kill Session" }));
    await act(() => settle());
    expect(bridge.callsOf("kill_session")).toEqual([{ workspaceId: "w", name: "api", force: true, deleteBranch: false }]);
    expect(screen.getByText("Cannot kill the main session")).toBeTruthy();
    bridge.on("kill_session", () => null);
    fireEvent.click(screen.getByRole("button", { name: "Kill Session" }));
    await act(() => settle());
    expect(dialogTitle()).toBeNull();
  });

  it("kills an agent, then refreshes; a shell is named a shell", async () => {
    bridge.on("kill_agent", () => null).on("refresh_state", () => null);
    setup({ selected: "a1", agents: [shell] });
    press("Tab");
    press("Delete");
    expect(dialogTitle()).toBe("Kill Shell");
    expect(screen.getByRole("dialog").textContent).toContain('Kill shell "shell-1"? This will close its terminal.');
    fireEvent.click(screen.getByRole("button", { name: "Kill" }));
    await act(() => settle());
    expect(bridge.commandNames()).toEqual(["kill_agent", "refresh_state"]);
    expect(bridge.callsOf("kill_agent")).toEqual([{ agentId: "g-shell", workspaceId: "w" }]);
    expect(dialogTitle()).toBeNull();
  });

  it("moves the agent highlight to the new last agent when the last one goes", () => {
    setup({ selected: "a1", agents: [shell, done] });
    press("Tab");
    press("j");
    expect(highlightedAgent()).toBe("g-done");
    act(() => {
      const state = appStore.getState().states.w;
      appStore.setState({ states: { w: { ...state, agents: [shell] } } });
    });
    expect(highlightedAgent()).toBe("g-shell");
  });
});

describe("dashboard and the spawn dialog", () => {
  it("opens a spawned agent's transcript once the state records it", async () => {
    bridge.on("spawn_agent", () => "g-new");
    setup({ selected: "a1" });
    press("s");
    fireEvent.click(document.querySelector("[data-option=agent]")!);
    fireEvent.change(screen.getByPlaceholderText("Describe the task for the agent..."), { target: { value: "go" } });
    fireEvent.click(screen.getByRole("button", { name: "Spawn Agent" }));
    await act(() => settle());
    expect(screen.queryByTestId("agent-chat")).toBeNull();
    const spawned = agent("g-new", "a1", "spawn", { mode: "Headless", status: "Running", prompt: "go" });
    act(() => {
      const state = appStore.getState().states.w;
      appStore.setState({ states: { w: { ...state, agents: [spawned] } } });
    });
    expect(screen.getByTestId("agent-chat")).toBeTruthy();
    expect(screen.getByText("go")).toBeTruthy();
  });

  it("opens a new shell in the terminal view labelled shell", async () => {
    bridge.on("open_shell", () => "%12");
    const { onOpenTerminalDirect } = setup({ selected: "a1" });
    press("s");
    fireEvent.click(document.querySelector("[data-option=shell]")!);
    fireEvent.click(screen.getByRole("button", { name: "Open Shell" }));
    await act(() => settle());
    expect(onOpenTerminalDirect).toHaveBeenCalledWith("%12", "shell", "a1");
  });

  it("sends a message from the transcript as a resume with its prompt", async () => {
    bridge.on("resume_agent", () => null);
    setup({ selected: "a1", agents: [done] });
    press("Tab");
    press("o");
    const box = screen.getByPlaceholderText("Message...");
    fireEvent.change(box, { target: { value: " more please " } });
    fireEvent.keyDown(box, { key: "Enter" });
    await act(() => settle());
    expect(bridge.callsOf("resume_agent")).toEqual([{ agentId: "g-done", workspaceId: "w", prompt: "more please" }]);
  });
});
