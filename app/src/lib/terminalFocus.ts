// Where the keyboard goes among the mounted terminals: to the pane the store
// has focused, never simply to the terminal that started last, and back to
// that pane when an overlay closes.

import { isOverlayOpen } from "./overlays";

const terminals = new Map<string, () => void>();
let keyboardPane: string | null = null;
let pending: ReturnType<typeof setTimeout> | null = null;

// The focus moves once the key event that led here is over: the keypress
// that follows an Escape or Enter which closed a dialog (WebKit sends one
// for Escape) must not reach the terminal and type into the shell.
function focusSoon(): void {
  if (pending !== null) clearTimeout(pending);
  pending = setTimeout(() => {
    pending = null;
    if (keyboardPane === null || isOverlayOpen()) return;
    terminals.get(keyboardPane)?.();
  }, 0);
}

// A mounted terminal of `paneId`; it takes the keyboard when its pane is the
// one the keyboard belongs to. Returns the unregistration.
export function registerTerminal(paneId: string, focus: () => void): () => void {
  terminals.set(paneId, focus);
  if (paneId === keyboardPane) focusSoon();
  return () => {
    if (terminals.get(paneId) === focus) terminals.delete(paneId);
  };
}

// The pane that has the keyboard (null: none of the terminals); its
// terminal takes the focus, unless an overlay is open.
export function setKeyboardPane(paneId: string | null): void {
  keyboardPane = paneId;
  focusSoon();
}
