import { describe, expect, it } from "vitest";
import type { Terminal } from "@xterm/xterm";
import { fontToFit, PANE_FONT_SCALE, PaneSizer, scaledFontSize, TILE_FONT_SCALE } from "./fitTerminal";

describe("font size", () => {
  it.each([
    [1000, PANE_FONT_SCALE, 16],
    [250, PANE_FONT_SCALE, 12],
    [4000, PANE_FONT_SCALE, 26],
    [1200, PANE_FONT_SCALE, 18],
    [250, TILE_FONT_SCALE, 9],
    [1000, TILE_FONT_SCALE, 16],
    [100, TILE_FONT_SCALE, 7],
  ])("for a box %i px wide is %i with %o", (width, scale, expected) => {
    expect(scaledFontSize(width, scale)).toBe(expected);
  });
});

// A terminal as the sizer sees it: an element in a box, a renderer whose cell
// is `cell` at font `font` and grows with the font.
function fakeTerminal(box: { width: number; height: number }, cell = { width: 8, height: 16 }, scrollback = 1000, font = 14) {
  const parent = document.createElement("div");
  Object.defineProperty(parent, "clientWidth", { get: () => box.width });
  Object.defineProperty(parent, "clientHeight", { get: () => box.height });
  const element = document.createElement("div");
  element.style.padding = "2px 3px";
  parent.append(element);
  const log: string[] = [];
  const terminal = {
    element,
    cols: 80,
    rows: 24,
    options: { fontSize: font, scrollback } as Record<string, unknown>,
    resize(cols: number, rows: number) {
      log.push(`resize ${cols}x${rows}`);
      this.cols = cols;
      this.rows = rows;
    },
    _core: { _renderService: { dimensions: { css: { cell: {} } }, clear: () => log.push("clear") } },
  };
  Object.defineProperty(terminal._core._renderService.dimensions.css, "cell", {
    get: () => {
      const k = (terminal.options.fontSize as number) / font;
      return { width: cell.width * k, height: cell.height * k };
    },
  });
  return { terminal: terminal as unknown as Terminal & typeof terminal, log };
}

describe("the size a box wishes for", () => {
  it("is the columns and rows that fit, less padding and scrollbar, at the font its width calls for", () => {
    const { terminal, log } = fakeTerminal({ width: 1000, height: 500 });
    const wishes: string[] = [];
    const sizer = new PaneSizer(terminal, PANE_FONT_SCALE, (s, first) => wishes.push(`${s.cols}x${s.rows}${first ? " first" : ""}`));
    sizer.boxChanged();
    // At font 16 the 8 x 16 cell measured at 14 is 9.14 x 18.29:
    // (1000 - 3 - 3 - 14) / 9.14 = 107.2, (500 - 2 - 2) / 18.29 = 27.1
    expect(wishes).toEqual(["107x27 first"]);
    expect(terminal.options.fontSize).toBe(16);
    expect(log).toEqual(["clear", "resize 107x27"]);
    sizer.boxChanged();
    expect(wishes).toHaveLength(1);
  });

  it("counts no scrollbar without scrollback", () => {
    const { terminal } = fakeTerminal({ width: 100, height: 100 }, { width: 10, height: 10 }, 0, 7);
    expect(new PaneSizer(terminal, TILE_FONT_SCALE, () => {}).wish()).toEqual({ cols: 9, rows: 9 });
  });

  it("gives at least 2 columns and 1 row to a tiny box", () => {
    const { terminal } = fakeTerminal({ width: 20, height: 5 }, { width: 8, height: 16 }, 1000, 12);
    expect(new PaneSizer(terminal, PANE_FONT_SCALE, () => {}).wish()).toEqual({ cols: 2, rows: 1 });
  });

  it.each([
    ["a box without width", { width: 0, height: 300 }, { width: 8, height: 16 }],
    ["a box without height", { width: 300, height: 0 }, { width: 8, height: 16 }],
    ["a terminal not measured yet", { width: 300, height: 300 }, { width: 0, height: 0 }],
  ])("is none for %s", (_what, box, cell) => {
    const { terminal, log } = fakeTerminal(box, cell);
    const sizer = new PaneSizer(terminal, PANE_FONT_SCALE, () => log.push("wish"));
    expect(sizer.wish()).toBeNull();
    sizer.boxChanged();
    expect(log).toEqual([]);
  });
});

describe("a terminal that mirrors a pane", () => {
  // A tile 250 x 150 (area 250 - 6 - 14 = 230 wide, 146 high), cells 8 x 16 at font 9.
  function tile() {
    const made = fakeTerminal({ width: 250, height: 150 }, { width: 8, height: 16 }, 1000, 9);
    const sizer = new PaneSizer(made.terminal, TILE_FONT_SCALE, () => {});
    sizer.boxChanged();
    made.log.length = 0;
    return { ...made, sizer };
  }

  it.each([
    // 230 / (120 * 8) * 9 = 2.16, 146 / (40 * 16) * 9 = 2.05: the smallest font.
    ["larger than the tile: the font shrinks, to its floor", { cols: 120, rows: 40 }, 4],
    // 230 / (50 * 8) * 9 = 5.18, 146 / (12 * 16) * 9 = 6.84
    ["somewhat larger: the font shrinks to fit its width", { cols: 50, rows: 12 }, 5],
    // 230 / (20 * 8) * 9 = 12.9, 146 / (6 * 16) * 9 = 13.7
    ["smaller than the tile: the font grows to fit", { cols: 20, rows: 6 }, 12.5],
    // 230 / (10 * 8) * 9 = 25.9: the tile's largest font
    ["much smaller: the font grows to its ceiling", { cols: 10, rows: 3 }, TILE_FONT_SCALE.maxSize],
  ])("%s", (_what, pane, font) => {
    const { terminal, sizer, log } = tile();
    sizer.paneSized(pane);
    expect(log).toEqual(["clear", `resize ${pane.cols}x${pane.rows}`]);
    expect([terminal.cols, terminal.rows]).toEqual([pane.cols, pane.rows]);
    expect(terminal.options.fontSize).toBe(font);
  });

  it("keeps the pane's size when its box changes, and fits the font again", () => {
    const box = { width: 250, height: 150 };
    const { terminal, log } = fakeTerminal(box, { width: 8, height: 16 }, 1000, 9);
    const wishes: string[] = [];
    const sizer = new PaneSizer(terminal, TILE_FONT_SCALE, (s) => wishes.push(`${s.cols}x${s.rows}`));
    sizer.boxChanged();
    sizer.paneSized({ cols: 50, rows: 12 });
    log.length = 0;
    box.width = 490; // 470 / (50 * 8) * 9 = 10.6, 146 / (12 * 16) * 9 = 6.84: now the height decides
    sizer.boxChanged();
    expect(log).toEqual([]);
    expect([terminal.cols, terminal.rows]).toEqual([50, 12]);
    expect(terminal.options.fontSize).toBe(6.5);
    expect(wishes).toHaveLength(2); // the wider box wishes again; the pane decides
  });
});

describe("fontToFit", () => {
  it.each([
    [{ width: 800, height: 480 }, { cols: 100, rows: 30 }, 14, 14],
    [{ width: 400, height: 480 }, { cols: 100, rows: 30 }, 14, 7],
    [{ width: 800, height: 480 }, { cols: 0, rows: 30 }, 14, 14],
  ])("in %o for %o from font %i is %i", (area, size, from, font) => {
    expect(fontToFit(area, size, { width: 8, height: 16 }, from, 4, 26)).toBe(font);
  });
});
