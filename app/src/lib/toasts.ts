// Short notices at the bottom right. The shell holds the one list; besides
// what is added by hand, every session that newly needs attention is toasted.

import { useCallback, useEffect, useRef, useState } from "react";
import { subscribeBackend } from "./backend";
import type { AttentionChangedEvent, AttentionReason } from "./types";

export type ToastType = "info" | "warning" | "error" | "success";

export interface Toast {
  id: number;
  text: string;
  type: ToastType;
  timestamp: number;
}

export const TOAST_LIFETIME_MS = 4000;
export const TOAST_CHECK_MS = 500;

// One counter for the whole page.
let nextToastId = 0;

export function attentionToastText(sessionName: string, reason: AttentionReason): string {
  const what = reason === "ProcessExited" ? "exited" : reason === "PermissionPrompt" ? "needs permission" : "is idle";
  return `${sessionName} ${what}`;
}

export interface Toasts {
  toasts: Toast[];
  addToast: (text: string, type?: ToastType) => void;
  removeToast: (id: number) => void;
}

export function useToasts(): Toasts {
  const [toasts, setToasts] = useState<Toast[]>([]);

  const addToast = useCallback((text: string, type: ToastType = "info") => {
    const toast = { id: nextToastId++, text, type, timestamp: Date.now() };
    setToasts((list) => [...list, toast]);
  }, []);

  const removeToast = useCallback((id: number) => {
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  // Old toasts go at the checks; the checks start afresh whenever the number
  // of toasts changes.
  const count = toasts.length;
  useEffect(() => {
    if (count === 0) return;
    const timer = setInterval(() => {
      const now = Date.now();
      setToasts((list) => {
        const kept = list.filter((t) => now - t.timestamp < TOAST_LIFETIME_MS);
        return kept.length === list.length ? list : kept;
      });
    }, TOAST_CHECK_MS);
    return () => clearInterval(timer);
  }, [count]);

  // The session names of each workspace's previous attention report: only a
  // session that was not in it is toasted.
  const previous = useRef(new Map<string, Set<string>>());
  useEffect(() => {
    let stop: (() => void) | undefined;
    let ended = false;
    void subscribeBackend<AttentionChangedEvent>("attention-changed", ({ payload }) => {
      const events = payload.events ?? [];
      const before = previous.current.get(payload.workspace_id) ?? new Set<string>();
      for (const e of events) {
        if (!before.has(e.session_name)) addToast(attentionToastText(e.session_name, e.reason), "warning");
      }
      previous.current.set(payload.workspace_id, new Set(events.map((e) => e.session_name)));
    }).then((unsubscribe) => {
      if (ended) unsubscribe();
      else stop = unsubscribe;
    });
    return () => {
      ended = true;
      stop?.();
    };
  }, [addToast]);

  return { toasts, addToast, removeToast };
}
