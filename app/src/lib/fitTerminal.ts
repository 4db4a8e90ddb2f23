// Fits a terminal to its box: the font scales with the square root of the
// box's width, then the columns and rows are what fits.

import type { Terminal } from "@xterm/xterm";

export interface FontScale {
  baseSize: number;
  referenceWidth: number;
  minSize: number;
  maxSize: number;
}

export const PANE_FONT_SCALE: FontScale = { baseSize: 16, referenceWidth: 1000, minSize: 12, maxSize: 26 };
export const TILE_FONT_SCALE: FontScale = { baseSize: 9, referenceWidth: 250, minSize: 7, maxSize: 16 };

// xterm.js keeps its cell measure and renderer off the public interface.
interface TerminalInternals {
  _core?: {
    _renderService?: {
      dimensions?: { css?: { cell?: { width: number; height: number } } };
      clear(): void;
    };
  };
}

const DEFAULT_SCROLLBAR_WIDTH = 14;

export function scaledFontSize(boxWidth: number, scale: FontScale): number {
  const size = scale.baseSize * Math.sqrt(boxWidth / scale.referenceWidth);
  return Math.round(Math.min(scale.maxSize, Math.max(scale.minSize, size)));
}

function px(value: string): number {
  const n = parseInt(value, 10);
  return Number.isFinite(n) ? n : 0;
}

export function fitTerminal(terminal: Terminal, scale?: FontScale): void {
  const renderer = (terminal as unknown as TerminalInternals)._core?._renderService;
  const element = terminal.element;
  if (!renderer?.dimensions || !element) return;
  const box = element.parentElement;
  if (!box) return;
  const boxWidth = box.clientWidth;
  const boxHeight = box.clientHeight;
  if (boxWidth === 0 || boxHeight === 0) return;

  if (scale) {
    const size = scaledFontSize(boxWidth, scale);
    if (terminal.options.fontSize !== size) terminal.options.fontSize = size;
  }

  const cell = renderer.dimensions?.css?.cell;
  if (!cell || cell.width === 0 || cell.height === 0) return;

  const style = window.getComputedStyle(element);
  const scrollbar =
    terminal.options.scrollback === 0 ? 0 : terminal.options.overviewRuler?.width || DEFAULT_SCROLLBAR_WIDTH;
  const width = boxWidth - px(style.paddingLeft) - px(style.paddingRight) - scrollbar;
  const height = boxHeight - px(style.paddingTop) - px(style.paddingBottom);
  const cols = Math.max(2, Math.floor(width / cell.width));
  const rows = Math.max(1, Math.floor(height / cell.height));
  if (cols !== terminal.cols || rows !== terminal.rows) {
    renderer.clear();
    terminal.resize(cols, rows);
  }
}
