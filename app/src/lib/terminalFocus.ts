// Where the keyboard goes among the mounted terminals: to the pane the store
// has focused, never simply to the terminal that started last, and back to
// that pane when an overlay closes.

import { isOverlayOpen } from "./overlays";

const terminals = new Map<string, () => void>();
let keyboardPane: string | null = null;

function focusKeyboardPane(): void {
  if (keyboardPane === null || isOverlayOpen()) return;
  terminals.get(keyboardPane)?.();
}

// A mounted terminal of `paneId`; it takes the keyboard at once when its pane
// is the one the keyboard belongs to. Returns the unregistration.
export function registerTerminal(paneId: string, focus: () => void): () => void {
  terminals.set(paneId, focus);
  if (paneId === keyboardPane && !isOverlayOpen()) focus();
  return () => {
    if (terminals.get(paneId) === focus) terminals.delete(paneId);
  };
}

// The pane that has the keyboard (null: none of the terminals); its
// terminal takes the focus now, unless an overlay is open.
export function setKeyboardPane(paneId: string | null): void {
  keyboardPane = paneId;
  focusKeyboardPane();
}
