// Workspace records for tests, complete as the backend sends them.

import type { Agent, Session, SessionStatus, WorkspaceState, WorkspaceTab } from "../lib/types";

export function tab(id: string, name = id, isActive = false): WorkspaceTab {
  return { id, name, root: `/work/${name}`, is_active: isActive };
}

export function session(id: string, name: string, status: SessionStatus = "Active", extra: Partial<Session> = {}): Session {
  return {
    id,
    name,
    branch: `feat/${name}`,
    worktree_path: `/work/wt/${name}`,
    tmux_window: "@1",
    status,
    claude_session_id: null,
    template: null,
    system_prompt_override: null,
    created_at: "2025-01-01T00:00:00Z",
    updated_at: "2025-01-01T00:00:00Z",
    agents: [],
    metadata: { description: null, pr_number: null, parent_session: null, turns: null },
    is_main: false,
    repo_worktrees: {},
    ...extra,
  };
}

export function agent(id: string, parent: string, name: string, extra: Partial<Agent> = {}): Agent {
  return {
    id,
    parent_session: parent,
    name,
    mode: "Interactive",
    status: "Running",
    template: null,
    prompt: "",
    system_prompt: null,
    worktree_path: "/work/wt",
    tmux_pane: null,
    pid: null,
    claude_session_id: null,
    output_file: `/work/.skiv/agents/${id}/output.json`,
    result: null,
    created_at: "2025-01-01T00:00:00Z",
    completed_at: null,
    ...extra,
  };
}

export function wsState(name: string, sessions: Session[] = [], extra: Partial<WorkspaceState> = {}): WorkspaceState {
  return {
    workspace: {
      root: `/work/${name}`,
      name,
      default_branch: "main",
      remote_url: null,
      worktree_prefix: `${name}-skiv-`,
      worktree_base_dir: "/work",
      kind: "SingleRepo",
      repos: [],
    },
    sessions,
    agents: [],
    tmux_session_name: `skiv-${name}`,
    open_files: [],
    ...extra,
  };
}
