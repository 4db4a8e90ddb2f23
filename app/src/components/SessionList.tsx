// The dashboard's left column: one row per session with its glyph, name,
// attention badge and number of agents. Sessions that need attention blink.

import { useEffect, useState } from "react";
import { attentionBadges, failureOf, sessionGlyph } from "../lib/display";
import { sessionColor } from "../lib/sessionColor";
import type { Agent, Session } from "../lib/types";
import { selectActiveAttention, useAppStore } from "../store/appStore";

export const BLINK_MS = 500;

export interface SessionListProps {
  sessions: Session[];
  agents: Agent[];
  selectedId: string | null;
  onSelect: (sessionId: string) => void;
}

// One phase for the whole list, flipped while any session needs attention;
// it restarts (keeping its phase) whenever that number changes.
function useBlink(attentionCount: number): boolean {
  const [on, setOn] = useState(true);
  useEffect(() => {
    if (attentionCount === 0) return;
    const timer = setInterval(() => setOn((phase) => !phase), BLINK_MS);
    return () => clearInterval(timer);
  }, [attentionCount]);
  return on;
}

export default function SessionList({ sessions, agents, selectedId, onSelect }: SessionListProps) {
  const attention = useAppStore(selectActiveAttention);
  const blinkOn = useBlink(Object.keys(attention).length);

  if (sessions.length === 0) {
    return <div className="px-3 py-4 text-xs text-[var(--text-muted)]">No sessions yet</div>;
  }

  return (
    <div className="flex flex-col">
      {sessions.map((session) => {
        const color = sessionColor(session.id);
        const need = attention[session.name];
        const count = agents.filter((a) => a.parent_session === session.id).length;
        const selected = session.id === selectedId;
        const frame = selected
          ? `${color.border} bg-[var(--bg-surface)]`
          : need
            ? "border-yellow-400/60 bg-yellow-400/5"
            : "border-transparent";
        const failed = failureOf(session.status) !== null;
        return (
          <button
            key={session.id}
            type="button"
            data-session-id={session.id}
            data-selected={selected || undefined}
            onClick={() => onSelect(session.id)}
            className={`flex w-full items-center gap-2 border-l-2 px-3 py-1.5 text-left font-mono text-xs ${frame}`}
          >
            <span data-testid="session-glyph" className={`w-3 shrink-0 ${need && blinkOn ? "text-yellow-400" : failed ? "text-red-400" : color.text}`}>
              {need && blinkOn ? "⚠" : sessionGlyph(session)}
            </span>
            <span className={`min-w-0 flex-1 truncate ${selected ? "font-medium text-white" : "text-[var(--text-secondary)]"}`}>
              {session.name}
            </span>
            {need && (
              <span data-testid="attention-badge" className={`rounded px-1 text-[9px] ${attentionBadges[need.reason].className}`}>
                {attentionBadges[need.reason].label}
              </span>
            )}
            {count > 0 && (
              <span data-testid="agent-count" className="rounded-full bg-[var(--bg-elevated)] px-1.5 text-[9px] text-[var(--text-muted)]">
                {count}
              </span>
            )}
          </button>
        );
      })}
    </div>
  );
}
