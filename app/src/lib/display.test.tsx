import { describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import Highlight from "../components/Highlight";
import { agent, session } from "../test/fixtures";
import {
  agentColor,
  agentGlyph,
  agentStatusLine,
  formatDuration,
  isResumable,
  resultText,
  sessionGlyph,
  sessionStatusColor,
  statusText,
} from "./display";
import { fuzzyMatch, matchParts } from "./fuzzy";
import { sessionColor, sessionColors } from "./sessionColor";
import type { AgentMode, AgentStatus, SessionStatus } from "./types";

describe("fuzzy match", () => {
  it.each([
    ["gd", "Go to Dashboard", true],
    ["GD", "go to dashboard", true],
    ["nav", "Navigation", true],
    ["", "anything", true],
    ["dg", "Go to Dashboard", false],
    ["go to", "Go to Dashboard", true],
    // The query is not trimmed: a blank must match a blank.
    ["go ", "GoToDashboard", false],
    [" ", "Settings", false],
    ["xyz", "Go to Overview", false],
    ["abc", "ab", false],
    // By character, not by UTF-16 unit: "😁" and "𐘀" hold the two halves of "😀".
    ["😀", "😁𐘀", false],
    ["😀", "x😀", true],
    // The case of every letter, not only where lower-casing gives one unit.
    ["école", "École.txt", true],
    ["ÉCOLE", "école.txt", true],
    ["İ", "İstanbul", true],
    ["ς", "ΟΔΟΣ", true],
    ["ı", "i", false],
    ["ü", "u", false],
  ])("%j against %j: %s", (query, text, expected) => {
    expect(fuzzyMatch(query, text)).toBe(expected);
  });

  it.each([
    ["gd", "Go to Dashboard", [["G", true], ["o to ", false], ["D", true], ["ashboard", false]]],
    ["", "Plain", [["Plain", false]]],
    ["pp", "app", [["a", false], ["pp", true]]],
    // The first equal character is taken, later repeats stay plain.
    ["o", "foo", [["f", false], ["o", true], ["o", false]]],
    ["zz", "abc", [["abc", false]]],
    // A character is never cut in two.
    ["😀", "😁😀", [["😁", false], ["😀", true]]],
    ["é", "Été", [["É", true], ["té", false]]],
  ])("highlights %j in %j", (query, label, expected) => {
    expect(matchParts(query, label).map((p) => [p.text, p.hit])).toEqual(expected);
    const { container } = render(<Highlight query={query} text={label} />);
    expect(container.textContent).toBe(label);
    const hits = [...container.querySelectorAll("[data-hit]")].map((s) => s.textContent);
    expect(hits).toEqual(expected.filter(([, hit]) => hit).map(([text]) => text));
    for (const hit of container.querySelectorAll("[data-hit]")) expect(hit.className).toMatch(/text-cyan-400.*font-semibold|font-semibold.*text-cyan-400/);
  });
});

describe("session colour", () => {
  it.each([
    ["0abc", "lred"],
    ["b123", "lred"],
    ["2abc", "cyan"],
    ["d000", "cyan"],
    ["1", "lblue"],
    ["3", "magenta"],
    ["4", "yellow"],
    ["5", "green"],
    ["6", "blue"],
    ["7", "lcyan"],
    ["8", "lmag"],
    ["9", "lgreen"],
    ["a", "lgreen"],
    ["c", "lblue"],
    ["e", "magenta"],
    ["f", "yellow"],
  ])("an id beginning %j is %s", (id, name) => {
    const names = ["cyan", "magenta", "yellow", "green", "blue", "lcyan", "lmag", "lgreen", "lred", "lblue"];
    expect(sessionColor(id)).toBe(sessionColors[names.indexOf(name)]);
  });
});

describe("session glyph, status text and colour", () => {
  it.each<[SessionStatus, boolean, string, string, string]>([
    [{ Failed: "boom" }, true, "✗", "Failed: boom", "text-red-400"],
    [{ Failed: "" }, false, "✗", "Failed: ", "text-red-400"],
    ["Active", true, "★", "Active", "text-[var(--brand-green)]"],
    ["Active", false, "●", "Active", "text-[var(--brand-green)]"],
    ["Creating", false, "◐", "Creating", "text-yellow-400"],
    ["Paused", false, "○", "Paused", "text-[var(--text-muted)]"],
    ["Completed", false, "✓", "Completed", "text-[var(--brand-cyan)]"],
    ["Archived", false, "▪", "Archived", "text-[var(--text-muted)]"],
    ["Weird" as SessionStatus, false, "?", "Weird", "text-[var(--text-muted)]"],
  ])("%j (main %s): %s %j", (status, isMain, glyph, text, color) => {
    const s = session("1", "x", status, { is_main: isMain });
    expect(sessionGlyph(s)).toBe(glyph);
    expect(statusText(status)).toBe(text);
    expect(sessionStatusColor(status)).toBe(color);
  });
});

describe("agent glyph and colour", () => {
  it.each<[AgentMode, AgentStatus, string, string]>([
    ["Shell", "Running", "$", "text-[var(--brand-green)]"],
    ["Shell", { Failed: "x" }, "$", "text-[var(--text-muted)]"],
    ["Shell", "Completed", "$", "text-[var(--text-muted)]"],
    ["Headless", { Failed: "x" }, "✗", "text-red-400"],
    ["Headless", "Running", "⟳", "text-yellow-400"],
    ["Interactive", "Completed", "✓", "text-[var(--brand-green)]"],
    ["Headless", "Queued", "○", "text-[var(--text-muted)]"],
    ["Headless", "Ingested", "✓", "text-[var(--brand-cyan)]"],
    ["Headless", "Other" as AgentStatus, "?", "text-[var(--text-muted)]"],
  ])("%s %j: %s", (mode, status, glyph, color) => {
    const a = agent("g", "1", "a", { mode, status });
    expect(agentGlyph(a)).toBe(glyph);
    expect(agentColor(a)).toBe(color);
  });

  it.each<[AgentStatus, string | null, boolean]>([
    ["Completed", "sess", true],
    ["Ingested", "sess", true],
    [{ Failed: "x" }, "sess", true],
    ["Running", "sess", false],
    ["Queued", "sess", false],
    ["Completed", null, false],
  ])("resumable with status %j and session %j: %s", (status, sid, expected) => {
    expect(isResumable(agent("g", "1", "a", { status, claude_session_id: sid }))).toBe(expected);
  });
});

describe("formatDuration", () => {
  it.each([
    [0, "0.0s"],
    [1234, "1.2s"],
    [1250, "1.3s"],
    [59_940, "59.9s"],
    // Never 60 seconds: what would round to 60.0s is a minute.
    [59_950, "1m 0s"],
    [59_960, "1m 0s"],
    [60_000, "1m 0s"],
    [61_500, "1m 2s"],
    [119_400, "1m 59s"],
    [119_600, "2m 0s"],
    [125_000, "2m 5s"],
    [3_599_500, "60m 0s"],
  ])("%d ms reads %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });

  it("never shows 60 seconds in any millisecond up to ten minutes", () => {
    for (let ms = 0; ms <= 600_000; ms += 7) {
      expect(formatDuration(ms)).not.toMatch(/(^|m )60(\.0)?s$/);
    }
  });
});

describe("agent status line", () => {
  const running = agent("g", "1", "a", { mode: "Headless", status: "Running" });
  it.each([
    ["no progress", running, undefined, "Running"],
    ["streaming, nothing known", running, { sessionId: null, currentTurn: 0, lastContent: null, streaming: true }, "Running..."],
    ["turn and text", running, { sessionId: null, currentTurn: 3, lastContent: "Reading files", streaming: true }, "turn 3 — Reading files"],
    ["text only", running, { sessionId: null, currentTurn: 0, lastContent: "hi", streaming: true }, "hi"],
    ["stopped streaming", running, { sessionId: null, currentTurn: 3, lastContent: "x", streaming: false }, "Running"],
    [
      "interactive",
      agent("g", "1", "a", { mode: "Interactive", status: "Running" }),
      { sessionId: null, currentTurn: 3, lastContent: "x", streaming: true },
      "Running",
    ],
    ["failed", agent("g", "1", "a", { mode: "Headless", status: { Failed: "no key" } }), undefined, "Failed: no key"],
  ] as const)("%s", (_, a, progress, text) => {
    expect(agentStatusLine(a, progress)).toBe(text);
  });
});

describe("result text", () => {
  it.each([
    ["raw result first", { result: { success: true, summary: "short", duration_ms: 1, session_id: "s", raw_result: "full" } }, "full"],
    ["summary without raw", { result: { success: true, summary: "short", duration_ms: 1, session_id: "s", raw_result: null } }, "short"],
    ["failure without result", { status: { Failed: "crashed" } as AgentStatus }, "Failed: crashed"],
    ["nothing yet", {}, ""],
  ])("%s", (_, extra, text) => {
    expect(resultText(agent("g", "1", "a", extra))).toBe(text);
  });
});
