// The command palette's actions that come from the shell: one per live
// session, refresh, a new tab and the settings. Only for a tab with a state.

import { callBackend } from "../lib/backend";
import type { WorkspaceState } from "../lib/types";
import { isLiveSession } from "../store/appStore";
import type { PaletteAction } from "../views/shared";

export interface PaletteContext {
  tabId: string;
  state: WorkspaceState;
  close: () => void;
  openSession: (name: string) => void;
  openPicker: () => void;
  showSettings: () => void;
}

export function shellPaletteActions(ctx: PaletteContext): PaletteAction[] {
  const sessions = ctx.state.sessions.filter(isLiveSession).map<PaletteAction>((session) => ({
    id: "open-session-" + session.id,
    label: "Open terminal: " + session.name,
    category: "Sessions",
    handler: () => {
      ctx.openSession(session.name);
      ctx.close();
    },
  }));
  return [
    ...sessions,
    {
      id: "refresh",
      label: "Refresh workspace state",
      category: "Utility",
      handler: () => {
        callBackend("refresh_state", { workspaceId: ctx.tabId }).catch((err) =>
          console.error("[skiv] refresh_state failed:", err),
        );
        ctx.close();
      },
    },
    {
      id: "new-tab",
      label: "Open new workspace tab",
      category: "Tabs",
      shortcut: "⌘ T",
      handler: () => {
        ctx.close();
        ctx.openPicker();
      },
    },
    {
      id: "settings",
      label: "Open Settings",
      category: "Utility",
      shortcut: "⌘ ,",
      handler: () => {
        ctx.close();
        ctx.showSettings();
      },
    },
  ];
}
