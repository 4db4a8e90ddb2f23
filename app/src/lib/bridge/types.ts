// The global object the desktop window puts on the page before any script runs.

export interface BackendEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BackendEvent<T>) => void;

export interface SkivBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): number;
  unlisten(event: string, id: number): void;
}

declare global {
  interface Window {
    __SKIV_BRIDGE__?: SkivBridge;
  }
}
