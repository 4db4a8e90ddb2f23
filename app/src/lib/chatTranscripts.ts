// Agent transcripts: the backend keeps only an agent's last result, so the
// conversation lives here, in memory for the page's life and in local storage
// under "skiv-chat-" + the agent id. Stored transcripts are bounded: the most
// recently used ones are kept, each cut to a size, older ones dropped; a full
// or missing storage only costs the stored copy, never the view.

export interface ChatEntry {
  role: "user" | "assistant";
  content: string;
  // Only on an entry cut to fit the storage: the length of its whole text,
  // so that the text it was cut from is still recognised.
  fullLength?: number;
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
  const { role, content, fullLength } = value as Record<string, unknown>;
  return (
    (role === "user" || role === "assistant") &&
    typeof content === "string" &&
    (fullLength === undefined || (Number.isSafeInteger(fullLength) && (fullLength as number) > content.length))
  );
}

// Whether `entry` holds `text`, whole or cut for the storage.
export function holdsText(entry: ChatEntry, text: string): boolean {
  if (entry.content === text) return true;
  return entry.fullLength === text.length && text.startsWith(entry.content);
}

export function readStoredChat(agentId: string): ChatEntry[] | null {
  try {
    const raw = storage()?.getItem(CHAT_KEY_PREFIX + agentId);
    if (!raw) return null;
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed) || !parsed.every(isEntry)) return null;
    return parsed.map(({ role, content, fullLength }) =>
      fullLength === undefined ? { role, content } : { role, content, fullLength },
    );
  } catch {
    return null;
  }
}

// Characters an entry takes in the stored JSON array, its comma included.
const storedSize = (entry: ChatEntry) => JSON.stringify(entry).length + 1;

// The entry, or as much of its beginning as fits in `room` characters of
// JSON, marked with the length of its whole text.
function fitEntry(entry: ChatEntry, room: number): ChatEntry {
  if (storedSize(entry) <= room) return entry;
  const fullLength = entry.fullLength ?? entry.content.length;
  const cut = (n: number): ChatEntry => {
    // Never half of a surrogate pair.
    const code = entry.content.charCodeAt(n - 1);
    const end = n > 0 && code >= 0xd800 && code <= 0xdbff ? n - 1 : n;
    return { role: entry.role, content: entry.content.slice(0, end), fullLength };
  };
  // JSON escapes make the size grow unevenly with the length: search.
  let low = 0;
  let high = entry.content.length;
  while (low < high) {
    const mid = Math.ceil((low + high) / 2);
    if (storedSize(cut(mid)) <= room) low = mid;
    else high = mid - 1;
  }
  return cut(low);
}

// The transcript as it is kept, within the cap and in its shape: the prompt
// first (cut to a quarter of the room when the rest needs it), then the
// newest entries that fit; the newest one cut when it does not fit whole. A
// cut entry still names its whole text, so a result cut here is recognised
// as the agent's result when the transcript is opened again.
export function boundedForStorage(entries: ChatEntry[]): ChatEntry[] {
  if (entries.length === 0) return [];
  let room = MAX_STORED_CHAT_CHARS - 2;
  const [prompt, ...rest] = entries;
  const newestSize = rest.length > 0 ? storedSize(rest[rest.length - 1]) : 0;
  const head = fitEntry(prompt, Math.max(Math.floor(room / 4), room - newestSize));
  room -= storedSize(head);
  const tail: ChatEntry[] = [];
  for (let i = rest.length - 1; i >= 0; i--) {
    const size = storedSize(rest[i]);
    if (size <= room) {
      tail.unshift(rest[i]);
      room -= size;
    } else {
      if (i === rest.length - 1) tail.unshift(fitEntry(rest[i], room));
      break;
    }
  }
  return [head, ...tail];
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
