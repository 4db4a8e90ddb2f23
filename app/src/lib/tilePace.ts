// Overview tiles are previews: what their relays send is applied to all of
// them together, at most every TILE_PACE_MS, in arrival order per tile. The
// window is then drawn a few times a second however busy the panes are; a
// frame of each pane as it comes had the web view composite the whole window
// up to sixty times a second, most of two cores under software rendering.
// The relays capture a tile's pane at this pace too (connect_terminal's
// paceMs), and the frames a tile got in one period go into its terminal as
// one write: each write leaves memory behind in the web process.

export const TILE_PACE_MS = 100;

type Update = { apply: () => void } | { write: (text: string) => void; text: string };

const queues = new Map<object, Update[]>();
let timer: ReturnType<typeof setTimeout> | null = null;

function flush(): void {
  timer = null;
  const due = [...queues.values()];
  queues.clear();
  for (const queue of due)
    for (const update of queue) {
      try {
        if ("apply" in update) update.apply();
        else update.write(update.text);
      } catch (err) {
        console.error("[skiv] tile update failed:", err);
      }
    }
}

function queueOf(owner: object): Update[] {
  let queue = queues.get(owner);
  if (!queue) {
    queue = [];
    queues.set(owner, queue);
  }
  timer ??= setTimeout(flush, TILE_PACE_MS);
  return queue;
}

// Runs `apply` for `owner` with the next batch.
export function paced(owner: object, apply: () => void): void {
  queueOf(owner).push({ apply });
}

// Hands `text` to `write` with the next batch, joined to the text written
// just before it by the same writer: writing the two together draws the same.
export function pacedWrite(owner: object, write: (text: string) => void, text: string): void {
  const queue = queueOf(owner);
  const last = queue[queue.length - 1];
  if (last && "write" in last && last.write === write) last.text += text;
  else queue.push({ write, text });
}

// Forgets what `owner` still had waiting (its terminal is going).
export function dropPaced(owner: object): void {
  queues.delete(owner);
}

// Tiles whose panes were sized before their terminals opened open one per
// task, in the order asked: opening a terminal takes tens of milliseconds of
// the page's thread, and between two the relays' frames and the other
// tiles' answers get through.
const opening: (() => void)[] = [];
let openTimer: ReturnType<typeof setTimeout> | null = null;

function openNext(): void {
  openTimer = null;
  const job = opening.shift();
  if (opening.length > 0) openTimer = setTimeout(openNext, 0);
  try {
    job?.();
  } catch (err) {
    console.error("[skiv] tile failed to open:", err);
  }
}

export function openInTurn(job: () => void): void {
  opening.push(job);
  openTimer ??= setTimeout(openNext, 0);
}
