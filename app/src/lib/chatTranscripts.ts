// Agent transcripts: the backend keeps only an agent's last result, so the
// conversation lives here, in memory for the page's life and in local storage
// under "skiv-chat-" + the agent id. Stored transcripts are bounded: the most
// recently used ones are kept, each cut to a size, older ones dropped; a full
// or missing storage only costs the stored copy, never the view.

export interface ChatEntry {
  role: "user" | "assistant";
  content: string;
}

export const CHAT_KEY_PREFIX = "skiv-chat-";
// Agent ids, most recently used first (not under the prefix, so no agent id
// can collide with it).
export const CHAT_ORDER_KEY = "skiv-chats-recent";
export const MAX_STORED_CHATS = 200;
// In characters of the stored JSON.
export const MAX_STORED_CHAT_CHARS = 64 * 1024;

const chatCache = new Map<string, ChatEntry[]>();

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function isEntry(value: unknown): value is ChatEntry {
  if (typeof value !== "object" || value === null) return false;
  const { role, content } = value as Record<string, unknown>;
  return (role === "user" || role === "assistant") && typeof content === "string";
}

export function readStoredChat(agentId: string): ChatEntry[] | null {
  try {
    const raw = storage()?.getItem(CHAT_KEY_PREFIX + agentId);
    if (!raw) return null;
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed) || !parsed.every(isEntry)) return null;
    return parsed.map(({ role, content }) => ({ role, content }));
  } catch {
    return null;
  }
}

// The transcript as it is kept: the newest entries whose JSON fits the cap;
// when even the newest one alone does not, its beginning.
export function boundedForStorage(entries: ChatEntry[]): ChatEntry[] {
  const kept: ChatEntry[] = [];
  let size = 2;
  for (let i = entries.length - 1; i >= 0; i--) {
    const cost = JSON.stringify(entries[i]).length + 1;
    if (size + cost > MAX_STORED_CHAT_CHARS) break;
    kept.unshift(entries[i]);
    size += cost;
  }
  if (kept.length === 0 && entries.length > 0) {
    const last = entries[entries.length - 1];
    const room = MAX_STORED_CHAT_CHARS - 64;
    let content = last.content.slice(0, room);
    // JSON escapes may make it longer than its characters: cut until it fits.
    while (content.length > 0 && JSON.stringify([{ role: last.role, content }]).length > MAX_STORED_CHAT_CHARS) {
      content = content.slice(0, Math.floor(content.length * 0.9));
    }
    kept.push({ role: last.role, content });
  }
  return kept;
}

// The stored transcripts' ids, most recently used first: the recorded order,
// then any stored transcript the order does not name (oldest).
function storedOrder(store: Storage): string[] {
  let recorded: string[] = [];
  try {
    const parsed: unknown = JSON.parse(store.getItem(CHAT_ORDER_KEY) ?? "[]");
    if (Array.isArray(parsed)) recorded = parsed.filter((id): id is string => typeof id === "string");
  } catch {
    // rebuilt from the keys below
  }
  const present = new Set<string>();
  for (let i = 0; i < store.length; i++) {
    const key = store.key(i);
    if (key && key.startsWith(CHAT_KEY_PREFIX)) present.add(key.slice(CHAT_KEY_PREFIX.length));
  }
  const order = [...new Set(recorded)].filter((id) => present.has(id));
  for (const id of present) if (!order.includes(id)) order.push(id);
  return order;
}

function isQuotaError(err: unknown): boolean {
  return err instanceof DOMException && (err.name === "QuotaExceededError" || err.code === 22);
}

// Writes the transcript and marks it the most recently used; drops the
// transcripts beyond the bound, and, while the storage is full, the least
// recently used others. Never throws.
export function writeStoredChat(agentId: string, entries: ChatEntry[]): void {
  const store = storage();
  if (!store) return;
  try {
    const order = [agentId, ...storedOrder(store).filter((id) => id !== agentId)];
    for (const old of order.splice(MAX_STORED_CHATS)) store.removeItem(CHAT_KEY_PREFIX + old);
    const value = JSON.stringify(boundedForStorage(entries));
    for (;;) {
      try {
        store.setItem(CHAT_KEY_PREFIX + agentId, value);
        break;
      } catch (err) {
        if (!isQuotaError(err) || order.length <= 1) throw err;
        store.removeItem(CHAT_KEY_PREFIX + order.pop()!);
      }
    }
    try {
      store.setItem(CHAT_ORDER_KEY, JSON.stringify(order));
    } catch {
      // The order is rebuilt from the keys when it is missing.
    }
  } catch {
    // Storage refused: the transcript stays in memory only.
  }
}

// A transcript to open with: the one in memory, else the stored one.
export function loadChat(agentId: string): ChatEntry[] | null {
  const cached = chatCache.get(agentId);
  if (cached && cached.length > 0) return cached;
  const stored = readStoredChat(agentId);
  return stored && stored.length > 0 ? stored : null;
}

export function saveChat(agentId: string, entries: ChatEntry[]): void {
  if (entries.length === 0) return;
  chatCache.set(agentId, entries);
  writeStoredChat(agentId, entries);
}

// For tests: forget the in-memory transcripts.
export function clearChatCache(): void {
  chatCache.clear();
}
