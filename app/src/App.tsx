// The page's frame. It lists the open workspaces once it has mounted; the
// views that fill it come later.
import { useEffect, useState } from "react";
import { callBackend } from "./lib/backend";

interface WorkspaceTab {
  id: string;
  name: string;
  root: string;
  is_active: boolean;
}

export default function App() {
  const [tabs, setTabs] = useState<WorkspaceTab[] | null>(null);

  useEffect(() => {
    let live = true;
    callBackend<WorkspaceTab[]>("list_workspace_tabs")
      .then((result) => {
        if (live) setTabs(Array.isArray(result) ? result : []);
      })
      .catch((error) => {
        console.error("[skiv] list_workspace_tabs failed:", String(error));
        if (live) setTabs([]);
      });
    return () => {
      live = false;
    };
  }, []);

  return (
    <div className="flex h-screen w-screen flex-col bg-[var(--bg-primary)] font-sans text-[var(--text-primary)]">
      <header className="flex h-10 shrink-0 items-center gap-4 border-b border-[var(--border-subtle)] px-4">
        <span className="text-gradient text-sm font-semibold tracking-wide">Skiv</span>
        <nav className="flex min-w-0 gap-1 overflow-x-auto" data-testid="workspace-tabs">
          {(tabs ?? []).map((tab) => (
            <span
              key={tab.id}
              title={tab.root}
              className={
                "truncate rounded px-2 py-0.5 text-xs " +
                (tab.is_active
                  ? "bg-[var(--bg-elevated)] text-[var(--text-primary)]"
                  : "text-[var(--text-muted)]")
              }
            >
              {tab.name}
            </span>
          ))}
        </nav>
      </header>
      <main className="bg-dot-grid flex flex-1 items-center justify-center">
        {tabs !== null && tabs.length === 0 && (
          <p className="text-sm text-[var(--text-muted)]">No workspace open</p>
        )}
      </main>
    </div>
  );
}
