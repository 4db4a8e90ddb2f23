// A small read-only terminal of one session or agent pane, with a header that
// names it and shows its attention state. It mirrors the pane through the
// same relay as the full terminal, but takes no input.

import { useCallback, useEffect, useRef, useState } from "react";
import { Terminal } from "@xterm/xterm";
import { callBackend, subscribeBackend } from "../../lib/backend";
import { useBlink } from "../../lib/blink";
import { PaneSizer, scaledFontSize, TILE_FONT_SCALE } from "../../lib/fitTerminal";
import { HeldOutput } from "../../lib/heldOutput";
import { dropPaced, openInTurn, paced, pacedWrite, TILE_PACE_MS } from "../../lib/tilePace";
import { sessionColor } from "../../lib/sessionColor";
import type { AttentionEvent, AttentionReason } from "../../lib/types";
import {
  isSize,
  TERMINAL_FONT,
  TERMINAL_THEME,
  terminalGoneEvent,
  terminalOutputEvent,
  terminalSizeEvent,
} from "../../components/TerminalPane";
import { useAppStore } from "../../store/appStore";

export interface TileItem {
  id: string;
  name: string;
  label: string;
  kind: "session" | "agent";
  isMain?: boolean;
  active: boolean;
  paneId: string | null;
  sessionName: string | null;
  tmuxWindow?: string;
}

export interface OverviewTileProps {
  item: TileItem;
  attention: AttentionEvent | null;
  selected: boolean;
  onClick: () => void;
}

// A session's window may not have its first pane yet: looked up this many
// times in all, this far apart.
export const PANE_LOOKUPS = 6;
export const PANE_LOOKUP_PAUSE_MS = 1500;
// History lines a tile keeps; the relay sends no more on connecting.
export const TILE_SCROLLBACK = 100;

const ATTENTION_WORDS: Record<AttentionReason, { text: string; color: string }> = {
  ProcessExited: { text: "Exited", color: "text-red-400" },
  PermissionPrompt: { text: "Needs Input", color: "text-yellow-400" },
  IdleAtPrompt: { text: "Idle", color: "text-orange-400" },
};

const logError = (what: string) => (err: unknown) => console.error(`[skiv] ${what} failed:`, err);

// The pane a tile shows: the agent's own, or the session's first pane, looked
// up with retries while the session is active. When the relay says the pane
// is gone (its id names another pane of a new tmux server), it is looked up
// again; an agent's recorded id that went so is not taken again.
function useTilePane(item: TileItem): [string | null, (gone: string) => void] {
  const activeTabId = useAppStore((s) => s.activeTabId);
  const [pane, setPane] = useState<string | null>(null);
  const [lookups, setLookups] = useState(0);
  const goneAgentPane = useRef<string | null>(null);
  const { paneId, sessionName, active, tmuxWindow } = item;

  const paneGone = useCallback(
    (gone: string) => {
      if (paneId === gone) goneAgentPane.current = gone;
      setPane(null);
      setLookups((n) => n + 1);
    },
    [paneId],
  );

  useEffect(() => {
    if (!active || !activeTabId) return;
    if (paneId) {
      setPane(paneId === goneAgentPane.current ? null : paneId);
      return;
    }
    if (!sessionName) return;
    let cancelled = false;
    let timer: number | undefined;
    let calls = 0;
    const lookUp = async () => {
      calls += 1;
      try {
        const found = await callBackend<string | null>("get_session_pane", { sessionName, workspaceId: activeTabId });
        if (cancelled) return;
        if (typeof found === "string" && found !== "") {
          setPane(found);
          return;
        }
      } catch (err) {
        if (cancelled) return;
        console.error(`[OverviewTile] get_session_pane failed for ${sessionName}:`, err);
      }
      if (calls < PANE_LOOKUPS) timer = window.setTimeout(() => void lookUp(), PANE_LOOKUP_PAUSE_MS);
    };
    void lookUp();
    return () => {
      cancelled = true;
      window.clearTimeout(timer);
    };
  }, [paneId, sessionName, active, tmuxWindow, activeTabId, lookups]);

  return [pane, paneGone];
}

// Binds a read-only terminal in `body` to `pane` for as long as both stay.
function useTileTerminal(
  pane: string | null,
  bodyRef: React.RefObject<HTMLDivElement>,
  onGone: (pane: string) => void,
): void {
  const goneRef = useRef(onGone);
  goneRef.current = onGone;
  useEffect(() => {
    const body = bodyRef.current;
    if (!pane || !body) return;
    let gone = false;
    let started = false;
    let connected = false;
    let connectionId: number | null = null;
    let unsubscribe: (() => void) | null = null;

    // Created at the font its tile calls for: its first fit then draws it
    // no second time.
    const terminal = new Terminal({
      fontFamily: TERMINAL_FONT,
      fontSize: scaledFontSize(body.clientWidth, TILE_FONT_SCALE),
      lineHeight: 1,
      cursorStyle: "bar",
      cursorBlink: false,
      convertEol: true,
      scrollback: TILE_SCROLLBACK,
      disableStdin: true,
      theme: { ...TERMINAL_THEME, cursor: "#0a0a0b", selectionBackground: "transparent" },
    });
    // The terminal takes the pane's size, its font scaled to the tile; the
    // tile's wish sizes a pane that is alone in its window.
    const sizer = new PaneSizer(terminal, TILE_FONT_SCALE, (size) => {
      if (connected) callBackend("terminal_resize", { paneId: pane, ...size }).catch(logError("terminal_resize"));
    });
    const fit = () => sizer.boxChanged();
    const open = () => {
      if (gone || terminal.element) return;
      terminal.open(body);
      fit();
    };
    const write = (text: string) => terminal.write(text);
    const early = new HeldOutput();

    const start = async () => {
      if (started || gone || body.clientWidth <= 0 || body.clientHeight <= 0) return;
      started = true;
      try {
        // Once a tile of this font was measured, the others connect first
        // and open in turn: their panes are sized and captured while the
        // page opens their terminals, which takes the page's thread.
        const known = sizer.wishBeforeOpen(body);
        if (known) openInTurn(open);
        else open();
        const stop = await subscribeBackend<string>(terminalOutputEvent(pane), (event) => {
          const payload = event.payload;
          if (typeof payload === "string") early.push(() => pacedWrite(terminal, write, payload));
        });
        const stopSize = await subscribeBackend<unknown>(terminalSizeEvent(pane), (event) => {
          const payload = event.payload;
          if (isSize(payload)) early.push(() => paced(terminal, () => sizer.paneSized(payload)));
        });
        const stopGone = await subscribeBackend<unknown>(terminalGoneEvent(pane), () => {
          if (!gone) goneRef.current(pane);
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
        const wish = known ?? sizer.wish() ?? { cols: terminal.cols, rows: terminal.rows };
        const id = await callBackend<number>("connect_terminal", {
          paneId: pane,
          ...wish,
          scrollback: TILE_SCROLLBACK,
          paceMs: TILE_PACE_MS,
        });
        connectionId = id;
        connected = true;
        if (!gone) early.connected();
        if (gone) callBackend("disconnect_terminal", { paneId: pane, connectionId: id }).catch(logError("disconnect_terminal"));
      } catch (err) {
        early.drop();
        console.error("[skiv] tile terminal failed to start:", err);
      }
    };

    // The first wish rides on connect_terminal; later ones go on their own.
    void start();
    const startTimer = window.setTimeout(() => void start(), 50);
    const onBoxChange = () => {
      if (started) fit();
      else void start();
    };
    const observer = typeof ResizeObserver !== "undefined" ? new ResizeObserver(onBoxChange) : null;
    observer?.observe(body);
    window.addEventListener("resize", fit);

    return () => {
      gone = true;
      window.clearTimeout(startTimer);
      observer?.disconnect();
      window.removeEventListener("resize", fit);
      unsubscribe?.();
      if (connectionId !== null) {
        callBackend("disconnect_terminal", { paneId: pane, connectionId }).catch(logError("disconnect_terminal"));
      }
      dropPaced(terminal);
      terminal.dispose();
    };
  }, [pane, bodyRef]);
}

export default function OverviewTile({ item, attention, selected, onClick }: OverviewTileProps) {
  const bodyRef = useRef<HTMLDivElement>(null);
  const [pane, paneGone] = useTilePane(item);
  useTileTerminal(pane, bodyRef, paneGone);
  const blinkOn = useBlink(attention !== null);
  const color = sessionColor(item.id);

  let frame: string;
  let style: React.CSSProperties | undefined;
  if (selected) {
    frame = "";
    style = { borderColor: color.hex, boxShadow: "0 0 14px rgba(0, 200, 255, 0.35)" };
  } else if (attention) {
    frame = blinkOn ? "border-yellow-400 shadow-[0_0_14px_rgba(250,204,21,0.35)]" : "border-yellow-400/30";
  } else if (item.active) {
    frame = "border-[var(--border-accent)] hover:border-zinc-500";
  } else {
    frame = "border-[var(--border-subtle)] opacity-60";
  }
  const word = attention ? ATTENTION_WORDS[attention.reason] : undefined;

  return (
    <div
      data-tile-id={item.id}
      data-tile-kind={item.kind}
      data-selected={selected ? "true" : "false"}
      data-pane={pane ?? ""}
      data-attention={attention ? attention.reason : ""}
      onClick={onClick}
      style={style}
      className={`flex min-h-0 min-w-0 cursor-pointer flex-col overflow-hidden rounded-md border-2 bg-[var(--bg-primary)] ${frame}`}
    >
      <div className="flex h-5 shrink-0 items-center gap-2 border-b border-[var(--border-subtle)] bg-[var(--bg-card)] px-2 font-mono text-[10px]">
        <span
          data-testid="tile-label"
          className={`min-w-0 flex-1 truncate ${selected ? color.text : "text-[var(--text-secondary)]"}`}
        >
          {item.isMain ? "★ " : item.kind === "agent" ? "▸ " : ""}
          {item.label}
        </span>
        {word && <span className={`shrink-0 ${word.color}`}>{word.text}</span>}
      </div>
      <div className="pointer-events-none relative min-h-0 flex-1">
        <div ref={bodyRef} className="absolute inset-0 overflow-hidden" />
      </div>
    </div>
  );
}
