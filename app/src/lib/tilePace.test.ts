import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dropPaced, paced, TILE_PACE_MS } from "./tilePace";

describe("tile pace", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("applies every tile's updates together once per period, each tile's in the order they came", () => {
    const seen: string[] = [];
    const a = {};
    const b = {};
    paced(a, () => seen.push("a1"));
    paced(b, () => seen.push("b1"));
    vi.advanceTimersByTime(TILE_PACE_MS / 2);
    paced(a, () => seen.push("a2"));
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(TILE_PACE_MS / 2);
    expect(seen).toEqual(["a1", "a2", "b1"]);
    expect(vi.getTimerCount()).toBe(0);

    paced(a, () => seen.push("a3"));
    vi.advanceTimersByTime(TILE_PACE_MS);
    expect(seen).toEqual(["a1", "a2", "b1", "a3"]);
  });

  it("drops what a going tile still had waiting, and one failing update stops no other", () => {
    const seen: string[] = [];
    const gone = {};
    const failing = {};
    const kept = {};
    vi.spyOn(console, "error").mockImplementation(() => {});
    paced(gone, () => seen.push("gone"));
    paced(failing, () => {
      throw new Error("disposed");
    });
    paced(failing, () => seen.push("after the failure"));
    paced(kept, () => seen.push("kept"));
    dropPaced(gone);
    vi.advanceTimersByTime(TILE_PACE_MS);
    expect(seen).toEqual(["after the failure", "kept"]);
  });
});
