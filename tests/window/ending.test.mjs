// The window's end, again and again: closed, or ended by SIGTERM, while ten
// overview tiles show busy panes, state polls run and commands are under
// way, also with the tmux server stopped around the close. Every end must
// come, leave no sanitizer report and no tmux control client of ours.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, realpathSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";
import webdriver from "selenium-webdriver";
import { Desktop, makeWorkspace, sessionRecord, sleep, waitFor, withTimeout } from "./harness.mjs";

const { Key } = webdriver;
const SKIV = process.env.SKIV_BINARY;
const TILES = 10;

let desktop;
before(async () => {
  desktop = await Desktop.start();
});
after(async () => {
  await desktop?.stop();
});

async function tmux(...args) {
  const env = { ...process.env, TMUX_TMPDIR: desktop.tmuxTmpdir, TMUX: "" };
  return (await promisify(execFile)("tmux", args, { env })).stdout.trim();
}

// Ten sessions, each a pane printing a line every 50 ms (one process, no
// fork per line), as the only tab.
async function busyWorkspace() {
  const root = join(desktop.home, "busy", "shop");
  const session = "skiv-busy";
  const sessions = [];
  for (let i = 0; i < TILES; i++) {
    const name = `s${i}`;
    const printer = `perl -e '$|=1; for (my $n = 0;; $n++) { print "${name} line $n\\n"; select(undef, undef, undef, 0.05) }'`;
    const window =
      i === 0
        ? await tmux("new-session", "-d", "-s", session, "-n", name, "-x", "120", "-y", "30", "-P", "-F", "#{window_id}", printer)
        : await tmux("new-window", "-d", "-t", `=${session}:`, "-n", name, "-P", "-F", "#{window_id}", printer);
    sessions.push({ ...sessionRecord(name, "Active", { isMain: i === 0 }), tmux_window: window, worktree_path: root });
  }
  makeWorkspace(root, session, sessions, { openFiles: [] });
  mkdirSync(join(desktop.dataHome(), "skiv"), { recursive: true });
  writeFileSync(join(desktop.dataHome(), "skiv", "desktop-tabs.json"), JSON.stringify({ tabs: [root], active: null }));
}

// Processes of this desktop's home: their id, program and arguments.
function ourProcesses() {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const environ = readFileSync(`/proc/${name}/environ`, "utf8").split("\0");
      if (!environ.includes(`HOME=${desktop.home}`)) continue;
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      if (/\) Z /.test(stat)) continue; // ended, not yet reaped
      found.push({ pid: Number(name), args: readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0"), exe: readlinkSync(`/proc/${name}/exe`) });
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

const skivProcesses = () => ourProcesses().filter((p) => p.exe === realpathSync(SKIV));
const controlClients = () => ourProcesses().filter((p) => p.args[0] === "tmux" && p.args.includes("-C"));

function reports() {
  return existsSync(desktop.reports) ? readdirSync(desktop.reports).map((f) => readFileSync(join(desktop.reports, f), "utf8")) : [];
}

// Starts commands in the page that go on until the page is gone: each loop
// sends its command again as soon as the last one is answered.
function startCommandStorm(driver, workspaceId, panes) {
  return driver.executeScript(
    `const [workspaceId, panes] = arguments;
     import("/assets/invoke.js").then(({ invoke }) => {
       const loop = async (command, args) => {
         for (;;) await invoke(command, args()).catch(() => {});
       };
       let n = 0;
       for (let k = 0; k < 2; k++) {
         loop("refresh_state", () => ({ workspaceId }));
         loop("verify_panes", () => ({ paneIds: panes }));
         loop("get_session_pane", () => ({ workspaceId, sessionName: "s" + (n++ % 10) }));
         loop("terminal_input", () => ({ paneId: panes[n++ % panes.length], data: "" }));
       }
     });`,
    workspaceId,
    panes,
  );
}

async function pidOfPage(driver, before) {
  return waitFor("the window's process", () => {
    const fresh = skivProcesses().filter((p) => !before.has(p.pid));
    return fresh.length === 1 && fresh[0].pid;
  });
}

// Opens the window on the busy workspace, shows the overview with every
// tile live, and starts the commands; answers the process id.
async function busyWindow() {
  const earlier = new Set(skivProcesses().map((p) => p.pid));
  const driver = await desktop.open(SKIV, { keepState: true });
  const pid = await pidOfPage(driver, earlier);
  const [tab] = await waitFor("the workspace tab", async () => {
    const listed = await driver.executeAsyncScript(
      `const done = arguments[0];
       import("/assets/invoke.js").then(({ invoke }) => invoke("list_workspace_tabs", {})).then(done, () => done(null));`,
    );
    return Array.isArray(listed) && listed.length > 0 && listed;
  });
  await driver.actions().keyDown(Key.CONTROL).sendKeys("2").keyUp(Key.CONTROL).perform();
  const panes = await waitFor(
    "ten live tiles",
    async () => {
      const tiles = await driver.executeScript(`
        return [...document.querySelectorAll("[data-tile-id]")].map((t) => ({
          pane: t.dataset.pane,
          text: t.querySelector(".xterm-rows")?.textContent ?? "",
        }));`);
      return tiles.length === TILES && tiles.every((t) => t.pane && / line \d+/.test(t.text)) && tiles.map((t) => t.pane);
    },
    { timeout: 60000 },
  );
  await startCommandStorm(driver, tab.id, panes);
  return { driver, pid };
}

function alive(pid) {
  try {
    return !/\) Z /.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

describe("the window's end", () => {
  it("leaves no sanitizer report and no tmux client, closed or ended by SIGTERM, with tmux stopped or not", async () => {
    await busyWorkspace();
    const tmuxPid = Number(await tmux("display-message", "-p", "#{pid}"));
    // How each end comes: by the driver closing the window, or by SIGTERM;
    // with the tmux server stopped from just before the end until after it.
    const ends = [
      { by: "close" },
      { by: "close", stopped: true },
      { by: "sigterm" },
      { by: "close" },
      { by: "sigterm", stopped: true },
      { by: "close" },
      { by: "close", stopped: true },
      { by: "sigterm" },
      { by: "close" },
      { by: "close", stopped: true },
    ];
    for (const [i, end] of ends.entries()) {
      const what = `end ${i + 1} (${end.by}${end.stopped ? ", tmux stopped" : ""})`;
      const { driver, pid } = await busyWindow();
      // Let the commands and the tiles' captures pile up a little, a
      // different while each time.
      await sleep(200 + 150 * (i % 4));
      if (end.stopped) process.kill(tmuxPid, "SIGSTOP");
      try {
        if (end.by === "sigterm") process.kill(pid, "SIGTERM");
        else await withTimeout(driver.quit(), 60000, `the driver to close the window at ${what}`).catch(() => {});
        // A tmux that does not answer holds the end up only briefly.
        await waitFor(`the window's process to end after ${what}`, () => !alive(pid), { timeout: 30000 });
        assert.deepEqual(
          controlClients().map((p) => p.args.join(" ")),
          [],
          `tmux control clients outlived the window after ${what}`,
        );
      } finally {
        if (end.stopped) process.kill(tmuxPid, "SIGCONT");
        if (end.by === "sigterm") await withTimeout(driver.quit(), 60000, "the driver's session to end").catch(() => {});
      }
      assert.deepEqual(reports(), [], `the sanitizers reported faults after ${what}`);
    }
  });
});
