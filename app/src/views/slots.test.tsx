import { bridge, settle } from "../test/bridge";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import App from "../App";
import { appStore, initialAppState } from "../store/appStore";
import { session, tab, wsState } from "../test/fixtures";

beforeEach(() => {
  bridge.reset();
  localStorage.clear();
  appStore.setState(initialAppState());
  bridge
    .on("set_window_title", () => null)
    .on("set_active_workspace", () => null)
    .on("get_home_dir", () => "/home/ann")
    .on("scan_workspace_directories", () => [{ path: "/home/ann/shop", name: "shop", has_skiv: true, has_git: true }]);
});
afterEach(() => cleanup());

async function start() {
  render(<App />);
  await act(() => settle());
}

describe("the views in the shell", () => {
  it("opens the directory picker by itself with no tab, and opens the chosen directory as a tab", async () => {
    let tabs: ReturnType<typeof tab>[] = [];
    bridge.on("list_workspace_tabs", () => tabs);
    bridge.on("get_workspace_state", () => wsState("shop"));
    bridge.on("open_workspace_tab", ({ path }) => {
      tabs = [{ ...tab("s", "shop", true), root: path as string }];
      return "s";
    });
    await start();
    const input = screen.getByPlaceholderText("Search workspace directory...");
    fireEvent.keyDown(input, { key: "Enter" });
    await act(() => settle());
    expect(bridge.callsOf("open_workspace_tab")).toEqual([{ path: "/home/ann/shop" }]);
    expect(screen.queryByTestId("directory-picker")).toBeNull();
    expect(screen.getByTestId("dashboard")).toBeTruthy();
  });

  it("shows the dashboard, and ⌘K opens the palette with the shell's actions for the tab", async () => {
    bridge.on("list_workspace_tabs", () => [tab("s", "shop", true)]);
    bridge.on("get_workspace_state", () => wsState("shop", [session("1", "api"), session("2", "old", "Archived")]));
    await start();
    expect(screen.getByTestId("dashboard")).toBeTruthy();
    fireEvent.keyDown(window, { key: "k", ctrlKey: true });
    const ids = [...document.querySelectorAll("[data-action-id]")].map((r) => r.getAttribute("data-action-id"));
    expect(ids).toEqual(["view-dashboard", "view-overview", "view-terminal", "open-session-1", "refresh", "new-tab", "settings"]);
    // The dashboard's keys stand aside while the palette is open.
    fireEvent.keyDown(window, { key: "n" });
    expect(screen.queryByText("New Session")).toBeNull();
    fireEvent.keyDown(screen.getByPlaceholderText("Type a command..."), { key: "Escape" });
    expect(screen.queryByTestId("command-palette")).toBeNull();
    fireEvent.keyDown(window, { key: "n" });
    expect(screen.getByText("New Session")).toBeTruthy();
  });
});
