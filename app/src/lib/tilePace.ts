// Overview tiles are previews: what their relays send is applied to all of
// them together, at most every TILE_PACE_MS, in arrival order per tile. The
// window is then drawn a few times a second however busy the panes are; a
// frame of each pane as it comes had the web view composite the whole window
// up to sixty times a second, most of two cores under software rendering.

export const TILE_PACE_MS = 100;

const queues = new Map<object, (() => void)[]>();
let timer: ReturnType<typeof setTimeout> | null = null;

function flush(): void {
  timer = null;
  const due = [...queues.values()];
  queues.clear();
  for (const queue of due)
    for (const apply of queue) {
      try {
        apply();
      } catch (err) {
        console.error("[skiv] tile update failed:", err);
      }
    }
}

// Runs `apply` for `owner` with the next batch.
export function paced(owner: object, apply: () => void): void {
  let queue = queues.get(owner);
  if (!queue) {
    queue = [];
    queues.set(owner, queue);
  }
  queue.push(apply);
  timer ??= setTimeout(flush, TILE_PACE_MS);
}

// Forgets what `owner` still had waiting (its terminal is going).
export function dropPaced(owner: object): void {
  queues.delete(owner);
}
