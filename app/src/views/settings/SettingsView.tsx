// The global settings and the active workspace's settings, each loaded from
// the backend, edited in the view's own copy and saved whole.

import { useCallback, useEffect, useRef, useState } from "react";
import Kbd from "../../components/Kbd";
import { callBackend } from "../../lib/backend";
import { errorText } from "../../lib/errors";
import type { GlobalConfig, WorkspaceConfig } from "../../lib/types";
import { selectActiveState, useAppStore } from "../../store/appStore";
import { ListField, NumberField, OptionalTextField, Section, TextField, ToggleField } from "./fields";

type SettingsTab = "global" | "workspace";

export const SAVED_MESSAGE_MS = 2000;

export default function SettingsView() {
  const activeTabId = useAppStore((s) => s.activeTabId);
  const activeState = useAppStore(selectActiveState);
  const hasWorkspace = activeTabId !== null && activeState !== null;

  const [tab, setTab] = useState<SettingsTab>("global");
  const [global, setGlobal] = useState<GlobalConfig | null>(null);
  const [workspace, setWorkspace] = useState<WorkspaceConfig | null>(null);
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const savedTimer = useRef<number | undefined>(undefined);

  useEffect(() => {
    let current = true;
    callBackend<GlobalConfig>("get_global_config")
      .then((config) => current && setGlobal(config))
      .catch((err) => console.error("[skiv] get_global_config failed:", err));
    return () => {
      current = false;
      window.clearTimeout(savedTimer.current);
    };
  }, []);

  // Every new state of the tab loads the workspace record again, dropping
  // unsaved edits: the file may have changed with it.
  useEffect(() => {
    if (!activeTabId || !activeState) {
      setWorkspace(null);
      return;
    }
    let current = true;
    callBackend<WorkspaceConfig>("get_workspace_config", { workspaceId: activeTabId })
      .then((config) => current && setWorkspace(config))
      .catch((err) => console.error("[skiv] get_workspace_config failed:", err));
    return () => {
      current = false;
    };
  }, [activeTabId, activeState]);

  const save = useCallback(
    async (command: string, args: Record<string, unknown>, message: string) => {
      setBusy(true);
      setError(null);
      try {
        await callBackend(command, args);
        setSaved(message);
        window.clearTimeout(savedTimer.current);
        savedTimer.current = window.setTimeout(() => setSaved(null), SAVED_MESSAGE_MS);
      } catch (err) {
        setError(errorText(err));
      } finally {
        setBusy(false);
      }
    },
    [],
  );

  const editGlobal = <K extends keyof GlobalConfig>(key: K) => (value: GlobalConfig[K]) =>
    setGlobal((g) => (g ? { ...g, [key]: value } : g));
  const editWorkspace = <K extends keyof WorkspaceConfig>(key: K) => (value: WorkspaceConfig[K]) =>
    setWorkspace((w) => (w ? { ...w, [key]: value } : w));

  const shown: SettingsTab = tab === "workspace" && hasWorkspace ? "workspace" : "global";

  const footer = (label: string, onSave: () => void) => (
    <div className="mt-2 flex items-center gap-3">
      <button
        type="button"
        disabled={busy}
        onClick={onSave}
        className="rounded bg-[var(--brand-cyan)] px-3 py-1 text-xs font-medium text-black hover:opacity-90 disabled:opacity-50"
      >
        {busy ? "Saving..." : label}
      </button>
      {saved && (
        <span data-testid="settings-saved" className="text-xs text-[var(--brand-green)]">
          {saved}
        </span>
      )}
      {error && (
        <span data-testid="settings-error" className="text-xs text-red-400">
          {error}
        </span>
      )}
    </div>
  );

  let body;
  if (shown === "global") {
    body = global ? (
      <div data-testid="global-settings">
        <Section title="Session">
          <OptionalTextField
            label="session_command"
            description="Command to run in new sessions"
            placeholder="claude"
            value={global.session_command}
            onChange={editGlobal("session_command")}
          />
          <ListField
            label="session_command_args"
            description="Extra arguments passed to session command"
            placeholder="e.g. --dangerously-skip-permissions"
            value={global.session_command_args}
            onChange={editGlobal("session_command_args")}
          />
        </Section>
        <Section title="Notifications">
          <ToggleField
            label="clipboard_on_complete"
            description="Copy agent output to clipboard when done"
            value={global.clipboard_on_complete}
            onChange={editGlobal("clipboard_on_complete")}
          />
          <ToggleField
            label="notify_on_complete"
            description="System notification when agent completes"
            value={global.notify_on_complete}
            onChange={editGlobal("notify_on_complete")}
          />
        </Section>
        <Section title="Agents">
          <NumberField
            label="max_concurrent_agents"
            description="Max headless agents running at once"
            placeholder="unlimited"
            empty={null}
            value={global.max_concurrent_agents}
            onChange={editGlobal("max_concurrent_agents")}
          />
          <ListField
            label="template_dirs"
            description="Additional template search paths"
            placeholder="/path/to/templates"
            value={global.template_dirs}
            onChange={editGlobal("template_dirs")}
          />
        </Section>
        <Section title="tmux">
          <TextField
            label="tmux_session_prefix"
            description="Prefix for tmux session names"
            placeholder="skiv-"
            value={global.tmux_session_prefix}
            onChange={editGlobal("tmux_session_prefix")}
          />
          <TextField
            label="worktree_suffix"
            description="Suffix for git worktree directories"
            placeholder="-skiv-"
            value={global.worktree_suffix}
            onChange={editGlobal("worktree_suffix")}
          />
          <NumberField
            label="escape_time_ms"
            description="tmux escape-time (higher = better for SSH)"
            empty={100}
            value={global.escape_time_ms}
            onChange={(n) => editGlobal("escape_time_ms")(n ?? 100)}
          />
        </Section>
        <Section title="Key Bindings">
          <TextField
            label="dashboard_key"
            description="CSI suffix for dashboard key (e.g. [29~ = F15)"
            value={global.dashboard_key}
            onChange={editGlobal("dashboard_key")}
          />
          <TextField
            label="overview_key"
            description="CSI suffix for overview key (e.g. [33~ = F17)"
            value={global.overview_key}
            onChange={editGlobal("overview_key")}
          />
        </Section>
        {footer("Save Global Settings", () => void save("save_global_config", { config: global }, "Global settings saved"))}
      </div>
    ) : (
      <div className="text-xs text-[var(--text-muted)]">Loading settings...</div>
    );
  } else {
    body = workspace && (
      <div data-testid="workspace-settings">
        <Section title="Session Override">
          <OptionalTextField
            label="session_command"
            description="Override session command for this workspace"
            placeholder="inherit from global"
            value={workspace.session_command}
            onChange={editWorkspace("session_command")}
          />
        </Section>
        <Section title="Git">
          <OptionalTextField
            label="worktree_base_dir"
            description="Where to create git worktrees"
            placeholder="auto (parent directory)"
            value={workspace.worktree_base_dir}
            onChange={editWorkspace("worktree_base_dir")}
          />
          <OptionalTextField
            label="default_branch"
            description="Base branch for new sessions"
            placeholder="auto-detected"
            value={workspace.default_branch}
            onChange={editWorkspace("default_branch")}
          />
        </Section>
        <Section title="Templates">
          <OptionalTextField
            label="template_dir"
            description="Project-specific template directory"
            placeholder="none"
            value={workspace.template_dir}
            onChange={editWorkspace("template_dir")}
          />
        </Section>
        <Section title="Hooks">
          <OptionalTextField
            label="pre_session_hook"
            description="Shell command to run before session starts"
            placeholder="none"
            value={workspace.pre_session_hook}
            onChange={editWorkspace("pre_session_hook")}
          />
          <OptionalTextField
            label="post_session_hook"
            description="Shell command to run after session exits"
            placeholder="none"
            value={workspace.post_session_hook}
            onChange={editWorkspace("post_session_hook")}
          />
        </Section>
        {footer("Save Workspace Settings", () => {
          if (activeTabId)
            void save("save_workspace_config", { workspaceId: activeTabId, config: workspace }, "Workspace settings saved");
        })}
      </div>
    );
  }

  const tabButton = (id: SettingsTab, label: string) => (
    <button
      type="button"
      role="tab"
      aria-selected={shown === id}
      onClick={() => setTab(id)}
      className={
        "rounded px-3 py-1 text-xs " +
        (shown === id
          ? "bg-[var(--bg-elevated)] text-[var(--brand-cyan)]"
          : "text-[var(--text-secondary)] hover:text-[var(--text-primary)]")
      }
    >
      {label}
    </button>
  );

  return (
    <div data-testid="settings-view" className="custom-scrollbar h-full overflow-y-auto">
      <div className="mx-auto max-w-2xl px-6 py-5">
        <div className="mb-4 flex items-center">
          <h2 className="text-base font-semibold text-white">Settings</h2>
          <span className="ml-auto flex items-center gap-1 font-mono text-[11px] text-[var(--text-muted)]">
            <Kbd>⌘</Kbd>1 dashboard
          </span>
        </div>
        <div role="tablist" className="mb-4 flex gap-1">
          {tabButton("global", "Global")}
          {hasWorkspace && tabButton("workspace", "Workspace")}
        </div>
        {body}
      </div>
    </div>
  );
}
