// One agent as a conversation: its prompt and the user's messages as "YOU",
// its results as "CLAUDE" in Markdown, the text it is producing while it
// runs, and a message box that resumes it.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import Markdown from "./LazyMarkdown";
import Kbd from "./Kbd";
import Pulse from "./Pulse";
import { holdsText, loadChat, saveChat, type ChatEntry } from "../lib/chatTranscripts";
import { failureOf, resultText, statusText } from "../lib/display";
import { isOverlayOpen } from "../lib/overlays";
import type { Agent } from "../lib/types";
import { appStore, useAppStore } from "../store/appStore";

export const LIVE_TEXT_DELAY_MS = 100;
const STICK_DISTANCE_PX = 40;
const SCROLL_STEP_PX = 60;
const MAX_BOX_HEIGHT_PX = 128;

export interface AgentChatViewProps {
  agent: Agent;
  onClose: () => void;
  onResume?: (agent: Agent, text: string) => void;
}

// A transcript for an agent with none stored: its prompt, then its result.
export function freshTranscript(agent: Agent): ChatEntry[] {
  const entries: ChatEntry[] = [{ role: "user", content: agent.prompt }];
  const result = resultText(agent);
  if (result !== "") entries.push({ role: "assistant", content: result });
  return entries;
}

const isBusy = (agent: Agent) => agent.status === "Running" || agent.status === "Queued";

// The transcript to open with. A stored one of a finished agent gets the
// agent's result when its last answer is another: a run that ended while the
// transcript was not shown. The prompt and a last answer that were cut for
// the storage are whole again.
export function openingTranscript(agent: Agent): ChatEntry[] {
  const stored = loadChat(agent.id);
  if (!stored) return freshTranscript(agent);
  const entries = [...stored];
  const whole = (i: number, text: string) => {
    if (entries[i].content !== text) entries[i] = { role: entries[i].role, content: text };
  };
  if (entries[0].role === "user" && holdsText(entries[0], agent.prompt)) whole(0, agent.prompt);
  const result = resultText(agent);
  if (isBusy(agent) || result === "") return entries;
  let lastAnswer = entries.length - 1;
  while (lastAnswer >= 0 && entries[lastAnswer].role !== "assistant") lastAnswer--;
  if (lastAnswer >= 0 && holdsText(entries[lastAnswer], result)) whole(lastAnswer, result);
  else entries.push({ role: "assistant", content: result });
  return entries;
}

function statusPill(agent: Agent): string {
  if (isBusy(agent)) return "bg-yellow-500/15 text-yellow-400";
  if (agent.status === "Completed" || agent.status === "Ingested") return "bg-green-500/15 text-[var(--brand-green)]";
  if (failureOf(agent.status) !== null) return "bg-red-500/15 text-red-400";
  return "bg-[var(--bg-elevated)] text-[var(--text-muted)]";
}

function Row({ label, color, children }: { label: string; color: string; children: React.ReactNode }) {
  return (
    <div className="flex gap-3 py-2">
      <span className={`w-14 shrink-0 text-[11px] font-semibold ${color}`}>{label}</span>
      <div className="min-w-0 flex-1">{children}</div>
    </div>
  );
}

export default function AgentChatView({ agent, onClose, onResume }: AgentChatViewProps) {
  const [transcript, setTranscript] = useState<ChatEntry[]>(() => openingTranscript(agent));
  const [message, setMessage] = useState("");
  const [liveText, setLiveText] = useState<string | null>(null);
  const lastSeen = useRef<string | null>(null);
  const liveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const focusTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const previousStatus = useRef(agent.status);
  const stick = useRef(true);
  const scrollRef = useRef<HTMLDivElement>(null);
  const boxRef = useRef<HTMLTextAreaElement>(null);
  const progress = useAppStore((s) => s.agentProgress[agent.id]);

  const hasSession = agent.claude_session_id !== null && agent.claude_session_id !== undefined;
  const busy = isBusy(agent);
  const canResume = hasSession && !busy;

  const cancelLive = () => {
    if (liveTimer.current !== null) clearTimeout(liveTimer.current);
    liveTimer.current = null;
  };

  // Saved when the view opens and at every change.
  useEffect(() => {
    if (transcript.length > 0) saveChat(agent.id, transcript);
  }, [agent.id, transcript]);

  // Focus the message box shortly after opening, when it can be used.
  useEffect(() => {
    if (!canResume) return;
    const timer = setTimeout(() => boxRef.current?.focus(), 50);
    return () => clearTimeout(timer);
    // Only on opening.
  }, []);

  // Live text: shown once it has stayed for 100 ms.
  useEffect(() => {
    if (!progress || !progress.streaming) {
      cancelLive();
      setLiveText(null);
      return;
    }
    const content = progress.lastContent;
    if (content && content !== lastSeen.current) {
      lastSeen.current = content;
      cancelLive();
      liveTimer.current = setTimeout(() => {
        liveTimer.current = null;
        setLiveText(content);
      }, LIVE_TEXT_DELAY_MS);
    }
  }, [progress]);

  useEffect(
    () => () => {
      cancelLive();
      if (focusTimer.current !== null) clearTimeout(focusTimer.current);
    },
    [],
  );

  // The end of a run: its result joins the transcript once.
  useEffect(() => {
    const before = previousStatus.current;
    previousStatus.current = agent.status;
    if (before !== "Running" || isBusy(agent)) return;
    const result = resultText(agent);
    if (result !== "") {
      setTranscript((entries) => {
        const last = entries[entries.length - 1];
        if (last && last.role === "assistant" && holdsText(last, result)) return entries;
        return [...entries, { role: "assistant", content: result }];
      });
    }
    cancelLive();
    setLiveText(null);
    lastSeen.current = null;
    // Survives the next record of the same agent; cleared when the view goes.
    if (focusTimer.current !== null) clearTimeout(focusTimer.current);
    focusTimer.current = setTimeout(() => {
      focusTimer.current = null;
      boxRef.current?.focus();
    }, 100);
  }, [agent]);

  // Follow new content while the reader is at the end.
  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [transcript, liveText]);

  const send = useCallback(() => {
    const text = message.trim();
    if (text === "" || !onResume || !hasSession || busy) return;
    setTranscript((entries) => [...entries, { role: "user", content: text }]);
    setMessage("");
    if (boxRef.current) boxRef.current.style.height = "";
    cancelLive();
    setLiveText(null);
    lastSeen.current = null;
    appStore.getState().clearAgentProgress(agent.id);
    onResume(agent, text);
  }, [message, onResume, hasSession, busy, agent]);

  // Keys on the window while the view is shown.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.metaKey || event.ctrlKey) && ["1", "2", "3", "4"].includes(event.key)) {
        onClose();
        return;
      }
      if (event.target === boxRef.current) return;
      if (isOverlayOpen()) return;
      if (event.metaKey || event.ctrlKey || event.altKey) return;
      const el = scrollRef.current;
      switch (event.key) {
        case "Escape":
          onClose();
          break;
        case "i":
          if (canResume) {
            event.preventDefault();
            boxRef.current?.focus();
          }
          break;
        case "j":
        case "ArrowDown":
          if (el) el.scrollTop += SCROLL_STEP_PX;
          break;
        case "k":
        case "ArrowUp":
          if (el) el.scrollTop -= SCROLL_STEP_PX;
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose, canResume]);

  return (
    <div data-testid="agent-chat" className="flex h-full flex-col">
      <div className="flex h-9 shrink-0 items-center gap-2 border-b border-[var(--border-subtle)] px-3 font-mono text-xs">
        <button type="button" onClick={onClose} className="text-[var(--text-secondary)] hover:text-white">
          ← Back
        </button>
        <span className="text-[var(--text-muted)]">/</span>
        <span className="text-white">{agent.name}</span>
        <span data-testid="chat-status" className={`rounded-full px-2 text-[10px] ${statusPill(agent)}`}>
          {statusText(agent.status)}
        </span>
        {progress && progress.currentTurn > 0 && (
          <span data-testid="chat-turn" className="text-[var(--text-muted)]">
            turn {progress.currentTurn}
          </span>
        )}
        <span className="ml-auto flex items-center gap-1 text-[10px] text-[var(--text-muted)]">
          <Kbd>⌘</Kbd>1 dashboard · Esc back
        </span>
      </div>

      <div
        ref={scrollRef}
        data-testid="chat-transcript"
        onScroll={(event) => {
          const el = event.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_DISTANCE_PX;
        }}
        className="custom-scrollbar min-h-0 flex-1 overflow-y-auto px-4 py-2 font-mono text-sm"
      >
        {transcript.map((entry, i) =>
          entry.role === "user" ? (
            <Row key={i} label="YOU" color="text-[var(--brand-cyan)]">
              <div data-role="user" className="whitespace-pre-wrap text-[var(--text-primary)]">
                {entry.content}
              </div>
            </Row>
          ) : (
            <Row key={i} label="CLAUDE" color="text-[var(--brand-green)]">
              <div data-role="assistant">
                <Markdown text={entry.content} />
              </div>
            </Row>
          ),
        )}
        {busy && (
          <Row label="CLAUDE" color="text-yellow-400">
            <div data-role="live">
              {liveText ? (
                <Markdown text={liveText} />
              ) : (
                <span className="text-[var(--text-muted)]">
                  <Pulse className="text-yellow-400">●</Pulse> Thinking...
                </span>
              )}
            </div>
          </Row>
        )}
      </div>

      {hasSession && (
        <div className="shrink-0 border-t border-[var(--border-subtle)] p-2">
          <textarea
            ref={boxRef}
            rows={1}
            value={message}
            disabled={busy}
            placeholder={busy ? "Waiting for response..." : "Message..."}
            onChange={(event) => setMessage(event.target.value)}
            onInput={(event) => {
              const box = event.currentTarget;
              box.style.height = "auto";
              box.style.height = `${Math.min(box.scrollHeight, MAX_BOX_HEIGHT_PX)}px`;
            }}
            onKeyDown={(event) => {
              if (event.key === "Enter" && !event.shiftKey) {
                event.preventDefault();
                send();
              } else if (event.key === "Escape") {
                event.preventDefault();
                boxRef.current?.blur();
              }
            }}
            className="max-h-[8rem] min-h-[2.25rem] w-full resize-none rounded border border-[var(--border-accent)] bg-[var(--bg-primary)] px-2 py-1.5 font-mono text-sm text-[var(--text-primary)] outline-none focus:border-[var(--brand-cyan)] placeholder:text-[var(--text-muted)] disabled:opacity-50"
          />
        </div>
      )}
    </div>
  );
}
