// One button per open workspace, reorderable by dragging, with a "+" for a
// new tab.

import { useEffect, useRef, useState } from "react";
import { useAppStore } from "../store/appStore";
import Kbd from "./Kbd";
import Pulse from "./Pulse";

export interface TabBarProps {
  onNewTab: () => void;
  onCloseTab?: (tabId: string) => void;
}

const DRAG_THRESHOLD = 5;

interface Drag {
  tabId: string;
  startX: number;
  active: boolean;
  targetId: string | null;
}

function tabAt(x: number): string | null {
  for (const el of document.querySelectorAll<HTMLElement>("[data-tab-id]")) {
    const box = el.getBoundingClientRect();
    if (x >= box.left && x <= box.right) return el.dataset.tabId ?? null;
  }
  return null;
}

export default function TabBar({ onNewTab, onCloseTab }: TabBarProps) {
  const tabs = useAppStore((s) => s.tabs);
  const activeTabId = useAppStore((s) => s.activeTabId);
  const attention = useAppStore((s) => s.attention);
  const setActiveTab = useAppStore((s) => s.setActiveTab);
  const closeTab = useAppStore((s) => s.closeTab);
  const reorderTabs = useAppStore((s) => s.reorderTabs);

  const [drag, setDrag] = useState<Drag | null>(null);
  const dragRef = useRef<Drag | null>(null);
  // The click that ends a drag is not a click on a tab.
  const swallowClick = useRef(false);

  const update = (next: Drag | null) => {
    dragRef.current = next;
    setDrag(next);
  };

  useEffect(() => {
    if (!drag) return;
    const onMove = (event: PointerEvent) => {
      const d = dragRef.current;
      if (!d) return;
      if (!d.active && Math.abs(event.clientX - d.startX) < DRAG_THRESHOLD) return;
      if (!d.active) swallowClick.current = true;
      const over = tabAt(event.clientX);
      update({ ...d, active: true, targetId: over === d.tabId ? null : over });
    };
    const onUp = () => {
      const d = dragRef.current;
      if (d?.active && d.targetId) reorderTabs(d.tabId, d.targetId);
      update(null);
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
    return () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
    };
  }, [drag !== null, reorderTabs]);

  if (tabs.length === 0) return null;
  const closable = tabs.length >= 2;

  return (
    <div
      data-testid="workspace-tabs"
      className="flex h-8 shrink-0 items-stretch border-b border-[var(--border-subtle)] bg-[var(--bg-secondary)] font-mono text-xs"
    >
      <div className="flex min-w-0 items-stretch overflow-x-auto">
        {tabs.map((tab) => {
          const active = tab.id === activeTabId;
          const alert = !active && Object.keys(attention[tab.id] ?? {}).length > 0;
          const dragged = drag?.active && drag.tabId === tab.id;
          const target = drag?.active && drag.targetId === tab.id;
          return (
            <button
              key={tab.id}
              type="button"
              data-tab-id={tab.id}
              title={tab.root}
              onPointerDown={(event) => {
                if (closable && event.button === 0) update({ tabId: tab.id, startX: event.clientX, active: false, targetId: null });
              }}
              onClick={() => {
                if (swallowClick.current) {
                  swallowClick.current = false;
                  return;
                }
                void setActiveTab(tab.id);
              }}
              className={
                "group relative flex shrink-0 items-center gap-1.5 border-r border-[var(--border-subtle)] px-3 " +
                (active
                  ? "text-[var(--text-primary)] shadow-[inset_0_-2px_0_var(--brand-cyan)]"
                  : "text-[var(--text-muted)] hover:text-[var(--text-secondary)]") +
                (dragged ? " scale-95 opacity-30" : "") +
                (target ? " border-l-2 border-l-[var(--brand-cyan)] bg-[rgba(0,200,255,0.1)]" : "")
              }
            >
              {alert && <Pulse className="h-1.5 w-1.5 rounded-full bg-yellow-400" />}
              <span data-testid="tab-name" className="max-w-[120px] truncate">{tab.name}</span>
              {closable && (
                <span
                  role="button"
                  aria-label={`Close ${tab.name}`}
                  onPointerDown={(event) => event.stopPropagation()}
                  onClick={(event) => {
                    event.stopPropagation();
                    if (onCloseTab) onCloseTab(tab.id);
                    else void closeTab(tab.id);
                  }}
                  className="invisible ml-1 text-[10px] text-[var(--text-muted)] hover:text-red-400 group-hover:visible"
                >
                  ✕
                </span>
              )}
            </button>
          );
        })}
        <button
          type="button"
          title="New workspace tab (⌘T)"
          onClick={onNewTab}
          className="px-3 text-[var(--text-muted)] hover:text-[var(--text-primary)]"
        >
          +
        </button>
      </div>
      <div className="ml-auto flex shrink-0 items-center gap-1 px-3 text-[10px] text-[var(--text-muted)]">
        <Kbd>⌘</Kbd>
        <span>T new tab</span>
      </div>
    </div>
  );
}
