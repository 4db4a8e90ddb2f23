// Records the backend sends, as they arrive in JSON.

export interface WorkspaceTab {
  id: string;
  name: string;
  root: string;
  is_active: boolean;
}

export interface RepoInfo {
  root: string;
  name: string;
  default_branch: string;
  remote_url: string | null;
}

export interface Workspace {
  root: string;
  name: string;
  default_branch: string;
  remote_url: string | null;
  worktree_prefix: string;
  worktree_base_dir: string;
  kind: "SingleRepo" | "MultiRepo";
  repos: RepoInfo[];
}

// A variant with a message arrives as an object with the variant's name as its only key.
export type SessionStatus = "Creating" | "Active" | "Paused" | "Completed" | "Archived" | { Failed: string };
export type AgentStatus = "Queued" | "Running" | "Completed" | "Ingested" | { Failed: string };
export type AgentMode = "Headless" | "Interactive" | "Shell";

export interface SessionMetadata {
  description: string | null;
  pr_number: number | null;
  parent_session: string | null;
  turns: number | null;
}

export interface Session {
  id: string;
  name: string;
  branch: string;
  worktree_path: string;
  tmux_window: string;
  status: SessionStatus;
  claude_session_id: string | null;
  template: string | null;
  system_prompt_override: string | null;
  created_at: string;
  updated_at: string;
  agents: string[];
  metadata: SessionMetadata;
  is_main: boolean;
  repo_worktrees: Record<string, string>;
}

export interface AgentResult {
  success: boolean;
  summary: string;
  duration_ms: number;
  session_id: string;
  raw_result: string | null;
}

export interface Agent {
  id: string;
  parent_session: string;
  name: string;
  mode: AgentMode;
  status: AgentStatus;
  template: string | null;
  prompt: string;
  system_prompt: string | null;
  worktree_path: string;
  tmux_pane: string | null;
  pid: number | null;
  claude_session_id: string | null;
  output_file: string;
  result: AgentResult | null;
  created_at: string;
  completed_at: string | null;
}

export interface OpenFile {
  relative_path: string;
  extension: string;
}

export interface WorkspaceState {
  workspace: Workspace;
  sessions: Session[];
  agents: Agent[];
  tmux_session_name: string;
  open_files?: OpenFile[];
}

export interface WorkspaceStateEvent {
  workspace_id: string;
  state: WorkspaceState;
}

export type AttentionReason = "ProcessExited" | "PermissionPrompt" | "IdleAtPrompt";

export interface AttentionEvent {
  session_name: string;
  reason: AttentionReason;
}

export interface AttentionChangedEvent {
  workspace_id: string;
  events: AttentionEvent[];
}

export interface AgentProgressEvent {
  workspace_id: string;
  agent_id: string;
  event_type: "init" | "assistant" | "result";
  session_id: string | null;
  content: string | null;
  num_turns: number | null;
}

export interface DirectoryEntry {
  path: string;
  name: string;
  has_skiv: boolean;
  has_git: boolean;
}

// Global settings, every key as the backend sends it (missing keys with their defaults).
export interface GlobalConfig {
  tmux_session_prefix: string;
  worktree_suffix: string;
  session_command: string | null;
  session_command_args: string[];
  template_dirs: string[];
  clipboard_on_complete: boolean;
  notify_on_complete: boolean;
  max_concurrent_agents: number | null;
  dashboard_key: string;
  overview_key: string;
  escape_time_ms: number;
}

export interface WorkspaceConfig {
  worktree_base_dir: string | null;
  default_branch: string | null;
  template_dir: string | null;
  session_command: string | null;
  pre_session_hook: string | null;
  post_session_hook: string | null;
}

export interface FileEntry {
  relative_path: string;
  extension: string;
  size: number;
}

export interface FileContent {
  content: string;
  extension: string;
  relative_path: string;
}
