import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BackendEvent, EventHandler, SkivBridge } from "./bridge/types";

// The module decides once, at load, which branch it takes: each test loads it afresh.
async function loadBackend() {
  vi.resetModules();
  return import("./backend");
}

function jsonResponse(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

afterEach(() => {
  delete window.__SKIV_BRIDGE__;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("inside the desktop window", () => {
  let handlers: Map<number, { event: string; handler: EventHandler }>;
  let fake: SkivBridge & { invoke: ReturnType<typeof vi.fn>; unlisten: ReturnType<typeof vi.fn> };

  beforeEach(() => {
    handlers = new Map();
    let next = 0;
    fake = {
      invoke: vi.fn(),
      listen: vi.fn((event: string, handler: EventHandler) => {
        handlers.set(++next, { event, handler });
        return next;
      }),
      unlisten: vi.fn((_event: string, id: number) => {
        handlers.delete(id);
      }),
    };
    window.__SKIV_BRIDGE__ = fake;
  });

  it("passes the name and arguments and resolves with the command's value", async () => {
    fake.invoke.mockResolvedValueOnce({ workspace: { name: "shop" } });
    const { callBackend } = await loadBackend();
    await expect(callBackend("get_workspace_state", { workspaceId: "abc" })).resolves.toEqual({
      workspace: { name: "shop" },
    });
    expect(fake.invoke).toHaveBeenCalledWith("get_workspace_state", { workspaceId: "abc" });
  });

  it("sends an empty argument object for a command called without one, and null comes back as null", async () => {
    fake.invoke.mockResolvedValueOnce(null);
    const { callBackend } = await loadBackend();
    await expect(callBackend("list_workspace_tabs")).resolves.toBeNull();
    expect(fake.invoke).toHaveBeenCalledWith("list_workspace_tabs", {});
  });

  it("rejects with the failure text exactly as the window reports it", async () => {
    fake.invoke.mockRejectedValueOnce("Unknown workspace: 0123456789abcdef");
    const { callBackend } = await loadBackend();
    await expect(callBackend("get_workspace_state", { workspaceId: "0123456789abcdef" })).rejects.toBe(
      "Unknown workspace: 0123456789abcdef",
    );
  });

  it("never falls back, not even for commands the fallback table knows", async () => {
    fake.invoke.mockResolvedValueOnce("pane-7");
    const fetchSpy = vi.fn();
    vi.stubGlobal("fetch", fetchSpy);
    const { callBackend } = await loadBackend();
    await expect(callBackend("open_shell", { workspaceId: "w", sessionName: "s" })).resolves.toBe("pane-7");
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it("delivers each event envelope to the handler and ends the subscription", async () => {
    const { subscribeBackend } = await loadBackend();
    const seen: BackendEvent<{ workspace_id: string }>[] = [];
    const stop = await subscribeBackend<{ workspace_id: string }>("workspace-state-changed", (e) => seen.push(e));
    const [[id, entry]] = [...handlers.entries()];
    expect(entry.event).toBe("workspace-state-changed");
    entry.handler({ event: "workspace-state-changed", id, payload: { workspace_id: "w1" } });
    expect(seen.map((e) => e.payload.workspace_id)).toEqual(["w1"]);
    stop();
    expect(fake.unlisten).toHaveBeenCalledWith("workspace-state-changed", id);
    expect(handlers.size).toBe(0);
  });
});

describe("outside the desktop window", () => {
  it("keeps the fallback when a bridge appears after the script loaded", async () => {
    const { callBackend } = await loadBackend();
    const invoke = vi.fn();
    window.__SKIV_BRIDGE__ = { invoke, listen: vi.fn(), unlisten: vi.fn() };
    await expect(callBackend("open_shell", { workspaceId: "w", sessionName: "s" })).resolves.toBe("mock-pane");
    expect(invoke).not.toHaveBeenCalled();
  });

  it("reads the workspace state over HTTP and rejects on a failed status", async () => {
    const fetchSpy = vi
      .fn()
      .mockResolvedValueOnce(jsonResponse({ workspace: { name: "shop" } }))
      .mockResolvedValueOnce(new Response("nope", { status: 404 }));
    vi.stubGlobal("fetch", fetchSpy);
    const { callBackend } = await loadBackend();
    await expect(callBackend("refresh_state", { workspaceId: "x" })).resolves.toEqual({ workspace: { name: "shop" } });
    expect(fetchSpy).toHaveBeenCalledWith("/api/workspace-state");
    await expect(callBackend("get_workspace_state", { workspaceId: "x" })).rejects.toThrow(
      "Failed to fetch workspace state: 404",
    );
  });

  it.each([
    ["a state with its workspace", jsonResponse({ workspace: { name: "shop", root: "/src/shop" } }), [
      { id: "browser-default", name: "shop", root: "/src/shop", is_active: true },
    ]],
    ["a state without a workspace", jsonResponse({}), [
      { id: "browser-default", name: "workspace", root: ".", is_active: true },
    ]],
    ["a failed status", new Response("", { status: 500 }), []],
    ["a reply that is not JSON", new Response("<html>", { status: 200 }), []],
  ])("lists one browser tab from %s", async (_what, response, expected) => {
    vi.stubGlobal("fetch", vi.fn().mockResolvedValue(response));
    const { callBackend } = await loadBackend();
    await expect(callBackend("list_workspace_tabs")).resolves.toEqual(expected);
  });

  it("lists no tab when the request itself fails", async () => {
    vi.stubGlobal("fetch", vi.fn().mockRejectedValue(new TypeError("Failed to fetch")));
    const { callBackend } = await loadBackend();
    await expect(callBackend("list_workspace_tabs")).resolves.toEqual([]);
  });

  it("titles the page, with Skiv when no title is given", async () => {
    const { callBackend } = await loadBackend();
    await expect(callBackend("set_window_title", { title: "Skiv - shop (2 active)" })).resolves.toBeUndefined();
    expect(document.title).toBe("Skiv - shop (2 active)");
    await callBackend("set_window_title");
    expect(document.title).toBe("Skiv");
    await callBackend("set_window_title", { title: "" });
    expect(document.title).toBe("");
  });

  it.each([
    ["open_workspace_tab", { path: "/src/shop" }, "browser-default"],
    ["set_active_workspace", { workspaceId: "w2" }, "w2"],
    ["close_workspace_tab", { workspaceId: "w3" }, "w3"],
    ["close_workspace_tab", undefined, "browser-default"],
    ["scan_workspace_directories", undefined, []],
    ["list_templates", { workspaceId: "w" }, []],
    ["create_scratch_terminal", { workspaceId: "w", workingDir: "/src" }, "mock-scratch-pane"],
    ["destroy_scratch_terminal", { workspaceId: "w" }, undefined],
    ["promote_scratch_terminal", { workspaceId: "w" }, undefined],
    ["get_session_pane", { workspaceId: "w", sessionName: "s" }, null],
    ["open_shell", { workspaceId: "w", sessionName: "s", name: null }, "mock-pane"],
    ["connect_terminal", { paneId: "%1", cols: 80, rows: 24 }, undefined],
    ["disconnect_terminal", { paneId: "%1", connectionId: 1 }, undefined],
    ["terminal_input", { paneId: "%1", data: "ls\r" }, undefined],
    ["terminal_resize", { paneId: "%1", cols: 80, rows: 24 }, undefined],
  ])("answers %s with a fixed result and no warning", async (command, args, expected) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { callBackend } = await loadBackend();
    await expect(callBackend(command, args as Record<string, unknown> | undefined)).resolves.toEqual(expected);
    expect(warn).not.toHaveBeenCalled();
  });

  it("warns about any other command and answers nothing", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { callBackend } = await loadBackend();
    await expect(callBackend("create_session", { workspaceId: "w", name: "x" })).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledTimes(1);
    const text = String(warn.mock.calls[0][0]);
    expect(text.startsWith("[skiv] ")).toBe(true);
    expect(text).toContain("create_session");
  });

  it("subscribes with an unsubscribe function that does nothing, and never calls the handler", async () => {
    const { subscribeBackend } = await loadBackend();
    const handler = vi.fn();
    const stop = await subscribeBackend("attention-changed", handler);
    expect(typeof stop).toBe("function");
    expect(() => stop()).not.toThrow();
    window.dispatchEvent(new Event("attention-changed"));
    expect(handler).not.toHaveBeenCalled();
  });
});
