// The terminal area of a tab as a binary tree of tmux panes, its pure
// operations, and its copy in local storage.

export type SplitDirection = "h" | "v";
export type SplitSide = "left" | "right" | "top" | "bottom";

export type SplitLayout =
  | { type: "pane"; paneId: string }
  | { type: "split"; direction: SplitDirection; children: [SplitLayout, SplitLayout] };

export const leaf = (paneId: string): SplitLayout => ({ type: "pane", paneId });

export function split(direction: SplitDirection, first: SplitLayout, second: SplitLayout): SplitLayout {
  return { type: "split", direction, children: [first, second] };
}

export function collectPaneIds(tree: SplitLayout): string[] {
  if (tree.type === "pane") return [tree.paneId];
  return [...collectPaneIds(tree.children[0]), ...collectPaneIds(tree.children[1])];
}

export function splitAt(tree: SplitLayout, paneId: string, newPaneId: string, direction: SplitDirection): SplitLayout {
  if (tree.type === "pane") return tree.paneId === paneId ? split(direction, tree, leaf(newPaneId)) : tree;
  const [a, b] = tree.children;
  const na = splitAt(a, paneId, newPaneId, direction);
  const nb = splitAt(b, paneId, newPaneId, direction);
  return na === a && nb === b ? tree : { ...tree, children: [na, nb] };
}

// Leaves for which `drop` holds go; a split left with one child becomes that child.
function prune(tree: SplitLayout, drop: (paneId: string) => boolean): SplitLayout | null {
  if (tree.type === "pane") return drop(tree.paneId) ? null : tree;
  const [a, b] = tree.children;
  const na = prune(a, drop);
  const nb = prune(b, drop);
  if (na === null) return nb;
  if (nb === null) return na;
  return na === a && nb === b ? tree : { ...tree, children: [na, nb] };
}

export function removePane(tree: SplitLayout, paneId: string): SplitLayout | null {
  return prune(tree, (id) => id === paneId);
}

export function keepPanes(tree: SplitLayout, keep: ReadonlySet<string>): SplitLayout | null {
  return prune(tree, (id) => !keep.has(id));
}

export function placeBeside(
  tree: SplitLayout,
  targetPaneId: string,
  movedPaneId: string,
  direction: SplitDirection,
  movedFirst: boolean,
): SplitLayout {
  if (tree.type === "pane") {
    if (tree.paneId !== targetPaneId) return tree;
    const moved = leaf(movedPaneId);
    return movedFirst ? split(direction, moved, tree) : split(direction, tree, moved);
  }
  const [a, b] = tree.children;
  const na = placeBeside(a, targetPaneId, movedPaneId, direction, movedFirst);
  const nb = placeBeside(b, targetPaneId, movedPaneId, direction, movedFirst);
  return na === a && nb === b ? tree : { ...tree, children: [na, nb] };
}

// ---- checking a layout that came from outside ----

const PANE_ID = /^%\d+$/;
// Far beyond any layout a person builds; keeps a hand-made file from
// exhausting the stack.
const MAX_DEPTH = 64;

// A fresh copy of `value` when it is a well-formed layout (the two node kinds
// only, pane ids "%" and digits, no node reached twice, no pane twice), else
// null. Keys other than the node's own are dropped.
export function checkSplitLayout(value: unknown): SplitLayout | null {
  const seenNodes = new Set<object>();
  const seenPanes = new Set<string>();
  const walk = (node: unknown, depth: number): SplitLayout | null => {
    if (depth > MAX_DEPTH || typeof node !== "object" || node === null || Array.isArray(node)) return null;
    if (seenNodes.has(node)) return null;
    seenNodes.add(node);
    const n = node as Record<string, unknown>;
    if (n.type === "pane") {
      const id = n.paneId;
      if (typeof id !== "string" || !PANE_ID.test(id) || seenPanes.has(id)) return null;
      seenPanes.add(id);
      return leaf(id);
    }
    if (n.type === "split") {
      const { direction, children } = n;
      if ((direction !== "h" && direction !== "v") || !Array.isArray(children) || children.length !== 2) return null;
      const first = walk(children[0], depth + 1);
      const second = first && walk(children[1], depth + 1);
      return second ? split(direction, first!, second) : null;
    }
    return null;
  };
  return walk(value, 0);
}

// ---- local storage ----

export const splitsKey = (tabId: string) => "skiv-splits-" + tabId;

export function saveSplitLayout(tabId: string, layout: SplitLayout | null): void {
  try {
    if (layout) localStorage.setItem(splitsKey(tabId), JSON.stringify(layout));
    else localStorage.removeItem(splitsKey(tabId));
  } catch (err) {
    console.warn("[skiv] could not save the split layout:", err);
  }
}

// The saved layout of a tab, or null. Text that is not JSON, or JSON that is
// not a well-formed layout, is dropped from storage with a warning: a
// hand-edited entry must not break the page.
export function loadSplitLayout(tabId: string): SplitLayout | null {
  let text: string | null;
  try {
    text = localStorage.getItem(splitsKey(tabId));
  } catch {
    return null;
  }
  if (text === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = undefined;
  }
  const layout = checkSplitLayout(parsed);
  if (!layout) {
    console.warn(`[skiv] dropping a malformed saved split layout for tab ${tabId}`);
    try {
      localStorage.removeItem(splitsKey(tabId));
    } catch {
      // storage unavailable: nothing to drop
    }
  }
  return layout;
}
