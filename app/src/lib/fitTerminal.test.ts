import { describe, expect, it } from "vitest";
import type { Terminal } from "@xterm/xterm";
import { fitTerminal, PANE_FONT_SCALE, scaledFontSize, TILE_FONT_SCALE } from "./fitTerminal";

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

// A terminal as fitTerminal sees it: an element in a box, a cell measure, a renderer.
function fakeTerminal(box: { width: number; height: number }, cell = { width: 8, height: 16 }, scrollback = 1000) {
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
    options: { fontSize: 14, scrollback } as Record<string, unknown>,
    resize(cols: number, rows: number) {
      log.push(`resize ${cols}x${rows}`);
      this.cols = cols;
      this.rows = rows;
    },
    _core: { _renderService: { dimensions: { css: { cell } }, clear: () => log.push("clear") } },
  };
  return { terminal: terminal as unknown as Terminal & typeof terminal, log };
}

describe("fitTerminal", () => {
  it("fits the columns and rows, less padding and scrollbar, after setting the font", () => {
    const { terminal, log } = fakeTerminal({ width: 1000, height: 500 });
    fitTerminal(terminal, PANE_FONT_SCALE);
    // (1000 - 3 - 3 - 14) / 8 = 122.5, (500 - 2 - 2) / 16 = 31
    expect(log).toEqual(["clear", "resize 122x31"]);
    expect(terminal.options.fontSize).toBe(16);
    fitTerminal(terminal, PANE_FONT_SCALE);
    expect(log).toHaveLength(2);
  });

  it("counts no scrollbar without scrollback, and keeps the font without a scale", () => {
    const { terminal, log } = fakeTerminal({ width: 100, height: 100 }, { width: 10, height: 10 }, 0);
    fitTerminal(terminal);
    expect(log).toEqual(["clear", "resize 9x9"]);
    expect(terminal.options.fontSize).toBe(14);
  });

  it("gives at least 2 columns and 1 row to a tiny box", () => {
    const { terminal, log } = fakeTerminal({ width: 20, height: 5 });
    fitTerminal(terminal);
    expect(log).toEqual(["clear", "resize 2x1"]);
  });

  it.each([
    ["a box without width", { width: 0, height: 300 }, { width: 8, height: 16 }],
    ["a box without height", { width: 300, height: 0 }, { width: 8, height: 16 }],
    ["a terminal not measured yet", { width: 300, height: 300 }, { width: 0, height: 0 }],
  ])("leaves %s alone", (_what, box, cell) => {
    const { terminal, log } = fakeTerminal(box, cell);
    fitTerminal(terminal, PANE_FONT_SCALE);
    expect(log).toEqual([]);
  });
});
