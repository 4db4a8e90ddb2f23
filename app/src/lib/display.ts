// How sessions and agents are shown across the views: status texts, glyphs,
// colours, attention badges, durations and an agent's one-line status.

import type { AgentProgress } from "../store/appStore";
import type { Agent, AgentStatus, AttentionReason, Session, SessionStatus } from "./types";

export function failureOf(status: SessionStatus | AgentStatus): string | null {
  return typeof status === "object" && status !== null && "Failed" in status ? status.Failed : null;
}

// The variant's name as it arrives; a failure with its message.
export function statusText(status: SessionStatus | AgentStatus): string {
  const failure = failureOf(status);
  return failure !== null ? `Failed: ${failure}` : String(status);
}

export function sessionGlyph(session: Session): string {
  if (failureOf(session.status) !== null) return "✗";
  if (session.is_main) return "★";
  switch (session.status) {
    case "Active":
      return "●";
    case "Creating":
      return "◐";
    case "Paused":
      return "○";
    case "Completed":
      return "✓";
    case "Archived":
      return "▪";
    default:
      return "?";
  }
}

export function sessionStatusColor(status: SessionStatus): string {
  if (failureOf(status) !== null) return "text-red-400";
  switch (status) {
    case "Active":
      return "text-[var(--brand-green)]";
    case "Creating":
      return "text-yellow-400";
    case "Completed":
      return "text-[var(--brand-cyan)]";
    default:
      return "text-[var(--text-muted)]";
  }
}

export function agentGlyph(agent: Agent): string {
  if (agent.mode === "Shell") return "$";
  if (failureOf(agent.status) !== null) return "✗";
  switch (agent.status) {
    case "Running":
      return "⟳";
    case "Completed":
      return "✓";
    case "Queued":
      return "○";
    case "Ingested":
      return "✓";
    default:
      return "?";
  }
}

// The colour of an agent's glyph and status line.
export function agentColor(agent: Agent): string {
  if (agent.mode === "Shell") return agent.status === "Running" ? "text-[var(--brand-green)]" : "text-[var(--text-muted)]";
  if (failureOf(agent.status) !== null) return "text-red-400";
  switch (agent.status) {
    case "Running":
      return "text-yellow-400";
    case "Completed":
      return "text-[var(--brand-green)]";
    case "Ingested":
      return "text-[var(--brand-cyan)]";
    default:
      return "text-[var(--text-muted)]";
  }
}

export const attentionBadges: Record<AttentionReason, { label: string; className: string }> = {
  ProcessExited: { label: "Exited", className: "bg-red-500/20 text-red-400 border border-red-500/30" },
  PermissionPrompt: { label: "Prompt", className: "bg-yellow-500/20 text-yellow-400 border border-yellow-500/30" },
  IdleAtPrompt: { label: "Idle", className: "bg-orange-500/20 text-orange-400 border border-orange-500/30" },
};

export const attentionBanners: Record<AttentionReason, { text: string; className: string }> = {
  ProcessExited: {
    text: "Process has exited — press Enter to open terminal and restart",
    className: "border-red-500/30 text-red-300",
  },
  PermissionPrompt: { text: "Waiting for permission — press Enter to respond", className: "border-yellow-500/30 text-yellow-300" },
  IdleAtPrompt: { text: "Idle at prompt", className: "border-orange-500/30 text-orange-300" },
};

// A finished agent that has an agent-program session to continue.
export function isResumable(agent: Agent): boolean {
  return (
    agent.claude_session_id !== null &&
    (agent.status === "Completed" || agent.status === "Ingested" || failureOf(agent.status) !== null)
  );
}

// A run's duration. Under a minute in tenths of a second; from there in
// whole minutes and seconds. Rounding happens before the choice, so neither
// form ever shows 60 seconds: 59,960 ms reads 1m 0s and 119,600 ms 2m 0s.
export function formatDuration(ms: number): string {
  const tenths = Math.round(ms / 100);
  if (tenths < 600) return `${(tenths / 10).toFixed(1)}s`;
  const seconds = Math.round(ms / 1000);
  return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
}

export function agentStatusLine(agent: Agent, progress: AgentProgress | undefined): string {
  if (agent.mode === "Headless" && agent.status === "Running" && progress?.streaming) {
    const parts: string[] = [];
    if (progress.currentTurn > 0) parts.push(`turn ${progress.currentTurn}`);
    if (progress.lastContent) parts.push(progress.lastContent);
    return parts.length > 0 ? parts.join(" — ") : "Running...";
  }
  return statusText(agent.status);
}

// What an agent answered last: its raw result, else its summary; a failure
// without a result by its message.
export function resultText(agent: Agent): string {
  if (agent.result) return agent.result.raw_result ?? agent.result.summary;
  const failure = failureOf(agent.status);
  return failure !== null ? `Failed: ${failure}` : "";
}

// The last component of a path.
export function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}
