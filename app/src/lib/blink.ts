// One blink clock for the whole page. Every mark that blinks (tiles, session
// rows, the status bar, pulsing dots) flips in the same tick, so the web view
// paints and composites the window twice a second however many marks blink;
// with a timer each, ten tiles out of step made it twenty times a second,
// which under software rendering cost most of a core.

import { useSyncExternalStore } from "react";

export const BLINK_MS = 500;

let on = true;
let timer: ReturnType<typeof setInterval> | null = null;
const listeners = new Set<() => void>();

function tick(): void {
  on = !on;
  for (const listener of listeners) listener();
}

// Runs the clock while anyone listens; it starts on, and starts on again
// once nobody listened.
export function subscribeBlink(listener: () => void): () => void {
  listeners.add(listener);
  timer ??= setInterval(tick, BLINK_MS);
  return () => {
    listeners.delete(listener);
    if (listeners.size > 0 || timer === null) return;
    clearInterval(timer);
    timer = null;
    on = true;
  };
}

export function blinkOn(): boolean {
  return on;
}

const idle = () => () => {};

// The page's blink phase while `active`; on, and no re-render, otherwise.
export function useBlink(active: boolean): boolean {
  return useSyncExternalStore(active ? subscribeBlink : idle, () => (active ? on : true));
}
