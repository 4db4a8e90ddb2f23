// The dashboard's right side: the selected session's attention banner, its
// fields and repositories, its agents, and the tab's opened files.

import {
  agentColor,
  agentGlyph,
  agentStatusLine,
  attentionBanners,
  baseName,
  formatDuration,
  isResumable,
  sessionStatusColor,
  statusText,
} from "../lib/display";
import { sessionColor } from "../lib/sessionColor";
import type { Agent, Session } from "../lib/types";
import {
  selectActiveAttention,
  selectAgentProgress,
  selectOpenedFiles,
  useAppStore,
  type OpenedFile,
} from "../store/appStore";
import Pulse from "./Pulse";

export type FocusPanel = "sessions" | "agents" | "files";

export interface SessionDetailProps {
  session: Session;
  agents: Agent[];
  onOpenTerminalDirect: (paneId: string, label: string, parentSessionId?: string) => void;
  onOpenFile?: (file: OpenedFile) => void;
  focusPanel: FocusPanel;
  selectedAgentIdx?: number;
  onAgentSelect?: (index: number) => void;
  selectedFileIdx?: number;
  onFileSelect?: (index: number) => void;
}

function Field({ label, value, title, wide }: { label: string; value: string; title?: string; wide?: boolean }) {
  return (
    <div className={wide ? "col-span-2" : undefined}>
      <div className="text-[10px] uppercase tracking-wider text-[var(--text-muted)]">{label}</div>
      <div title={title} className="truncate font-mono text-xs text-[var(--text-primary)]">
        {value}
      </div>
    </div>
  );
}

function panelHeading(focused: boolean): string {
  return focused ? "▸ " : "  ";
}

export default function SessionDetail({
  session,
  agents,
  onOpenTerminalDirect,
  onOpenFile,
  focusPanel,
  selectedAgentIdx = 0,
  onAgentSelect,
  selectedFileIdx = 0,
  onFileSelect,
}: SessionDetailProps) {
  const attention = useAppStore(selectActiveAttention);
  const progress = useAppStore(selectAgentProgress);
  const files = useAppStore(selectOpenedFiles);
  const color = sessionColor(session.id);
  const need = attention[session.name];
  const meta = session.metadata ?? { description: null, pr_number: null, parent_session: null, turns: null };
  const repos = Object.entries(session.repo_worktrees ?? {});
  const agentsFocused = focusPanel === "agents";
  const filesFocused = focusPanel === "files";

  return (
    <div className="flex flex-col gap-4 p-4">
      {need && (
        <div data-testid="attention-banner" className={`rounded border px-3 py-2 text-xs ${attentionBanners[need.reason].className}`}>
          {attentionBanners[need.reason].text}
        </div>
      )}

      <div className="flex items-baseline gap-2">
        {session.is_main && <span className="text-yellow-400">★</span>}
        <span className={`font-mono text-base font-semibold ${color.text}`}>{session.name}</span>
        <span data-testid="session-status" className={`text-xs ${sessionStatusColor(session.status)}`}>
          {statusText(session.status)}
        </span>
      </div>

      <div className="grid grid-cols-2 gap-x-4 gap-y-2">
        <Field label="branch" value={session.branch} />
        <Field label="worktree" value={baseName(session.worktree_path)} title={session.worktree_path} />
        {meta.description ? <Field label="description" value={meta.description} wide /> : null}
        {meta.pr_number !== null && meta.pr_number !== undefined && <Field label="pr" value={`#${meta.pr_number}`} />}
        {meta.turns !== null && meta.turns !== undefined && <Field label="turns" value={String(meta.turns)} />}
      </div>

      {repos.length > 0 && (
        <div>
          <div className="text-[10px] uppercase tracking-wider text-[var(--text-muted)]">repos</div>
          {repos.map(([name, path]) => (
            <div key={name} className="flex gap-2 font-mono text-xs" title={path}>
              <span className={color.text}>{name}</span>
              <span className="text-[var(--text-secondary)]">{baseName(path)}</span>
            </div>
          ))}
        </div>
      )}

      <div>
        <div
          data-testid="agents-heading"
          className={`whitespace-pre font-mono text-xs ${agentsFocused ? "text-[var(--brand-cyan)]" : "text-[var(--text-muted)]"}`}
        >
          {panelHeading(agentsFocused)}agents {agents.length > 0 ? `(${agents.length})` : ""}
        </div>
        {agents.length === 0 ? (
          <div className="px-2 py-1 text-xs text-[var(--text-muted)]">No agents. Press s to spawn one.</div>
        ) : (
          agents.map((agent, i) => {
            const entry = progress[agent.id];
            const pulsing = agent.mode === "Headless" && agent.status === "Running" && !!entry?.streaming;
            const highlighted = agentsFocused && i === selectedAgentIdx;
            const tint = agentColor(agent);
            return (
              <button
                key={agent.id}
                type="button"
                data-agent-id={agent.id}
                data-highlighted={highlighted || undefined}
                onClick={() => {
                  onAgentSelect?.(i);
                  if (agent.tmux_pane) onOpenTerminalDirect(agent.tmux_pane, agent.name, session.id);
                }}
                className={`flex w-full items-center gap-2 rounded px-2 py-1 text-left font-mono text-xs ${highlighted ? "bg-[rgba(0,200,255,0.1)]" : ""}`}
              >
                {pulsing ? (
                  <Pulse className={`w-3 shrink-0 ${tint}`}>{agentGlyph(agent)}</Pulse>
                ) : (
                  <span className={`w-3 shrink-0 ${tint}`}>{agentGlyph(agent)}</span>
                )}
                <span className="text-[var(--text-primary)]">{agent.name}</span>
                <span className="text-[var(--text-muted)]">{agent.mode.toLowerCase()}</span>
                {agent.result && <span className="text-[var(--text-muted)]">{formatDuration(agent.result.duration_ms)}</span>}
                {isResumable(agent) && <span className="text-[10px] text-[var(--brand-cyan)]">R</span>}
                <span data-testid="agent-status-line" className={`ml-auto max-w-[160px] truncate ${tint}`}>
                  {agentStatusLine(agent, entry)}
                </span>
              </button>
            );
          })
        )}
      </div>

      {files.length > 0 && (
        <div>
          <div
            data-testid="files-heading"
            className={`whitespace-pre font-mono text-xs ${filesFocused ? "text-[var(--brand-purple)]" : "text-[var(--text-muted)]"}`}
          >
            {panelHeading(filesFocused)}files ({files.length})
          </div>
          {files.map((file, i) => {
            const highlighted = filesFocused && i === selectedFileIdx;
            return (
              <button
                key={file.relativePath}
                type="button"
                data-file={file.relativePath}
                data-highlighted={highlighted || undefined}
                onClick={() => {
                  onFileSelect?.(i);
                  onOpenFile?.(file);
                }}
                className={`flex w-full items-center gap-2 rounded px-2 py-1 text-left font-mono text-xs ${highlighted ? "bg-[rgba(128,0,255,0.1)]" : ""}`}
              >
                <span className="text-[var(--brand-purple)]">☰</span>
                <span className="text-[var(--text-primary)]">{baseName(file.relativePath)}</span>
                <span className="max-w-[160px] truncate text-[var(--text-muted)]">{file.relativePath}</span>
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
