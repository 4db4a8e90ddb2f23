// A tab's terminal area divided into panes: draws the split tree, focuses and
// closes panes, and moves a pane beside another by dragging its header.

import { createContext, useContext, useEffect, useRef, useState } from "react";
import type { SplitLayout, SplitSide } from "../store/splitLayout";
import TerminalPane from "./TerminalPane";

export interface SplitViewProps {
  layout: SplitLayout;
  focusedPaneId: string | null;
  primaryPaneId: string | null;
  onFocusPane: (paneId: string) => void;
  onClosePane: (paneId: string) => void;
  onMovePaneTo: (movedPaneId: string, targetPaneId: string, side: SplitSide) => void;
}

interface DropTarget {
  paneId: string;
  side: SplitSide;
}

interface DragState {
  dragged: string | null;
  target: DropTarget | null;
  startDrag: (paneId: string) => void;
}

const DragContext = createContext<DragState>({ dragged: null, target: null, startDrag: () => {} });

// The pane under the pointer and the side of it the pointer is nearest to.
export function dropTargetAt(x: number, y: number, dragged: string): DropTarget | null {
  for (const el of document.querySelectorAll<HTMLElement>("[data-split-pane-id]")) {
    const box = el.getBoundingClientRect();
    if (x < box.left || x > box.right || y < box.top || y > box.bottom) continue;
    const paneId = el.dataset.splitPaneId!;
    if (paneId === dragged) return null;
    const dx = (x - box.left) / box.width - 0.5;
    const dy = (y - box.top) / box.height - 0.5;
    const side: SplitSide = Math.abs(dx) > Math.abs(dy) ? (dx < 0 ? "left" : "right") : dy < 0 ? "top" : "bottom";
    return { paneId, side };
  }
  return null;
}

export default function SplitView({ onMovePaneTo, ...props }: SplitViewProps) {
  const [dragged, setDragged] = useState<string | null>(null);
  const [target, setTarget] = useState<DropTarget | null>(null);
  const live = useRef({ dragged, target, onMovePaneTo });
  live.current = { dragged, target, onMovePaneTo };

  useEffect(() => {
    const onMove = (event: PointerEvent) => {
      const d = live.current.dragged;
      if (d) setTarget(dropTargetAt(event.clientX, event.clientY, d));
    };
    const onUp = () => {
      const { dragged: d, target: t, onMovePaneTo: move } = live.current;
      if (d && t && t.paneId !== d) move(d, t.paneId, t.side);
      setDragged(null);
      setTarget(null);
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
    return () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
    };
  }, []);

  return (
    <DragContext.Provider value={{ dragged, target, startDrag: setDragged }}>
      <div className="flex h-full w-full">
        <SplitNode node={props.layout} {...props} />
      </div>
    </DragContext.Provider>
  );
}

export interface SplitNodeProps extends Omit<SplitViewProps, "onMovePaneTo" | "layout"> {
  node: SplitLayout;
}

const OVERLAY_HALF: Record<SplitSide, string> = {
  left: "left-0 top-0 h-full w-1/2",
  right: "right-0 top-0 h-full w-1/2",
  top: "left-0 top-0 h-1/2 w-full",
  bottom: "left-0 bottom-0 h-1/2 w-full",
};

export function SplitNode({ node, ...props }: SplitNodeProps) {
  const drag = useContext(DragContext);
  if (node.type === "split") {
    const row = node.direction === "h";
    return (
      <div className={"flex min-h-0 min-w-0 flex-1 " + (row ? "flex-row" : "flex-col")}>
        <div className="flex min-h-0 min-w-0 flex-1 basis-0">
          <SplitNode node={node.children[0]} {...props} />
        </div>
        <div className={"shrink-0 bg-[var(--border-subtle)] " + (row ? "w-px" : "h-px")} />
        <div className="flex min-h-0 min-w-0 flex-1 basis-0">
          <SplitNode node={node.children[1]} {...props} />
        </div>
      </div>
    );
  }

  const { paneId } = node;
  const focused = props.focusedPaneId === paneId;
  const isTarget = drag.target?.paneId === paneId;
  const isDragged = drag.dragged === paneId;
  return (
    <div
      data-split-pane-id={paneId}
      onClick={() => props.onFocusPane(paneId)}
      className={
        "relative flex min-h-0 min-w-0 flex-1 flex-col " +
        (isDragged ? "opacity-40 " : "") +
        (focused && !isTarget ? "ring-1 ring-inset ring-[rgba(0,200,255,0.3)]" : "")
      }
    >
      <div
        onPointerDown={(event) => {
          if (event.button !== 0) return;
          event.preventDefault();
          drag.startDrag(paneId);
        }}
        className={
          "flex h-6 shrink-0 select-none items-center gap-2 border-b border-[var(--border-subtle)] bg-[var(--bg-card)] px-2 font-mono text-[10px] " +
          (focused ? "text-[var(--text-secondary)] " : "text-[var(--text-muted)] ") +
          (isDragged ? "cursor-grabbing" : "cursor-grab")
        }
      >
        <span>⡇</span>
        <span>Shell</span>
        {paneId !== props.primaryPaneId && (
          <button
            type="button"
            aria-label="Close pane"
            onPointerDown={(event) => event.stopPropagation()}
            onClick={(event) => {
              event.stopPropagation();
              props.onClosePane(paneId);
            }}
            className="ml-auto hover:text-red-400"
          >
            ✕
          </button>
        )}
      </div>
      <div className="relative min-h-0 flex-1">
        <TerminalPane paneId={paneId} />
      </div>
      {isTarget && (
        <div
          className={
            "pointer-events-none absolute border-2 border-[rgba(0,200,255,0.5)] bg-[rgba(0,200,255,0.15)] " +
            OVERLAY_HALF[drag.target!.side]
          }
        />
      )}
    </div>
  );
}
