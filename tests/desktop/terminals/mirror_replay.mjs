// Feeds a relay's payloads, in order, to an xterm.js terminal (the headless
// build: the same parser as the window's) and prints what it holds: every
// line of its scrollback and screen, and its cursor.
//   node mirror_replay.mjs APP_DIR INPUT.json
// INPUT: {"cols", "rows", "events": [{"size": {"cols", "rows"}} | {"data": "..."}]}
// A size event resizes the terminal as the window's views do.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const [appDir, file] = process.argv.slice(2);
const require = createRequire(`${appDir}/package.json`);
const { Terminal } = require("@xterm/headless");

const input = JSON.parse(readFileSync(file, "utf8"));
const terminal = new Terminal({ cols: input.cols, rows: input.rows, scrollback: 100000, allowProposedApi: true });
for (const event of input.events) {
  if (event.size) terminal.resize(event.size.cols, event.size.rows);
  else await new Promise((done) => terminal.write(event.data, done));
}
const buffer = terminal.buffer.active;
const lines = [];
for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i)?.translateToString(true) ?? "");
process.stdout.write(
  JSON.stringify({
    cols: terminal.cols,
    rows: terminal.rows,
    scrollback: buffer.baseY,
    lines,
    cursor: [buffer.cursorX, buffer.cursorY],
    cursorHidden: Boolean(terminal._core?.coreService?.isCursorHidden),
  }),
);
