import { bridge, settle } from "../test/bridge";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Profiler, type ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, initialAppState } from "../store/appStore";
import { tab, wsState } from "../test/fixtures";
import CommandPalette from "./CommandPalette";
import DirectoryPicker, { parentPath, pathSegments } from "./DirectoryPicker";
import type { PaletteAction } from "./shared";

beforeEach(() => {
  bridge.reset();
  appStore.setState({ ...initialAppState(), loading: false, tabs: [tab("t", "t", true)], activeTabId: "t", states: { t: wsState("t") } });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// What each commit of the tree put on the screen, taken before the browser
// paints it.
function screens<T>(take: () => T) {
  const frames: T[] = [];
  const profiled = (element: ReactElement) => (
    <Profiler id="overlay" onRender={() => frames.push(take())}>
      {element}
    </Profiler>
  );
  return { frames, profiled };
}
const queryOf = (testId: string) => document.querySelector<HTMLInputElement>(`[data-testid=${testId}] input`)?.value;
const attrs = (name: string) => [...document.querySelectorAll(`[${name}]`)].map((r) => r.getAttribute(name));
const listText = () => document.querySelector("[role=listbox]")?.textContent;

const rowLabels = () => [...document.querySelectorAll("[role=option]")].map((r) => r.textContent);
const selectedRow = () => document.querySelector("[role=option][aria-selected=true]");

describe("command palette", () => {
  function open(extra: PaletteAction[] = []) {
    const onClose = vi.fn();
    const view = render(<CommandPalette open onClose={onClose} extraActions={extra} />);
    return { onClose, input: screen.getByPlaceholderText("Type a command..."), ...view };
  }

  it("lists the views, then the shell's actions, and filters by label or category", () => {
    const extra = { id: "refresh", label: "Refresh workspace state", category: "Utility", handler: vi.fn() };
    const { input } = open([extra]);
    expect([...document.querySelectorAll("[data-action-id]")].map((r) => r.getAttribute("data-action-id"))).toEqual([
      "view-dashboard",
      "view-overview",
      "view-terminal",
      "refresh",
    ]);
    fireEvent.change(input, { target: { value: "gd" } });
    expect(rowLabels()).toEqual(["Navigation" + "Go to Dashboard" + "⌘ 1"]);
    expect([...document.querySelectorAll("[data-hit]")].map((h) => h.textContent)).toEqual(["G", "D"]);
    fireEvent.change(input, { target: { value: "nav" } });
    expect(rowLabels()).toHaveLength(3);
    fireEvent.change(input, { target: { value: "   " } });
    expect(rowLabels()).toHaveLength(4);
    fireEvent.change(input, { target: { value: "qqq" } });
    expect(screen.getByText("No matching commands")).toBeTruthy();
  });

  it("moves with the arrows within the rows, runs the selected action with Enter, closes with Escape", () => {
    const handler = vi.fn();
    const { input, onClose } = open([{ id: "x", label: "Extra", category: "Utility", handler }]);
    fireEvent.keyDown(input, { key: "ArrowUp" });
    expect(selectedRow()?.getAttribute("data-action-id")).toBe("view-dashboard");
    for (let i = 0; i < 6; i++) fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(selectedRow()?.getAttribute("data-action-id")).toBe("x");
    fireEvent.keyDown(input, { key: "Enter" });
    expect(handler).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(input, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("keeps the index on the last row when the list shrinks, and starts afresh at each opening", () => {
    const { input, rerender, onClose } = open();
    fireEvent.keyDown(input, { key: "ArrowDown" });
    fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(selectedRow()?.getAttribute("data-action-id")).toBe("view-terminal");
    fireEvent.change(input, { target: { value: "o" } });
    expect(selectedRow()?.getAttribute("data-action-id")).toBe("view-dashboard");
    rerender(<CommandPalette open={false} onClose={onClose} extraActions={[]} />);
    rerender(<CommandPalette open onClose={onClose} extraActions={[]} />);
    expect((screen.getByPlaceholderText("Type a command...") as HTMLInputElement).value).toBe("");
  });

  it("draws its first frame after reopening with an empty query and every row", () => {
    const { frames, profiled } = screens(() => ({ query: queryOf("command-palette"), ids: attrs("data-action-id") }));
    const onClose = vi.fn();
    const { rerender } = render(profiled(<CommandPalette open onClose={onClose} extraActions={[]} />));
    fireEvent.change(screen.getByPlaceholderText("Type a command..."), { target: { value: "ov" } });
    expect(rowLabels()).toHaveLength(1);
    rerender(profiled(<CommandPalette open={false} onClose={onClose} extraActions={[]} />));
    frames.length = 0;
    rerender(profiled(<CommandPalette open onClose={onClose} extraActions={[]} />));
    expect(frames[0]).toEqual({ query: "", ids: ["view-dashboard", "view-overview", "view-terminal"] });
  });

  it("switches the view and closes for the base actions; hover selects, a click outside closes", () => {
    const { onClose } = open();
    const overview = document.querySelector("[data-action-id=view-overview]")!;
    fireEvent.mouseEnter(overview);
    expect(selectedRow()).toBe(overview);
    fireEvent.click(overview);
    expect(appStore.getState().viewStates.t.viewMode).toBe("overview");
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(screen.getByTestId("command-palette"));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe("directory picker: paths", () => {
  it.each([
    ["/Users/ann/projects/app", null, [["projects", "/Users/ann/projects"], ["app", null]]],
    ["/opt/tools/bin", null, [["opt", "/opt"], ["tools", "/opt/tools"], ["bin", null]]],
    ["/", null, []],
  ])("%s", (path, _, segments) => {
    expect(pathSegments(path).map((s) => [s.name, s.target])).toEqual(segments);
  });

  it.each([
    ["/Users/ann", "/Users"],
    ["/Users", "/"],
    ["/", null],
  ])("parent of %s is %s", (path, parent) => {
    expect(parentPath(path)).toBe(parent);
  });
});

describe("directory picker", () => {
  const home = "/home/ann";
  const dirs = (root: string, names: string[]) =>
    names.map((name) => ({ name, path: `${root === "/" ? "" : root}/${name}`, has_skiv: name === "shop", has_git: name !== "notes" }));

  function serve() {
    bridge
      .on("get_home_dir", () => home)
      .on("scan_workspace_directories", () => dirs(home + "/projects", ["shop", "Demo", "notes"]))
      .on("browse_directory", ({ path }) => dirs(path as string, ["alpha", "beta"]))
      .on("create_directory", () => null);
  }

  async function open() {
    const onSelect = vi.fn();
    const onClose = vi.fn();
    const view = render(<DirectoryPicker open onClose={onClose} onSelect={onSelect} />);
    await act(() => settle());
    return { onSelect, onClose, input: () => screen.getByRole("textbox") as HTMLInputElement, ...view };
  }

  const key = async (input: HTMLElement, k: string, mods: { ctrlKey?: boolean; metaKey?: boolean } = {}) => {
    fireEvent.keyDown(input, { key: k, ...mods });
    await act(() => settle());
  };
  const paths = () => [...document.querySelectorAll("[data-path]")].map((r) => r.getAttribute("data-path"));

  it("lists the workspace directories with their badges, filters them, and opens the chosen one", async () => {
    serve();
    const { input, onSelect } = await open();
    expect(paths()).toEqual(["/home/ann/projects/shop", "/home/ann/projects/Demo", "/home/ann/projects/notes"]);
    const rows = [...document.querySelectorAll("[data-path]")].map((r) => r.textContent);
    expect(rows).toEqual([
      "shop/home/ann/projects/shopskiv",
      "Demo/home/ann/projects/Demogit",
      "notes/home/ann/projects/notes",
    ]);
    fireEvent.change(input(), { target: { value: "demo" } });
    // A name equal in another case: no create row.
    expect(document.querySelector("[data-create-row]")).toBeNull();
    expect(paths()).toEqual(["/home/ann/projects/Demo"]);
    await key(input(), "Enter");
    expect(onSelect).toHaveBeenCalledWith("/home/ann/projects/Demo");
  });

  it("draws no rows of an earlier query: not in the first frame after reopening, nor after browsing", async () => {
    serve();
    const { frames, profiled } = screens(() => ({ query: queryOf("directory-picker"), paths: attrs("data-path"), list: listText() }));
    const onClose = vi.fn();
    const onSelect = vi.fn();
    const { rerender } = render(profiled(<DirectoryPicker open onClose={onClose} onSelect={onSelect} />));
    await act(() => settle());
    const input = () => screen.getByRole("textbox") as HTMLInputElement;
    fireEvent.change(input(), { target: { value: "dem" } });
    expect(paths()).toEqual(["/home/ann/projects/Demo"]);

    rerender(profiled(<DirectoryPicker open={false} onClose={onClose} onSelect={onSelect} />));
    frames.length = 0;
    rerender(profiled(<DirectoryPicker open onClose={onClose} onSelect={onSelect} />));
    expect(frames[0]).toEqual({ query: "", paths: [], list: "Scanning directories..." });
    await act(() => settle());
    expect(paths()).toHaveLength(3);

    fireEvent.change(input(), { target: { value: "demo" } });
    frames.length = 0;
    await key(input(), "ArrowRight");
    expect(frames[0]).toEqual({ query: "", paths: [], list: "Scanning directories..." });
    expect(paths()).toEqual(["/home/ann/projects/Demo/alpha", "/home/ann/projects/Demo/beta"]);
  });

  it("creates a new directory under ~/projects from the create row", async () => {
    serve();
    const { input, onSelect } = await open();
    fireEvent.change(input(), { target: { value: "  fresh " } });
    const create = document.querySelector("[data-create-row]")!;
    expect(create.textContent).toContain("Create fresh");
    expect(create.textContent).toContain("~/projects/fresh");
    await key(input(), "Enter");
    expect(bridge.callsOf("create_directory")).toEqual([{ path: "/home/ann/projects/fresh" }]);
    expect(onSelect).toHaveBeenCalledWith("/home/ann/projects/fresh");
  });

  it("logs a failed creation and stays open with its input", async () => {
    serve();
    bridge.on("create_directory", () => {
      throw "Directory already exists: /home/ann/projects/x";
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { input, onSelect } = await open();
    fireEvent.change(input(), { target: { value: "x" } });
    await key(input(), "Enter");
    expect(error).toHaveBeenCalledWith("Failed to create directory:", "Directory already exists: /home/ann/projects/x");
    expect(onSelect).not.toHaveBeenCalled();
    expect(input().value).toBe("x");
  });

  it("browses with the right arrow, goes up with Backspace and Escape, and back to the list from the root", async () => {
    serve();
    const { input, onClose } = await open();
    await key(input(), "ArrowRight");
    expect(bridge.callsOf("browse_directory")).toEqual([{ path: "/home/ann/projects/shop" }]);
    expect(input().placeholder).toBe("Filter directories...");
    expect(screen.getByTestId("picker-path").textContent).toBe("~//home/ann/projects/shop");
    await key(input(), "Backspace");
    expect(bridge.callsOf("browse_directory").slice(-1)[0]).toEqual({ path: "/home/ann/projects" });
    await key(input(), "Escape");
    expect(bridge.callsOf("browse_directory").slice(-1)[0]).toEqual({ path: "/home/ann" });
    await key(input(), "Backspace");
    await key(input(), "Backspace");
    expect(bridge.callsOf("browse_directory").slice(-1)[0]).toEqual({ path: "/" });
    expect(screen.getByTestId("picker-path").textContent).toBe("~/");
    // At the root the workspace list comes back.
    await key(input(), "Backspace");
    expect(input().placeholder).toBe("Search workspace directory...");
    expect(bridge.callsOf("scan_workspace_directories")).toHaveLength(2);
    expect(onClose).not.toHaveBeenCalled();
    await key(input(), "Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("makes a new folder with ⌘N only while browsing", async () => {
    serve();
    const { input, onSelect } = await open();
    await key(input(), "n", { metaKey: true });
    expect(screen.queryByPlaceholderText("New folder name...")).toBeNull();
    await key(input(), "ArrowDown");
    await key(input(), "ArrowRight");
    await key(input(), "n", { ctrlKey: true });
    const folder = screen.getByPlaceholderText("New folder name...");
    fireEvent.change(folder, { target: { value: "lib" } });
    fireEvent.keyDown(folder, { key: "Enter" });
    await act(() => settle());
    expect(bridge.callsOf("create_directory")).toEqual([{ path: "/home/ann/projects/Demo/lib" }]);
    expect(onSelect).toHaveBeenCalledWith("/home/ann/projects/Demo/lib");
  });

  it("shows an empty list when the listing fails, and nothing to create without a home", async () => {
    bridge.on("scan_workspace_directories", () => {
      throw "boom";
    });
    const { input, onSelect } = await open();
    expect(screen.getByText("No directories found")).toBeTruthy();
    fireEvent.change(input(), { target: { value: "new" } });
    await key(input(), "Enter");
    expect(bridge.callsOf("create_directory")).toEqual([]);
    expect(onSelect).not.toHaveBeenCalled();
  });

  it("starts at the workspace list again when reopened after browsing", async () => {
    serve();
    const { input, rerender, onClose, onSelect } = await open();
    await key(input(), "ArrowRight");
    rerender(<DirectoryPicker open={false} onClose={onClose} onSelect={onSelect} />);
    rerender(<DirectoryPicker open onClose={onClose} onSelect={onSelect} />);
    await act(() => settle());
    expect(input().placeholder).toBe("Search workspace directory...");
    expect(paths()).toHaveLength(3);
  });
});
