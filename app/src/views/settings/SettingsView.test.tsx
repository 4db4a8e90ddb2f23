import { bridge, deferred, settle } from "../../test/bridge";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { GlobalConfig, WorkspaceConfig } from "../../lib/types";
import { appStore, initialAppState } from "../../store/appStore";
import { tab, wsState } from "../../test/fixtures";
import SettingsView from "./SettingsView";

const GLOBAL: GlobalConfig = {
  tmux_session_prefix: "skiv-",
  worktree_suffix: "-skiv-",
  session_command: null,
  session_command_args: ["--verbose"],
  template_dirs: [],
  clipboard_on_complete: true,
  notify_on_complete: true,
  max_concurrent_agents: 4,
  dashboard_key: "[29~",
  overview_key: "[33~",
  escape_time_ms: 100,
};

const WORKSPACE: WorkspaceConfig = {
  worktree_base_dir: null,
  default_branch: "develop",
  template_dir: null,
  session_command: null,
  pre_session_hook: null,
  post_session_hook: null,
};

let globalOnDisk: GlobalConfig;
let workspaceOnDisk: WorkspaceConfig;

beforeEach(() => {
  bridge.reset();
  appStore.setState(initialAppState());
  globalOnDisk = { ...GLOBAL };
  workspaceOnDisk = { ...WORKSPACE };
  bridge
    .on("get_global_config", () => globalOnDisk)
    .on("get_workspace_config", () => workspaceOnDisk)
    .on("save_global_config", ({ config }) => {
      globalOnDisk = config as GlobalConfig;
    })
    .on("save_workspace_config", ({ config }) => {
      workspaceOnDisk = config as WorkspaceConfig;
    });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function withWorkspace(state = true) {
  appStore.setState({
    tabs: [tab("a", "api", true)],
    activeTabId: "a",
    states: state ? { a: wsState("api") } : {},
    loading: false,
  });
}

async function open() {
  const result = render(<SettingsView />);
  await act(() => settle());
  return result;
}

const field = (key: string) => screen.getByLabelText(key) as HTMLInputElement;

describe("loading", () => {
  it("shows the global form with every key as its label and the values as they came", async () => {
    withWorkspace();
    await open();
    expect(bridge.callsOf("get_global_config")).toEqual([{}]);
    expect(bridge.callsOf("get_workspace_config")).toEqual([{ workspaceId: "a" }]);
    const keys = [...document.querySelectorAll("[data-setting]")].map((e) => e.getAttribute("data-setting"));
    expect(keys).toEqual([
      "session_command",
      "session_command_args",
      "clipboard_on_complete",
      "notify_on_complete",
      "max_concurrent_agents",
      "template_dirs",
      "tmux_session_prefix",
      "worktree_suffix",
      "escape_time_ms",
      "dashboard_key",
      "overview_key",
    ]);
    expect(field("session_command").value).toBe("");
    expect(field("session_command").placeholder).toBe("claude");
    expect(field("max_concurrent_agents").value).toBe("4");
    expect(field("tmux_session_prefix").value).toBe("skiv-");
    expect(screen.getByLabelText("clipboard_on_complete").getAttribute("aria-checked")).toBe("true");
    expect(screen.getAllByTestId("list-entry").map((e) => e.textContent)).toEqual(["--verbosex"]);
  });

  it("shows the workspace form under its tab, only while the tab has a workspace state", async () => {
    withWorkspace();
    await open();
    fireEvent.click(screen.getByRole("tab", { name: "Workspace" }));
    const keys = [...document.querySelectorAll("[data-setting]")].map((e) => e.getAttribute("data-setting"));
    expect(keys).toEqual([
      "session_command",
      "worktree_base_dir",
      "default_branch",
      "template_dir",
      "pre_session_hook",
      "post_session_hook",
    ]);
    expect(field("default_branch").value).toBe("develop");
    expect(field("worktree_base_dir").placeholder).toBe("auto (parent directory)");
    cleanup();

    withWorkspace(false);
    await open();
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Global"]);
    expect(bridge.callsOf("get_workspace_config")).toEqual([{ workspaceId: "a" }]);
  });

  it("stays at Loading settings... when the global record cannot be read", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.on("get_global_config", () => {
      throw "Config error: Failed to parse global config: bad";
    });
    withWorkspace();
    await open();
    expect(screen.getByText("Loading settings...")).toBeTruthy();
    expect(logged).toHaveBeenCalled();
  });

  it("loads the workspace record again at each state of the tab, dropping unsaved edits", async () => {
    withWorkspace();
    await open();
    fireEvent.click(screen.getByRole("tab", { name: "Workspace" }));
    fireEvent.change(field("default_branch"), { target: { value: "edited" } });
    expect(field("default_branch").value).toBe("edited");
    workspaceOnDisk = { ...WORKSPACE, default_branch: "trunk" };
    act(() => appStore.setState({ states: { a: wsState("api") } }));
    await act(() => settle());
    expect(bridge.callsOf("get_workspace_config").length).toBe(2);
    expect(field("default_branch").value).toBe("trunk");
  });
});

describe("editing", () => {
  it("stores what each control stores", async () => {
    withWorkspace();
    await open();
    const user = userEvent.setup();

    // Trimmed text, null when empty.
    await user.type(field("session_command"), "my agent ");
    expect(field("session_command").value).toBe("myagent");
    fireEvent.change(field("session_command"), { target: { value: "  my agent  " } });
    expect(field("session_command").value).toBe("my agent");
    // Kept as typed.
    await user.type(field("tmux_session_prefix"), " x ");
    expect(field("tmux_session_prefix").value).toBe("skiv- x ");
    // Numbers: a fraction is dropped; empty is null, or 100 for escape_time_ms.
    fireEvent.change(field("max_concurrent_agents"), { target: { value: "7.9" } });
    expect(field("max_concurrent_agents").value).toBe("7");
    fireEvent.change(field("max_concurrent_agents"), { target: { value: "" } });
    expect(field("max_concurrent_agents").value).toBe("");
    expect(field("max_concurrent_agents").placeholder).toBe("unlimited");
    fireEvent.change(field("escape_time_ms"), { target: { value: "" } });
    expect(field("escape_time_ms").value).toBe("100");
    // Switches flip.
    fireEvent.click(screen.getByLabelText("notify_on_complete"));
    expect(screen.getByLabelText("notify_on_complete").getAttribute("aria-checked")).toBe("false");
    // Lists: Enter adds trimmed text, blank adds nothing, x removes by position.
    await user.type(field("template_dirs"), "  /a  {Enter}");
    await user.type(field("template_dirs"), "   {Enter}");
    await user.type(field("template_dirs"), "/b{Enter}/b{Enter}");
    const entries = () => screen.getAllByTestId("list-entry").map((e) => e.textContent);
    expect(entries()).toEqual(["--verbosex", "/ax", "/bx", "/bx"]);
    fireEvent.click(screen.getAllByRole("button", { name: "Remove /b" })[1]);
    expect(entries()).toEqual(["--verbosex", "/ax", "/bx"]);

    fireEvent.click(screen.getByText("Save Global Settings"));
    await act(() => settle());
    expect(bridge.callsOf("save_global_config")).toEqual([
      {
        config: {
          ...GLOBAL,
          session_command: "my agent",
          tmux_session_prefix: "skiv- x ",
          max_concurrent_agents: null,
          escape_time_ms: 100,
          notify_on_complete: false,
          template_dirs: ["/a", "/b"],
        },
      },
    ]);
  });
});

describe("saving", () => {
  it("sends the whole record, says so, and clears the message after 2000 ms", async () => {
    withWorkspace();
    await open();
    vi.useFakeTimers();
    fireEvent.change(field("worktree_suffix"), { target: { value: "-wt-" } });
    fireEvent.click(screen.getByText("Save Global Settings"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(globalOnDisk).toEqual({ ...GLOBAL, worktree_suffix: "-wt-" });
    expect(screen.getByTestId("settings-saved").textContent).toBe("Global settings saved");
    await act(() => vi.advanceTimersByTimeAsync(1999));
    expect(screen.queryByTestId("settings-saved")).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.queryByTestId("settings-saved")).toBeNull();
  });

  it("is busy while the save runs", async () => {
    withWorkspace();
    await open();
    const pending = deferred<null>();
    bridge.on("save_global_config", () => pending.promise);
    fireEvent.click(screen.getByText("Save Global Settings"));
    await act(() => settle());
    const button = screen.getByText("Saving...") as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    pending.resolve(null);
    await act(() => settle());
    expect((screen.getByText("Save Global Settings") as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows the backend's failure in place, keeps the edits, and clears it at the next attempt", async () => {
    withWorkspace();
    await open();
    fireEvent.click(screen.getByRole("tab", { name: "Workspace" }));
    let fail = true;
    bridge.on("save_workspace_config", ({ config }) => {
      if (fail) throw "IO error: No such file or directory (os error 2)";
      workspaceOnDisk = config as WorkspaceConfig;
    });
    fireEvent.change(field("pre_session_hook"), { target: { value: "make deps" } });
    fireEvent.click(screen.getByText("Save Workspace Settings"));
    await act(() => settle());
    expect(screen.getByTestId("settings-error").textContent).toBe("IO error: No such file or directory (os error 2)");
    expect(screen.getByTestId("settings-error").className).toContain("text-red-400");
    expect(field("pre_session_hook").value).toBe("make deps");
    expect(screen.queryByTestId("settings-saved")).toBeNull();

    fail = false;
    fireEvent.click(screen.getByText("Save Workspace Settings"));
    await act(() => settle());
    expect(screen.queryByTestId("settings-error")).toBeNull();
    expect(screen.getByTestId("settings-saved").textContent).toBe("Workspace settings saved");
    expect(bridge.callsOf("save_workspace_config")[1]).toEqual({
      workspaceId: "a",
      config: { ...WORKSPACE, pre_session_hook: "make deps" },
    });
    expect(workspaceOnDisk.pre_session_hook).toBe("make deps");
  });

  it("keeps both forms' edits when switching tabs", async () => {
    withWorkspace();
    await open();
    fireEvent.change(field("dashboard_key"), { target: { value: "[30~" } });
    fireEvent.click(screen.getByRole("tab", { name: "Workspace" }));
    fireEvent.change(field("template_dir"), { target: { value: "tpl" } });
    fireEvent.click(screen.getByRole("tab", { name: "Global" }));
    expect(field("dashboard_key").value).toBe("[30~");
    fireEvent.click(screen.getByRole("tab", { name: "Workspace" }));
    expect(field("template_dir").value).toBe("tpl");
  });
});
