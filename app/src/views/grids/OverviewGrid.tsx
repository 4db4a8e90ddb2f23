// Every session of the workspace as a live tile, to watch all agents at once
// and open one.

import { useEffect, useMemo, useState } from "react";
import { useViewKeys } from "../../lib/overlays";
import {
  isLiveSession,
  selectActiveAttention,
  selectActiveState,
  selectSelectedSessionId,
  useAppStore,
} from "../../store/appStore";
import { sessionTile, type OpenActions } from "../shared";
import { gridColumns, gridMoveOf, moveSelection } from "./gridMoves";
import OverviewTile from "./OverviewTile";
import { EmptyGrid, HintBar, TileGrid } from "./TileGrid";

export default function OverviewGrid({ onOpenTerminal }: Pick<OpenActions, "onOpenTerminal">) {
  const state = useAppStore(selectActiveState);
  const attention = useAppStore(selectActiveAttention);
  const selectedSessionId = useAppStore(selectSelectedSessionId);
  const selectSession = useAppStore((s) => s.selectSession);

  const items = useMemo(() => (state?.sessions ?? []).filter(isLiveSession).map(sessionTile), [state]);
  const [index, setIndex] = useState(() => Math.max(0, items.findIndex((i) => i.id === selectedSessionId)));
  // The store's selection leads: the palette or a key may select a session
  // while the overview shows, and the grid must not pull it back. The index
  // only keeps the place for when the selected session is gone.
  const storeAt = items.findIndex((i) => i.id === selectedSessionId);
  const selected = storeAt >= 0 ? storeAt : items.length > 0 ? Math.min(index, items.length - 1) : 0;
  const columns = gridColumns(items.length);

  useEffect(() => {
    if (index !== selected) setIndex(selected);
  }, [index, selected]);

  // The overview moves the dashboard's selection with it.
  const selectedItemId = items[selected]?.id;
  useEffect(() => {
    if (selectedItemId && selectedItemId !== selectedSessionId) selectSession(selectedItemId);
  }, [selectedItemId, selectedSessionId, selectSession]);

  const select = (i: number) => {
    setIndex(i);
    selectSession(items[i].id);
  };

  useViewKeys(
    (event) => {
      const move = gridMoveOf(event.key);
      if (move) {
        event.preventDefault();
        select(moveSelection(move, selected, items.length, columns));
      } else if (event.key === "Enter") {
        event.preventDefault();
        void onOpenTerminal(items[selected].name);
      }
    },
    { enabled: items.length > 0 },
  );

  if (items.length === 0) {
    return <EmptyGrid title="No sessions to display" hint="1 for dashboard, then n to create" />;
  }

  return (
    <div data-testid="overview-grid" className="flex h-full flex-col">
      <TileGrid count={items.length}>
        {items.map((item, i) => (
          <OverviewTile
            key={item.id}
            item={item}
            attention={attention[item.name] ?? null}
            selected={i === selected}
            onClick={() => {
              select(i);
              void onOpenTerminal(item.name);
            }}
          />
        ))}
      </TileGrid>
      <HintBar
        hints={[
          [[], "h/j/k/l navigate"],
          [["⏎"], " open session"],
          [["⌘"], "1 dashboard"],
        ]}
      />
    </div>
  );
}
