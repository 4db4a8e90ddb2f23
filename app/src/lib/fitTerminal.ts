// Sizes a terminal to its box: the font scales with the square root of the
// box's width, the columns and rows are what fits; a terminal that mirrors a
// pane of another size scales its font to show that size in the box.

import type { ITerminalOptions, Terminal } from "@xterm/xterm";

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

export interface Size {
  cols: number;
  rows: number;
}

interface Area {
  width: number;
  height: number;
}

// The font size at which `size` fills `area` best, for a font whose cell is
// `cell` at `fontSize`: the cell grows with the font. Half-pixel steps, within
// `min` and `max`.
export function fontToFit(area: Area, size: Size, cell: Area, fontSize: number, min: number, max: number): number {
  if (size.cols <= 0 || size.rows <= 0 || cell.width <= 0 || cell.height <= 0) return fontSize;
  const byWidth = (area.width / (size.cols * cell.width)) * fontSize;
  const byHeight = (area.height / (size.rows * cell.height)) * fontSize;
  const fitting = Math.floor(Math.min(byWidth, byHeight) * 2) / 2;
  return Math.min(max, Math.max(min, fitting));
}

// The smallest font a view scales down to for a pane larger than its box.
export const MIN_FOLLOW_FONT = 4;

interface Measured {
  area: Area;
  cell: Area;
  box: Area;
}

// The cell and the frame (padding and scrollbar) a terminal measured, by its
// font: a terminal not opened yet tells from them what fits its box, so a
// tile can connect before its terminal opens.
const measuredFonts = new Map<string, { cell: Area; frame: Area }>();

type FontOptions = Pick<ITerminalOptions, "fontFamily" | "fontSize" | "lineHeight" | "letterSpacing" | "scrollback">;

function fontKey(o: FontOptions): string {
  return [o.fontFamily, o.fontSize, o.lineHeight ?? 1, o.letterSpacing ?? 0, o.scrollback === 0, window.devicePixelRatio].join("|");
}

// Forgets what was measured (tests).
export function forgetMeasuredFonts(): void {
  measuredFonts.clear();
}

// Records a cell as measured for a terminal of these options.
export function rememberMeasuredFont(options: FontOptions, cell: Area, frame: Area): void {
  measuredFonts.set(fontKey(options), { cell, frame });
}

// The box a terminal draws in, less its padding and scrollbar; null before
// it is laid out or measured.
function measure(terminal: Terminal): Measured | null {
  const renderer = (terminal as unknown as TerminalInternals)._core?._renderService;
  const element = terminal.element;
  const box = element?.parentElement;
  const cell = renderer?.dimensions?.css?.cell;
  if (!element || !box || !cell || cell.width === 0 || cell.height === 0) return null;
  if (box.clientWidth === 0 || box.clientHeight === 0) return null;
  const style = window.getComputedStyle(element);
  const scrollbar =
    terminal.options.scrollback === 0 ? 0 : terminal.options.overviewRuler?.width || DEFAULT_SCROLLBAR_WIDTH;
  const frame = {
    width: px(style.paddingLeft) + px(style.paddingRight) + scrollbar,
    height: px(style.paddingTop) + px(style.paddingBottom),
  };
  rememberMeasuredFont(terminal.options, { width: cell.width, height: cell.height }, frame);
  return {
    box: { width: box.clientWidth, height: box.clientHeight },
    area: { width: box.clientWidth - frame.width, height: box.clientHeight - frame.height },
    cell: { width: cell.width, height: cell.height },
  };
}

// What a terminal not opened yet would measure in `box`, from another
// terminal of its font; null when none was measured.
function estimate(terminal: Terminal, box: HTMLElement): Measured | null {
  const known = measuredFonts.get(fontKey(terminal.options));
  if (!known || box.clientWidth === 0 || box.clientHeight === 0) return null;
  return {
    box: { width: box.clientWidth, height: box.clientHeight },
    area: { width: box.clientWidth - known.frame.width, height: box.clientHeight - known.frame.height },
    cell: known.cell,
  };
}

// Sizes a terminal that mirrors a tmux pane. The view wishes for the size
// that fits its box (sent to the backend, which sizes the pane to it when
// the pane is alone in its window); the terminal itself always takes the
// pane's own size, as the relay reports it, with its font scaled so that
// size fits the box.
export class PaneSizer {
  private pane: Size | null = null;
  private wished: Size | null = null;

  constructor(
    private readonly terminal: Terminal,
    private readonly scale: FontScale,
    private readonly sendWish: (size: Size, first: boolean) => void,
  ) {}

  // What fits the box at the font its width calls for; null before layout.
  wish(): Size | null {
    const m = measure(this.terminal);
    return m ? this.fitting(m) : null;
  }

  // The wish of a terminal that is not opened yet, in `box`, from another
  // terminal of the same font; null when there is none. It counts as wished:
  // the terminal, once opened, sends a wish only if it measures another.
  wishBeforeOpen(box: HTMLElement): Size | null {
    const m = estimate(this.terminal, box);
    if (!m) return null;
    this.wished = this.fitting(m);
    return this.wished;
  }

  private fitting(m: Measured): Size {
    const font = scaledFontSize(m.box.width, this.scale);
    const ratio = font / (this.terminal.options.fontSize ?? font);
    return {
      cols: Math.max(2, Math.floor(m.area.width / (m.cell.width * ratio))),
      rows: Math.max(1, Math.floor(m.area.height / (m.cell.height * ratio))),
    };
  }

  // The box changed (or was laid out): wish again, and fit the font.
  boxChanged(): void {
    if (!this.pane) {
      // Until the pane's size is known the terminal has the box's font and
      // wish, so the wish is measured rather than estimated.
      const m = measure(this.terminal);
      if (!m) return;
      const font = scaledFontSize(m.box.width, this.scale);
      if (this.terminal.options.fontSize !== font) this.terminal.options.fontSize = font;
    }
    const wish = this.wish();
    if (!wish) return;
    const first = this.wished === null;
    if (first || wish.cols !== this.wished!.cols || wish.rows !== this.wished!.rows) {
      this.wished = wish;
      this.sendWish(wish, first);
    }
    if (this.pane) this.fitFont();
    else this.take(wish);
  }

  // The relay's report of the pane's size.
  paneSized(size: Size): void {
    this.pane = size;
    this.take(size);
    this.fitFont();
  }

  private take(size: Size): void {
    if (size.cols === this.terminal.cols && size.rows === this.terminal.rows) return;
    (this.terminal as unknown as TerminalInternals)._core?._renderService?.clear();
    this.terminal.resize(size.cols, size.rows);
  }

  private fitFont(): void {
    const m = measure(this.terminal);
    if (!m || !this.pane) return;
    const current = this.terminal.options.fontSize ?? this.scale.baseSize;
    const font = fontToFit(m.area, this.pane, m.cell, current, MIN_FOLLOW_FONT, this.scale.maxSize);
    if (font !== current) this.terminal.options.fontSize = font;
  }
}
