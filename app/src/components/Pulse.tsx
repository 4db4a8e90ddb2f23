// A mark that pulses: dimmed and bright by turns, in steps. A CSS animation
// would have the web view composite the whole window at every frame, which
// under software rendering costs most of a core for one small dot. One timer
// serves every mark and touches only the marks, twice a second.

import { useEffect, useRef, type ReactNode } from "react";

export const PULSE_STEP_MS = 500;

const marks = new Set<HTMLElement>();
let dim = false;
let timer: ReturnType<typeof setInterval> | null = null;

function step(): void {
  dim = !dim;
  for (const mark of marks) mark.toggleAttribute("data-dim", dim);
}

export default function Pulse({ className = "", children }: { className?: string; children?: ReactNode }) {
  const ref = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    const mark = ref.current;
    if (!mark) return;
    mark.toggleAttribute("data-dim", dim);
    marks.add(mark);
    timer ??= setInterval(step, PULSE_STEP_MS);
    return () => {
      marks.delete(mark);
      if (marks.size > 0 || timer === null) return;
      clearInterval(timer);
      timer = null;
      dim = false;
    };
  }, []);
  return (
    <span ref={ref} className={`skiv-pulse ${className}`}>
      {children}
    </span>
  );
}
