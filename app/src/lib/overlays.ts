// Which overlays (dialogs, the palette, the picker) are open, and the views'
// single keys, which stand aside while any overlay is open: Enter on a
// confirmation's button confirms it and nothing underneath.

import { useEffect, useRef, useSyncExternalStore } from "react";

let openCount = 0;
const watchers = new Set<() => void>();

function changed(delta: number) {
  openCount += delta;
  watchers.forEach((w) => w());
}

export function isOverlayOpen(): boolean {
  return openCount > 0;
}

// Counts the calling overlay as open while `open` is true.
export function useOverlay(open: boolean): void {
  useEffect(() => {
    if (!open) return;
    changed(1);
    return () => changed(-1);
  }, [open]);
}

export function useOverlayOpen(): boolean {
  return useSyncExternalStore(
    (watch) => {
      watchers.add(watch);
      return () => watchers.delete(watch);
    },
    isOverlayOpen,
  );
}

export interface ViewKeyOptions {
  // Listen at all (a view that has nothing to move through passes false).
  enabled?: boolean;
  // Also take keys pressed with Meta, Ctrl or Alt held.
  withModifiers?: boolean;
  // Also take keys typed into inputs, text areas and selection boxes.
  fromFields?: boolean;
}

function fromField(event: KeyboardEvent): boolean {
  const target = event.target;
  if (!(target instanceof HTMLElement)) return false;
  const tag = target.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || target.isContentEditable;
}

// A view's own keys, on the window while the view is shown.
export function useViewKeys(handler: (event: KeyboardEvent) => void, options: ViewKeyOptions = {}): void {
  const { enabled = true, withModifiers = false, fromFields = false } = options;
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled) return;
    const listener = (event: KeyboardEvent) => {
      if (isOverlayOpen()) return;
      if (!withModifiers && (event.metaKey || event.ctrlKey || event.altKey)) return;
      if (!fromFields && fromField(event)) return;
      latest.current(event);
    };
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, [enabled, withModifiers, fromFields]);
}
