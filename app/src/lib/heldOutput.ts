// What a pane's events carry before `connect_terminal` has answered: kept in
// order and handed on once connected, never shown earlier. The relay sends
// its pane whole only when it starts and afterwards just what changed, so a
// first payload that raced ahead of the answer must not be lost: the view
// would stay blank until the pane changed. A terminal holds the keys typed
// meanwhile the same way.
export class HeldOutput {
  private held: Array<() => void> = [];
  private open = false;

  // Runs `show` now when connected, else once connected.
  push(show: () => void): void {
    if (this.open) show();
    else this.held.push(show);
  }

  connected(): void {
    if (this.open) return;
    this.open = true;
    const held = this.held;
    this.held = [];
    for (const show of held) show();
  }

  // The connection failed: nothing held will ever be shown.
  drop(): void {
    this.held = [];
  }
}
