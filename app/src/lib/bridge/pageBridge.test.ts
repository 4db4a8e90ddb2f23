// The bridge object the desktop window defines in the page: events arrive in
// batches, one script per delivery, and each handler still gets its own
// events one by one, in the order they were sent.
import { beforeAll, describe, expect, it, vi } from "vitest";
import pageBridge from "../../../../desktop/window/page_bridge.js?raw";
import type { BackendEvent, SkivBridge } from "./types";

type PageBridge = SkivBridge & { deliver(batch: string[]): void };

let bridge: PageBridge;

beforeAll(() => {
  new Function(pageBridge)();
  bridge = window.__SKIV_BRIDGE__ as PageBridge;
});

function collect(names: string[]): { seen: BackendEvent[]; stop(): void } {
  const seen: BackendEvent[] = [];
  const ids = names.map((name) => [name, bridge.listen(name, (e) => seen.push(e))] as const);
  return { seen, stop: () => ids.forEach(([name, id]) => bridge.unlisten(name, id)) };
}

describe("the page's bridge", () => {
  it("hands every event of a batch to its handlers in the order sent, across panes and names", () => {
    const pane1 = collect(["terminal-output-pane1", "terminal-size-pane1"]);
    const pane2 = collect(["terminal-output-pane2"]);
    const everything = collect(["terminal-output-pane1", "terminal-output-pane2", "workspace-state-changed"]);
    const batch: string[] = [];
    const sent: [string, unknown][] = [];
    for (let i = 0; i < 30; i++) {
      const [name, payload]: [string, unknown] =
        i % 5 === 0
          ? ["terminal-size-pane1", { cols: 80 + i, rows: 24 }]
          : i % 3 === 0
            ? ["workspace-state-changed", { workspaceId: "w", n: i }]
            : [i % 2 ? "terminal-output-pane1" : "terminal-output-pane2", `\x1b[0m\x1b[Hline ${i}\u2028</script>`];
      batch.push(name, JSON.stringify(payload));
      sent.push([name, payload]);
    }
    bridge.deliver(batch);

    const wanted = (names: string[]) => sent.filter(([name]) => names.includes(name));
    expect(pane1.seen.map((e) => [e.event, e.payload])).toEqual(wanted(["terminal-output-pane1", "terminal-size-pane1"]));
    expect(pane2.seen.map((e) => [e.event, e.payload])).toEqual(wanted(["terminal-output-pane2"]));
    expect(everything.seen.map((e) => [e.event, e.payload])).toEqual(
      wanted(["terminal-output-pane1", "terminal-output-pane2", "workspace-state-changed"]),
    );
    for (const c of [pane1, pane2, everything]) c.stop();
  });

  it("passes over a payload that is not JSON and a handler that throws, and delivers the rest", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: unknown[] = [];
    const broken = bridge.listen("a", () => {
      throw new Error("broken handler");
    });
    const good = bridge.listen("a", (e) => seen.push(e.payload));
    const other = bridge.listen("b", (e) => seen.push(e.payload));
    bridge.deliver(["a", '"one"', "b", "{not json", "nobody-listens", '"x"', "b", '"two"', "a", '"three"']);
    expect(seen).toEqual(["one", "two", "three"]);
    expect(error).toHaveBeenCalledTimes(3);
    for (const [name, id] of [["a", broken], ["a", good], ["b", other]] as const) bridge.unlisten(name, id);
    error.mockRestore();
  });

  it("delivers nothing more to a handler that went while its batch was being delivered", () => {
    const seen: string[] = [];
    let id = 0;
    id = bridge.listen("c", (e) => {
      seen.push(e.payload as string);
      bridge.unlisten("c", id);
    });
    bridge.deliver(["c", '"first"', "c", '"second"']);
    expect(seen).toEqual(["first"]);
  });
});
