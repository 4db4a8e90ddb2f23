// The interface's only way to the backend: one named command with one argument
// object, and named event streams. Outside the desktop window (a plain browser
// during development) both fall back to simple substitutes.
import type { EventHandler } from "./bridge/types";

export type { BackendEvent } from "./bridge/types";

type Args = Record<string, unknown>;

// Decided once, when the script loads.
const inDesktop = typeof window !== "undefined" && window.__SKIV_BRIDGE__ !== undefined;

let invokeModule: Promise<typeof import("./bridge/invoke")> | undefined;
let eventModule: Promise<typeof import("./bridge/event")> | undefined;

export async function callBackend<T = unknown>(command: string, args?: Args): Promise<T> {
  if (inDesktop) {
    invokeModule ??= import("./bridge/invoke");
    const { invoke } = await invokeModule;
    return invoke<T>(command, args);
  }
  return (await browserFallback(command, args)) as T;
}

export async function subscribeBackend<T = unknown>(
  event: string,
  handler: EventHandler<T>,
): Promise<() => void> {
  if (inDesktop) {
    eventModule ??= import("./bridge/event");
    const { listen } = await eventModule;
    return listen<T>(event, handler);
  }
  return () => {};
}

async function fetchWorkspaceState(): Promise<unknown> {
  const response = await fetch("/api/workspace-state");
  if (!response.ok) throw new Error(`Failed to fetch workspace state: ${response.status}`);
  return response.json();
}

interface StateLike {
  workspace?: { name?: unknown; root?: unknown };
}

async function browserTabs(): Promise<unknown[]> {
  try {
    const state = (await fetchWorkspaceState()) as StateLike | null;
    const ws = state?.workspace;
    return [
      {
        id: "browser-default",
        name: typeof ws?.name === "string" ? ws.name : "workspace",
        root: typeof ws?.root === "string" ? ws.root : ".",
        is_active: true,
      },
    ];
  } catch {
    return [];
  }
}

async function browserFallback(command: string, args?: Args): Promise<unknown> {
  switch (command) {
    case "get_workspace_state":
    case "refresh_state":
      return fetchWorkspaceState();
    case "list_workspace_tabs":
      return browserTabs();
    case "set_window_title": {
      const title = args?.title;
      document.title = title === undefined || title === null ? "Skiv" : String(title);
      return undefined;
    }
    case "set_active_workspace":
    case "open_workspace_tab":
    case "close_workspace_tab":
      return args?.workspaceId ?? "browser-default";
    case "scan_workspace_directories":
    case "list_templates":
    case "get_attention":
      return [];
    case "create_scratch_terminal":
      return "mock-scratch-pane";
    case "destroy_scratch_terminal":
    case "promote_scratch_terminal":
      return undefined;
    case "get_session_pane":
      return null;
    case "open_shell":
      return "mock-pane";
    case "connect_terminal":
    case "disconnect_terminal":
    case "terminal_input":
    case "terminal_resize":
      return undefined;
    default:
      console.warn(`[skiv] ${command} is not available outside the desktop window`);
      return undefined;
  }
}
