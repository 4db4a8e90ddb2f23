// The tiles laid out to fill the view: equal columns, equal rows, no scroll.

import type { ReactNode } from "react";
import Kbd from "../../components/Kbd";
import { gridColumns } from "./gridMoves";

export function TileGrid({ count, children }: { count: number; children: ReactNode }) {
  const columns = gridColumns(count);
  const rows = Math.max(1, Math.ceil(count / columns));
  return (
    <div
      data-testid="tile-grid"
      data-columns={columns}
      className="grid min-h-0 flex-1 gap-2 overflow-hidden p-2"
      style={{
        gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
        gridTemplateRows: `repeat(${rows}, minmax(0, 1fr))`,
      }}
    >
      {children}
    </div>
  );
}

// One hint of a footer: key caps, then the words.
export type Hint = [keys: string[], words: string];

export function HintBar({ hints }: { hints: Hint[] }) {
  return (
    <div className="flex h-7 shrink-0 items-center gap-4 border-t border-[var(--border-subtle)] bg-[var(--bg-card)] px-3 font-mono text-[11px] text-[var(--text-muted)]">
      {hints.map(([keys, words]) => (
        <span key={words} className="flex items-center gap-1">
          {keys.map((k) => (
            <Kbd key={k}>{k}</Kbd>
          ))}
          {words}
        </span>
      ))}
    </div>
  );
}

export function EmptyGrid({ title, hint }: { title: string; hint: string }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 text-sm text-[var(--text-muted)]">
      <div>{title}</div>
      <div>
        <Kbd>⌘</Kbd>
        {hint}
      </div>
    </div>
  );
}
