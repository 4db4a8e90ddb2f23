import { bridge } from "../test/bridge";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import Markdown from "./Markdown";
import {
  CHAT_KEY_PREFIX,
  CHAT_ORDER_KEY,
  boundedForStorage,
  clearChatCache,
  holdsText,
  loadChat,
  MAX_STORED_CHAT_CHARS,
  MAX_STORED_CHATS,
  readStoredChat,
  saveChat,
  type ChatEntry,
} from "../lib/chatTranscripts";
import type { Agent } from "../lib/types";
import { appStore, initialAppState, type AgentProgress } from "../store/appStore";
import { agent, tab, wsState } from "../test/fixtures";
import AgentChatView from "./AgentChatView";

const result = (raw: string | null, summary = "sum") => ({ success: true, summary, duration_ms: 1000, session_id: "s", raw_result: raw });

function finished(extra: Partial<Agent> = {}): Agent {
  return agent("ag-1", "s1", "worker", {
    mode: "Headless",
    status: "Completed",
    prompt: "Fix the bug",
    claude_session_id: "sess-1",
    result: result("**Done**: fixed it"),
    ...extra,
  });
}

function show(a: Agent, onResume = vi.fn(), onClose = vi.fn()) {
  const view = render(<AgentChatView agent={a} onClose={onClose} onResume={onResume} />);
  return { onResume, onClose, ...view };
}

const rows = () =>
  [...document.querySelectorAll("[data-role]")].map((r) => [r.getAttribute("data-role"), r.textContent]);

function progress(p: Partial<AgentProgress> | null) {
  act(() =>
    appStore.setState({
      agentProgress: p
        ? { "ag-1": { sessionId: "sess-1", currentTurn: 0, lastContent: null, streaming: true, ...p } }
        : {},
    }),
  );
}

beforeEach(() => {
  bridge.reset();
  localStorage.clear();
  clearChatCache();
  appStore.setState({ ...initialAppState(), loading: false, tabs: [tab("w", "w", true)], activeTabId: "w", states: { w: wsState("w") } });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("transcript building", () => {
  it.each([
    ["raw result", finished(), [["user", "Fix the bug"], ["assistant", "Done: fixed it"]]],
    ["summary without raw result", finished({ result: result(null, "short") }), [["user", "Fix the bug"], ["assistant", "short"]]],
    [
      "failure without result",
      finished({ status: { Failed: "crashed" }, result: null }),
      [["user", "Fix the bug"], ["assistant", "Failed: crashed"]],
    ],
    ["no result yet", finished({ status: "Queued", result: null }), [["user", "Fix the bug"], ["live", "● Thinking..."]]],
  ])("%s", (_, a, expected) => {
    show(a);
    expect(rows()).toEqual(expected);
    expect(screen.getAllByText(/^(YOU|CLAUDE)$/).map((l) => l.textContent)).toEqual(
      expected.map(([role]) => (role === "user" ? "YOU" : "CLAUDE")),
    );
  });

  it("stores a fresh transcript at once and reopens the stored one, also after the page's memory is gone", () => {
    show(finished());
    expect(readStoredChat("ag-1")).toEqual([
      { role: "user", content: "Fix the bug" },
      { role: "assistant", content: "**Done**: fixed it" },
    ]);
    cleanup();
    clearChatCache();
    localStorage.setItem(
      CHAT_KEY_PREFIX + "ag-1",
      JSON.stringify([
        { role: "user", content: "first" },
        { role: "assistant", content: "answer" },
        { role: "user", content: "again" },
      ]),
    );
    show(finished({ result: result("answer") }));
    expect(rows().map(([, text]) => text)).toEqual(["first", "answer", "again"]);
  });

  it.each([
    ["a run that ended unseen gets its result", "Ran again", [["user", "Fix the bug"], ["assistant", "old"], ["user", "more"], ["assistant", "Ran again"]]],
    ["the same result is not added twice", "old", [["user", "Fix the bug"], ["assistant", "old"], ["user", "more"]]],
  ])("reopening a stored transcript: %s", (_, raw, expected) => {
    localStorage.setItem(
      CHAT_KEY_PREFIX + "ag-1",
      JSON.stringify([
        { role: "user", content: "Fix the bug" },
        { role: "assistant", content: "old" },
        { role: "user", content: "more" },
      ]),
    );
    show(finished({ result: result(raw) }));
    expect(rows()).toEqual(expected);
  });

  it("treats an unparsable stored value as absent", () => {
    localStorage.setItem(CHAT_KEY_PREFIX + "ag-1", "{not json");
    show(finished());
    expect(rows()[0]).toEqual(["user", "Fix the bug"]);
    localStorage.setItem(CHAT_KEY_PREFIX + "ag-2", JSON.stringify([{ role: "robot", content: 1 }]));
    expect(readStoredChat("ag-2")).toBeNull();
  });

  it("has no message box without an agent-program session, and i does nothing then", () => {
    show(finished({ claude_session_id: null }));
    expect(screen.queryByRole("textbox")).toBeNull();
    const event = new KeyboardEvent("keydown", { key: "i", cancelable: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);
  });
});

describe("live text and the end of a run", () => {
  it("shows streamed content once it has stayed 100 ms, with the turn in the header", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const running = finished({ status: "Running", result: null });
    show(running);
    progress({ currentTurn: 2 });
    expect(screen.getByTestId("chat-turn").textContent).toBe("turn 2");
    expect(rows().slice(-1)[0]).toEqual(["live", "● Thinking..."]);
    progress({ currentTurn: 2, lastContent: "Reading" });
    act(() => vi.advanceTimersByTime(60));
    progress({ currentTurn: 2, lastContent: "Reading the code" });
    act(() => vi.advanceTimersByTime(60));
    // The first content never showed: it did not stay 100 ms.
    expect(rows().slice(-1)[0]).toEqual(["live", "● Thinking..."]);
    act(() => vi.advanceTimersByTime(40));
    expect(rows().slice(-1)[0]).toEqual(["live", "Reading the code"]);
    progress({ currentTurn: 2, lastContent: "Reading the code", streaming: false });
    expect(rows().slice(-1)[0]).toEqual(["live", "● Thinking..."]);
  });

  it("appends the result once when the run ends while shown, and focuses the box", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const running = finished({ status: "Running", result: null });
    const { rerender, onResume, onClose } = show(running);
    const done = finished({ result: result("All good") });
    rerender(<AgentChatView agent={done} onClose={onClose} onResume={onResume} />);
    rerender(<AgentChatView agent={{ ...done }} onClose={onClose} onResume={onResume} />);
    expect(rows()).toEqual([["user", "Fix the bug"], ["assistant", "All good"]]);
    act(() => vi.advanceTimersByTime(100));
    expect(document.activeElement).toBe(screen.getByRole("textbox"));
    expect(readStoredChat("ag-1")?.slice(-1)[0]).toEqual({ role: "assistant", content: "All good" });
  });
});

describe("scrolling", () => {
  it("follows new content only while the reader is within 40 pixels of the end", () => {
    const { rerender, onClose, onResume } = show(finished({ status: "Running", result: null }));
    const pane = screen.getByTestId("chat-transcript");
    Object.defineProperty(pane, "scrollHeight", { configurable: true, value: 1000 });
    Object.defineProperty(pane, "clientHeight", { configurable: true, value: 200 });
    pane.scrollTop = 700;
    fireEvent.scroll(pane);
    rerender(<AgentChatView agent={finished({ result: result("one") })} onClose={onClose} onResume={onResume} />);
    expect(pane.scrollTop).toBe(700);

    pane.scrollTop = 770;
    fireEvent.scroll(pane);
    const box = screen.getByPlaceholderText("Message...");
    fireEvent.change(box, { target: { value: "next" } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(pane.scrollTop).toBe(1000);
  });

  it("scrolls by 60 pixels with j and k outside the box", () => {
    show(finished());
    const pane = screen.getByTestId("chat-transcript");
    pane.scrollTop = 100;
    fireEvent.keyDown(document.body, { key: "j" });
    expect(pane.scrollTop).toBe(160);
    fireEvent.keyDown(document.body, { key: "ArrowUp" });
    fireEvent.keyDown(document.body, { key: "k" });
    expect(pane.scrollTop).toBe(40);
  });
});

describe("resume", () => {
  it("sends a trimmed message as YOU, empties the box, forgets the agent's progress, and calls onResume", () => {
    const a = finished();
    progress({ currentTurn: 4, lastContent: "old", streaming: false });
    const { onResume } = show(a);
    const box = screen.getByPlaceholderText("Message...") as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: "   " } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(onResume).not.toHaveBeenCalled();
    fireEvent.change(box, { target: { value: "  and the tests  " } });
    const shift = fireEvent.keyDown(box, { key: "Enter", shiftKey: true });
    expect(shift).toBe(true);
    expect(onResume).not.toHaveBeenCalled();
    fireEvent.keyDown(box, { key: "Enter" });
    expect(onResume).toHaveBeenCalledWith(a, "and the tests");
    expect(box.value).toBe("");
    expect(rows().slice(-1)[0]).toEqual(["user", "and the tests"]);
    expect(appStore.getState().agentProgress["ag-1"]).toBeUndefined();
    expect(readStoredChat("ag-1")?.slice(-1)[0]).toEqual({ role: "user", content: "and the tests" });
  });

  it("waits while the agent is busy: the box is disabled and says so", () => {
    const { onResume } = show(finished({ status: "Running" }));
    const box = screen.getByPlaceholderText("Waiting for response...") as HTMLTextAreaElement;
    expect(box.disabled).toBe(true);
    fireEvent.change(box, { target: { value: "hi" } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(onResume).not.toHaveBeenCalled();
  });

  it("Escape in the box only moves the focus; a second Escape closes; ⌘2 in the box closes", () => {
    const { onClose } = show(finished());
    const box = screen.getByRole("textbox");
    box.focus();
    fireEvent.keyDown(box, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
    expect(document.activeElement).not.toBe(box);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(box, { key: "2", metaKey: true });
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("i focuses the box of a resumable agent", () => {
    show(finished());
    const event = new KeyboardEvent("keydown", { key: "i", cancelable: true });
    act(() => {
      window.dispatchEvent(event);
    });
    expect(event.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(screen.getByRole("textbox"));
  });
});

describe("stored transcripts are bounded", () => {
  const entry = (content: string): ChatEntry => ({ role: "assistant", content });
  const entryOf = (role: ChatEntry["role"], content: string): ChatEntry => ({ role, content });
  const storedIds = () =>
    Object.keys(localStorage)
      .filter((k) => k.startsWith(CHAT_KEY_PREFIX))
      .map((k) => k.slice(CHAT_KEY_PREFIX.length));

  it("keeps only the most recently used transcripts", () => {
    for (let i = 0; i < MAX_STORED_CHATS + 5; i++) saveChat(`a${i}`, [entry(`t${i}`)]);
    expect(storedIds()).toHaveLength(MAX_STORED_CHATS);
    for (let i = 0; i < 5; i++) expect(readStoredChat(`a${i}`)).toBeNull();
    // Using an old one again makes it the newest: the next one to go is another.
    saveChat("a5", [entry("again")]);
    saveChat("new", [entry("x")]);
    expect(readStoredChat("a5")).toEqual([entry("again")]);
    expect(readStoredChat("a6")).toBeNull();
    expect(JSON.parse(localStorage.getItem(CHAT_ORDER_KEY)!)[0]).toBe("new");
  });

  it("cuts one transcript to its size, newest entries first", () => {
    const big = "x".repeat(MAX_STORED_CHAT_CHARS / 4);
    const entries = [entry("first"), entry(big), entry(big), entry(big), entry(big), entry("last")];
    saveChat("big", entries);
    const stored = readStoredChat("big")!;
    expect(localStorage.getItem(CHAT_KEY_PREFIX + "big")!.length).toBeLessThanOrEqual(MAX_STORED_CHAT_CHARS);
    expect(stored.slice(-1)[0]).toEqual(entry("last"));
    expect(stored.length).toBeLessThan(entries.length);
    saveChat("huge", [entry("y".repeat(MAX_STORED_CHAT_CHARS * 2))]);
    expect(localStorage.getItem(CHAT_KEY_PREFIX + "huge")!.length).toBeLessThanOrEqual(MAX_STORED_CHAT_CHARS);
  });

  const stored = () => localStorage.getItem(CHAT_KEY_PREFIX + "ag-1")!;
  const big = (unit: string) => unit.repeat(Math.ceil(70_000 / unit.length)).slice(0, 70_000);
  it.each([
    ["a result of 70,000 characters", "Fix the bug", big("r")],
    ["a result that JSON escapes", "Fix the bug", big('a "quoted" C:\\path\u0001\t' + "x".repeat(60) + "\n")],
    ["a result of surrogate pairs", "Fix the bug", big("😀")],
    ["a prompt and a result of 70,000 characters each", big("p"), big("r")],
  ])("%s reopens after a restart as the prompt and the result once, whole", (_what, prompt, raw) => {
    const a = finished({ prompt, result: result(raw) });
    show(a);
    expect(stored().length).toBeLessThanOrEqual(MAX_STORED_CHAT_CHARS);
    const kept = readStoredChat("ag-1")!;
    expect(kept.map((e) => e.role)).toEqual(["user", "assistant"]);
    expect(holdsText(kept[0], prompt) && holdsText(kept[1], raw)).toBe(true);
    // No lone half of a surrogate pair at a cut.
    expect(kept.every((e) => !/[\ud800-\udbff]$/.test(e.content))).toBe(true);

    cleanup();
    clearChatCache();
    show(a);
    expect(rows().map(([role]) => role)).toEqual(["user", "assistant"]);
    expect(loadChat("ag-1")).toEqual([
      { role: "user", content: prompt },
      { role: "assistant", content: raw },
    ]);
  });

  it("tells a cut result from another result that begins the same way", () => {
    const raw = big("r");
    show(finished({ result: result(raw) }));
    cleanup();
    clearChatCache();
    show(finished({ result: result(raw + " and more") }));
    // The earlier result stays as stored, cut; the new one follows whole.
    const [prompt, earlier, latest] = loadChat("ag-1")!;
    expect(prompt).toEqual({ role: "user", content: "Fix the bug" });
    expect(earlier.role === "assistant" && earlier.content.length < raw.length && holdsText(earlier, raw)).toBe(true);
    expect(latest).toEqual({ role: "assistant", content: raw + " and more" });
  });

  it.each([
    [
      "the prompt stays first, the newest entries follow, the newest cut to fit",
      [entryOf("user", "ask"), entry("x".repeat(40_000)), entryOf("user", "more"), entry("y".repeat(70_000))],
      [["user", 3, undefined], ["assistant", -1, 70_000]],
    ],
    [
      "entries that fit whole are kept whole, the middle ones dropped first",
      [entryOf("user", "ask"), entry("x".repeat(40_000)), entryOf("user", "more"), entry("y".repeat(30_000))],
      [["user", 3, undefined], ["user", 4, undefined], ["assistant", 30_000, undefined]],
    ],
    [
      "a huge prompt takes at most a quarter when the answer needs the rest",
      [entryOf("user", "p".repeat(70_000)), entry("y".repeat(70_000))],
      [["user", -1, 70_000], ["assistant", -1, 70_000]],
    ],
    ["a lone entry is cut", [entryOf("user", "p".repeat(70_000))], [["user", -1, 70_000]]],
  ])("bounds a transcript: %s", (_what, entries, shape) => {
    const kept = boundedForStorage(entries);
    expect(JSON.stringify(kept).length).toBeLessThanOrEqual(MAX_STORED_CHAT_CHARS);
    expect(kept.map((e, i) => [e.role, shape[i][1] === -1 ? -1 : e.content.length, e.fullLength])).toEqual(shape);
    // A cut entry keeps the beginning of its text, and is recognised by it.
    kept.forEach((e, i) => {
      const from = entries.find((o) => o.role === e.role && o.content.startsWith(e.content) && o.content.length === (e.fullLength ?? e.content.length));
      expect(from, `entry ${i}`).toBeTruthy();
      expect(holdsText(e, from!.content)).toBe(true);
    });
    // The prompt gets at least a quarter of the room.
    if (kept[0].fullLength) expect(JSON.stringify(kept[0]).length).toBeGreaterThan(MAX_STORED_CHAT_CHARS / 4 - 64);
  });

  it("makes room in a full storage by dropping the least recently used, and never breaks the view", () => {
    saveChat("old", [entry("o")]);
    saveChat("mid", [entry("m")]);
    const setItem = Storage.prototype.setItem;
    let refusals = 1;
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      if (key.startsWith(CHAT_KEY_PREFIX) && refusals-- > 0) throw new DOMException("full", "QuotaExceededError");
      return setItem.call(this, key, value);
    });
    saveChat("ag-1", [entry("new")]);
    expect(readStoredChat("old")).toBeNull();
    expect(readStoredChat("mid")).toEqual([entry("m")]);
    expect(readStoredChat("ag-1")).toEqual([entry("new")]);

    // A storage that refuses everything: the view still works from memory.
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    const onResume = vi.fn();
    show(finished({ id: "ag-9" }), onResume);
    const box = screen.getByPlaceholderText("Message...");
    fireEvent.change(box, { target: { value: "still here" } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(rows().slice(-1)[0]).toEqual(["user", "still here"]);
    expect(onResume).toHaveBeenCalled();
  });
});

describe("Markdown", () => {
  it("renders GitHub's extensions and shows raw HTML as text", () => {
    const { container } = render(
      <Markdown text={"| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~ <img src=x onerror=\"window.__pwned=1\"><script>window.__pwned=1</script>"} />,
    );
    expect(container.querySelector("table")).not.toBeNull();
    expect(container.querySelector("del")?.textContent).toBe("gone");
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector("script")).toBeNull();
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it("opens web, mail and phone links in a new window without opener; other links and images are text", () => {
    const { container } = render(
      <Markdown
        text={
          "[web](https://example.org/a) [mail](mailto:a@b.c) [tel](tel:123) [js](javascript:alert(1)) " +
          "[rel](docs/x.md) [file](file:///etc/passwd) ![pic](https://example.org/p.png)"
        }
      />,
    );
    const links = [...container.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href"), a.target, a.rel]);
    expect(links).toEqual([
      ["web", "https://example.org/a", "_blank", "noopener noreferrer"],
      ["mail", "mailto:a@b.c", "_blank", "noopener noreferrer"],
      ["tel", "tel:123", "_blank", "noopener noreferrer"],
      ["pic", "https://example.org/p.png", "_blank", "noopener noreferrer"],
    ]);
    expect(container.textContent).toContain("js");
    expect(container.textContent).toContain("rel");
    expect(container.querySelector("img")).toBeNull();
  });
});
