// Feeds a relay's payloads, in order, to an xterm.js terminal (the headless
// build: the same parser as the window's) and prints what it holds: every
// line of its scrollback and screen, its cursor, and the attributes of every
// cell of its screen, row by row.
//   node mirror_replay.mjs APP_DIR INPUT.json
// INPUT: {"cols", "rows", "events": [{"size": {"cols", "rows"}} | {"data": "..."}], "reference"?: "..."}
// A size event resizes the terminal as the window's views do. A reference
// is written to a blank terminal of the final size; the attributes of its
// screen are printed too.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const [appDir, file] = process.argv.slice(2);
const require = createRequire(`${appDir}/package.json`);
const { Terminal } = require("@xterm/headless");

const write = (terminal, data) => new Promise((done) => terminal.write(data, done));

// Each screen row as runs of cells alike: "count*fgmode:fg/bgmode:bg/flags".
function screenAttributes(terminal) {
  const buffer = terminal.buffer.active;
  const rows = [];
  for (let y = buffer.baseY; y < buffer.baseY + terminal.rows; y++) {
    const line = buffer.getLine(y);
    const runs = [];
    let last = null;
    let count = 0;
    for (let x = 0; x < terminal.cols; x++) {
      const c = line?.getCell(x);
      const flags = c
        ? [c.isBold(), c.isItalic(), c.isDim(), c.isUnderline(), c.isBlink(), c.isInverse(), c.isInvisible(), c.isStrikethrough(), c.isOverline()]
            .map((f) => (f ? 1 : 0))
            .join("")
        : "";
      const sig = c ? `${c.getFgColorMode()}:${c.getFgColor()}/${c.getBgColorMode()}:${c.getBgColor()}/${flags}` : "none";
      if (sig === last) count++;
      else {
        if (last !== null) runs.push(`${count}*${last}`);
        last = sig;
        count = 1;
      }
    }
    if (last !== null) runs.push(`${count}*${last}`);
    rows.push(runs.join(" "));
  }
  return rows;
}

const input = JSON.parse(readFileSync(file, "utf8"));
const terminal = new Terminal({ cols: input.cols, rows: input.rows, scrollback: 100000, allowProposedApi: true });
for (const event of input.events) {
  if (event.size) terminal.resize(event.size.cols, event.size.rows);
  else await write(terminal, event.data);
}
let referenceAttributes = null;
if (typeof input.reference === "string") {
  const reference = new Terminal({ cols: terminal.cols, rows: terminal.rows, scrollback: 0, allowProposedApi: true });
  await write(reference, input.reference);
  referenceAttributes = screenAttributes(reference);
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
    attributes: screenAttributes(terminal),
    referenceAttributes,
  }),
);
