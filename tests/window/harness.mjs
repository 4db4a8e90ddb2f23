// Drives the real desktop window: Xvfb and WebKitWebDriver started by
// xvfb-run, our program started by the driver through the session's
// capabilities, with automation switched on by --automation.

import { spawn, execFile, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, readdirSync, chmodSync, existsSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import assert from "node:assert/strict";
import { basename, dirname, join } from "node:path";
import { promisify } from "node:util";
import webdriver from "selenium-webdriver";
import http from "selenium-webdriver/http/index.js";

const { WebDriver, Capabilities } = webdriver;
const run = promisify(execFile);

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A promise that fails once `ms` have passed, naming what did not come.
export function withTimeout(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${typeof what === "function" ? what() : what}`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

export async function waitFor(what, check, { timeout = 15000, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(interval);
  }
}

// One virtual display with one driver, and a private home for the program:
// its configuration, data and cache directories, and a stand-in for the
// system's link opener that records each address it is given.
export class Desktop {
  static async start() {
    // xvfb-run -a can lose a race for a display number with another X server
    // starting at the same moment; a second try picks another.
    for (let attempt = 1; ; attempt++) {
      const desktop = new Desktop();
      try {
        await desktop.#start();
        return desktop;
      } catch (err) {
        await desktop.stop();
        if (attempt === 3) throw err;
      }
    }
  }

  async #start() {
    this.home = mkdtempSync(join(tmpdir(), "skiv-window-"));
    this.configHome = join(this.home, "config");
    mkdirSync(this.configHome);
    this.opened = join(this.home, "opened.txt");
    const opener = join(this.home, "open-url");
    writeFileSync(opener, '#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$SKIV_TEST_OPENED"\n');
    chmodSync(opener, 0o755);

    const env = {
      ...process.env,
      HOME: this.home,
      XDG_CONFIG_HOME: this.configHome,
      XDG_DATA_HOME: join(this.home, "data"),
      XDG_CACHE_HOME: join(this.home, "cache"),
      // A tmux server of its own: the program sets tmux options at start.
      TMUX_TMPDIR: join(this.home, "tmux"),
      SKIV_URL_OPENER: opener,
      SKIV_TEST_OPENED: this.opened,
      // Shells in the program's tmux panes keep no history file in the home
      // that stop() removes.
      HISTFILE: "/dev/null",
    };
    mkdirSync(env.TMUX_TMPDIR);
    // A sanitized build of our programs reports into files here, as nobody
    // reads the output of the programs the driver starts; stop() fails on any.
    this.reports = join(this.home, "sanitizer");
    mkdirSync(this.reports);
    // An abort (an uncaught exception, a failed check in a library) is
    // reported with its stack too, not only a fault.
    env.ASAN_OPTIONS = [process.env.ASAN_OPTIONS, `log_path=${join(this.reports, "report")}`, "handle_abort=1"]
      .filter(Boolean)
      .join(":");
    delete env.TMUX;
    delete env.WAYLAND_DISPLAY;
    this.tmuxTmpdir = env.TMUX_TMPDIR;
    this.env = env;
    await this.#startDriver();
  }

  // The virtual display and the driver on it.
  async #startDriver() {
    this.port = await freePort();
    // The shell prints the display xvfb-run chose, for the X tools below.
    this.child = spawn(
      "xvfb-run",
      ["-a", "sh", "-c", 'echo "DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY"; exec WebKitWebDriver --port=$0', String(this.port)],
      { env: this.env, detached: true, stdio: ["ignore", "pipe", "pipe"] },
    );
    this.log = "";
    this.child.stderr.on("data", (d) => (this.log += d));
    const line = await new Promise((resolve, reject) => {
      let out = "";
      this.child.stdout.on("data", (d) => {
        out += d;
        const nl = out.indexOf("\n");
        if (nl >= 0) resolve(out.slice(0, nl));
      });
      this.child.on("exit", (code) => reject(new Error(`xvfb-run ended (${code}): ${this.log}`)));
    });
    const m = /DISPLAY=(\S+) XAUTHORITY=(\S*)/.exec(line);
    this.xenv = { ...process.env, DISPLAY: m[1], XAUTHORITY: m[2] };
    this.url = `http://127.0.0.1:${this.port}`;
    await waitFor("the driver", async () => (await fetch(`${this.url}/status`)).ok);
  }

  async #stopDriver() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    try {
      process.kill(-this.child.pid, "SIGTERM");
    } catch {}
    // A driver stuck on a program that never connected may not go on SIGTERM.
    const exited = new Promise((resolve) => this.child.once("exit", resolve));
    await withTimeout(exited, 10000, "the driver to end").catch(() => {
      try {
        process.kill(-this.child.pid, "SIGKILL");
      } catch {}
      return exited;
    });
    // The programs the driver started finish their leak check on the way out.
    await waitFor("the window's programs to end", () => {
      try {
        process.kill(-this.child.pid, 0);
        return false;
      } catch {
        return true;
      }
    }, { timeout: 60000 }).catch(() => {});
  }

  // A new window: our program started by the driver. Unless `keepState`, the
  // saved window state of earlier runs is removed first. With `cwd` the
  // program starts in that directory, as `run.sh PATH` starts it.
  async open(program, { keepState = false, cwd = null } = {}) {
    if (!keepState) rmSync(this.stateFile(), { force: true });
    let binary = program;
    if (cwd) {
      binary = join(this.home, "start-in");
      const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;
      writeFileSync(binary, `#!/bin/sh\ncd ${quoted(cwd)} || exit 1\nexec ${quoted(program)} "$@"\n`);
      chmodSync(binary, 0o755);
    }
    const caps = new Capabilities();
    caps.set("webkitgtk:browserOptions", { binary, args: ["--automation"] });
    let driver = WebDriver.createSession(new http.Executor(new http.HttpClient(this.url)), caps);
    // The driver waits for ever for a program that ended before it took the
    // session (rarely, on a loaded machine); that driver is of no more use.
    // The window's own faults still fail the run through its reports.
    const session = () => withTimeout(driver.getSession(), 120000, () => `the driver's session (driver log: ${this.log.slice(-4000)})`);
    try {
      await session();
    } catch (err) {
      console.error(`${err.message}; starting the driver again`);
      await this.#stopDriver();
      await this.#startDriver();
      driver = WebDriver.createSession(new http.Executor(new http.HttpClient(this.url)), caps);
      await session();
    }
    await driver.manage().setTimeouts({ script: 10000 });
    // The page has mounted once the interface has drawn into its root.
    // A machine shared with other builds can take a while to start WebKit.
    await waitFor(
      "the page",
      () => driver.executeScript("return document.readyState === 'complete' && document.getElementById('root')?.childElementCount > 0"),
      { timeout: 60000 },
    );
    return driver;
  }

  stateFile() {
    return join(this.configHome, "skiv", ".window-state.json");
  }

  savedState() {
    if (!existsSync(this.stateFile())) return null;
    return JSON.parse(readFileSync(this.stateFile(), "utf8"));
  }

  openedAddresses() {
    return existsSync(this.opened) ? readFileSync(this.opened, "utf8").split("\n").filter(Boolean) : [];
  }

  // The top-level X windows: id, name and geometry, as the X server has them.
  async xWindows() {
    const { stdout } = await run("xwininfo", ["-root", "-children"], { env: this.xenv });
    const windows = [];
    for (const line of stdout.split("\n")) {
      const m = /^\s+(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/.exec(line);
      if (m) windows.push({ id: m[1], name: m[2], width: +m[3], height: +m[4], x: +m[5], y: +m[6] });
    }
    return windows;
  }

  // Data directory of the program (the tabs file lives under it).
  dataHome() {
    return join(this.home, "data");
  }

  async stop() {
    if (this.tmuxTmpdir) {
      await run("tmux", ["kill-server"], { env: { ...process.env, TMUX_TMPDIR: this.tmuxTmpdir, TMUX: "" } }).catch(() => {});
    }
    await this.#stopDriver();
    const reports = this.reports && existsSync(this.reports)
      ? readdirSync(this.reports).map((name) => readFileSync(join(this.reports, name), "utf8"))
      : [];
    // Shells of killed panes may still be writing their history for a moment.
    if (this.home) rmSync(this.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    assert.deepEqual(reports, [], "the sanitizers reported faults in the window's programs");
  }
}

// One command through the page's lazily loaded command module.
export function call(driver, command, args) {
  return driver.executeAsyncScript(
    `const [command, args, done] = arguments;
     import("/assets/invoke.js")
       .then(({ invoke }) => invoke(command, args))
       .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error, type: typeof error }));`,
    command,
    args,
  );
}

// The names on the tab bar, once it shows at least one.
export async function tabNames(driver) {
  return waitFor("the workspace tabs", async () => {
    const names = await driver.executeScript(
      'return [...document.querySelectorAll("[data-tab-id] [data-testid=tab-name]")].map((s) => s.textContent);',
    );
    return names.length > 0 && names;
  });
}

export async function mainWindow(desktop) {
  const windows = (await desktop.xWindows()).filter((w) => w.width >= 100);
  assert.equal(windows.length, 1, JSON.stringify(windows));
  return windows[0];
}

// A workspace as the tool writes it: a directory holding .skiv/workspace.json.
export function makeWorkspace(
  root,
  tmuxSession,
  sessions = [],
  { agents = [], openFiles = [{ relative_path: "README.md", extension: "md" }] } = {},
) {
  mkdirSync(join(root, ".skiv"), { recursive: true });
  const state = {
    workspace: {
      root,
      name: basename(root),
      default_branch: "main",
      remote_url: null,
      worktree_prefix: `${basename(root)}-skiv-`,
      worktree_base_dir: dirname(root),
      kind: "SingleRepo",
      repos: [],
    },
    sessions,
    agents,
    tmux_session_name: tmuxSession,
    open_files: openFiles,
  };
  writeFileSync(join(root, ".skiv", "workspace.json"), JSON.stringify(state, null, 2));
  return join(root, ".skiv", "workspace.json");
}

// A git repository with a local origin holding "main", not yet a workspace.
export function makeRepo(root) {
  const env = {
    ...process.env,
    GIT_CONFIG_NOSYSTEM: "1",
    GIT_CONFIG_GLOBAL: "/dev/null",
    GIT_AUTHOR_NAME: "t",
    GIT_AUTHOR_EMAIL: "t@e",
    GIT_COMMITTER_NAME: "t",
    GIT_COMMITTER_EMAIL: "t@e",
  };
  const git = (...args) => execFileSync("git", args, { env, stdio: "pipe" });
  const origin = `${root}-origin.git`;
  git("init", "-q", "--bare", "-b", "main", origin);
  git("init", "-q", "-b", "main", root);
  writeFileSync(join(root, "README.md"), "# agents\n");
  git("-C", root, "add", "README.md");
  git("-C", root, "commit", "-q", "-m", "first");
  git("-C", root, "remote", "add", "origin", origin);
  git("-C", root, "push", "-q", "origin", "main");
}

// The same, made a workspace.
export function makeRepoWorkspace(root, tmuxSession, sessions = [], options = {}) {
  makeRepo(root);
  return makeWorkspace(root, tmuxSession, sessions, options);
}

// A session record as the tool writes it.
export function sessionRecord(name, status, { isMain = false, ...extra } = {}) {
  return {
    id: crypto.randomUUID(),
    name,
    branch: isMain ? "main" : `feat/${name}`,
    worktree_path: "/nonexistent",
    tmux_window: "@999",
    status,
    claude_session_id: null,
    template: null,
    system_prompt_override: null,
    created_at: "2025-01-01T00:00:00Z",
    updated_at: "2025-01-01T00:00:00Z",
    agents: [],
    metadata: { description: null, pr_number: null, parent_session: null, turns: null },
    is_main: isMain,
    repo_worktrees: {},
    ...extra,
  };
}

// A PNG of the page beside SKIV_SCREENSHOT, when that is set.
export async function screenshot(driver, name) {
  if (!process.env.SKIV_SCREENSHOT) return;
  const file = process.env.SKIV_SCREENSHOT.replace(/\.png$/, `-${name}.png`);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, Buffer.from(await driver.takeScreenshot(), "base64"));
}
