import type { ReactNode } from "react";

// A key cap in hints.
export default function Kbd({ children }: { children: ReactNode }) {
  return (
    <kbd className="rounded border border-[var(--border-accent)] bg-[var(--bg-elevated)] px-1 font-mono text-[10px] leading-4 text-[var(--text-secondary)]">
      {children}
    </kbd>
  );
}
