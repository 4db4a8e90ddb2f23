// Journeys through the dashboard, the directory picker and an agent's
// transcript in the real window, against skiv itself.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import webdriver from "selenium-webdriver";
import {
  call,
  Desktop,
  mainWindow,
  makeRepoWorkspace,
  makeWorkspace,
  screenshot,
  sessionRecord,
  tabNames,
  waitFor,
} from "./harness.mjs";

const { By, Key } = webdriver;
const SKIV = process.env.SKIV_BINARY;
const OWN_PAGE = "skiv://app/index.html";

// The stand-in agent program streams its events this far apart when asked to
// (a "[scenario:slow]" prompt), so the live text can be watched.
process.env.FAKE_CLAUDE_DELAY_MS = "1500";

let desktop;
before(async () => {
  desktop = await Desktop.start();
});
after(async () => {
  await desktop?.stop();
});

async function withWindow(body) {
  const driver = await desktop.open(SKIV);
  try {
    return await body(driver);
  } finally {
    await driver.quit().catch(() => {});
  }
}

function forgetTabs() {
  rmSync(join(desktop.dataHome(), "skiv", "desktop-tabs.json"), { force: true });
}

const titled = (title) => async () => (await mainWindow(desktop)).name === title;
const bodyText = (driver) => driver.executeScript("return document.body.innerText");
const press = (driver, ...keys) => driver.actions().sendKeys(...keys).perform();
const withCtrl = (driver, key) => driver.actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform();

async function textShown(driver, what, pattern) {
  return waitFor(what, async () => {
    const text = await bodyText(driver);
    return pattern.test(text) && text;
  });
}

function agentRecord(id, session, name, extra = {}) {
  return {
    id,
    parent_session: session.id,
    name,
    mode: "Headless",
    status: "Completed",
    template: null,
    prompt: "",
    system_prompt: null,
    worktree_path: session.worktree_path,
    tmux_pane: null,
    pid: null,
    claude_session_id: null,
    output_file: `/nonexistent/${id}/output.json`,
    result: null,
    created_at: "2025-01-01T00:00:00Z",
    completed_at: null,
    ...extra,
  };
}

describe("the directory picker", () => {
  it("opens by itself with no tab, opens a workspace, and creates a new directory as a tab", async () => {
    forgetTabs();
    const shop = join(desktop.home, "projects", "shop");
    makeWorkspace(shop, "skiv-picker-shop", [sessionRecord("main", "Active", { isMain: true, worktree_path: shop })]);
    mkdirSync(join(desktop.home, "projects", "plain"), { recursive: true });

    await withWindow(async (driver) => {
      assert.equal(await driver.getCurrentUrl(), OWN_PAGE);
      const input = await waitFor("the picker", async () => {
        const [found] = await driver.findElements(By.css("[data-testid=directory-picker] input"));
        return found;
      });
      assert.equal(await input.getAttribute("placeholder"), "Search workspace directory...");
      // The workspace is listed with its badge, before plain directories.
      const rows = await waitFor("the scanned directories", async () => {
        const paths = await driver.executeScript(
          'return [...document.querySelectorAll("[data-path]")].map((r) => [r.dataset.path, r.innerText]);',
        );
        return paths.some(([p]) => p === shop) && paths;
      });
      const shopRow = rows.find(([p]) => p === shop);
      assert.match(shopRow[1], /skiv/);
      await screenshot(driver, "picker");

      await input.sendKeys("shop");
      await waitFor("the filtered list", async () => {
        const paths = await driver.executeScript('return [...document.querySelectorAll("[data-path]")].map((r) => r.dataset.path);');
        return paths[0] === shop;
      });
      await input.sendKeys(Key.ENTER);
      await waitFor("the workspace's title", titled("Skiv - shop (1 active)"));
      assert.deepEqual(await tabNames(driver), ["shop"]);
      assert.equal((await driver.findElements(By.css("[data-testid=directory-picker]"))).length, 0);

      // ⌘T again: a name that matches nothing offers to create it under ~/projects.
      await withCtrl(driver, "t");
      const again = await waitFor("the picker again", async () => {
        const [found] = await driver.findElements(By.css("[data-testid=directory-picker] input"));
        return found;
      });
      await waitFor("the listing", async () => (await driver.findElements(By.css("[data-path]"))).length > 0);
      await again.sendKeys("fresh-dir");
      const create = await waitFor("the create row", async () => {
        const text = await driver.executeScript('return document.querySelector("[data-create-row]")?.innerText;');
        return text && /fresh-dir[\s\S]*~\/projects\/fresh-dir\b/.test(text) && text;
      });
      await screenshot(driver, "picker-create");
      assert.match(create, /Create fresh-dir/);
      assert.match(create, /~\/projects\/fresh-dir/);
      await again.sendKeys(Key.ENTER);
      await waitFor("the new tab", async () => (await tabNames(driver)).includes("fresh-dir"));
      assert.equal(existsSync(join(desktop.home, "projects", "fresh-dir")), true);
      const listed = await call(driver, "list_workspace_tabs", {});
      assert.deepEqual(
        listed.value.map((t) => [t.name, t.root]),
        [
          ["shop", shop],
          ["fresh-dir", join(desktop.home, "projects", "fresh-dir")],
        ],
      );
    });
  });
});

describe("the dashboard", () => {
  it("moves through sessions and agents with keys and shows a finished agent's transcript, its links opened by the system", async () => {
    forgetTabs();
    const root = join(desktop.home, "dash", "shop");
    mkdirSync(root, { recursive: true });
    const main = sessionRecord("main", "Active", { isMain: true, branch: "main", worktree_path: root });
    const api = sessionRecord("api", "Active", {
      worktree_path: root,
      metadata: { description: "Payments API", pr_number: 42, parent_session: null, turns: 3 },
    });
    const agentId = "0c8d7e1a-2b3c-4d5e-8f90-a1b2c3d4e5f6";
    const finished = agentRecord(agentId, api, "reviewer", {
      prompt: "Review the payment handler",
      claude_session_id: "6f1d3c2a-0b7e-4c1f-9a51-3e2d7c8b9a10",
      result: {
        success: true,
        summary: "Reviewed",
        duration_ms: 119_600,
        session_id: "6f1d3c2a-0b7e-4c1f-9a51-3e2d7c8b9a10",
        raw_result:
          "## Review\n\n| file | verdict |\n|---|---|\n| pay.rs | ok |\n\nSee [the guide](https://example.org/guide) " +
          "<b>not bold</b>.",
      },
    });
    const failed = agentRecord("1d9e8f2b-3c4d-4e5f-9a01-b2c3d4e5f6a7", api, "tester", {
      status: { Failed: "tests did not run" },
      prompt: "Run the tests",
    });
    makeWorkspace(root, "skiv-dash-shop", [main, api], { agents: [finished, failed], openFiles: [] });

    await withWindow(async (driver) => {
      await call(driver, "open_workspace_tab", { path: root });
      await driver.navigate().refresh();
      await waitFor("the workspace's title", titled("Skiv - shop (2 active)"));
      const dashboard = await textShown(driver, "the dashboard", /main[\s\S]*api/);
      assert.match(dashboard, /SESSIONS/);

      // j selects the next session without opening it; its detail shows.
      await press(driver, "j");
      const detail = await textShown(driver, "the api session's detail", /Payments API/);
      assert.match(detail, /#42/);
      assert.match(detail, /reviewer\s+headless\s+2m 0s\s+R\s+Completed/);
      assert.match(detail, /tester\s+headless\s+Failed: tests did not run/);
      await press(driver, Key.TAB);
      await textShown(driver, "the agents panel", /▸ agents \(2\)/);
      await screenshot(driver, "views-dashboard");
      // Shift+Tab (key "Unidentified", code "Tab" here) goes back to the
      // sessions; the focus stays off the status bar's buttons.
      await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
      const back = await textShown(driver, "the sessions panel again", /▸ SESSIONS/i);
      assert.doesNotMatch(back, /▸ agents/);
      assert.equal(await driver.executeScript("return document.activeElement.tagName"), "BODY");
      await press(driver, Key.TAB);
      await textShown(driver, "the agents panel again", /▸ agents \(2\)/);

      // o opens the highlighted agent's transcript.
      await press(driver, "o");
      const chat = await textShown(driver, "the transcript", /YOU[\s\S]*Review the payment handler[\s\S]*CLAUDE/);
      assert.match(chat, /reviewer/);
      // The raw HTML is shown as text, never as an element.
      assert.match(chat, /<b>not bold<\/b>/);
      // The Markdown renderer loads on first use; until then the text shows as it is.
      await waitFor("the transcript rendered as Markdown", async () =>
        (await driver.findElements(By.css("[data-testid=agent-chat] [data-markdown-pending]"))).length === 0,
      );
      assert.equal((await driver.findElements(By.css("[data-testid=agent-chat] b"))).length, 0);
      assert.equal((await driver.findElements(By.css("[data-testid=agent-chat] table"))).length, 1);
      const stored = await driver.executeScript(`return localStorage.getItem("skiv-chat-" + arguments[0]);`, agentId);
      assert.equal(JSON.parse(stored)[0].content, "Review the payment handler");
      await screenshot(driver, "views-chat");

      const link = await driver.findElement(By.linkText("the guide"));
      await link.click();
      await waitFor("the opened link", () => desktop.openedAddresses().includes("https://example.org/guide"));
      assert.equal(await driver.getCurrentUrl(), OWN_PAGE);
      assert.equal((await driver.findElements(By.css("[data-testid=agent-chat]"))).length, 1);

      // Escape goes back to the dashboard with the agents panel as it was.
      await driver.findElement(By.css("[data-testid=chat-transcript]")).click();
      await press(driver, Key.ESCAPE);
      await waitFor("the dashboard again", async () => (await driver.findElements(By.css("[data-testid=dashboard]"))).length === 1);

      // ⌘K: the palette filters by its fuzzy match and runs the chosen action.
      await withCtrl(driver, "k");
      const query = await waitFor("the palette", async () => {
        const [input] = await driver.findElements(By.css("[data-testid=command-palette] input"));
        return input;
      });
      await query.sendKeys("ov");
      await waitFor("the filtered actions", async () =>
        driver.executeScript(
          'const ids = [...document.querySelectorAll("[data-action-id]")].map((r) => r.dataset.actionId); return ids[0] === "view-overview" && ids;',
        ),
      );
      await screenshot(driver, "views-palette");
      await query.sendKeys(Key.ENTER);
      await waitFor("the overview", async () => (await driver.findElement(By.css("main")).getAttribute("data-view")) === "overview");
      assert.equal((await driver.findElements(By.css("[data-testid=command-palette]"))).length, 0);
    });
  });
});

// A repository workspace whose agent program is the stand-in.
function agentWorkspace(root, tmuxSession) {
  mkdirSync(dirname(root), { recursive: true });
  makeRepoWorkspace(root, tmuxSession, [sessionRecord("main", "Active", { isMain: true, branch: "main", worktree_path: root })], {
    openFiles: [],
  });
  writeFileSync(join(root, ".skiv", "config.toml"), `session_command = ${JSON.stringify(process.env.SKIV_FAKE_AGENT)}\n`);
}

const sessionRow = (driver, name) =>
  driver.executeScript(
    `return [...document.querySelectorAll("[data-session-id]")].find((r) => r.innerText.includes(arguments[0]))?.dataset.sessionId ?? null;`,
    name,
  );

describe("sessions and agents from the dashboard", () => {
  it("creates a session, spawns an agent and follows it, resumes it, opens a shell, and kills the session", async () => {
    forgetTabs();
    const root = join(desktop.home, "agents", "shop");
    agentWorkspace(root, "skiv-agents-shop");

    await withWindow(async (driver) => {
      await call(driver, "open_workspace_tab", { path: root });
      await driver.navigate().refresh();
      await waitFor("the workspace's title", titled("Skiv - shop (1 active)"));

      // n: a new session; it opens at once, ⌘1 comes back. On a slow machine
      // the title can come before the dashboard takes keys: wait for it, and
      // press again while no dialog shows.
      await waitFor("the dashboard", async () => (await driver.findElements(By.css("[data-testid=dashboard]"))).length > 0, {
        timeout: 30000,
      });
      let pressedAt = 0;
      const name = await waitFor(
        "the new-session dialog",
        async () => {
          const [input] = await driver.findElements(By.css("input[placeholder=my-feature]"));
          if (input) return input;
          if (Date.now() - pressedAt > 3000) {
            await press(driver, "n");
            pressedAt = Date.now();
          }
          return undefined;
        },
        { timeout: 30000 },
      );
      await name.sendKeys("feature", Key.ENTER);
      // Once created, the session opens in place of the dashboard.
      await waitFor("the new session opened", async () => (await driver.findElements(By.css("[data-testid=dashboard]"))).length === 0, {
        timeout: 30000,
      });
      assert.equal((await driver.findElements(By.css("[role=dialog]"))).length, 0);
      await withCtrl(driver, "1");
      await waitFor("the session in the dashboard", async () => (await sessionRow(driver, "feature")) !== null);
      const branches = execFileSync("git", ["branch", "--list", "feat/feature"], { cwd: root }).toString();
      assert.match(branches, /feat\/feature/);

      // s, Agent: a headless agent whose transcript opens and fills.
      await press(driver, "s");
      const agentOption = await waitFor("the spawn dialog", async () => {
        const [option] = await driver.findElements(By.css("[data-option=agent]"));
        return option;
      });
      assert.match(await bodyText(driver), /session: feature/);
      await agentOption.click();
      const prompt = await driver.findElement(By.css("input[placeholder='Describe the task for the agent...']"));
      await prompt.sendKeys("Summarise the repo [scenario:slow]", Key.ENTER);
      await textShown(driver, "the transcript", /YOU[\s\S]*Summarise the repo/);
      await textShown(driver, "the live text", /CLAUDE[\s\S]*(Using Read|Working on it)/);
      await screenshot(driver, "views-chat-live");
      await textShown(driver, "the result", /CLAUDE[\s\S]*done: Summarise the repo/);
      await waitFor("the finished status", async () =>
        (await driver.findElement(By.css("[data-testid=chat-status]")).getText()) === "Completed",
      { timeout: 30000 });

      // A message resumes it.
      const box = await driver.findElement(By.css("textarea"));
      await box.sendKeys("And the tests [scenario:slow]", Key.ENTER);
      await textShown(driver, "the message", /YOU[\s\S]*And the tests/);
      await textShown(driver, "the resumed result", /done: And the tests/);
      await screenshot(driver, "views-chat-resumed");
      await press(driver, Key.ESCAPE);
      await press(driver, Key.ESCAPE);

      // s, Shell: a shell pane in the session, shown in the terminal view.
      await waitFor("the dashboard", async () => (await driver.findElements(By.css("[data-testid=dashboard]"))).length === 1);
      await press(driver, "s");
      const shellOption = await waitFor("the spawn dialog", async () => {
        const [option] = await driver.findElements(By.css("[data-option=shell]"));
        return option;
      });
      await shellOption.click();
      await driver.findElement(By.css("input[placeholder=shell-1]")).sendKeys(Key.ENTER);
      await waitFor("the terminal view", async () =>
        (await driver.findElement(By.css("main")).getAttribute("data-view")) === "terminal",
      );
      assert.equal(await driver.findElement(By.css("[data-testid=terminal-label]")).getText(), "shell");

      // s, Files: the workspace's files, searched and opened in the file view.
      await withCtrl(driver, "1");
      await waitFor("the dashboard", async () => (await driver.findElements(By.css("[data-testid=dashboard]"))).length === 1);
      await press(driver, "s");
      const filesOption = await waitFor("the spawn dialog", async () => {
        const [option] = await driver.findElements(By.css("[data-option=files]"));
        return option;
      });
      await filesOption.click();
      const search = await driver.findElement(By.css("input[placeholder='Search files...']"));
      await search.sendKeys("READ");
      await waitFor("the file found", async () =>
        driver.executeScript('return document.querySelector("[data-file-result]")?.dataset.fileResult === "README.md";'),
      );
      await search.sendKeys(Key.ENTER);
      await waitFor("the file view", async () => (await driver.findElement(By.css("main")).getAttribute("data-view")) === "file");

      // Back on the dashboard, Backspace on the session asks, Enter kills it.
      await withCtrl(driver, "1");
      await waitFor("the dashboard", async () => (await driver.findElements(By.css("[data-testid=dashboard]"))).length === 1);
      await textShown(driver, "the opened file", /files \(1\)[\s\S]*README\.md/);
      await press(driver, Key.BACK_SPACE);
      const question = await waitFor("the confirmation", async () => {
        const [dialog] = await driver.findElements(By.css("[role=dialog]"));
        return dialog && (await dialog.getText());
      });
      assert.match(question, /Kill session "feature"\? This will remove the tmux window and git worktree\./);
      await press(driver, Key.ENTER);
      await waitFor("the session gone", async () => (await sessionRow(driver, "feature")) === null, { timeout: 30000 });
      // The state event can come before the command's answer, which closes the dialog.
      await waitFor("the confirmation closed", async () => (await driver.findElements(By.css("[role=dialog]"))).length === 0);
    });
  });
});

describe("the keyboard", () => {
  it("keeps the keyboard in the focused pane after ⌘W closes a pane and after each overlay closes", async () => {
    // A main session with a live window, and a second tab, so that ⌘W on the
    // primary pane asks to close the tab.
    forgetTabs();
    const root = join(desktop.home, "focus", "shop");
    const other = join(desktop.home, "focus", "other");
    mkdirSync(root, { recursive: true });
    mkdirSync(other, { recursive: true });
    // The tmux server starts here, with the program's private home: the
    // shells of the split panes keep no history outside it.
    const tmuxEnv = { ...process.env, HOME: desktop.home, HISTFILE: "/dev/null", TMUX_TMPDIR: desktop.tmuxTmpdir, TMUX: "" };
    const tmux = (...args) => execFileSync("tmux", args, { env: tmuxEnv }).toString();
    const window = tmux("new-session", "-d", "-s", "skiv-focus", "-n", "main", "-P", "-F", "#{window_id}", "sh").trim();
    makeWorkspace(root, "skiv-focus", [sessionRecord("main", "Active", { isMain: true, tmux_window: window, worktree_path: root })], {
      openFiles: [],
    });
    const capture = async (pane) => tmux("capture-pane", "-p", "-t", pane);
    const withCtrl = (key, shift = false) => {
      const keys = driver.actions().keyDown(Key.CONTROL);
      return (shift ? keys.keyDown(Key.SHIFT).sendKeys(key).keyUp(Key.SHIFT) : keys.sendKeys(key)).keyUp(Key.CONTROL).perform();
    };
    const panes = () => driver.executeScript(`return [...document.querySelectorAll("[data-split-pane-id]")].map((p) => p.dataset.splitPaneId)`);
    // Once the keyboard is in `pane`'s terminal, types a command where the
    // keyboard is and waits for its output in that tmux pane.
    let marks = 0;
    const typeInto = async (pane, what) => {
      const n = ++marks;
      await waitFor(`the keyboard in ${pane} ${what}`, () =>
        driver.executeScript("return document.activeElement.closest('[data-terminal-pane]')?.dataset.terminalPane === arguments[0]", pane),
      );
      await driver.actions().sendKeys(`echo focus-mark-$((${n}*1000+1))`, Key.ENTER).perform();
      await waitFor(`the command typed ${what} in ${pane}`, async () => new RegExp(`^focus-mark-${n * 1000 + 1}$`, "m").test(await capture(pane)));
    };
    let driver;
    await withWindow(async (d) => {
      driver = d;
      await call(driver, "open_workspace_tab", { path: other });
      await call(driver, "open_workspace_tab", { path: root });
      await driver.navigate().refresh();
      await waitFor("the tab's title", titled("Skiv - shop (1 active)"));
      await waitFor("the dashboard", async () => (await driver.findElements(By.css("[data-testid=dashboard]"))).length === 1);
      // j selects the session, Enter opens its terminal.
      await driver.actions().sendKeys("j").perform();
      await waitFor("the session selected", () => driver.executeScript(`return !!document.querySelector("[data-session-id][data-selected]")`));
      await driver.actions().sendKeys(Key.ENTER).perform();
      const primary = await waitFor("the session's terminal", () =>
        driver.executeScript(`return document.querySelector("main[data-view=terminal] [data-terminal-pane^='%']")?.dataset.terminalPane`),
      );
      await waitFor("the shell's prompt", async () => (await capture(primary)).trim().length > 0);
      await typeInto(primary, "at start");

      // Split right, then the new pane down: the newest pane has the keyboard.
      // What is typed into a pane while it still connects arrives whole.
      await withCtrl("d");
      const [, right] = await waitFor("the split", async () => (await panes()).length === 2 && panes());
      await typeInto(right, "as soon as it shows");
      await withCtrl("d", true);
      const below = await waitFor("the second split", async () => {
        const ids = await panes();
        return ids.length === 3 && ids.find((id) => id !== primary && id !== right);
      });
      await waitFor("the new pane's prompt", async () => (await capture(below)).trim().length > 0);
      await typeInto(below, "after the splits");

      // ⌘W closes it; the store focuses the primary pane, and so does the
      // keyboard, though the pane on the right started anew.
      await withCtrl("w");
      await waitFor("the pane closed", async () => (await panes()).length === 2);
      await typeInto(primary, "after ⌘W");
      assert.doesNotMatch(await capture(right), new RegExp(`focus-mark-${marks * 1000 + 1}`));
      await screenshot(driver, "focus-after-close");

      // Each overlay gives the keyboard back to that pane when it closes.
      const overlays = [
        ["the command palette", "k", "[data-testid=command-palette]"],
        ["the directory picker", "t", "input[placeholder='Search workspace directory...']"],
        // ⌘W on the primary pane with two tabs: the close-tab confirmation.
        ["the close-tab confirmation", "w", "[role=dialog]"],
      ];
      for (const [what, key, selector] of overlays) {
        await withCtrl(key);
        await waitFor(`${what} to open`, async () => (await driver.findElements(By.css(selector))).length > 0);
        await waitFor(`${what} to take the keyboard`, () =>
          driver.executeScript("return document.activeElement !== document.body && !document.activeElement.closest('[data-terminal-pane]')"),
        );
        await driver.actions().sendKeys(Key.ESCAPE).perform();
        await waitFor(`${what} to close`, async () => (await driver.findElements(By.css(selector))).length === 0);
        await typeInto(primary, `after ${what}`);
      }
      assert.deepEqual(await tabNames(driver), ["other", "shop"]);
    });
  });

});
