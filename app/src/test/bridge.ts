// A small in-memory stand-in for the desktop window's bridge. Importing this
// module installs it, so it must come before anything that loads the bridge
// client (which looks for the bridge once, when it loads).

import type { EventHandler, SkivBridge } from "../lib/bridge/types";
// Loaded here so that the client's first lazy load of them is quick.
import "../lib/bridge/invoke";
import "../lib/bridge/event";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export class FakeBridge implements SkivBridge {
  calls: Call[] = [];
  private commands = new Map<string, CommandHandler>();
  private listeners = new Map<number, { event: string; handler: EventHandler }>();
  private nextId = 0;

  // Answers `command` with what the handler returns (a promise is awaited);
  // a handler that throws rejects the call with what it threw.
  on(command: string, handler: CommandHandler): this {
    this.commands.set(command, handler);
    return this;
  }

  reset(): void {
    this.calls = [];
    this.commands.clear();
    this.listeners.clear();
  }

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    const handler = this.commands.get(command);
    if (!handler) return Promise.reject(`Command ${command} not found`);
    try {
      return Promise.resolve(handler(args)).then((v) => (v === undefined ? null : v));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  listen(event: string, handler: EventHandler): number {
    this.listeners.set(++this.nextId, { event, handler });
    return this.nextId;
  }

  unlisten(_event: string, id: number): void {
    this.listeners.delete(id);
  }

  emit(event: string, payload: unknown): void {
    for (const [id, l] of [...this.listeners]) if (l.event === event) l.handler({ event, id, payload });
  }

  listening(event: string): number {
    return [...this.listeners.values()].filter((l) => l.event === event).length;
  }

  callsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  commandNames(): string[] {
    return this.calls.map((c) => c.command);
  }
}

export const bridge = new FakeBridge();
window.__SKIV_BRIDGE__ = bridge;

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets every pending promise callback run.
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}
