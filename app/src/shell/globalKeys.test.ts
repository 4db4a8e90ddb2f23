import { bridge } from "../test/bridge";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { StoreApi } from "zustand/vanilla";
import { agent, session, tab, wsState } from "../test/fixtures";
import { createAppStore, type AppStore, type ViewState } from "../store/appStore";
import { leaf, split } from "../store/splitLayout";
import { handleGlobalKey, type GlobalKeyContext } from "./globalKeys";
import { zoomIn, zoomOut } from "../lib/zoom";

let store: StoreApi<AppStore>;
let ctx: GlobalKeyContext & { [K in "togglePalette" | "togglePicker" | "requestCloseTab" | "setZoom" | "openSession" | "openPane"]: ReturnType<typeof vi.fn> };
let spies: Record<"setViewMode" | "splitPane" | "closeSplitPane" | "setActiveTab", ReturnType<typeof vi.fn>>;

const STATE = wsState("api", [
  session("s1", "main", "Active", { is_main: true }),
  session("s2", "gone", "Archived"),
  session("s3", "feature", "Paused"),
], {
  agents: [
    agent("g1", "s3", "one", { tmux_pane: "%11" }),
    agent("g2", "s3", "headless", { mode: "Headless" }),
    agent("g3", "s3", "two", { tmux_pane: "%12" }),
  ],
});

function setup(opts: { tabs?: number; view?: Partial<ViewState>; selected?: string | null; scratch?: string } = {}) {
  const tabs = [tab("a", "api", true), tab("b", "web"), tab("c", "cli")].slice(0, opts.tabs ?? 2);
  store.setState({
    tabs,
    activeTabId: "a",
    states: { a: STATE },
    selectedSessionIds: { a: opts.selected === undefined ? "s1" : opts.selected },
    viewStates: opts.view ? { a: { ...store.getState().viewStates.a, ...defaultView(), ...opts.view } } : {},
    standalonePanes: opts.scratch ? { a: opts.scratch } : {},
  });
}

function defaultView(): ViewState {
  return {
    viewMode: "dashboard",
    terminalPaneId: null,
    terminalSessionName: null,
    terminalContext: null,
    splitLayout: null,
    focusedPaneId: null,
    viewingFile: null,
    openedFiles: [],
  };
}

function press(key: string, mods: { meta?: boolean; ctrl?: boolean; shift?: boolean; code?: string } = {}): KeyboardEvent {
  const event = new KeyboardEvent("keydown", {
    key,
    code: mods.code ?? "",
    metaKey: !!mods.meta,
    ctrlKey: !!mods.ctrl,
    shiftKey: !!mods.shift,
    cancelable: true,
  });
  handleGlobalKey(event, ctx);
  return event;
}

beforeEach(() => {
  bridge.reset();
  store = createAppStore();
  spies = {
    setViewMode: vi.fn(),
    splitPane: vi.fn(async () => {}),
    closeSplitPane: vi.fn(async () => {}),
    setActiveTab: vi.fn(async () => {}),
  };
  store.setState(spies);
  ctx = {
    store,
    togglePalette: vi.fn(),
    togglePicker: vi.fn(),
    requestCloseTab: vi.fn(),
    setZoom: vi.fn(),
    openSession: vi.fn(async () => {}),
    openPane: vi.fn(),
  };
});

describe("keys with a plain meaning", () => {
  const cmdVariants = [{ meta: true }, { ctrl: true }];

  it.each([
    ["1", "dashboard"],
    ["2", "overview"],
    [",", "settings"],
  ])("⌘%s shows the %s view, with meta or control", (key, mode) => {
    for (const mods of cmdVariants) {
      setup();
      const event = press(key, mods);
      expect(event.defaultPrevented).toBe(true);
    }
    expect(spies.setViewMode.mock.calls).toEqual([[mode], [mode]]);
  });

  it.each([
    ["k", "togglePalette"],
    ["t", "togglePicker"],
  ] as const)("⌘%s calls %s", (key, action) => {
    setup();
    expect(press(key, { meta: true }).defaultPrevented).toBe(true);
    expect(ctx[action]).toHaveBeenCalledTimes(1);
  });

  it.each(["K", "T", "W"])("⌘ with the capital %s means nothing", (key) => {
    setup({ tabs: 3 });
    const event = press(key, { meta: true, shift: true });
    expect(event.defaultPrevented).toBe(false);
    expect([ctx.togglePalette, ctx.togglePicker, ctx.requestCloseTab].every((f) => f.mock.calls.length === 0)).toBe(true);
  });

  it.each([
    ["Escape", {}],
    ["a", { ctrl: true }],
    ["e", { ctrl: true }],
    ["c", { ctrl: true }],
    ["Tab", {}],
    ["1", {}],
    ["d", {}],
  ])("leaves %s %o alone", (key, mods) => {
    setup({ view: { viewMode: "terminal", terminalPaneId: "%1" } });
    expect(press(key, mods).defaultPrevented).toBe(false);
    expect(spies.setViewMode).not.toHaveBeenCalled();
    expect(spies.splitPane).not.toHaveBeenCalled();
  });
});

describe("keys with conditions", () => {
  it("⌘3 shows the session view only with a selected session, and is consumed either way", () => {
    setup({ selected: null });
    expect(press("3", { meta: true }).defaultPrevented).toBe(true);
    expect(spies.setViewMode).not.toHaveBeenCalled();
    setup({ selected: "s3" });
    press("3", { ctrl: true });
    expect(spies.setViewMode).toHaveBeenCalledWith("session");
  });

  it("⌘4 shows the file view only with a viewed file, and is consumed either way", () => {
    setup({ view: { viewMode: "dashboard" } });
    expect(press("4", { meta: true }).defaultPrevented).toBe(true);
    expect(spies.setViewMode).not.toHaveBeenCalled();
    setup({ view: { viewingFile: { relativePath: "a.md", content: "", extension: "md" } } });
    press("4", { meta: true });
    expect(spies.setViewMode).toHaveBeenCalledWith("file");
  });

  it.each([
    ["the terminal view with a pane", { view: { viewMode: "terminal" as const, terminalPaneId: "%1" } }, true],
    ["a scratch tab", { scratch: "%7" }, true],
    ["the dashboard of a workspace tab", { view: { viewMode: "dashboard" as const, terminalPaneId: "%1" } }, false],
    ["the terminal view without a pane", { view: { viewMode: "terminal" as const } }, false],
  ])("⌘D in %s: splits = %s", (_what, opts, splits) => {
    setup(opts);
    const h = press("d", { meta: true });
    const v = press("D", { ctrl: true, shift: true });
    expect([h.defaultPrevented, v.defaultPrevented]).toEqual([splits, splits]);
    expect(spies.splitPane.mock.calls).toEqual(splits ? [["h"], ["v"]] : []);
  });

  it.each([
    ["a focused extra pane closes it", { tabs: 2, focused: "%2", layout: true }, "close %2"],
    ["a focused primary pane asks to close the tab", { tabs: 2, focused: "%1", layout: true }, "ask a"],
    ["no focus asks to close the tab", { tabs: 2, focused: null, layout: true }, "ask a"],
    ["one tab and no layout does nothing", { tabs: 1, focused: null, layout: false }, "nothing"],
    ["one tab, focus on the primary pane, does nothing", { tabs: 1, focused: "%1", layout: true }, "nothing"],
    ["two tabs and no layout asks to close the tab", { tabs: 2, focused: null, layout: false }, "ask a"],
  ])("⌘W with %s", (_what, { tabs, focused, layout }, expected) => {
    setup({
      tabs,
      view: {
        viewMode: "terminal",
        terminalPaneId: "%1",
        splitLayout: layout ? split("h", leaf("%1"), leaf("%2")) : null,
        focusedPaneId: focused,
      },
    });
    expect(press("w", { meta: true }).defaultPrevented).toBe(true);
    const did = spies.closeSplitPane.mock.calls.length
      ? `close ${spies.closeSplitPane.mock.calls[0][0]}`
      : ctx.requestCloseTab.mock.calls.length
        ? `ask ${ctx.requestCloseTab.mock.calls[0][0]}`
        : "nothing";
    expect(did).toBe(expected);
  });

  it("⌘W in a scratch tab takes the scratch pane as the primary pane", () => {
    setup({ tabs: 1, scratch: "%7", view: { splitLayout: split("h", leaf("%7"), leaf("%8")), focusedPaneId: "%7" } });
    press("w", { meta: true });
    expect(spies.closeSplitPane).not.toHaveBeenCalled();
    setup({ tabs: 1, scratch: "%7", view: { splitLayout: split("h", leaf("%7"), leaf("%8")), focusedPaneId: "%8" } });
    press("w", { meta: true });
    expect(spies.closeSplitPane).toHaveBeenCalledWith("%8");
  });
});

describe("tab steps", () => {
  it.each([
    ["Ctrl+Tab", "Tab", { ctrl: true }, "b"],
    ["Ctrl+Shift+Tab", "Tab", { ctrl: true, shift: true }, "c"],
    // As WebKitGTK delivers them: the key unidentified, the code Tab.
    ["Ctrl+Tab from WebKitGTK", "Tab", { ctrl: true, code: "Tab" }, "b"],
    ["Ctrl+Shift+Tab from WebKitGTK", "Unidentified", { ctrl: true, shift: true, code: "Tab" }, "c"],
    ["⌘}", "}", { meta: true, shift: true }, "b"],
    ["⌘{", "{", { meta: true, shift: true }, "c"],
    ["⌘Shift+]", "]", { meta: true, shift: true }, "b"],
    ["⌘Shift+[", "[", { ctrl: true, shift: true }, "c"],
  ])("%s steps through the tabs, wrapping around", (_what, key, mods, expected) => {
    setup({ tabs: 3 });
    expect(press(key, mods).defaultPrevented).toBe(true);
    expect(spies.setActiveTab).toHaveBeenCalledWith(expected);
  });

  it("wraps from the last tab to the first, and does nothing with one tab", () => {
    setup({ tabs: 3 });
    store.setState({ activeTabId: "c" });
    press("Tab", { ctrl: true });
    expect(spies.setActiveTab).toHaveBeenCalledWith("a");
    setup({ tabs: 1 });
    spies.setActiveTab.mockClear();
    expect(press("Tab", { ctrl: true }).defaultPrevented).toBe(true);
    expect(spies.setActiveTab).not.toHaveBeenCalled();
  });

  it("Meta+Tab is not a tab step", () => {
    setup({ tabs: 3 });
    expect(press("Tab", { meta: true }).defaultPrevented).toBe(false);
    expect(spies.setActiveTab).not.toHaveBeenCalled();
  });
});

describe("session and agent steps", () => {
  it.each([
    ["the next live session after main", "s1", "]", "feature"],
    ["the previous live session, skipping archived ones", "s3", "[", "main"],
    ["nothing past the last live session", "s3", "]", null],
    ["nothing before the first", "s1", "[", null],
    ["nothing when the selection is archived", "s2", "]", null],
  ])("⌘] / ⌘[ opens %s", (_what, selected, key, expected) => {
    setup({ selected });
    expect(press(key, { meta: true }).defaultPrevented).toBe(true);
    expect(ctx.openSession.mock.calls).toEqual(expected ? [[expected]] : []);
  });

  it.each([
    ["%11", "]", ["%12", "two", "s3"]],
    ["%12", "[", ["%11", "one", "s3"]],
    ["%12", "]", null],
    ["%99", "]", null],
  ])("in an agent's pane %s, ⌘%s moves among the session's agent panes", (pane, key, expected) => {
    setup({ view: { viewMode: "terminal", terminalPaneId: pane, terminalContext: { kind: "agent", parentSessionId: "s3" } } });
    press(key, { ctrl: true });
    expect(ctx.openPane.mock.calls).toEqual(expected ? [expected] : []);
    expect(ctx.openSession).not.toHaveBeenCalled();
  });
});

describe("zoom", () => {
  it.each([
    ["=", {}, zoomIn],
    ["+", { shift: true }, zoomIn],
    ["-", {}, zoomOut],
  ])("⌘%s changes the zoom by a step", (key, mods, step) => {
    setup();
    expect(press(key, { meta: true, ...mods }).defaultPrevented).toBe(true);
    expect(ctx.setZoom).toHaveBeenCalledWith(step);
  });

  it("⌘0 resets to 1", () => {
    setup();
    press("0", { ctrl: true });
    expect(ctx.setZoom.mock.calls[0][0](1.7)).toBe(1);
  });

  it.each([
    [1, zoomIn, 1.1],
    [1.95, zoomIn, 2],
    [2, zoomIn, 2],
    [0.55, zoomOut, 0.5],
    [0.5, zoomOut, 0.5],
  ])("from %s steps within 0.5 and 2", (from, step, expected) => {
    expect(step(from)).toBe(expected);
  });

  it("adds steps without rounding", () => {
    expect(String(zoomIn(zoomIn(1)))).toBe("1.2000000000000002");
  });
});
