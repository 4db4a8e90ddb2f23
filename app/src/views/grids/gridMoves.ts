// Columns of a tile grid and the moves of its keys: over the flat list of
// tiles, wrapping at both ends.

export function gridColumns(tiles: number): number {
  if (tiles <= 1) return 1;
  if (tiles <= 4) return 2;
  if (tiles <= 9) return 3;
  return 4;
}

export type GridMove = "next" | "previous" | "down" | "up";

export function gridMoveOf(key: string): GridMove | null {
  switch (key) {
    case "l":
    case "ArrowRight":
      return "next";
    case "h":
    case "ArrowLeft":
      return "previous";
    case "j":
    case "ArrowDown":
      return "down";
    case "k":
    case "ArrowUp":
      return "up";
    default:
      return null;
  }
}

// The column count never exceeds the tile count, so no result is negative.
export function moveSelection(move: GridMove, index: number, tiles: number, columns: number): number {
  switch (move) {
    case "next":
      return (index + 1) % tiles;
    case "previous":
      return (index - 1 + tiles) % tiles;
    case "down":
      return (index + columns) % tiles;
    case "up":
      return (index - columns + tiles) % tiles;
  }
}
