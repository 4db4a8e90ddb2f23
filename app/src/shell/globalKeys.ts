// The application's global keys. They run in the capture phase, before any
// view; ⌘ is the meta key or the control key. A key acted on here has its
// default prevented, which also keeps it from the focused terminal (the
// terminal ignores such keys); every other key passes untouched.

import type { StoreApi } from "zustand/vanilla";
import { DEFAULT_VIEW_STATE, primaryPaneOf, type AppStore } from "../store/appStore";
import { stepAction, tabStep, type OpenPane, type OpenSession } from "./actions";
import { isTabKey } from "../lib/keys";
import { zoomIn, zoomOut } from "../lib/zoom";

export interface GlobalKeyContext {
  store: StoreApi<AppStore>;
  togglePalette(): void;
  togglePicker(): void;
  requestCloseTab(tabId: string): void;
  setZoom(update: (zoom: number) => number): void;
  openSession: OpenSession;
  openPane: OpenPane;
}

export function handleGlobalKey(event: KeyboardEvent, ctx: GlobalKeyContext): void {
  const { store } = ctx;
  const key = event.key;

  if (event.ctrlKey && isTabKey(event)) {
    event.preventDefault();
    tabStep(store, event.shiftKey ? -1 : 1);
    return;
  }
  if (!(event.metaKey || event.ctrlKey)) return;

  const s = store.getState();
  const tabId = s.activeTabId;
  const view = (tabId && s.viewStates[tabId]) || DEFAULT_VIEW_STATE;
  const consume = (act: () => void) => {
    event.preventDefault();
    act();
  };

  switch (key) {
    case "1":
      return consume(() => s.setViewMode("dashboard"));
    case "2":
      return consume(() => s.setViewMode("overview"));
    case "3":
      return consume(() => {
        if (tabId && s.selectedSessionIds[tabId]) s.setViewMode("session");
      });
    case "4":
      return consume(() => {
        if (view.viewingFile) s.setViewMode("file");
      });
    case "d":
    case "D": {
      const terminalShown = view.viewMode === "terminal" && !!view.terminalPaneId;
      const scratch = tabId ? s.standalonePanes[tabId] : undefined;
      // Left to the page (and the terminal) when there is nothing to split.
      if (!terminalShown && !scratch) return;
      return consume(() => void s.splitPane(event.shiftKey ? "v" : "h"));
    }
    case "]":
    case "[": {
      const step = key === "]" ? 1 : -1;
      if (event.shiftKey) return consume(() => tabStep(store, step));
      return consume(() => stepAction(store, step, ctx.openSession, ctx.openPane));
    }
    case "}":
      return consume(() => tabStep(store, 1));
    case "{":
      return consume(() => tabStep(store, -1));
    case "k":
      return consume(ctx.togglePalette);
    case "t":
      return consume(ctx.togglePicker);
    case ",":
      return consume(() => s.setViewMode("settings"));
    case "w":
      return consume(() => {
        const primary = primaryPaneOf(view, tabId ? s.standalonePanes[tabId] : undefined);
        if (view.splitLayout && view.focusedPaneId && view.focusedPaneId !== primary) {
          void s.closeSplitPane(view.focusedPaneId);
        } else if (tabId && s.tabs.length >= 2) {
          ctx.requestCloseTab(tabId);
        }
      });
    case "=":
    case "+":
      return consume(() => ctx.setZoom(zoomIn));
    case "-":
      return consume(() => ctx.setZoom(zoomOut));
    case "0":
      return consume(() => ctx.setZoom(() => 1));
  }
}
