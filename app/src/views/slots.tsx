// The views and overlays that plug into the application shell, with the
// properties the shell gives each. A view that is not part of this build yet
// is null here, and the shell shows an empty placeholder in its place; to add
// one, import it here and set its entry.
//
// A view's own single keys go through useViewKeys, and every overlay counts
// itself open with useOverlay (Modal does), so that no view acts on a key
// meant for a dialog or the palette (lib/overlays.ts).

import type { ComponentType } from "react";
import CommandPalette from "./CommandPalette";
import Dashboard from "./Dashboard";
import DirectoryPicker from "./DirectoryPicker";
import FileView from "./FileView";
import OverviewGrid from "./grids/OverviewGrid";
import SessionGrid from "./grids/SessionGrid";
import SettingsView from "./settings/SettingsView";
import type { CommandPaletteProps, DirectoryPickerProps, FileViewProps, OpenActions } from "./shared";
import ToastLayer from "./ToastLayer";

export interface ShellViews {
  // View modes of a workspace tab.
  Dashboard: ComponentType<OpenActions> | null;
  OverviewGrid: ComponentType<Pick<OpenActions, "onOpenTerminal">> | null;
  SessionGrid: ComponentType<OpenActions> | null;
  FileView: ComponentType<FileViewProps> | null;
  SettingsView: ComponentType | null;
  // Overlays. The toast layer keeps its own list (and its attention
  // subscription) and draws it; the shell mounts one instance.
  CommandPalette: ComponentType<CommandPaletteProps> | null;
  DirectoryPicker: ComponentType<DirectoryPickerProps> | null;
  ToastLayer: ComponentType | null;
}

export const views: ShellViews = {
  Dashboard,
  OverviewGrid,
  SessionGrid,
  FileView,
  SettingsView,
  CommandPalette,
  DirectoryPicker,
  ToastLayer,
};
