// Journeys through the real window: Xvfb, WebKitWebDriver, and our programs
// (the test host with its own command table, and skiv itself).

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import webdriver from "selenium-webdriver";
import { Desktop, sleep, waitFor } from "./harness.mjs";

const { By } = webdriver;
const HOST = process.env.SKIV_TEST_HOST;
const SKIV = process.env.SKIV_BINARY;
const OWN_PAGE = "skiv://app/index.html";

// One command through the page's lazily loaded command module.
function call(driver, command, args) {
  return driver.executeAsyncScript(
    `const [command, args, done] = arguments;
     import("/assets/invoke.js")
       .then(({ invoke }) => invoke(command, args))
       .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error, type: typeof error }));`,
    command,
    args,
  );
}

async function mainWindow(desktop) {
  const windows = (await desktop.xWindows()).filter((w) => w.width >= 100);
  assert.equal(windows.length, 1, JSON.stringify(windows));
  return windows[0];
}

let desktop;
before(async () => {
  desktop = await Desktop.start();
});
after(async () => {
  await desktop?.stop();
});

async function withWindow(program, options, body) {
  const driver = await desktop.open(program, options);
  try {
    return await body(driver);
  } finally {
    await driver.quit().catch(() => {});
  }
}

describe("the window", () => {
  it("opens centred at 1200 x 800 titled Skiv, and takes the page's title only when set", async () => {
    await withWindow(HOST, {}, async (driver) => {
      assert.equal(await driver.getCurrentUrl(), OWN_PAGE);
      const tabs = await waitFor("the workspace tabs", async () => {
        const names = await driver.executeScript(
          'return [...document.querySelectorAll("[data-testid=workspace-tabs] span")].map((s) => s.textContent);',
        );
        return names.length > 0 && names;
      });
      assert.deepEqual(tabs, ["demo", "shop"]);
      // The page's own title is "Skiv" too; the window's title is the X server's.
      const window = await mainWindow(desktop);
      assert.deepEqual(window, { ...window, name: "Skiv", width: 1200, height: 800, x: 40, y: 112 });

      if (process.env.SKIV_SCREENSHOT) {
        mkdirSync(dirname(process.env.SKIV_SCREENSHOT), { recursive: true });
        writeFileSync(process.env.SKIV_SCREENSHOT, Buffer.from(await driver.takeScreenshot(), "base64"));
      }

      const set = await call(driver, "set_window_title", { title: "Skiv - demo (2 active)" });
      assert.deepEqual(set, { ok: true, value: null });
      await waitFor("the new title", async () => (await mainWindow(desktop)).name === "Skiv - demo (2 active)");
    });
  });

  it("cannot be made smaller than 800 x 600", async () => {
    await withWindow(HOST, {}, async (driver) => {
      const rect = await driver.manage().window().setRect({ width: 400, height: 300 });
      assert.equal(rect.width, 800);
      assert.equal(rect.height, 600);
      const window = await mainWindow(desktop);
      assert.equal(window.width, 800);
      assert.equal(window.height, 600);
      const larger = await driver.manage().window().setRect({ width: 900, height: 650 });
      assert.deepEqual([larger.width, larger.height], [900, 650]);
    });
  });
});

describe("commands", () => {
  it("answer with their value, their failure text, or not found", async () => {
    await withWindow(HOST, {}, async (driver) => {
      const args = { workspaceId: "0123456789abcdef", nested: { list: [1, "two", null], text: "grüße \u2028 \"q\"" } };
      assert.deepEqual(await call(driver, "echo", args), { ok: true, value: args });
      assert.deepEqual(await call(driver, "echo"), { ok: true, value: {} });
      assert.deepEqual(await call(driver, "fail", { message: "Unknown workspace: 42" }), {
        ok: false,
        error: "Unknown workspace: 42",
        type: "string",
      });
      for (const name of ["nope", "Echo", ""]) {
        assert.deepEqual(await call(driver, name, {}), {
          ok: false,
          error: `Command ${name} not found`,
          type: "string",
        });
      }
      assert.deepEqual(await call(driver, "drop", {}), {
        ok: false,
        error: "the command ended without an answer",
        type: "string",
      });
      assert.deepEqual(await call(driver, "twice", {}), { ok: true, value: "first" });
      assert.deepEqual(await call(driver, "bad_json", {}), {
        ok: false,
        error: "the answer to bad_json is not JSON",
        type: "string",
      });
    });
  });

  it("run side by side: a slow command does not hold up a quick one", async () => {
    await withWindow(HOST, {}, async (driver) => {
      const order = await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        import("/assets/invoke.js").then(async ({ invoke }) => {
          const order = [];
          await Promise.all([
            invoke("sleep", { ms: 800 }).then((v) => order.push("sleep " + v)),
            invoke("echo", { n: 1 }).then((v) => order.push("echo " + v.n)),
          ]);
          done(order);
        });`);
      assert.deepEqual(order, ["echo 1", "sleep 800"]);
    });
  });

  it("are answered only in the top frame of our own page", async () => {
    await withWindow(HOST, {}, async (driver) => {
      const seen = await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const frame = document.createElement("iframe");
        frame.srcdoc = "<p>inner</p>";
        frame.onload = () => done({
          top: typeof window.__SKIV_BRIDGE__,
          frame: typeof frame.contentWindow.__SKIV_BRIDGE__,
          handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.skiv),
        });
        document.body.append(frame);`);
      assert.deepEqual(seen, { top: "object", frame: "undefined", handler: "undefined" });
    });
  });
});

describe("events", () => {
  it("reach every handler subscribed to their name, with the payload in the envelope", async () => {
    await withWindow(HOST, {}, async (driver) => {
      const seen = await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const until = async (check) => { for (let i = 0; i < 100 && !check(); i++) await new Promise((r) => setTimeout(r, 20)); };
        (async () => {
          const { listen } = await import("/assets/event.js");
          const { invoke } = await import("/assets/invoke.js");
          const seen = [];
          const stopA = await listen("workspace-state-changed", (e) => seen.push(["a", e.event, e.payload]));
          const stopB = await listen("workspace-state-changed", (e) => seen.push(["b", e.event, e.payload]));
          await listen("attention-changed", (e) => seen.push(["other", e.event, e.payload]));
          await invoke("emit", { event: "workspace-state-changed", payload: { workspace_id: "w1", state: { name: "grüße" } } });
          await until(() => seen.length >= 2);
          stopA();
          await invoke("emit", { event: "workspace-state-changed", payload: "second" });
          await until(() => seen.length >= 3);
          stopB();
          await invoke("emit", { event: "workspace-state-changed", payload: "third" });
          await new Promise((r) => setTimeout(r, 300));
          done(seen);
        })();`);
      assert.deepEqual(seen, [
        ["a", "workspace-state-changed", { workspace_id: "w1", state: { name: "grüße" } }],
        ["b", "workspace-state-changed", { workspace_id: "w1", state: { name: "grüße" } }],
        ["b", "workspace-state-changed", "second"],
      ]);
    });
  });
});

describe("links and navigation", () => {
  it("hand new-window links to http, https, mailto and tel to the system, and keep the page on its origin", async () => {
    await withWindow(HOST, {}, async (driver) => {
      const links = [
        ["blank-https", "https://example.org/docs?a=1", "_blank"],
        ["blank-mailto", "mailto:someone@example.org", "_blank"],
        ["blank-ftp", "ftp://example.org/file", "_blank"],
        ["plain-https", "https://example.org/plain", ""],
      ];
      await driver.executeScript(
        `window.__sameDocument = true;
         arguments[0].forEach(([id, href, target], i) => {
           const a = document.createElement("a");
           Object.assign(a, { id, href, textContent: id });
           if (target) a.target = target;
           a.style.cssText = "position:fixed;left:20px;z-index:10;color:white;top:" + (60 + 30 * i) + "px";
           document.body.append(a);
         });`,
        links,
      );
      for (const [id] of links) await driver.findElement(By.id(id)).click();
      await waitFor("the opened links", () => desktop.openedAddresses().length >= 2);

      await driver.executeScript('location.href = "https://example.org/elsewhere";');
      const frameUrl = await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const frame = document.createElement("iframe");
        frame.src = "https://example.org/framed";
        document.body.append(frame);
        setTimeout(() => done(frame.contentWindow.location.href), 500);`);
      assert.equal(frameUrl, "about:blank");

      assert.equal(await driver.getCurrentUrl(), OWN_PAGE);
      assert.equal(await driver.executeScript("return window.__sameDocument === true"), true);
      assert.deepEqual(desktop.openedAddresses().sort(), ["https://example.org/docs?a=1", "mailto:someone@example.org"]);
    });
  });
});

describe("window state", () => {
  it("restores the last size and position at the next start", async () => {
    await withWindow(HOST, {}, async (driver) => {
      await driver.manage().window().setRect({ x: 120, y: 60, width: 1000, height: 700 });
      await waitFor("the saved state", () => {
        const main = desktop.savedState()?.main;
        return main && main.width === 1000 && main.height === 700 && main.x === 120 && main.y === 60;
      });
    });
    await withWindow(HOST, { keepState: true }, async (driver) => {
      assert.deepEqual(await driver.manage().window().getRect(), { x: 120, y: 60, width: 1000, height: 700 });
      const window = await mainWindow(desktop);
      assert.deepEqual([window.x, window.y, window.width, window.height], [120, 60, 1000, 700]);
    });
  });

  it("keeps a restored window within its minimum size and on the screen", async () => {
    const cases = [
      [{ x: 10, y: 20, width: 500, height: 300, maximized: false }, { x: 10, y: 20, width: 800, height: 600 }],
      [{ x: 5000, y: 4000, width: 900, height: 700, maximized: false }, { x: 190, y: 162, width: 900, height: 700 }],
    ];
    for (const [saved, expected] of cases) {
      mkdirSync(dirname(desktop.stateFile()), { recursive: true });
      writeFileSync(desktop.stateFile(), JSON.stringify({ main: saved }));
      await withWindow(HOST, { keepState: true }, async (driver) => {
        assert.deepEqual(await driver.manage().window().getRect(), expected, JSON.stringify(saved));
      });
    }
  });
});

// A workspace as the tool writes it: a directory holding .skiv/workspace.json.
function makeWorkspace(root, tmuxSession) {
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
    sessions: [],
    agents: [],
    tmux_session_name: tmuxSession,
    open_files: [{ relative_path: "README.md", extension: "md" }],
  };
  writeFileSync(join(root, ".skiv", "workspace.json"), JSON.stringify(state, null, 2));
  return join(root, ".skiv", "workspace.json");
}

describe("skiv", () => {
  it("restores the tabs of the last run and serves their state", async () => {
    const shop = join(desktop.home, "work", "shop");
    const demo = join(desktop.home, "work", "demo");
    const shopState = makeWorkspace(shop, "skiv-shop");
    makeWorkspace(demo, "skiv-demo");
    mkdirSync(join(desktop.dataHome(), "skiv"), { recursive: true });
    const tabsFile = join(desktop.dataHome(), "skiv", "desktop-tabs.json");
    writeFileSync(tabsFile, JSON.stringify({ tabs: [shop, join(desktop.home, "work", "gone"), demo], active: null }));

    const ids = await withWindow(SKIV, {}, async (driver) => {
      assert.equal(await driver.getCurrentUrl(), OWN_PAGE);
      assert.equal((await mainWindow(desktop)).name, "Skiv");
      const listed = await call(driver, "list_workspace_tabs", {});
      assert.equal(listed.ok, true, JSON.stringify(listed));
      // The missing directory is skipped; the first tab is active.
      assert.deepEqual(
        listed.value.map((t) => [t.name, t.root, t.is_active]),
        [["shop", shop, true], ["demo", demo, false]],
      );
      const [shopId, demoId] = listed.value.map((t) => t.id);
      if (process.env.SKIV_SCREENSHOT) {
        await waitFor("the tabs drawn", async () => (await driver.findElements(By.css("[data-testid=workspace-tabs] span"))).length === 2);
        const file = process.env.SKIV_SCREENSHOT.replace(/\.png$/, "-skiv.png");
        writeFileSync(file, Buffer.from(await driver.takeScreenshot(), "base64"));
      }

      const state = await call(driver, "get_workspace_state", { workspaceId: shopId });
      assert.deepEqual(state, { ok: true, value: JSON.parse(readFileSync(shopState, "utf8")) });
      assert.deepEqual(await call(driver, "get_workspace_state", { workspaceId: "nope" }), {
        ok: false,
        error: "Unknown workspace: nope",
        type: "string",
      });

      // refresh_state answers and also sends the state to subscribed handlers.
      const seen = await driver.executeAsyncScript(
        `const [id, done] = arguments;
         (async () => {
           const { listen } = await import("/assets/event.js");
           const { invoke } = await import("/assets/invoke.js");
           const seen = [];
           await listen("workspace-state-changed", (e) => seen.push(e.payload));
           const value = await invoke("refresh_state", { workspaceId: id });
           for (let i = 0; i < 100 && seen.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
           done({ value, seen });
         })();`,
        shopId,
      );
      const expected = JSON.parse(readFileSync(shopState, "utf8"));
      assert.deepEqual(seen, { value: expected, seen: [{ workspace_id: shopId, state: expected }] });

      assert.deepEqual(await call(driver, "set_active_workspace", { workspaceId: demoId }), { ok: true, value: null });
      return [shopId, demoId];
    });

    // The next start comes back with the same tabs and the active one chosen last.
    await withWindow(SKIV, { keepState: true }, async (driver) => {
      const listed = await call(driver, "list_workspace_tabs", {});
      assert.deepEqual(
        listed.value.map((t) => [t.id, t.is_active]),
        [[ids[0], false], [ids[1], true]],
      );
      // Each open workspace was registered for the tool server.
      const mcp = JSON.parse(readFileSync(join(shop, ".mcp.json"), "utf8"));
      assert.deepEqual(mcp.mcpServers.skiv.args, ["--mcp"]);

      // A change another process makes to the state file reaches the page by
      // itself, through state polling.
      await driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         import("/assets/event.js").then(({ listen }) => {
           window.__states = [];
           listen("workspace-state-changed", (e) => window.__states.push(e.payload)).then(() => done());
         });`,
      );
      const changed = JSON.parse(readFileSync(shopState, "utf8"));
      changed.open_files = [{ relative_path: "docs/changed-elsewhere.md", extension: "md" }];
      writeFileSync(shopState, JSON.stringify(changed, null, 2));
      const seen = await waitFor("the changed state", () =>
        driver.executeScript(
          `return (window.__states || []).find((p) => p.workspace_id === arguments[0] &&
             p.state.open_files.some((f) => f.relative_path === "docs/changed-elsewhere.md"));`,
          ids[0],
        ),
      );
      assert.equal(seen.state.workspace.name, "shop");
    });
  });
});
