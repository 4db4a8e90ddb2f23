// The dashboard's left column: one row per session with its glyph, name,
// attention badge and number of agents. Sessions that need attention blink.
// The agents are indexed once per state, rows render again only when what
// they show changes, and a long list draws only the rows in view.

import { memo, useCallback, useLayoutEffect, useRef, useState } from "react";
import { useBlink } from "../lib/blink";
import { attentionBadges, failureOf, sessionGlyph } from "../lib/display";
import { sessionColor } from "../lib/sessionColor";
import type { Agent, AttentionEvent, Session } from "../lib/types";
import { agentsBySession, positionsById, selectActiveAttention, useAppStore } from "../store/appStore";

// Lists up to this long are drawn whole; longer ones only around the view.
export const WINDOW_FROM = 100;
// Rows drawn above and below the view, so a scroll step shows drawn rows.
export const OVERSCAN = 10;
// Height of a row until one has been measured (at the default zoom).
export const ROW_HEIGHT_GUESS = 28;

export interface SessionListProps {
  sessions: Session[];
  agents: Agent[];
  selectedId: string | null;
  onSelect: (sessionId: string) => void;
}

// The rows to draw, [first, end), of `total` rows of `rowHeight` pixels in a
// view of `viewHeight` pixels scrolled by `scrollTop`.
export function visibleRange(total: number, rowHeight: number, scrollTop: number, viewHeight: number): [number, number] {
  if (total <= WINDOW_FROM) return [0, total];
  const height = rowHeight > 0 ? rowHeight : ROW_HEIGHT_GUESS;
  const first = Math.max(0, Math.floor(scrollTop / height) - OVERSCAN);
  const end = Math.min(total, Math.ceil((scrollTop + Math.max(viewHeight, 0)) / height) + OVERSCAN);
  return [Math.min(first, end), end];
}

interface RowProps {
  session: Session;
  count: number;
  selected: boolean;
  need: AttentionEvent | undefined;
  // The blink phase, only for a row with attention: the others never re-render with it.
  blinkOn: boolean;
  onSelect: (sessionId: string) => void;
}

const SessionRow = memo(function SessionRow({ session, count, selected, need, blinkOn, onSelect }: RowProps) {
  const color = sessionColor(session.id);
  const frame = selected
    ? `${color.border} bg-[var(--bg-surface)]`
    : need
      ? "border-yellow-400/60 bg-yellow-400/5"
      : "border-transparent";
  const failed = failureOf(session.status) !== null;
  return (
    <button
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
});

export default function SessionList({ sessions, agents, selectedId, onSelect }: SessionListProps) {
  const attention = useAppStore(selectActiveAttention);
  const blinkOn = useBlink(Object.keys(attention).length > 0);
  const bySession = agentsBySession(agents);

  // Rows get one callback for the list's life, which calls the newest onSelect.
  const onSelectRef = useRef(onSelect);
  onSelectRef.current = onSelect;
  const select = useCallback((id: string) => onSelectRef.current(id), []);

  const viewRef = useRef<HTMLDivElement>(null);
  const rowsRef = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(0);
  const [rowHeight, setRowHeight] = useState(ROW_HEIGHT_GUESS);

  // The view's height follows the window; the row height follows the zoom.
  useLayoutEffect(() => {
    const view = viewRef.current;
    if (!view) return;
    const measure = () => {
      setViewHeight(view.clientHeight);
      const row = rowsRef.current?.querySelector<HTMLElement>("[data-session-id]");
      const height = row?.getBoundingClientRect().height ?? 0;
      if (height > 0) setRowHeight(height);
    };
    measure();
    const observer = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    observer?.observe(view);
    if (rowsRef.current) observer?.observe(rowsRef.current);
    return () => observer?.disconnect();
  }, [sessions.length === 0]);

  // The selected row stays in view as the selection moves.
  const selectedIndex = selectedId === null ? -1 : positionsById(sessions).get(selectedId) ?? -1;
  useLayoutEffect(() => {
    const view = viewRef.current;
    if (!view || selectedIndex < 0) return;
    const top = selectedIndex * rowHeight;
    const bottom = top + rowHeight;
    const height = view.clientHeight;
    let next = view.scrollTop;
    if (top < next) next = top;
    else if (height > 0 && bottom > next + height) next = bottom - height;
    if (next !== view.scrollTop) {
      view.scrollTop = next;
      setScrollTop(view.scrollTop);
    }
  }, [selectedIndex, rowHeight]);

  if (sessions.length === 0) {
    return <div className="min-h-0 flex-1 px-3 py-4 text-xs text-[var(--text-muted)]">No sessions yet</div>;
  }

  const [first, end] = visibleRange(sessions.length, rowHeight, scrollTop, viewHeight);
  const rows: JSX.Element[] = [];
  for (let i = first; i < end; i++) {
    const session = sessions[i];
    const need = attention[session.name];
    rows.push(
      <SessionRow
        key={session.id}
        session={session}
        count={bySession.get(session.id)?.length ?? 0}
        selected={session.id === selectedId}
        need={need}
        blinkOn={need ? blinkOn : true}
        onSelect={select}
      />,
    );
  }

  return (
    <div
      ref={viewRef}
      data-testid="session-list"
      className="custom-scrollbar min-h-0 flex-1 overflow-y-auto"
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
    >
      <div
        ref={rowsRef}
        className="flex flex-col"
        style={{ paddingTop: first * rowHeight, paddingBottom: (sessions.length - end) * rowHeight }}
      >
        {rows}
      </div>
    </div>
  );
}
