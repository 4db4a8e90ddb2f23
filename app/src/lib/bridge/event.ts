// Event subscriptions through the desktop window; loaded on first use.
import type { EventHandler, SkivBridge } from "./types";

export async function listen<T>(event: string, handler: EventHandler<T>): Promise<() => void> {
  const bridge = window.__SKIV_BRIDGE__ as SkivBridge;
  const id = bridge.listen(event, handler as EventHandler);
  return () => bridge.unlisten(event, id);
}
