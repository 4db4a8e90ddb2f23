// One session's tile beside a tile per agent pane of that session.

import { useEffect, useMemo, useState } from "react";
import ConfirmDialog from "../../components/dialogs/ConfirmDialog";
import { callBackend } from "../../lib/backend";
import type { Agent } from "../../lib/types";
import { useViewKeys } from "../../lib/overlays";
import {
  agentsBySession,
  selectActiveAttention,
  selectActiveState,
  selectSelectedSessionId,
  useAppStore,
} from "../../store/appStore";
import { sessionTile, type OpenActions } from "../shared";
import { gridColumns, gridMoveOf, moveSelection } from "./gridMoves";
import OverviewTile, { type TileItem } from "./OverviewTile";
import { EmptyGrid, HintBar, TileGrid } from "./TileGrid";

const NO_AGENTS: Agent[] = [];

export function agentTile(agent: Agent): TileItem {
  return {
    id: agent.id,
    name: agent.name,
    label: agent.name,
    kind: "agent",
    active: agent.status === "Running",
    paneId: agent.tmux_pane,
    sessionName: null,
  };
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export default function SessionGrid({ onOpenTerminal, onOpenTerminalDirect }: OpenActions) {
  const state = useAppStore(selectActiveState);
  const attention = useAppStore(selectActiveAttention);
  const selectedSessionId = useAppStore(selectSelectedSessionId);
  const activeTabId = useAppStore((s) => s.activeTabId);
  const setViewMode = useAppStore((s) => s.setViewMode);

  const session = state?.sessions.find((s) => s.id === selectedSessionId) ?? null;
  const agents = useMemo(
    () => (session && state ? agentsBySession(state.agents).get(session.id) ?? NO_AGENTS : NO_AGENTS),
    [session, state],
  );
  const items = useMemo(
    () => (session ? [sessionTile(session), ...agents.filter((a) => a.tmux_pane).map(agentTile)] : []),
    [session, agents],
  );

  const [index, setIndex] = useState(0);
  const [killRequest, setKillRequest] = useState<TileItem | null>(null);
  const selected = items.length > 0 ? Math.min(index, items.length - 1) : 0;
  const columns = gridColumns(items.length);

  useEffect(() => {
    if (index !== selected) setIndex(selected);
  }, [index, selected]);

  const open = (item: TileItem) => {
    if (!session) return;
    if (item.kind === "session") void onOpenTerminal(session.name);
    else if (item.paneId) onOpenTerminalDirect(item.paneId, item.label, session.id);
  };

  // The kill confirmation counts as an overlay: no key reaches the grid while it is open.
  useViewKeys(
    (event) => {
      const move = gridMoveOf(event.key);
      if (move) {
        event.preventDefault();
        setIndex(moveSelection(move, selected, items.length, columns));
        return;
      }
      switch (event.key) {
        case "Enter":
          event.preventDefault();
          open(items[selected]);
          return;
        case "Backspace":
        case "Delete":
          event.preventDefault();
          if (items[selected].kind === "agent") setKillRequest(items[selected]);
          return;
        case "Escape":
          event.preventDefault();
          setViewMode("dashboard");
          return;
      }
    },
    { enabled: items.length > 0 },
  );

  if (!session) {
    return <EmptyGrid title="No session selected" hint="1 for dashboard, select a session first" />;
  }

  return (
    <div data-testid="session-grid" className="flex h-full flex-col">
      <div className="flex h-8 shrink-0 items-center gap-2 border-b border-[var(--border-subtle)] bg-[var(--bg-card)] px-3 font-mono text-[11px]">
        <span data-testid="session-grid-name" className="text-[var(--text-primary)]">
          {session.is_main ? "★ " : ""}
          {session.name}
        </span>
        <span data-testid="session-grid-count" className="ml-auto text-[var(--text-muted)]">
          {plural(items.length, "tile")}
          {agents.length > 0 ? ` · ${plural(agents.length, "agent")}` : ""}
        </span>
      </div>
      <TileGrid count={items.length}>
        {items.map((item, i) => (
          <OverviewTile
            key={item.id}
            item={item}
            attention={item.kind === "session" ? (attention[item.name] ?? null) : null}
            selected={i === selected}
            onClick={() => {
              setIndex(i);
              open(item);
            }}
          />
        ))}
      </TileGrid>
      <HintBar
        hints={[
          [[], "h/j/k/l navigate"],
          [["⏎"], " open terminal"],
          [["⌫"], " kill agent"],
          [[], "esc dashboard"],
          [["⌘"], "2 all sessions"],
        ]}
      />
      <ConfirmDialog
        open={killRequest !== null}
        onClose={() => setKillRequest(null)}
        title="Kill Agent"
        message={`Kill agent "${killRequest?.name ?? ""}"? This will close its terminal.`}
        confirmLabel="Kill"
        destructive
        onConfirm={async () => {
          if (!killRequest || !activeTabId) return;
          await callBackend("kill_agent", { agentId: killRequest.id, workspaceId: activeTabId });
          await callBackend("refresh_state", { workspaceId: activeTabId });
        }}
      />
    </div>
  );
}
