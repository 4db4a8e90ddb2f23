import { bridge, deferred, settle } from "../test/bridge";
import { cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import TerminalPane, { FRAME_MARKER, FrameGate, TERMINAL_SCROLLBACK, terminalOutputEvent } from "./TerminalPane";

const ESC = "\x1b";
const CLEAR = `${ESC}[2J${ESC}[0m${ESC}[H`;
// A frame of the relay: reset and home, the lines, erase below.
const frame = (...lines: string[]) =>
  FRAME_MARKER + lines.map((l, i) => (i === 0 ? "" : `${ESC}[${i + 1};1H`) + l + `${ESC}[K`).join("") + `${ESC}[J`;

beforeEach(() => {
  bridge.reset();
  bridge.on("disconnect_terminal", () => null);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// The lines the terminal shows, trailing blanks cut, empty lines at the end dropped.
function screenOf(container: HTMLElement): string[] {
  const rows = [...container.querySelectorAll(".xterm-rows > div")].map((r) => (r.textContent ?? "").replace(/\s+$/, ""));
  while (rows.length && rows[rows.length - 1] === "") rows.pop();
  return rows;
}

// xterm parses what it is given in timed chunks and draws on an animation
// frame: on a loaded machine that takes a while, so wait for the screen.
async function waitForScreen(container: HTMLElement, lines: string[]) {
  await waitFor(() => expect(screenOf(container)).toEqual(lines));
}

function textarea(container: HTMLElement): HTMLTextAreaElement {
  return container.querySelector("textarea")!;
}

describe("event name", () => {
  it.each([
    ["%0", "terminal-output-pane0"],
    ["%12", "terminal-output-pane12"],
    ["%1%2", "terminal-output-pane1pane2"],
  ])("of %s is %s", (pane, name) => {
    expect(terminalOutputEvent(pane)).toBe(name);
  });
});

describe("connecting", () => {
  it("subscribes before it connects, shows nothing until connected, then the relay's frames in order", async () => {
    const connect = deferred<number>();
    let listeningAtConnect = -1;
    bridge.on("connect_terminal", () => {
      listeningAtConnect = bridge.listening("terminal-output-pane3");
      return connect.promise;
    });
    const { container } = render(<TerminalPane paneId="%3" />);
    await settle();
    expect(listeningAtConnect).toBe(1);
    const [args] = bridge.callsOf("connect_terminal");
    expect(Object.keys(args).sort()).toEqual(["cols", "paneId", "rows", "scrollback"]);
    expect(args.paneId).toBe("%3");
    // The relay sends no more history than the terminal keeps.
    expect(args.scrollback).toBe(TERMINAL_SCROLLBACK);
    expect(TERMINAL_SCROLLBACK).toBe(10000);

    // The relay's first payload may arrive before the answer: it is held,
    // not lost, for the relay sends the pane whole only once.
    bridge.emit("terminal-output-pane3", "an older relay's frame");
    bridge.emit("terminal-output-pane3", CLEAR);
    bridge.emit("terminal-output-pane3", "older line\n");
    bridge.emit("terminal-output-pane3", frame("$ echo hi", "hi", "$"));
    await settle();
    expect(container.textContent).not.toContain("echo hi");
    connect.resolve(7);
    await waitForScreen(container, ["$ echo hi", "hi", "$"]);
    expect(container.textContent).not.toContain("older relay");
  });

  it("sends each keystroke to the pane", async () => {
    bridge.on("connect_terminal", () => 1).on("terminal_input", () => null);
    const { container } = render(<TerminalPane paneId="%3" />);
    await settle();
    const input = textarea(container);
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", keyCode: 13, bubbles: true, cancelable: true }));
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "c", keyCode: 67, ctrlKey: true, bubbles: true, cancelable: true }));
    await settle();
    expect(bridge.callsOf("terminal_input")).toEqual([
      { paneId: "%3", data: "\r" },
      { paneId: "%3", data: "\x03" },
    ]);
  });

  it("holds the keys typed while it connects and sends them in order once it is connected, failed or gone", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.on("terminal_input", () => null);
    const type = (container: HTMLElement, ...keys: string[]) => {
      for (const key of keys)
        textarea(container).dispatchEvent(
          new KeyboardEvent("keydown", { key, keyCode: key.toUpperCase().charCodeAt(0), bubbles: true, cancelable: true }),
        );
    };
    const sent = () => bridge.callsOf("terminal_input").map((a) => `${a.paneId} ${a.data}`);
    const outcomes: [string, (answer: ReturnType<typeof deferred<number>>, unmount: () => void) => void][] = [
      ["connected", (answer) => answer.resolve(1)],
      ["failed", (answer) => answer.reject("can't find pane")],
      ["gone", (_answer, unmount) => unmount()],
    ];
    for (const [what, settleIt] of outcomes) {
      bridge.reset();
      bridge.on("terminal_input", () => null).on("disconnect_terminal", () => null);
      const answer = deferred<number>();
      bridge.on("connect_terminal", () => answer.promise);
      const { container, unmount } = render(<TerminalPane paneId="%3" />);
      await settle();
      type(container, "e", "c", "h", "o");
      await settle();
      expect(sent(), what).toEqual([]);
      settleIt(answer, unmount);
      await settle();
      expect(sent(), what).toEqual(["%3 e", "%3 c", "%3 h", "%3 o"]);
      if (what !== "gone") {
        type(container, "x");
        await settle();
        expect(sent()[sent().length - 1], what).toBe("%3 x");
      }
      cleanup();
    }
    error.mockRestore();
  });

  it("disconnects with its connection id when it goes", async () => {
    bridge.on("connect_terminal", () => 41).on("disconnect_terminal", () => null);
    const { unmount } = render(<TerminalPane paneId="%3" />);
    await settle();
    unmount();
    await settle();
    expect(bridge.callsOf("disconnect_terminal")).toEqual([{ paneId: "%3", connectionId: 41 }]);
    expect(bridge.listening("terminal-output-pane3")).toBe(0);
  });

  it("tells its owner when the relay says the pane went with its tmux server", async () => {
    bridge.on("connect_terminal", () => 41);
    const onGone = vi.fn();
    const { unmount } = render(<TerminalPane paneId="%3" onGone={onGone} />);
    await settle();
    bridge.emit("terminal-gone-pane4", null);
    expect(onGone).not.toHaveBeenCalled();
    bridge.emit("terminal-gone-pane3", null);
    expect(onGone).toHaveBeenCalledTimes(1);
    unmount();
    await settle();
    expect(bridge.listening("terminal-gone-pane3")).toBe(0);
  });

  it("sends no more keys once its pane went with its tmux server: a new server gives the id to another pane", async () => {
    bridge.on("connect_terminal", () => 41).on("terminal_input", () => null);
    const { container } = render(<TerminalPane paneId="%3" />);
    await settle();
    const enter = () =>
      textarea(container).dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", keyCode: 13, bubbles: true, cancelable: true }));
    enter();
    await settle();
    bridge.emit("terminal-gone-pane3", null);
    enter();
    await settle();
    expect(bridge.callsOf("terminal_input")).toEqual([{ paneId: "%3", data: "\r" }]);
  });

  it("disconnects a connection that answers after the pane went", async () => {
    const connect = deferred<number>();
    bridge.on("connect_terminal", () => connect.promise).on("disconnect_terminal", () => null);
    const { unmount } = render(<TerminalPane paneId="%3" />);
    await settle();
    unmount();
    await settle();
    expect(bridge.callsOf("disconnect_terminal")).toEqual([]);
    connect.resolve(9);
    await settle();
    expect(bridge.callsOf("disconnect_terminal")).toEqual([{ paneId: "%3", connectionId: 9 }]);
  });

  it("ends a subscription that completes after the pane went, and never connects", async () => {
    bridge.on("connect_terminal", () => 1);
    const { unmount } = render(<TerminalPane paneId="%3" />);
    unmount();
    await settle();
    expect(bridge.listening("terminal-output-pane3")).toBe(0);
    expect(bridge.callsOf("connect_terminal")).toEqual([]);
  });

  it("starts over on another pane: old connection ended by its id, new one made", async () => {
    let id = 0;
    bridge.on("connect_terminal", () => ++id).on("disconnect_terminal", () => null);
    const { rerender } = render(<TerminalPane paneId="%3" />);
    await settle();
    rerender(<TerminalPane paneId="%4" />);
    await settle();
    expect(bridge.callsOf("disconnect_terminal")).toEqual([{ paneId: "%3", connectionId: 1 }]);
    expect(bridge.callsOf("connect_terminal").map((a) => a.paneId)).toEqual(["%3", "%4"]);
    expect(bridge.listening("terminal-output-pane3")).toBe(0);
    expect(bridge.listening("terminal-output-pane4")).toBe(1);
  });

  it("stays on screen, empty, and still sends keystrokes when connecting fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.on("connect_terminal", () => {
      throw "can't find pane: %3";
    });
    bridge.on("terminal_input", () => null);
    const { container } = render(<TerminalPane paneId="%3" />);
    await settle();
    expect(error).toHaveBeenCalled();
    bridge.emit("terminal-output-pane3", frame("never"));
    textarea(container).dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", keyCode: 13, bubbles: true, cancelable: true }));
    await settle();
    expect(container.textContent).not.toContain("never");
    expect(bridge.callsOf("terminal_input")).toEqual([{ paneId: "%3", data: "\r" }]);
  });
});

describe("size", () => {
  const proto = HTMLElement.prototype;
  const saved = ["clientWidth", "clientHeight", "offsetWidth", "offsetHeight"].map(
    (key) => [key, Object.getOwnPropertyDescriptor(proto, key)] as const,
  );
  let boxWidth = 800;
  beforeEach(() => {
    boxWidth = 800;
    // A layout for jsdom: every box 800 (then 1000) x 480, every character cell 8 x 16 at 14 px.
    Object.defineProperty(proto, "clientWidth", { configurable: true, get: () => boxWidth });
    Object.defineProperty(proto, "clientHeight", { configurable: true, get: () => 480 });
    // The cell grows with the font: 8 x 16 at 14 px.
    const scaled = (el: HTMLElement, at14: number) => (at14 * (parseFloat(el.style.fontSize) || 14)) / 14;
    Object.defineProperty(proto, "offsetWidth", { configurable: true, get() { return scaled(this, 256); } });
    Object.defineProperty(proto, "offsetHeight", { configurable: true, get() { return scaled(this, 16); } });
  });
  afterEach(() => {
    for (const [key, descriptor] of saved) {
      if (descriptor) Object.defineProperty(proto, key, descriptor);
      else delete (proto as unknown as Record<string, unknown>)[key];
    }
  });

  it("connects with the size that fits its box, and reports every later change", async () => {
    bridge.on("connect_terminal", () => 1).on("terminal_resize", () => null);
    render(<TerminalPane paneId="%3" />);
    await settle();
    await new Promise((r) => setTimeout(r, 80));
    // (800 - 14 scrollbar) / 8 columns, 480 / 16 rows; the fits at mount send nothing.
    expect(bridge.callsOf("connect_terminal")).toEqual([{ paneId: "%3", cols: 98, rows: 30, scrollback: 10000 }]);
    expect(bridge.callsOf("terminal_resize")).toEqual([]);

    boxWidth = 1000;
    window.dispatchEvent(new Event("resize"));
    await settle();
    // The font grows to 16 px with the box, its cell to 9.14 x 19 (rows rounded up): 986 / 9.14, 480 / 19.
    expect(bridge.callsOf("terminal_resize")).toEqual([{ paneId: "%3", cols: 107, rows: 25 }]);
    window.dispatchEvent(new Event("resize"));
    await settle();
    expect(bridge.callsOf("terminal_resize")).toEqual([{ paneId: "%3", cols: 107, rows: 25 }]);
  });
});

describe("a pane of its own size", () => {
  it("is followed: the terminal takes the size the relay reports, whatever its box wishes", async () => {
    bridge.on("connect_terminal", () => 1).on("terminal_resize", () => null);
    const { container } = render(<TerminalPane paneId="%3" />);
    await settle();
    bridge.emit("terminal-size-pane3", { cols: 30, rows: 4 });
    bridge.emit("terminal-output-pane3", CLEAR);
    bridge.emit("terminal-output-pane3", frame("0123456789".repeat(3), "second"));
    await waitForScreen(container, ["0123456789".repeat(3), "second"]);
    expect(container.querySelectorAll(".xterm-rows > div")).toHaveLength(4);
    expect(bridge.callsOf("terminal_resize")).toEqual([]);
  });
});

describe("scroll lock", () => {
  function gate() {
    const written: string[] = [];
    return { g: new FrameGate((t) => written.push(t)), written };
  }

  it("writes everything up to and with the first frame as it comes", () => {
    const { g, written } = gate();
    g.scrolled(false);
    g.output("history\n");
    g.output(CLEAR);
    g.output(FRAME_MARKER + "screen");
    expect(written).toEqual(["history\n", CLEAR]);
  });

  it.each([
    ["a frame whose marker is at its start is held whole", FRAME_MARKER + "screen", [], FRAME_MARKER + "screen"],
    ["history lines (no marker) enter the scrollback at once", "no marker", ["no marker"], null],
    ["lines before the marker enter the scrollback at once", `${ESC}[24;1H\n\n` + FRAME_MARKER + "screen", [`${ESC}[24;1H\n\n`], FRAME_MARKER + "screen"],
  ])("while scrolled up, %s", (_what, text, now, heldAfter) => {
    const { g, written } = gate();
    g.output(CLEAR);
    written.length = 0;
    g.scrolled(false);
    g.output(text);
    expect(written).toEqual(now);
    g.scrolled(true);
    expect(written).toEqual(heldAfter === null ? now : [...now, heldAfter]);
  });

  it("keeps only the newest whole repaint, and shows it before a keystroke goes out", () => {
    const { g, written } = gate();
    g.output(CLEAR);
    written.length = 0;
    g.scrolled(false);
    g.output(frame("one"));
    g.output(frame("two"));
    const scrolled = vi.fn();
    g.unlock(scrolled);
    expect(scrolled).toHaveBeenCalledTimes(1);
    expect(written).toEqual([frame("two")]);
    g.unlock(scrolled);
    expect(scrolled).toHaveBeenCalledTimes(1);
    g.output(FRAME_MARKER + "three");
    expect(written).toEqual([frame("two"), FRAME_MARKER + "three"]);
  });

  it("keeps every frame of changed rows after the newest whole repaint, in order", () => {
    const { g, written } = gate();
    g.output(CLEAR);
    written.length = 0;
    g.scrolled(false);
    const row2 = `${FRAME_MARKER}${ESC}[2;1Hb2${ESC}[K`;
    const row3 = `${FRAME_MARKER}${ESC}[3;1Hc3${ESC}[K`;
    g.output(row2);
    g.output(frame("a", "b", "c"));
    g.output(row2);
    g.output(row3);
    g.scrolled(true);
    expect(written).toEqual([frame("a", "b", "c") + row2 + row3]);
  });
});
