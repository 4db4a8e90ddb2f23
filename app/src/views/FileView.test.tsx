import { bridge, settle } from "../test/bridge";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import App from "../App";
import { appStore, initialAppState } from "../store/appStore";
import { tab, wsState } from "../test/fixtures";
import FileView from "./FileView";

beforeEach(() => {
  bridge.reset();
  appStore.setState(initialAppState());
  appStore.setState({ tabs: [tab("a", "api", true)], activeTabId: "a", states: { a: wsState("api") }, loading: false });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function show(content: string, relativePath = "docs/guide.md") {
  const actions = { onClose: vi.fn(), onClear: vi.fn() };
  const result = render(<FileView relativePath={relativePath} content={content} {...actions} />);
  return { ...result, ...actions };
}

describe("the file view", () => {
  it("names the file and shows its whole path", () => {
    show("# Guide");
    expect(screen.getByTestId("file-name").textContent).toBe("guide.md");
    expect(screen.getByTestId("file-path").textContent).toBe("docs/guide.md");
    expect(screen.getByTestId("file-path").getAttribute("title")).toBe("docs/guide.md");
  });

  it("renders Markdown with the GitHub extensions", () => {
    const { container } = show(
      [
        "# Title",
        "",
        "| a | b |",
        "|---|---|",
        "| 1 | 2 |",
        "",
        "- [x] done",
        "- [ ] open",
        "",
        "~~gone~~ and https://example.org/auto",
      ].join("\n"),
    );
    const body = screen.getByTestId("file-body");
    expect(body.querySelector("h1")?.textContent).toBe("Title");
    expect([...body.querySelectorAll("td")].map((td) => td.textContent)).toEqual(["1", "2"]);
    expect([...body.querySelectorAll("input[type=checkbox]")].map((c) => (c as HTMLInputElement).checked)).toEqual([
      true,
      false,
    ]);
    expect(body.querySelector("del")?.textContent).toBe("gone");
    expect(body.querySelector("a")?.getAttribute("href")).toBe("https://example.org/auto");
    expect(container.querySelector(".prose-dark")).not.toBeNull();
  });

  it("renders no raw HTML and no script addresses", () => {
    show('<b>bold</b> <img src="x" onerror="alert(1)"> <script>alert(2)</script>\n\n[click](javascript:alert(3))');
    const body = screen.getByTestId("file-body");
    expect(body.querySelector("b, img, script")).toBeNull();
    expect(body.querySelector("a")?.getAttribute("href") ?? "").not.toContain("javascript");
  });

  it("sends links out of the window, to the system's opener", () => {
    show("[docs](https://example.org/docs) and <mailto:someone@example.org>");
    const links = [...screen.getByTestId("file-body").querySelectorAll("a")];
    expect(links.map((a) => [a.getAttribute("href"), a.getAttribute("target"), a.getAttribute("rel")])).toEqual([
      ["https://example.org/docs", "_blank", "noopener noreferrer"],
      ["mailto:someone@example.org", "_blank", "noopener noreferrer"],
    ]);
  });

  it("renders a source file by the Markdown rules too", () => {
    show("int main() {\n  return *p*q;\n}", "src/main.c");
    const paragraphs = screen.getByTestId("file-body").querySelectorAll("p");
    expect(paragraphs.length).toBe(1);
    expect(paragraphs[0].querySelector("em")).not.toBeNull();
  });

  it("scrolls with j and k, goes back with Escape, and closes the file with ✕", () => {
    const { onClose, onClear } = show("text");
    const body = screen.getByTestId("file-body");
    fireEvent.keyDown(window, { key: "j" });
    fireEvent.keyDown(window, { key: "ArrowDown" });
    expect(body.scrollTop).toBe(120);
    const up = fireEvent.keyDown(window, { key: "k" });
    expect(body.scrollTop).toBe(60);
    expect(up).toBe(true);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByTitle("Close file"));
    expect(onClear).toHaveBeenCalledTimes(1);
  });

  it("reads the text of an entry that came without it, and shows a failure in place", async () => {
    bridge.on("read_file_content", ({ relativePath }) => {
      if (relativePath === "missing.md") throw "Cannot resolve path: No such file or directory (os error 2)";
      return { relative_path: relativePath, content: "## From disk", extension: "md" };
    });
    show("", "notes/todo.md");
    await act(() => settle());
    expect(bridge.callsOf("read_file_content")).toEqual([{ workspaceId: "a", relativePath: "notes/todo.md" }]);
    expect(screen.getByTestId("file-body").querySelector("h2")?.textContent).toBe("From disk");
    cleanup();

    show("", "missing.md");
    await act(() => settle());
    expect(screen.getByTestId("file-body").textContent).toBe("Cannot resolve path: No such file or directory (os error 2)");
  });
});

describe("in the window", () => {
  it("shows a file the state lists, read afresh, and ⌘4 shows it again after Escape", async () => {
    const state = wsState("api", [], { open_files: [{ relative_path: "PLAN.md", extension: "md" }] });
    bridge
      .on("list_workspace_tabs", () => [tab("a", "api", true)])
      .on("get_workspace_state", () => state)
      .on("set_window_title", () => null)
      .on("open_file_tab", () => null)
      .on("read_file_content", () => ({ relative_path: "PLAN.md", content: "# The plan", extension: "md" }));
    render(<App />);
    await act(() => settle());
    const [entry] = appStore.getState().viewStates.a.openedFiles;
    expect(entry).toEqual({ relativePath: "PLAN.md", content: "", extension: "md" });
    act(() => appStore.getState().setViewingFile(entry));
    await act(() => settle());
    expect(screen.getByTestId("file-body").querySelector("h1")?.textContent).toBe("The plan");

    fireEvent.keyDown(window, { key: "Escape" });
    expect(appStore.getState().viewStates.a.viewMode).toBe("dashboard");
    fireEvent.keyDown(window, { key: "4", ctrlKey: true });
    expect(appStore.getState().viewStates.a.viewMode).toBe("file");
    expect(screen.getByTestId("file-body").scrollTop).toBe(0);
  });
});
