// The home view of a workspace tab: sessions on the left, the selected
// session's detail on the right, three focus panels moved between with Tab,
// and single keys that create, spawn, refresh, kill, resume and open
// transcripts.

import { useCallback, useEffect, useMemo, useState } from "react";
import AgentChatView from "../components/AgentChatView";
import ConfirmDialog from "../components/dialogs/ConfirmDialog";
import NewSessionDialog from "../components/dialogs/NewSessionDialog";
import SpawnDialog from "../components/dialogs/SpawnDialog";
import SessionDetail, { type FocusPanel } from "../components/SessionDetail";
import SessionList from "../components/SessionList";
import { callBackend } from "../lib/backend";
import { isResumable } from "../lib/display";
import { isTabKey } from "../lib/keys";
import { useViewKeys } from "../lib/overlays";
import type { Agent } from "../lib/types";
import {
  agentsBySession,
  appStore,
  isLiveSession,
  positionsById,
  selectActiveState,
  selectOpenedFiles,
  selectSelectedSessionId,
  useAppStore,
} from "../store/appStore";
import type { OpenActions } from "./shared";

const EMPTY_AGENTS: Agent[] = [];

// The keys whose default action the dashboard always prevents.
const OWN_KEYS = new Set(["Tab", "j", "k", "ArrowDown", "ArrowUp", "Enter", "n", "s", "r", "R", "o", "Backspace", "Delete"]);

function Hint({ k, text }: { k: string; text: string }) {
  return (
    <span>
      <span className="text-[var(--text-secondary)]">{k}</span>
      {text}
    </span>
  );
}

const HINTS: Record<FocusPanel, [string, string][]> = {
  sessions: [["j/k", " nav"], ["⏎", " open"], ["n", " new"], ["Tab", " agents"]],
  agents: [["j/k", " nav"], ["⏎", " view"], ["o", " output"], ["R", " resume"], ["s", " spawn"], ["Esc", " back"]],
  files: [["j/k", " nav"], ["⏎", " open"], ["Esc", " back"]],
};

export default function Dashboard({ onOpenTerminal, onOpenTerminalDirect }: OpenActions) {
  const state = useAppStore(selectActiveState);
  const activeTabId = useAppStore((s) => s.activeTabId);
  const selectedId = useAppStore(selectSelectedSessionId);
  const openedFiles = useAppStore(selectOpenedFiles);

  const [focusPanel, setFocusPanel] = useState<FocusPanel>("sessions");
  const [agentIdx, setAgentIdx] = useState(0);
  const [fileIdx, setFileIdx] = useState(0);
  const [newSessionOpen, setNewSessionOpen] = useState(false);
  const [spawnOpen, setSpawnOpen] = useState(false);
  const [killSession, setKillSession] = useState<string | null>(null);
  const [killAgent, setKillAgent] = useState<Agent | null>(null);
  const [chatAgent, setChatAgent] = useState<Agent | null>(null);
  const [pendingChatId, setPendingChatId] = useState<string | null>(null);

  const allSessions = state?.sessions;
  const allAgents = state?.agents ?? EMPTY_AGENTS;
  const visible = useMemo(() => (allSessions ?? []).filter(isLiveSession), [allSessions]);
  const selected = useMemo(() => {
    const at = selectedId && allSessions ? positionsById(allSessions).get(selectedId) : undefined;
    return at === undefined ? null : allSessions![at];
  }, [allSessions, selectedId]);
  const sessionAgents = useMemo(
    () => (selectedId ? agentsBySession(allAgents).get(selectedId) ?? EMPTY_AGENTS : EMPTY_AGENTS),
    [allAgents, selectedId],
  );

  // A just-spawned agent's transcript opens once the state records it.
  useEffect(() => {
    if (!pendingChatId) return;
    const found = allAgents.find((a) => a.id === pendingChatId);
    if (found) {
      setChatAgent(found);
      setPendingChatId(null);
    }
  }, [pendingChatId, allAgents]);

  // The transcript follows its agent's newest record; a removed agent keeps
  // its last one.
  useEffect(() => {
    setChatAgent((current) => {
      if (!current) return current;
      const fresh = allAgents.find((a) => a.id === current.id);
      return fresh && fresh !== current ? fresh : current;
    });
  }, [allAgents]);

  useEffect(() => {
    if (agentIdx >= sessionAgents.length) setAgentIdx(Math.max(sessionAgents.length - 1, 0));
  }, [agentIdx, sessionAgents.length]);
  useEffect(() => {
    if (fileIdx >= openedFiles.length) setFileIdx(Math.max(openedFiles.length - 1, 0));
  }, [fileIdx, openedFiles.length]);

  const refresh = useCallback(() => {
    if (!activeTabId) return;
    callBackend("refresh_state", { workspaceId: activeTabId }).catch((err) =>
      console.error("[skiv] refresh_state failed:", err),
    );
  }, [activeTabId]);

  const dialogOpen = newSessionOpen || spawnOpen || killSession !== null || killAgent !== null;

  useViewKeys(
    (event) => {
      const key = isTabKey(event) ? "Tab" : event.key;
      if (OWN_KEYS.has(key)) event.preventDefault();
      const agent = sessionAgents[agentIdx];
      const selectedVisible = selected ? positionsById(visible).get(selected.id) ?? -1 : -1;

      if (key === "Tab") {
        if (event.shiftKey) setFocusPanel("sessions");
        else if (focusPanel === "sessions") setFocusPanel("agents");
        else if (focusPanel === "agents") setFocusPanel(openedFiles.length > 0 ? "files" : "sessions");
        else setFocusPanel("sessions");
        return;
      }

      switch (key) {
        case "n":
          setNewSessionOpen(true);
          return;
        case "s":
          if (selected) setSpawnOpen(true);
          return;
        case "r":
          refresh();
          return;
      }

      if (focusPanel === "sessions") {
        switch (key) {
          case "j":
          case "ArrowDown": {
            const next = selectedVisible < 0 ? visible[0] : visible[selectedVisible + 1];
            if (next) appStore.getState().selectSession(next.id);
            return;
          }
          case "k":
          case "ArrowUp": {
            const prev = selectedVisible > 0 ? visible[selectedVisible - 1] : undefined;
            if (prev) appStore.getState().selectSession(prev.id);
            return;
          }
          case "Enter":
            if (selected) void onOpenTerminal(selected.name);
            return;
          case "Backspace":
          case "Delete":
            if (selected && !selected.is_main) setKillSession(selected.name);
            return;
        }
        return;
      }

      if (focusPanel === "agents") {
        switch (key) {
          case "j":
          case "ArrowDown":
            if (agentIdx + 1 < sessionAgents.length) setAgentIdx(agentIdx + 1);
            else if (openedFiles.length > 0) {
              setFocusPanel("files");
              setFileIdx(0);
            }
            return;
          case "k":
          case "ArrowUp":
            if (agentIdx > 0) setAgentIdx(agentIdx - 1);
            return;
          case "Enter":
            if (!agent) return;
            if (agent.tmux_pane) onOpenTerminalDirect(agent.tmux_pane, agent.name, selectedId ?? undefined);
            else setChatAgent(agent);
            return;
          case "o":
            if (agent) setChatAgent(agent);
            return;
          case "Backspace":
          case "Delete":
            if (agent) setKillAgent(agent);
            return;
          case "R":
            if (agent && agent.claude_session_id && isResumable(agent) && activeTabId) {
              callBackend("resume_agent", { agentId: agent.id, workspaceId: activeTabId }).catch((err) =>
                console.error("[skiv] resume_agent failed:", err),
              );
            }
            return;
          case "Escape":
            event.preventDefault();
            setFocusPanel("sessions");
            return;
        }
        return;
      }

      // files
      switch (key) {
        case "j":
        case "ArrowDown":
          if (fileIdx + 1 < openedFiles.length) setFileIdx(fileIdx + 1);
          return;
        case "k":
        case "ArrowUp":
          if (fileIdx > 0) setFileIdx(fileIdx - 1);
          else {
            setFocusPanel("agents");
            setAgentIdx(Math.max(sessionAgents.length - 1, 0));
          }
          return;
        case "Enter": {
          const file = openedFiles[fileIdx];
          if (file) appStore.getState().setViewingFile(file);
          return;
        }
        case "Escape":
          event.preventDefault();
          setFocusPanel("agents");
          return;
      }
    },
    { enabled: !dialogOpen && chatAgent === null },
  );

  const onResume = useCallback(
    (agent: Agent, text: string) => {
      if (!activeTabId || !agent.claude_session_id) return;
      callBackend("resume_agent", { agentId: agent.id, workspaceId: activeTabId, prompt: text || null }).catch((err) =>
        console.error("[skiv] resume_agent failed:", err),
      );
    },
    [activeTabId],
  );
  const closeChat = useCallback(() => setChatAgent(null), []);

  if (chatAgent) {
    return <AgentChatView key={chatAgent.id} agent={chatAgent} onClose={closeChat} onResume={onResume} />;
  }

  const sessionsFocused = focusPanel === "sessions";

  return (
    <div data-testid="dashboard" className="flex h-full min-h-0">
      <div
        className={`flex w-64 shrink-0 flex-col border-r ${sessionsFocused ? "border-[rgba(0,200,255,0.2)]" : "border-[var(--border-subtle)]"}`}
      >
        <div
          className={`whitespace-pre px-3 py-2 font-mono text-[10px] uppercase tracking-widest ${sessionsFocused ? "text-[var(--brand-cyan)]" : "text-[var(--text-muted)]"}`}
        >
          {sessionsFocused ? "▸ " : "  "}Sessions
        </div>
        <SessionList
          sessions={visible}
          agents={allAgents}
          selectedId={selectedId}
          onSelect={(id) => {
            appStore.getState().selectSession(id);
            setFocusPanel("sessions");
            const at = positionsById(visible).get(id);
            if (at !== undefined) void onOpenTerminal(visible[at].name);
          }}
        />
        <div data-testid="dashboard-hints" className="flex flex-wrap gap-x-3 border-t border-[var(--border-subtle)] px-3 py-1.5 font-mono text-[10px] text-[var(--text-muted)]">
          {HINTS[focusPanel].map(([k, text]) => (
            <Hint key={k} k={k} text={text} />
          ))}
        </div>
      </div>

      <div className="custom-scrollbar min-w-0 flex-1 overflow-y-auto">
        {selected ? (
          <SessionDetail
            session={selected}
            agents={sessionAgents}
            onOpenTerminalDirect={onOpenTerminalDirect}
            focusPanel={focusPanel}
            selectedAgentIdx={agentIdx}
            onAgentSelect={(i) => {
              setAgentIdx(i);
              setFocusPanel("agents");
            }}
            selectedFileIdx={fileIdx}
            onFileSelect={(i) => {
              setFileIdx(i);
              setFocusPanel("files");
            }}
            onOpenFile={(file) => appStore.getState().setViewingFile(file)}
          />
        ) : (
          <div className="flex h-full flex-col items-center justify-center gap-1 text-sm text-[var(--text-muted)]">
            {visible.length === 0 ? (
              <>
                <div>No sessions yet</div>
                <div className="text-xs">Press n to create a new session</div>
              </>
            ) : (
              <>
                <div>Select a session</div>
                <div className="text-xs">Use j/k to navigate, Enter to open</div>
              </>
            )}
          </div>
        )}
      </div>

      <NewSessionDialog
        open={newSessionOpen}
        onClose={() => setNewSessionOpen(false)}
        onCreated={(name) => void onOpenTerminal(name)}
      />
      <SpawnDialog
        open={spawnOpen}
        onClose={() => setSpawnOpen(false)}
        sessionName={selected ? selected.name : null}
        onOpenTerminal={(paneId) => {
          if (selected) onOpenTerminalDirect(paneId, "shell", selected.id);
        }}
        onAgentSpawned={(id) => setPendingChatId(id)}
        onOpenFile={(file) => appStore.getState().setViewingFile(file)}
      />
      <ConfirmDialog
        open={killSession !== null}
        onClose={() => setKillSession(null)}
        title="Kill Session"
        message={`Kill session "${killSession ?? ""}"? This will remove the tmux window and git worktree.`}
        confirmLabel="Kill Session"
        destructive
        onConfirm={async () => {
          await callBackend("kill_session", {
            workspaceId: activeTabId,
            name: killSession,
            force: true,
            deleteBranch: false,
          });
        }}
      />
      <ConfirmDialog
        open={killAgent !== null}
        onClose={() => setKillAgent(null)}
        title={`Kill ${killAgent?.mode === "Shell" ? "Shell" : "Agent"}`}
        message={`Kill ${killAgent?.mode === "Shell" ? "shell" : "agent"} "${killAgent?.name ?? ""}"? This will close its terminal.`}
        confirmLabel="Kill"
        destructive
        onConfirm={async () => {
          await callBackend("kill_agent", { agentId: killAgent!.id, workspaceId: activeTabId });
          await callBackend("refresh_state", { workspaceId: activeTabId });
        }}
      />
    </div>
  );
}
