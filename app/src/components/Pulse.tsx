// A mark that pulses: dimmed and bright by turns, in steps. A CSS animation
// would have the web view composite the whole window at every frame, which
// under software rendering costs most of a core for one small dot. The page's
// blink clock serves every mark and touches only the marks, twice a second.

import { useEffect, useRef, type ReactNode } from "react";
import { BLINK_MS, blinkOn, subscribeBlink } from "../lib/blink";

export const PULSE_STEP_MS = BLINK_MS;

export default function Pulse({ className = "", children }: { className?: string; children?: ReactNode }) {
  const ref = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    const mark = ref.current;
    if (!mark) return;
    const show = () => mark.toggleAttribute("data-dim", !blinkOn());
    const stop = subscribeBlink(show);
    show();
    return stop;
  }, []);
  return (
    <span ref={ref} className={`skiv-pulse ${className}`}>
      {children}
    </span>
  );
}
