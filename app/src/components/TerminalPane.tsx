// An interactive terminal bound to one tmux pane: the relay's frames come in
// as output events, keystrokes and sizes go back as commands.

import { useEffect, useRef } from "react";
import { Terminal, type ITheme } from "@xterm/xterm";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { callBackend, subscribeBackend } from "../lib/backend";
import { PANE_FONT_SCALE, PaneSizer, type Size } from "../lib/fitTerminal";
import { HeldOutput } from "../lib/heldOutput";
import { registerTerminal } from "../lib/terminalFocus";

// Every repaint of the relay starts with it (after an optional scroll prefix).
export const FRAME_MARKER = "\x1b[0m\x1b[H";
// Only a repaint of the whole screen erases below its rows; a frame that
// rewrites the changed rows alone never does.
export const WHOLE_REPAINT = "\x1b[J";
// History lines the terminal keeps; the relay sends no more on connecting.
export const TERMINAL_SCROLLBACK = 10000;

export const terminalOutputEvent = (paneId: string) => "terminal-output-" + paneId.replaceAll("%", "pane");
// The pane's columns and rows, sent before the relay sends the pane afresh.
export const terminalSizeEvent = (paneId: string) => "terminal-size-" + paneId.replaceAll("%", "pane");
// The relay ended because the pane id names another pane now (the tmux server
// was replaced): the view looks its pane up again.
export const terminalGoneEvent = (paneId: string) => "terminal-gone-" + paneId.replaceAll("%", "pane");

export function isSize(value: unknown): value is Size {
  const v = value as Size | null;
  return typeof v === "object" && v !== null && Number.isInteger(v.cols) && Number.isInteger(v.rows) && v.cols > 0 && v.rows > 0;
}

export const TERMINAL_THEME: ITheme = {
  background: "#0a0a0b",
  foreground: "#e4e4e7",
  cursor: "#00c8ff",
  selectionBackground: "#3f3f4680",
  black: "#0a0a0b",
  red: "#ff5f57",
  green: "#00dc64",
  yellow: "#febc2e",
  blue: "#00c8ff",
  magenta: "#8000ff",
  cyan: "#00c8ff",
  white: "#e4e4e7",
  brightBlack: "#71717a",
  brightRed: "#ff8080",
  brightGreen: "#33ffaa",
  brightYellow: "#ffe066",
  brightBlue: "#8cb4ff",
  brightMagenta: "#c084fc",
  brightCyan: "#33ddff",
  brightWhite: "#ffffff",
};

export const TERMINAL_FONT = "'JetBrains Mono', 'Menlo', 'Monaco', monospace";

// What reaches the terminal of the output stream: everything until the first
// frame, then frames, except that while the user reads the scrollback only
// the lines scrolled off (and history, which has no frame marker) enter it
// and the redraws wait: the newest whole repaint and the frames of changed
// rows after it, in order.
export class FrameGate {
  private firstFrameSeen = false;
  private locked = false;
  private held: string | null = null;

  constructor(private readonly write: (text: string) => void) {}

  output(text: string): void {
    if (!this.firstFrameSeen) {
      this.write(text);
      if (text.includes(FRAME_MARKER)) this.firstFrameSeen = true;
      return;
    }
    if (!this.locked) {
      this.held = null;
      this.write(text);
      return;
    }
    const at = text.indexOf(FRAME_MARKER);
    if (at < 0) {
      this.write(text);
      return;
    }
    if (at > 0) this.write(text.slice(0, at));
    const frame = text.slice(at);
    this.held = this.held === null || frame.includes(WHOLE_REPAINT) ? frame : this.held + frame;
  }

  // Scroll position as the terminal reports it.
  scrolled(atBottom: boolean): void {
    this.locked = !atBottom;
    if (atBottom) this.flush();
  }

  // Before a keystroke goes out: back to the bottom, newest screen shown.
  unlock(scrollToBottom: () => void): void {
    if (!this.locked) return;
    this.locked = false;
    scrollToBottom();
    this.flush();
  }

  private flush(): void {
    if (this.held !== null) {
      const text = this.held;
      this.held = null;
      this.write(text);
    }
  }
}

export default function TerminalPane({ paneId, onGone }: { paneId: string; onGone?: () => void }) {
  const goneRef = useRef(onGone);
  goneRef.current = onGone;

  const boxRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const box = boxRef.current!;
    let gone = false;
    let paneGone = false;
    let connected = false;
    let connectionId: number | null = null;
    let unsubscribe: (() => void) | null = null;

    const terminal = new Terminal({
      fontFamily: TERMINAL_FONT,
      fontSize: 14,
      cursorBlink: true,
      cursorStyle: "bar",
      convertEol: true,
      scrollback: TERMINAL_SCROLLBACK,
      allowProposedApi: true,
      theme: TERMINAL_THEME,
    });
    terminal.open(box);
    terminal.loadAddon(new Unicode11Addon());
    terminal.unicode.activeVersion = "11";

    // A key that a global shortcut consumed (its default prevented in the
    // capture phase) never reaches the shell.
    terminal.attachCustomKeyEventHandler((event) => !event.defaultPrevented);

    // The terminal takes the pane's size; the box's wish goes to the pane.
    const sizer = new PaneSizer(terminal, PANE_FONT_SCALE, (size) => {
      if (!connected) return;
      callBackend("terminal_resize", { paneId, ...size }).catch((err) =>
        console.error("[skiv] terminal_resize failed:", err),
      );
    });
    const fit = () => sizer.boxChanged();
    fit();
    const fitTimer = window.setTimeout(fit, 50);

    // The WebGL renderer is fetched on first use, not with the page.
    import("@xterm/addon-webgl")
      .then(({ WebglAddon }) => {
        if (gone) return;
        const webgl = new WebglAddon();
        webgl.onContextLoss(() => webgl.dispose());
        terminal.loadAddon(webgl);
      })
      .catch(() => {
        // the default renderer stays
      });
    // Takes the keyboard only when its pane is the focused one.
    const unregister = registerTerminal(paneId, () => terminal.focus());

    const gate = new FrameGate((text) => terminal.write(text));
    const early = new HeldOutput();
    // Keys typed while the pane still connects wait for the connection and
    // then go out in the order typed, whatever its outcome: none is dropped.
    const keys = new HeldOutput();

    void (async () => {
      try {
        const stop = await subscribeBackend<string>(terminalOutputEvent(paneId), (event) => {
          const payload = event.payload;
          if (typeof payload === "string") early.push(() => gate.output(payload));
        });
        const stopSize = await subscribeBackend<unknown>(terminalSizeEvent(paneId), (event) => {
          const payload = event.payload;
          if (isSize(payload)) early.push(() => sizer.paneSized(payload));
        });
        const stopGone = await subscribeBackend<unknown>(terminalGoneEvent(paneId), () => {
          // The id may name another pane of a new server from now on.
          paneGone = true;
          if (!gone) goneRef.current?.();
        });
        if (gone) {
          stop();
          stopSize();
          stopGone();
          return;
        }
        unsubscribe = () => {
          stop();
          stopSize();
          stopGone();
        };
        const wish = sizer.wish() ?? { cols: terminal.cols, rows: terminal.rows };
        const id = await callBackend<number>("connect_terminal", { paneId, ...wish, scrollback: TERMINAL_SCROLLBACK });
        connectionId = id;
        connected = true;
        if (!gone) early.connected();
        keys.connected();
        if (gone) {
          callBackend("disconnect_terminal", { paneId, connectionId: id }).catch((err) =>
            console.error("[skiv] disconnect_terminal failed:", err),
          );
        }
      } catch (err) {
        early.drop();
        keys.connected();
        console.error("[skiv] terminal connection failed:", err);
      }
    })();

    const onData = terminal.onData((data) => {
      if (paneGone) return;
      gate.unlock(() => terminal.scrollToBottom());
      keys.push(() =>
        callBackend("terminal_input", { paneId, data }).catch((err) =>
          console.error("[skiv] terminal_input failed:", err),
        ),
      );
    });
    const onScroll = terminal.onScroll(() => {
      const buffer = terminal.buffer.active;
      gate.scrolled(buffer.viewportY >= buffer.baseY);
    });
    const observer = typeof ResizeObserver !== "undefined" ? new ResizeObserver(fit) : null;
    observer?.observe(box);
    window.addEventListener("resize", fit);

    return () => {
      gone = true;
      unregister();
      window.clearTimeout(fitTimer);
      observer?.disconnect();
      window.removeEventListener("resize", fit);
      onData.dispose();
      onScroll.dispose();
      keys.connected();
      unsubscribe?.();
      if (connectionId !== null) {
        callBackend("disconnect_terminal", { paneId, connectionId }).catch((err) =>
          console.error("[skiv] disconnect_terminal failed:", err),
        );
      }
      terminal.dispose();
    };
  }, [paneId]);

  return <div ref={boxRef} className="absolute inset-0 overflow-hidden" data-terminal-pane={paneId} />;
}
