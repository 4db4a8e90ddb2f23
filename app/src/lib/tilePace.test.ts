import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dropPaced, paced, pacedWrite, TILE_PACE_MS } from "./tilePace";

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

  it("writes a tile's frames of one period as one text, in order, split only by its other updates", () => {
    const a = {};
    const b = {};
    const writes: [string, string][] = [];
    const writeA = (text: string) => writes.push(["a", text]);
    const writeB = (text: string) => writes.push(["b", text]);
    const cases: { sent: (string | "size")[]; written: string[] }[] = [
      { sent: ["f1"], written: ["f1"] },
      { sent: ["f1", "f2", "f3"], written: ["f1f2f3"] },
      { sent: ["f1", "size", "f2", "f3"], written: ["f1", "size", "f2f3"] },
      { sent: ["size", "f1", "f2", "size"], written: ["size", "f1f2", "size"] },
      { sent: [], written: [] },
    ];
    for (const c of cases) {
      writes.length = 0;
      for (const item of c.sent) {
        if (item === "size") paced(a, () => writes.push(["a", "size"]));
        else pacedWrite(a, writeA, item);
        pacedWrite(b, writeB, `b${item}`);
      }
      expect(writes).toEqual([]);
      vi.advanceTimersByTime(TILE_PACE_MS);
      expect(writes.filter(([who]) => who === "a").map(([, text]) => text)).toEqual(c.written);
      const joined = c.sent.map((item) => `b${item}`).join("");
      expect(writes.filter(([who]) => who === "b")).toEqual(c.sent.length ? [["b", joined]] : []);
    }
    // Across periods nothing is joined.
    writes.length = 0;
    pacedWrite(a, writeA, "x");
    vi.advanceTimersByTime(TILE_PACE_MS);
    pacedWrite(a, writeA, "y");
    vi.advanceTimersByTime(TILE_PACE_MS);
    expect(writes).toEqual([
      ["a", "x"],
      ["a", "y"],
    ]);
  });
});
