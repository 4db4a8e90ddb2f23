import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import Pulse, { PULSE_STEP_MS } from "./Pulse";

describe("Pulse", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("dims every mark together by turns from one timer, and stops with the last mark", () => {
    const first = render(<Pulse className="dot">●</Pulse>);
    const second = render(<Pulse />);
    const marks = () => [...document.querySelectorAll(".skiv-pulse")];
    const dimmed = () => marks().map((m) => m.hasAttribute("data-dim"));
    expect(dimmed()).toEqual([false, false]);
    expect(vi.getTimerCount()).toBe(1);
    act(() => void vi.advanceTimersByTime(PULSE_STEP_MS));
    expect(dimmed()).toEqual([true, true]);
    // A mark that comes while the others are dim starts dim too.
    const third = render(<Pulse />);
    expect(dimmed()).toEqual([true, true, true]);
    act(() => void vi.advanceTimersByTime(PULSE_STEP_MS));
    expect(dimmed()).toEqual([false, false, false]);
    expect(first.container.querySelector(".skiv-pulse.dot")?.textContent).toBe("●");

    first.unmount();
    third.unmount();
    expect(vi.getTimerCount()).toBe(1);
    second.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
