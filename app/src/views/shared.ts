// What the views share: the properties the shell gives each view and overlay,
// and the small helpers more than one view uses. Views import from here, never
// from slots.tsx or from one another, so the import graph stays without a circle.

import type { OpenPane, OpenSession } from "../shell/actions";
import type { Session } from "../lib/types";
import { isActiveSession } from "../store/appStore";
import type { TileItem } from "./grids/OverviewTile";

export interface OpenActions {
  onOpenTerminal: OpenSession;
  onOpenTerminalDirect: OpenPane;
}

export interface PaletteAction {
  id: string;
  label: string;
  category: string;
  shortcut?: string;
  handler: () => void;
}

export interface CommandPaletteProps {
  open: boolean;
  onClose: () => void;
  extraActions: PaletteAction[];
}

export interface DirectoryPickerProps {
  open: boolean;
  onClose: () => void;
  onSelect: (path: string) => void;
}

export interface FileViewProps {
  relativePath: string;
  content: string;
  onClose: () => void;
  onClear?: () => void;
}

// Keeps an index within a list of `length` rows.
export function clampIndex(index: number, length: number): number {
  return length === 0 ? 0 : Math.min(Math.max(index, 0), length - 1);
}

export function sessionTile(session: Session): TileItem {
  return {
    id: session.id,
    name: session.name,
    label: session.name,
    kind: "session",
    isMain: session.is_main,
    active: isActiveSession(session),
    paneId: null,
    sessionName: session.name,
    tmuxWindow: session.tmux_window,
  };
}
