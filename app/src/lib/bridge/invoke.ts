// Command calls through the desktop window; loaded on first use.
import type { SkivBridge } from "./types";

export function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = window.__SKIV_BRIDGE__ as SkivBridge;
  return bridge.invoke(command, args ?? {}) as Promise<T>;
}
