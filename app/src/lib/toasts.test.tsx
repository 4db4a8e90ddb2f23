import { bridge } from "../test/bridge";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import ToastStack from "../components/ToastStack";
import ToastLayer from "../views/ToastLayer";
import { useToasts, type Toast, type Toasts } from "./toasts";

let hook: Toasts;
function Probe() {
  hook = useToasts();
  return <ToastStack toasts={hook.toasts} onRemove={hook.removeToast} />;
}

// Lets the lazily loaded event module subscribe.
async function flush() {
  for (let i = 0; i < 10; i++) await act(() => Promise.resolve());
}

beforeEach(() => {
  bridge.reset();
  vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval", "Date"] });
  vi.setSystemTime(new Date("2025-06-01T00:00:00Z"));
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const texts = () => [...document.querySelectorAll("[data-toast-type]")].map((t) => t.textContent);

describe("toast timing", () => {
  it("drops a toast at the first 500 ms check at which it is 4000 ms old", async () => {
    render(<Probe />);
    act(() => hook.addToast("hello"));
    expect(hook.toasts).toHaveLength(1);
    expect(hook.toasts[0].type).toBe("info");
    act(() => vi.advanceTimersByTime(3999));
    expect(texts()).toEqual(["ℹhello"]);
    act(() => vi.advanceTimersByTime(1));
    expect(texts()).toEqual([]);
  });

  it("keeps a toast added between checks until the check after it turns 4000 ms old", () => {
    render(<Probe />);
    act(() => hook.addToast("first", "success"));
    act(() => vi.advanceTimersByTime(300));
    act(() => hook.addToast("second", "error"));
    // The count changed: the checks restart, now every 500 ms from 300.
    act(() => vi.advanceTimersByTime(3500));
    // At 3800: first is 3800 old, kept.
    expect(texts()).toEqual(["✓first", "✗second"]);
    act(() => vi.advanceTimersByTime(500));
    // At 4300 the first goes (4300 old); the second is 4000 old and goes too.
    expect(texts()).toEqual([]);
  });

  it("postpones the checks while toasts keep arriving faster than every 500 ms", () => {
    render(<Probe />);
    for (let i = 0; i < 12; i++) {
      act(() => hook.addToast(`t${i}`, "warning"));
      act(() => vi.advanceTimersByTime(400));
    }
    // 4800 ms after the first, no check has run yet.
    expect(hook.toasts).toHaveLength(12);
    act(() => vi.advanceTimersByTime(100));
    // The first check, at 4900: every toast aged 4000 ms or more goes (t2 is 4100 old).
    expect(hook.toasts.map((t) => t.text)).toEqual(["t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10", "t11"]);
  });

  it("gives each toast the next id of one page-wide counter and the time it was added; a click removes it", () => {
    render(<Probe />);
    act(() => hook.addToast("a"));
    act(() => vi.advanceTimersByTime(10));
    act(() => hook.addToast("b", "warning"));
    const [a, b] = hook.toasts as Toast[];
    expect(b.id).toBe(a.id + 1);
    expect(b.timestamp - a.timestamp).toBe(10);
    fireEvent.click(screen.getByText("a"));
    expect(hook.toasts.map((t) => t.text)).toEqual(["b"]);
  });
});

describe("toast stack", () => {
  it("draws nothing for no toasts, and each type with its icon and colours", () => {
    const { container, rerender } = render(<ToastStack toasts={[]} onRemove={() => {}} />);
    expect(container.childElementCount).toBe(0);
    const toasts: Toast[] = (["info", "warning", "error", "success"] as const).map((type, id) => ({
      id,
      text: type,
      type,
      timestamp: 0,
    }));
    rerender(<ToastStack toasts={toasts} onRemove={() => {}} />);
    const drawn = [...container.querySelectorAll("[data-toast-type]")];
    expect(drawn.map((t) => t.textContent)).toEqual(["ℹinfo", "⚠warning", "✗error", "✓success"]);
    expect(drawn.map((t) => /(cyan|yellow|red|green)/.exec(t.className)?.[1])).toEqual(["cyan", "yellow", "red", "green"]);
  });
});

describe("attention toasts", () => {
  it("toast each session that newly needs attention, per workspace", async () => {
    render(<ToastLayer />);
    await flush();
    expect(bridge.listening("attention-changed")).toBe(1);
    const emit = (workspace_id: string, events: [string, string][]) =>
      act(() =>
        bridge.emit("attention-changed", {
          workspace_id,
          events: events.map(([session_name, reason]) => ({ session_name, reason })),
        }),
      );

    emit("w1", [["api", "ProcessExited"], ["web", "PermissionPrompt"]]);
    expect(texts()).toEqual(["⚠api exited", "⚠web needs permission"]);
    // The same list again adds nothing.
    emit("w1", [["api", "ProcessExited"], ["web", "PermissionPrompt"]]);
    expect(texts()).toHaveLength(2);
    // The same name in another workspace is its own.
    emit("w2", [["api", "IdleAtPrompt"]]);
    expect(texts()).toHaveLength(3);
    expect(texts()[2]).toBe("⚠api is idle");
    // Leaving attention and coming back is toasted again.
    emit("w1", [["web", "PermissionPrompt"]]);
    emit("w1", [["web", "PermissionPrompt"], ["api", "IdleAtPrompt"]]);
    expect(texts()).toEqual(["⚠api exited", "⚠web needs permission", "⚠api is idle", "⚠api is idle"]);
    for (const t of document.querySelectorAll("[data-toast-type]")) expect(t.getAttribute("data-toast-type")).toBe("warning");
  });

  it("ends its subscription when it unmounts, also before the subscription was set up", async () => {
    const { unmount } = render(<ToastLayer />);
    await flush();
    unmount();
    expect(bridge.listening("attention-changed")).toBe(0);

    const early = render(<ToastLayer />);
    early.unmount();
    await flush();
    expect(bridge.listening("attention-changed")).toBe(0);
  });
});
