import { bridge, deferred, settle } from "../../test/bridge";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, initialAppState } from "../../store/appStore";
import { tab, wsState } from "../../test/fixtures";
import ConfirmDialog from "./ConfirmDialog";
import Modal from "./Modal";
import NewSessionDialog from "./NewSessionDialog";
import SpawnDialog, { formatFileSize } from "./SpawnDialog";

beforeEach(() => {
  bridge.reset();
  appStore.setState({ ...initialAppState(), loading: false, tabs: [tab("w", "w", true)], activeTabId: "w", states: { w: wsState("w") } });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const errorBox = () => screen.queryByRole("alert")?.textContent ?? document.querySelector(".text-red-400")?.textContent ?? null;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("Modal", () => {
  it("closes with Escape and a click on the backdrop, not on the box; shows nothing while closed", () => {
    const onClose = vi.fn();
    const { rerender } = render(
      <Modal open onClose={onClose} title="T">
        <p>body</p>
      </Modal>,
    );
    fireEvent.click(screen.getByText("body"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("dialog").parentElement!);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(screen.getByText("Esc close")).toBeTruthy();
    rerender(
      <Modal open={false} onClose={onClose} title="T">
        <p>body</p>
      </Modal>,
    );
    expect(screen.queryByText("body")).toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe("ConfirmDialog", () => {
  it("shows the failure's text in red in place, re-enables, and clears it before the next attempt", async () => {
    const onClose = vi.fn();
    let attempt = 0;
    const second = deferred<void>();
    const onConfirm = vi.fn(() => (++attempt === 1 ? Promise.reject("Session not found: x") : second.promise));
    render(<ConfirmDialog open onClose={onClose} title="Kill" message="Sure?" confirmLabel="Kill" destructive onConfirm={onConfirm} />);
    expect(document.activeElement).toBe(button("Kill"));
    expect(button("Kill").className).toContain("bg-red-500");
    fireEvent.click(button("Kill"));
    await act(() => settle());
    const shown = screen.getByText("Session not found: x");
    expect(shown.className).toContain("text-red-400");
    expect(button("Kill").disabled).toBe(false);
    expect(onClose).not.toHaveBeenCalled();

    fireEvent.click(button("Kill"));
    await act(() => settle());
    expect(screen.queryByText("Session not found: x")).toBeNull();
    expect(button("...").disabled).toBe(true);
    second.resolve();
    await act(() => settle());
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe("NewSessionDialog", () => {
  function open(onCreated = vi.fn(), onClose = vi.fn()) {
    const view = render(<NewSessionDialog open onClose={onClose} onCreated={onCreated} />);
    return { onCreated, onClose, name: screen.getByPlaceholderText("my-feature") as HTMLInputElement, ...view };
  }

  it("creates with the trimmed name and a null branch for blanks, then closes and reports the name", async () => {
    bridge.on("create_session", () => null);
    const { name, onCreated, onClose } = open();
    expect(document.activeElement).toBe(name);
    fireEvent.change(name, { target: { value: "  login  " } });
    const branch = screen.getByPlaceholderText("feat/login");
    fireEvent.change(branch, { target: { value: "   " } });
    fireEvent.submit(name.form!);
    await act(() => settle());
    expect(bridge.callsOf("create_session")).toEqual([
      { workspaceId: "w", name: "login", branch: null, template: null, systemPrompt: null },
    ]);
    expect(onClose).toHaveBeenCalled();
    expect(onCreated).toHaveBeenCalledWith("login");
    expect(name.value).toBe("");
  });

  it("sends a typed branch, trimmed", async () => {
    bridge.on("create_session", () => null);
    const { name } = open();
    fireEvent.change(name, { target: { value: "x" } });
    fireEvent.change(screen.getByPlaceholderText("feat/x"), { target: { value: " fix/y " } });
    fireEvent.submit(name.form!);
    await act(() => settle());
    expect(bridge.callsOf("create_session")[0].branch).toBe("fix/y");
  });

  it("keeps Create disabled and Enter idle for a name of blanks", async () => {
    const { name } = open();
    expect(screen.getByPlaceholderText("auto-generated from name")).toBeTruthy();
    fireEvent.change(name, { target: { value: "   " } });
    expect(button("Create").disabled).toBe(true);
    fireEvent.submit(name.form!);
    await act(() => settle());
    expect(bridge.callsOf("create_session")).toEqual([]);
  });

  it("shows the backend's refusal in place and keeps what was typed across closing", async () => {
    bridge.on("create_session", () => {
      throw "Session 'login' already exists. Use a different name.";
    });
    const onClose = vi.fn();
    const { name, rerender, onCreated } = open(vi.fn(), onClose);
    fireEvent.change(name, { target: { value: "login" } });
    fireEvent.submit(name.form!);
    await act(() => settle());
    expect(errorBox()).toBe("Session 'login' already exists. Use a different name.");
    expect(onCreated).not.toHaveBeenCalled();
    expect(button("Create").disabled).toBe(false);
    rerender(<NewSessionDialog open={false} onClose={onClose} />);
    rerender(<NewSessionDialog open onClose={onClose} />);
    expect((screen.getByPlaceholderText("my-feature") as HTMLInputElement).value).toBe("login");
  });
});

describe("SpawnDialog", () => {
  function open(props: Partial<Parameters<typeof SpawnDialog>[0]> = {}) {
    const handlers = { onClose: vi.fn(), onOpenTerminal: vi.fn(), onAgentSpawned: vi.fn(), onOpenFile: vi.fn() };
    const view = render(<SpawnDialog open sessionName="api" {...handlers} {...props} />);
    return { ...handlers, ...view };
  }
  const option = (name: string) => document.querySelector(`[data-option=${name}]`) as HTMLButtonElement;

  it("offers three options, moved through with j/k and the arrows without wrapping", () => {
    open();
    expect(screen.getByText("New Spawn")).toBeTruthy();
    expect(screen.getByText("session: api")).toBeTruthy();
    expect(document.activeElement).toBe(option("shell"));
    fireEvent.keyDown(option("shell"), { key: "k" });
    expect(document.activeElement).toBe(option("shell"));
    fireEvent.keyDown(option("shell"), { key: "j" });
    fireEvent.keyDown(option("agent"), { key: "ArrowDown" });
    fireEvent.keyDown(option("files"), { key: "j" });
    expect(document.activeElement).toBe(option("files"));
    fireEvent.keyDown(option("files"), { key: "ArrowUp" });
    expect(document.activeElement).toBe(option("agent"));
  });

  it("opens a shell once for a quick double Enter, and hands its pane on", async () => {
    const answer = deferred<string>();
    bridge.on("open_shell", () => answer.promise);
    const { onOpenTerminal, onClose } = open();
    fireEvent.click(option("shell"));
    const field = screen.getByPlaceholderText("shell-1");
    fireEvent.change(field, { target: { value: " logs " } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.keyDown(field, { key: "Enter" });
    answer.resolve("%7");
    await act(() => settle());
    expect(bridge.callsOf("open_shell")).toEqual([{ workspaceId: "w", sessionName: "api", name: "logs" }]);
    expect(onClose).toHaveBeenCalled();
    expect(onOpenTerminal).toHaveBeenCalledWith("%7");
  });

  it("closes without a terminal when the pane id is empty; shows a failure in place", async () => {
    bridge.on("open_shell", () => "");
    const first = open();
    fireEvent.click(option("shell"));
    fireEvent.click(button("Open Shell"));
    await act(() => settle());
    expect(bridge.callsOf("open_shell")[0].name).toBeNull();
    expect(first.onClose).toHaveBeenCalled();
    expect(first.onOpenTerminal).not.toHaveBeenCalled();
    cleanup();

    bridge.on("open_shell", () => {
      throw "Session not found: api";
    });
    const second = open();
    fireEvent.click(option("shell"));
    fireEvent.click(button("Open Shell"));
    await act(() => settle());
    expect(errorBox()).toBe("Session not found: api");
    expect(second.onClose).not.toHaveBeenCalled();
  });

  it("keeps the typed shell name across Back, and starts afresh after Escape", () => {
    const { onClose } = open();
    fireEvent.click(option("shell"));
    fireEvent.change(screen.getByPlaceholderText("shell-1"), { target: { value: "mine" } });
    fireEvent.click(button("Back"));
    fireEvent.click(option("shell"));
    expect((screen.getByPlaceholderText("shell-1") as HTMLInputElement).value).toBe("mine");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    // Still mounted and shown (the owner has not closed it here): reset to select.
    expect(screen.getByText("New Spawn")).toBeTruthy();
    fireEvent.click(option("shell"));
    expect((screen.getByPlaceholderText("shell-1") as HTMLInputElement).value).toBe("");
  });

  it("spawns a headless agent with the trimmed prompt and reports its id; a failure stays in place", async () => {
    bridge.on("spawn_agent", () => "agent-1");
    const { onAgentSpawned, onClose } = open();
    fireEvent.click(option("agent"));
    const field = screen.getByPlaceholderText("Describe the task for the agent...");
    expect(button("Spawn Agent").disabled).toBe(true);
    fireEvent.change(field, { target: { value: "  write tests " } });
    fireEvent.submit((field as HTMLInputElement).form!);
    await act(() => settle());
    expect(bridge.callsOf("spawn_agent")).toEqual([
      { workspaceId: "w", prompt: "write tests", sessionName: "api", template: null, name: null, interactive: false },
    ]);
    expect(onClose).toHaveBeenCalled();
    expect(onAgentSpawned).toHaveBeenCalledWith("agent-1");

    bridge.on("spawn_agent", () => {
      throw "No active sessions found";
    });
    fireEvent.click(option("agent"));
    fireEvent.change(screen.getByPlaceholderText("Describe the task for the agent..."), { target: { value: "x" } });
    fireEvent.click(button("Spawn Agent"));
    await act(() => settle());
    expect(errorBox()).toBe("No active sessions found");
    expect((screen.getByPlaceholderText("Describe the task for the agent...") as HTMLInputElement).value).toBe("x");
  });

  it("searches files 200 ms after the last keystroke, moves with Ctrl+j/k, and opens the highlighted one", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    bridge.on("list_workspace_files", ({ query }) =>
      query === null
        ? []
        : [
            { relative_path: "src/a.ts", extension: "ts", size: 1536 },
            { relative_path: "Makefile", extension: "", size: 0 },
          ],
    );
    bridge.on("read_file_content", ({ relativePath }) => ({ content: "all: x", extension: "", relative_path: relativePath }));
    const { onOpenFile, onClose } = open();
    fireEvent.click(option("files"));
    await act(async () => vi.advanceTimersByTime(200));
    expect(bridge.callsOf("list_workspace_files")).toEqual([{ workspaceId: "w", query: null, extensions: [] }]);
    expect(screen.getByText("Type to search files")).toBeTruthy();
    const search = screen.getByPlaceholderText("Search files...");
    for (const text of ["m", "ma", "mak"]) {
      fireEvent.change(search, { target: { value: text } });
      await act(async () => vi.advanceTimersByTime(100));
    }
    expect(bridge.callsOf("list_workspace_files")).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(100));
    await act(async () => {
      for (let i = 0; i < 10; i++) await Promise.resolve();
    });
    expect(bridge.callsOf("list_workspace_files").slice(1)).toEqual([{ workspaceId: "w", query: "mak", extensions: [] }]);
    expect(screen.getByText(".ts — 1.5 KB")).toBeTruthy();
    fireEvent.keyDown(search, { key: "j", ctrlKey: true });
    fireEvent.keyDown(search, { key: "j", ctrlKey: true });
    expect(document.querySelector("[data-highlighted]")?.getAttribute("data-file-result")).toBe("Makefile");
    fireEvent.keyDown(search, { key: "k", ctrlKey: true });
    fireEvent.keyDown(search, { key: "ArrowDown" });
    fireEvent.keyDown(search, { key: "Enter" });
    await act(async () => {
      for (let i = 0; i < 10; i++) await Promise.resolve();
    });
    expect(bridge.callsOf("read_file_content")).toEqual([{ workspaceId: "w", relativePath: "Makefile" }]);
    expect(onClose).toHaveBeenCalled();
    expect(onOpenFile).toHaveBeenCalledWith({ relativePath: "Makefile", content: "all: x", extension: "" });
  });

  it("shows a failing search as no match, and a failing read in place", async () => {
    bridge.on("list_workspace_files", ({ query }) => {
      if (query === "zz") throw "walk failed";
      return [{ relative_path: "gone.txt", extension: "txt", size: 3 }];
    });
    bridge.on("read_file_content", () => {
      throw "IO error: No such file or directory";
    });
    open();
    fireEvent.click(option("files"));
    fireEvent.click(await screen.findByText("gone.txt"));
    await act(() => settle());
    expect(errorBox()).toBe("IO error: No such file or directory");
    fireEvent.change(screen.getByPlaceholderText("Search files..."), { target: { value: "zz" } });
    expect(await screen.findByText('No files matching "zz"')).toBeTruthy();
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [1048576, "1.0 MB"],
  ])("formatFileSize(%d) is %s", (size, text) => {
    expect(formatFileSize(size)).toBe(text);
  });
});
