// Journeys through the real window: Xvfb, WebKitWebDriver, and our programs
// (the test host with its own command table, and skiv itself).

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";
import webdriver from "selenium-webdriver";
import {
  call,
  Desktop,
  mainWindow,
  makeRepo,
  makeRepoWorkspace,
  makeWorkspace,
  screenshot,
  sessionRecord,
  sleep,
  tabNames,
  waitFor,
} from "./harness.mjs";

const { By, Key } = webdriver;
const HOST = process.env.SKIV_TEST_HOST;
const SKIV = process.env.SKIV_BINARY;
const FAKE_AGENT = process.env.SKIV_FAKE_AGENT;
const OWN_PAGE = "skiv://app/index.html";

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
      assert.deepEqual(await tabNames(driver), ["demo", "shop"]);
      // The host serves no workspace state: the active tab is titled by its name.
      await waitFor("the tab's title", async () => (await mainWindow(desktop)).name === "Skiv - demo");
      const window = await mainWindow(desktop);
      assert.deepEqual(window, { ...window, width: 1200, height: 800, x: 40, y: 112 });

      if (process.env.SKIV_SCREENSHOT) {
        mkdirSync(dirname(process.env.SKIV_SCREENSHOT), { recursive: true });
        writeFileSync(process.env.SKIV_SCREENSHOT, Buffer.from(await driver.takeScreenshot(), "base64"));
      }

      const set = await call(driver, "set_window_title", { title: "Skiv - demo (2 active)" });
      assert.deepEqual(set, { ok: true, value: null });
      await waitFor("the new title", async () => (await mainWindow(desktop)).name === "Skiv - demo (2 active)");
    });
  });

  // Until the page paints (seconds on a busy machine) the window shows the
  // view's own background: the page's colour, never white.
  it("shows the page's background colour where the page paints nothing", async () => {
    await withWindow(HOST, {}, async (driver) => {
      await driver.executeScript(`
        document.getElementById("root").style.display = "none";
        document.documentElement.style.background = "transparent";
        document.body.style.background = "transparent";`);
      await screenshot(driver, "page-background");
      const png = await driver.takeScreenshot();
      const pixel = await driver.executeAsyncScript(
        `const [png, done] = arguments;
         const image = new Image();
         image.onload = () => {
           const canvas = document.createElement("canvas");
           canvas.width = image.width;
           canvas.height = image.height;
           const g = canvas.getContext("2d");
           g.drawImage(image, 0, 0);
           done([...g.getImageData(image.width >> 1, image.height >> 1, 1, 1).data]);
         };
         image.onerror = () => done(null);
         image.src = "data:image/png;base64," + png;`,
        png,
      );
      assert.deepEqual(pixel, [0x0d, 0x0d, 0x1a, 255]);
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

describe("a terminal pane", () => {
  // The test host answers the terminal commands as a stand-in relay would,
  // and records them; frames are sent with its "emit" command.
  it("connects at its fitted size, draws the frames it is sent, and types into the pane", async () => {
    await withWindow(HOST, {}, async (driver) => {
      const calls = async () => (await call(driver, "terminal_calls", {})).value;
      const connect = await waitFor("the connection", async () => (await calls()).find((c) => c.command === "connect_terminal"));
      assert.equal(connect.args.paneId, "%1");
      assert.ok(connect.args.cols > 20 && connect.args.rows > 10, JSON.stringify(connect.args));

      const ESC = "\x1b";
      const emit = (text) => call(driver, "emit", { event: "terminal-output-pane1", payload: text });
      await emit(`${ESC}[2J${ESC}[0m${ESC}[H`);
      await emit(`${ESC}[0m${ESC}[H$ echo hello${ESC}[K${ESC}[2;1Hhello${ESC}[K${ESC}[3;1H$ ${ESC}[K${ESC}[J`);
      await sleep(300);
      const drawn = await driver.executeScript(
        `const rows = document.querySelector("[data-terminal-pane='%1'] .xterm-rows");
         return { webgl: !!document.querySelector("[data-terminal-pane='%1'] canvas"), text: rows ? rows.textContent : null };`,
      );
      await screenshot(driver, "terminal");
      // The WebGL renderer draws into a canvas (its text is in the screenshot);
      // the DOM renderer, where WebGL is missing, leaves the text in the page.
      if (drawn.text !== null) assert.match(drawn.text, /\$ echo hello\s*hello/);
      else assert.equal(drawn.webgl, true);

      await driver.findElement(By.css("[data-terminal-pane='%1']")).click();
      await driver.actions().sendKeys("ls", Key.ENTER).perform();
      await driver.actions().keyDown(Key.CONTROL).sendKeys("d").keyUp(Key.CONTROL).perform();
      await driver.actions().keyDown(Key.CONTROL).sendKeys("e").keyUp(Key.CONTROL).perform();
      const typed = await waitFor("the keystrokes", async () => {
        const data = (await calls()).filter((c) => c.command === "terminal_input").map((c) => c.args.data);
        return data.includes("\x05") && data;
      });
      // Ctrl+D was the split key here (a scratch terminal): it never reaches the shell.
      assert.deepEqual(typed, ["l", "s", "\r", "\x05"]);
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

  it("are answered across a silence longer than WebKit keeps a message's context", async () => {
    await withWindow(HOST, {}, async (driver) => {
      await driver.manage().setTimeouts({ script: 30000 });
      // WebKit drops the context the messages arrive in after ten seconds
      // without one: first while a command is still to be answered, then
      // with none outstanding. Each time the next call finds the host alive.
      assert.deepEqual(await call(driver, "sleep", { ms: 10800 }), { ok: true, value: 10800 });
      assert.deepEqual(await call(driver, "echo", { n: 1 }), { ok: true, value: { n: 1 } });
      await sleep(10800);
      assert.deepEqual(await call(driver, "echo", { n: 2 }), { ok: true, value: { n: 2 } });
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

describe("events under load and with hostile text", () => {
  // Runs in the page: subscribes to `names`, then records what arrives.
  const LISTEN = `
    const [names, done] = arguments;
    import("/assets/event.js").then(async ({ listen }) => {
      window.__seen = [];
      for (const name of names) await listen(name, (e) => window.__seen.push([e.event, e.payload]));
      done(true);
    });`;
  const seen = (driver) => driver.executeScript("return window.__seen;");

  it("arrive intact whatever their name and payload hold", async () => {
    await withWindow(HOST, {}, async (driver) => {
      const texts = [
        'quote " backslash \\ apostrophe \' backtick ` \${x}',
        '"); window.__pwned = 1; ("',
        "</script><script>window.__pwned = 1</script><!--",
        "line\u2028separator\u2029paragraph",
        "nul \u0000 bell \u0007 escape \u001b[0m\u001b[H del \u007f",
        "\r\n\t\b\f",
        "astral 𝄞 😀 and combining é",
        "x".repeat(1 << 20),
      ];
      const names = ["plain", 'name " with </script> and \u2028'];
      await driver.executeAsyncScript(LISTEN, names);
      const payloads = [...texts, { nested: texts, n: 1.5, t: true, z: null }];
      for (const payload of payloads) assert.equal((await call(driver, "emit", { event: names[0], payload })).ok, true);
      await call(driver, "emit", { event: names[1], payload: "to the odd name" });
      const got = await waitFor("every event", async () => {
        const list = await seen(driver);
        return list.length === payloads.length + 1 && list;
      });
      assert.deepEqual(got, [...payloads.map((p) => [names[0], p]), [names[1], "to the odd name"]]);
      assert.equal(await driver.executeScript("return window.__pwned"), null);
    });
  });

  it("replace invalid UTF-8, and drop a payload that is not JSON without running any of it", async () => {
    await withWindow(HOST, {}, async (driver) => {
      await driver.executeAsyncScript(LISTEN, ["bytes"]);
      const hex = (text) => Buffer.from(text, "latin1").toString("hex");
      const sent = [
        // A JSON string holding the bytes FF, C3 alone and an overlong slash.
        hex('"a\xffb\xc3c\xc0\xafd"'),
        hex('1); window.__pwned = 1; (2'),
        hex('"\xe2\x80\xa8"); window.__pwned = 1; ("'),
        hex('"last"'),
      ];
      for (const h of sent) assert.equal((await call(driver, "emit_bytes", { event: "bytes", hex: h })).ok, true);
      await waitFor("the last event", async () => (await seen(driver)).some(([, p]) => p === "last"));
      const got = await seen(driver);
      assert.deepEqual(got, [["bytes", "a\ufffdb\ufffdc\ufffd\ufffdd"], ["bytes", "last"]]);
      assert.equal(await driver.executeScript("return window.__pwned"), null);
    });
  });

  it("keep the program's private memory flat over 100,000 events", async () => {
    await withWindow(HOST, {}, async (driver) => {
      await driver.executeScript(`
        window.__count = 0;
        return import("/assets/event.js").then(({ listen }) => listen("tick", () => window.__count++));`);
      // A terminal frame's worth of text.
      const payload = "\u001b[0m\u001b[H" + "$ echo busy line of output\r\n".repeat(40);
      const memory = async () => (await call(driver, "private_memory", {})).value;
      const BATCH = 2500;
      let sent = 0;
      const send = async (count) => {
        for (let end = sent + count; sent < end; ) {
          await call(driver, "emit_many", { event: "tick", payload, count: BATCH });
          sent += BATCH;
          const target = sent;
          await waitFor("the page to take the events", async () => (await driver.executeScript("return window.__count")) >= target, {
            timeout: 60000,
            interval: 20,
          });
        }
      };
      // The allocator's pools and WebKit's caches settle within the first
      // tens of thousands of events (about 15 MiB on this machine).
      await send(30000);
      const warm = await memory();
      await send(70000);
      const end = await memory();
      assert.ok(warm > 0, `private memory: ${warm}`);
      const growthMiB = (end - warm) / 1024;
      // A call that keeps its arguments grows it by 1 to 1.5 KiB an event
      // here: 70 to 100 MiB.
      assert.ok(growthMiB < 24, `private memory grew ${growthMiB.toFixed(1)} MiB (${warm} KiB to ${end} KiB) over 70,000 events`);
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
      // State polling gives each workspace its main session, which counts as active.
      await waitFor("the title of the first tab", async () => (await mainWindow(desktop)).name === "Skiv - shop (1 active)");
      const listed = await call(driver, "list_workspace_tabs", {});
      assert.equal(listed.ok, true, JSON.stringify(listed));
      // The missing directory is skipped; the first tab is active.
      assert.deepEqual(
        listed.value.map((t) => [t.name, t.root, t.is_active]),
        [["shop", shop, true], ["demo", demo, false]],
      );
      const [shopId, demoId] = listed.value.map((t) => t.id);
      if (process.env.SKIV_SCREENSHOT) {
        assert.deepEqual(await tabNames(driver), ["shop", "demo"]);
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

  it("keeps the workspace it was started in beside the tabs of the last run", async () => {
    removeTabsFile();
    const shop = join(desktop.home, "started", "shop");
    const demo = join(desktop.home, "started", "demo");
    makeWorkspace(shop, "skiv-started-shop");
    makeWorkspace(demo, "skiv-started-demo");
    // Started in shop with no tabs file, and closed without touching a tab.
    await withWindow(SKIV, { cwd: shop }, async (driver) => {
      assert.deepEqual(await tabNames(driver), ["shop"]);
    });
    // Started in demo: shop is still there, demo beside it and active.
    await withWindow(SKIV, { cwd: demo }, async (driver) => {
      await waitFor("both tabs", async () => (await tabNames(driver)).length === 2);
      const listed = await call(driver, "list_workspace_tabs", {});
      assert.deepEqual(
        listed.value.map((t) => [t.name, t.is_active]),
        [["shop", false], ["demo", true]],
      );
    });
  });
});

function writeTabsFile(paths) {
  mkdirSync(join(desktop.dataHome(), "skiv"), { recursive: true });
  writeFileSync(join(desktop.dataHome(), "skiv", "desktop-tabs.json"), JSON.stringify({ tabs: paths, active: null }));
}

function removeTabsFile() {
  rmSync(join(desktop.dataHome(), "skiv", "desktop-tabs.json"), { force: true });
}

const titled = (title) => async () => (await mainWindow(desktop)).name === title;

describe("the interface", () => {
  // Sessions that state polling's repairs would leave as they are counted:
  // the main session and a new one are active, an archived one is not.
  function twoWorkspaces(base) {
    const shop = join(desktop.home, base, "shop");
    const demo = join(desktop.home, base, "demo");
    makeWorkspace(shop, `skiv-${base}-shop`, [
      sessionRecord("main", "Active", { isMain: true }),
      sessionRecord("checkout", "Creating"),
      sessionRecord("old", "Archived"),
    ]);
    makeWorkspace(demo, `skiv-${base}-demo`);
    writeTabsFile([shop, demo]);
    return { shop, demo };
  }

  it("titles the window after the active tab, and follows Ctrl+Tab and clicks on the tab bar", async () => {
    twoWorkspaces("titles");
    await withWindow(SKIV, {}, async (driver) => {
      await waitFor("the first tab's title", titled("Skiv - shop (2 active)"));
      assert.deepEqual(await tabNames(driver), ["shop", "demo"]);
      const status = await driver.findElement(By.css("[data-testid=status-bar]")).getText();
      assert.match(status, /2\/3/);
      await screenshot(driver, "dashboard");

      await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.TAB).keyUp(Key.CONTROL).perform();
      await waitFor("the second tab's title", titled("Skiv - demo (1 active)"));
      const listed = await call(driver, "list_workspace_tabs", {});
      assert.deepEqual(listed.value.map((t) => [t.name, t.is_active]), [["shop", false], ["demo", true]]);

      // Wraps around from the last tab.
      await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.TAB).keyUp(Key.CONTROL).perform();
      await waitFor("the first tab again", titled("Skiv - shop (2 active)"));

      // Ctrl+Shift+Tab (key "Unidentified", code "Tab" here) steps back,
      // wrapping, and the focus stays where it was, off the status bar.
      await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
      await waitFor("the previous tab, wrapping", titled("Skiv - demo (1 active)"));
      await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
      await waitFor("the tab before it", titled("Skiv - shop (2 active)"));
      assert.equal(await driver.executeScript("return document.activeElement.tagName"), "BODY");

      const [, demoTab] = await driver.findElements(By.css("[data-tab-id]"));
      await demoTab.click();
      await waitFor("the clicked tab's title", titled("Skiv - demo (1 active)"));
    });
  });

  it("closes a tab after asking, with Enter on the confirmation", async () => {
    twoWorkspaces("close");
    await withWindow(SKIV, {}, async (driver) => {
      await waitFor("the first tab's title", titled("Skiv - shop (2 active)"));
      await driver.actions().keyDown(Key.CONTROL).sendKeys("w").keyUp(Key.CONTROL).perform();
      // (Its text reads as empty until the dialog has faded in.)
      const question = await waitFor("the confirmation", async () => {
        const [dialog] = await driver.findElements(By.css("[role=dialog]"));
        return dialog && (await dialog.getText());
      });
      assert.match(question, /Close "shop"\? This will kill 3 sessions and their tmux windows\./);
      await screenshot(driver, "close-tab");
      await driver.actions().sendKeys(Key.ENTER).perform();
      await waitFor("the remaining tab's title", titled("Skiv - demo (1 active)"));
      assert.deepEqual(await tabNames(driver), ["demo"]);
      assert.equal((await driver.findElements(By.css("[role=dialog]"))).length, 0);
      const listed = await call(driver, "list_workspace_tabs", {});
      assert.deepEqual(listed.value.map((t) => t.name), ["demo"]);

      // With one tab left, the same key does nothing.
      await driver.actions().keyDown(Key.CONTROL).sendKeys("w").keyUp(Key.CONTROL).perform();
      await sleep(300);
      assert.equal((await driver.findElements(By.css("[role=dialog]"))).length, 0);
    });
  });

  it("shows a directory without workspace state as a scratch tab", async () => {
    const fresh = join(desktop.home, "scratch", "fresh");
    mkdirSync(fresh, { recursive: true });
    writeTabsFile([fresh]);
    await withWindow(SKIV, {}, async (driver) => {
      await waitFor("the tab's title", titled("Skiv - fresh"));
      const header = await waitFor("the scratch header", async () => {
        const text = await driver.executeScript("return document.body.innerText");
        return text.includes("Not initialized") && text;
      });
      assert.match(header, /Not initialized — run skiv init in the terminal below to get started/);
      await screenshot(driver, "scratch");
    });
  });

  it("runs a live terminal: what is typed in the page runs in tmux and comes back as frames", async () => {
    const fresh = join(desktop.home, "scratch", "live");
    mkdirSync(fresh, { recursive: true });
    writeTabsFile([fresh]);
    await withWindow(SKIV, {}, async (driver) => {
      await waitFor("the tab's title", titled("Skiv - live"));
      const pane = await waitFor("the scratch terminal", () =>
        driver.executeScript(`return document.querySelector("[data-terminal-pane^='%']")?.dataset.terminalPane`),
      );
      // The page's own event stream: the frames the relay sends this pane.
      await driver.executeAsyncScript(
        `const [event, done] = arguments;
         import("/assets/event.js").then(({ listen }) => {
           window.__frames = [];
           listen(event, (e) => window.__frames.push(e.payload)).then(() => done());
         });`,
        "terminal-output-" + pane.replaceAll("%", "pane"),
      );
      const tmuxEnv = { ...process.env, TMUX_TMPDIR: desktop.tmuxTmpdir, TMUX: "" };
      const capture = async () =>
        (await promisify(execFile)("tmux", ["capture-pane", "-p", "-t", pane], { env: tmuxEnv })).stdout;
      await waitFor("the shell's prompt", async () => (await capture()).trim().length > 0);
      await driver.findElement(By.css("[data-terminal-pane] textarea")).sendKeys("echo skiv-journey-$((6*7))", Key.ENTER);
      await waitFor("the command's output in tmux", async () => /^skiv-journey-42$/m.test(await capture()));
      await waitFor("the output in a frame the page received", () =>
        driver.executeScript(`return (window.__frames || []).some((f) => /skiv-journey-42\\x1b\\[K/.test(f))`),
      );
      await screenshot(driver, "terminal");
    });
  });

  it("makes a fresh repository a workspace: skiv init typed into its scratch terminal brings the dashboard", async () => {
    removeTabsFile();
    const fresh = join(desktop.home, "projects", "fresh-repo");
    makeRepo(fresh);
    await withWindow(SKIV, {}, async (driver) => {
      // The empty window offers the directories; the repository opens as a tab without state.
      const input = await waitFor("the picker", async () => {
        const [found] = await driver.findElements(By.css("[data-testid=directory-picker] input"));
        return found;
      });
      await input.sendKeys("fresh-repo");
      await waitFor("the repository first in the list", async () =>
        (await driver.executeScript('return document.querySelector("[data-path]")?.dataset.path;')) === fresh,
      );
      await input.sendKeys(Key.ENTER);
      await waitFor("the scratch header", async () =>
        (await driver.executeScript("return document.body.innerText")).includes("Not initialized"),
      );
      const pane = await waitFor("the scratch terminal", () =>
        driver.executeScript(`return document.querySelector("[data-terminal-pane^='%']")?.dataset.terminalPane`),
      );
      const tmuxEnv = { ...process.env, TMUX_TMPDIR: desktop.tmuxTmpdir, TMUX: "" };
      const capture = async () =>
        (await promisify(execFile)("tmux", ["capture-pane", "-p", "-t", pane], { env: tmuxEnv })).stdout;
      await waitFor("the shell's prompt", async () => (await capture()).trim().length > 0);

      // What the header asks for, typed as the user would: the scratch shell finds skiv.
      await driver.findElement(By.css("[data-terminal-pane] textarea")).sendKeys("skiv init", Key.ENTER);
      await waitFor("init's report", async () => /Made a workspace of the git repository/.test(await capture()), {
        timeout: 20000,
      });
      await waitFor("the dashboard", async () => (await driver.findElements(By.css("[data-testid=dashboard]"))).length > 0, {
        timeout: 20000,
      });
      await waitFor("the tab's title", async () => (await mainWindow(desktop)).name.startsWith("Skiv - fresh-repo ("));
      const text = await driver.executeScript("return document.body.innerText");
      assert.doesNotMatch(text, /Not initialized/);
      const state = JSON.parse(readFileSync(join(fresh, ".skiv", "workspace.json"), "utf8"));
      assert.equal(state.workspace.root, fresh);
      assert.match(state.tmux_session_name, /^skiv-fresh-repo-[0-9a-f]{8}$/);
      await screenshot(driver, "init");
    });
  });

  it("shows the empty screen when no workspace is open", async () => {
    removeTabsFile();
    await withWindow(SKIV, {}, async (driver) => {
      const text = await waitFor("the empty screen", async () => {
        const body = await driver.executeScript("return document.body.innerText");
        return body.includes("No workspace open") && body;
      });
      assert.match(text, /Open Workspace/);
      assert.equal((await mainWindow(desktop)).name, "Skiv");
      await screenshot(driver, "empty");

      // Zoom: the root font follows ⌘= and is kept for the next start.
      await driver.actions().keyDown(Key.CONTROL).sendKeys("=").keyUp(Key.CONTROL).perform();
      await waitFor("the zoom", async () => (await driver.executeScript("return localStorage.getItem('skiv-zoom')")) === "1.1");
      assert.equal(await driver.executeScript("return document.documentElement.style.fontSize"), "17.6px");
      await driver.actions().keyDown(Key.CONTROL).sendKeys("0").keyUp(Key.CONTROL).perform();
      await waitFor("the reset zoom", async () => (await driver.executeScript("return localStorage.getItem('skiv-zoom')")) === "1");
    });
  });
});

// A field of the settings view, found by its settings key.
const settingField = (driver, key) => driver.findElement(By.css(`[data-setting='${key}'] input, [data-setting='${key}'] button`));

async function replaceText(driver, element, text) {
  await element.click();
  await driver.actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).sendKeys(Key.BACK_SPACE).perform();
  if (text) await element.sendKeys(text);
}

async function openSettings(driver) {
  await driver.actions().keyDown(Key.CONTROL).sendKeys(",").keyUp(Key.CONTROL).perform();
  return waitFor("the global settings", async () => (await driver.findElements(By.css("[data-testid=global-settings]")))[0]);
}

describe("the settings view", () => {
  it("saves a global setting to config.toml, shows a refusal in place, and loads the setting after a restart", async () => {
    const shop = join(desktop.home, "settings", "shop");
    makeWorkspace(shop, "skiv-settings-shop");
    writeTabsFile([shop]);
    const configFile = join(desktop.home, ".config", "skiv", "config.toml");
    rmSync(configFile, { force: true });

    await withWindow(SKIV, {}, async (driver) => {
      await waitFor("the tab's title", titled("Skiv - shop (1 active)"));
      await openSettings(driver);
      assert.equal(await settingField(driver, "worktree_suffix").getAttribute("value"), "-skiv-");

      await replaceText(driver, await settingField(driver, "worktree_suffix"), "-journey-");
      await settingField(driver, "notify_on_complete").click();
      await driver.findElement(By.xpath("//button[text()='Save Global Settings']")).click();
      const saved = await waitFor("the saved message", async () => {
        const [m] = await driver.findElements(By.css("[data-testid=settings-saved]"));
        return m && (await m.getText());
      });
      assert.equal(saved, "Global settings saved");
      const written = readFileSync(configFile, "utf8");
      assert.match(written, /^worktree_suffix = "-journey-"$/m);
      assert.match(written, /^notify_on_complete = false$/m);
      // The window paints a little after the page changes.
      await sleep(1000);
      await screenshot(driver, "settings");

      // A value the backend cannot take is refused, in red beside the button;
      // the file keeps what was saved.
      await replaceText(driver, await settingField(driver, "max_concurrent_agents"), "-3");
      await driver.findElement(By.xpath("//button[text()='Save Global Settings']")).click();
      const refusal = await waitFor("the refusal", async () => {
        const [m] = await driver.findElements(By.css("[data-testid=settings-error]"));
        return m && (await m.getText());
      });
      assert.ok(refusal.length > 0);
      assert.equal(readFileSync(configFile, "utf8"), written);
      assert.equal(await settingField(driver, "max_concurrent_agents").getAttribute("value"), "-3");

      // The workspace's own settings go to its .skiv directory.
      await driver.findElement(By.xpath("//button[@role='tab' and text()='Workspace']")).click();
      await waitFor("the workspace settings", async () => (await driver.findElements(By.css("[data-testid=workspace-settings]"))).length > 0);
      await replaceText(driver, await settingField(driver, "default_branch"), "trunk");
      await driver.findElement(By.xpath("//button[text()='Save Workspace Settings']")).click();
      await waitFor("the workspace file", () => {
        try {
          return /^default_branch = "trunk"$/m.test(readFileSync(join(shop, ".skiv", "config.toml"), "utf8"));
        } catch {
          return false;
        }
      });
    });

    await withWindow(SKIV, { keepState: true }, async (driver) => {
      await waitFor("the tab's title", titled("Skiv - shop (1 active)"));
      await openSettings(driver);
      assert.equal(await settingField(driver, "worktree_suffix").getAttribute("value"), "-journey-");
      assert.equal(await settingField(driver, "notify_on_complete").getAttribute("aria-checked"), "false");
      await driver.findElement(By.xpath("//button[@role='tab' and text()='Workspace']")).click();
      await waitFor("the workspace setting", async () => {
        const [field] = await driver.findElements(By.css("[data-setting='default_branch'] input"));
        return field && (await field.getAttribute("value")) === "trunk";
      });
    });
  });
});


describe("sessions and agents", () => {
  it("creates a session and spawns a headless agent through the page, and sees its progress", async () => {
    const root = join(desktop.home, "work", "agents");
    mkdirSync(dirname(root), { recursive: true });
    makeRepoWorkspace(root, "skiv-agents");
    // The stand-in agent program in place of the real one.
    mkdirSync(join(desktop.home, ".config", "skiv"), { recursive: true });
    writeFileSync(join(desktop.home, ".config", "skiv", "config.toml"), `session_command = ${JSON.stringify(FAKE_AGENT)}\n`);
    writeTabsFile([root]);
    try {
      await withWindow(SKIV, {}, async (driver) => {
        await driver.manage().setTimeouts({ script: 60000 });
        const listed = await call(driver, "list_workspace_tabs", {});
        const id = listed.value[0].id;
        const seen = await driver.executeAsyncScript(
          `const [id, done] = arguments;
           (async () => {
             const { listen } = await import("/assets/event.js");
             const { invoke } = await import("/assets/invoke.js");
             const progress = [];
             const states = [];
             await listen("agent-progress", (e) => progress.push(e.payload));
             await listen("workspace-state-changed", (e) => states.push(e.payload));
             try {
               await invoke("create_session", { workspaceId: id, name: "feature" });
               const agentId = await invoke("spawn_agent", { workspaceId: id, prompt: "write tests", interactive: false });
               for (let i = 0; i < 500 && !progress.some((p) => p.event_type === "result"); i++)
                 await new Promise((r) => setTimeout(r, 20));
               done({ agentId, progress, states });
             } catch (error) {
               done({ error: String(error) });
             }
           })();`,
          id,
        );
        assert.equal(seen.error, undefined, seen.error);
        assert.deepEqual(
          seen.progress.map((p) => [p.workspace_id, p.agent_id, p.event_type]),
          [
            [id, seen.agentId, "init"],
            [id, seen.agentId, "assistant"],
            [id, seen.agentId, "result"],
          ],
        );
        assert.equal(seen.progress[1].content, "Using Read");
        assert.ok(seen.states.some((s) => s.state.sessions.some((x) => x.name === "feature")));
        // The agent program's session id is kept in the agent's record.
        const state = await waitFor("the stored session id", async () => {
          const got = await call(driver, "get_workspace_state", { workspaceId: id });
          const agent = got.value.agents.find((a) => a.id === seen.agentId);
          return agent?.claude_session_id === seen.progress[0].session_id && got.value;
        });
        assert.equal(state.agents.length, 1);
        await screenshot(driver, "agents");

        // And gone again, with its branch.
        const killed = await call(driver, "kill_session", { workspaceId: id, name: "feature", force: true, deleteBranch: true });
        assert.deepEqual(killed, { ok: true, value: null });
        const after = await call(driver, "get_workspace_state", { workspaceId: id });
        // (State polling gave the workspace its main session meanwhile.)
        assert.deepEqual(after.value.sessions.map((s) => s.name), ["main"]);
      });
    } finally {
      removeTabsFile();
    }
  });
});

// The tool server as an agent runs it: `skiv --mcp` in the workspace, one
// JSON-RPC message per line.
async function toolServer(root) {
  const { spawn } = await import("node:child_process");
  const child = spawn(SKIV, ["--mcp"], {
    cwd: root,
    env: { ...process.env, HOME: desktop.home, TMUX_TMPDIR: desktop.tmuxTmpdir, TMUX: "" },
    stdio: ["pipe", "pipe", "ignore"],
  });
  let buffered = "";
  const waiting = new Map();
  child.stdout.on("data", (chunk) => {
    buffered += chunk;
    for (let nl; (nl = buffered.indexOf("\n")) >= 0; ) {
      const message = JSON.parse(buffered.slice(0, nl));
      buffered = buffered.slice(nl + 1);
      waiting.get(message.id)?.(message);
    }
  });
  let nextId = 0;
  const request = (method, params) => {
    const id = ++nextId;
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
    return new Promise((resolve) => waiting.set(id, resolve));
  };
  await request("initialize", { protocolVersion: "2024-11-05", capabilities: {}, clientInfo: { name: "journey", version: "1" } });
  child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
  return {
    call: (name, args) => request("tools/call", { name, arguments: args }),
    close: () => new Promise((resolve) => {
      child.once("exit", resolve);
      child.stdin.end();
    }),
  };
}

describe("the file view", () => {
  it("shows within about a second a file the tool server opened, rendered, with links that leave the window", async () => {
    const root = join(desktop.home, "files", "shop");
    makeWorkspace(root, "skiv-files-shop", [sessionRecord("main", "Active", { isMain: true })], { openFiles: [] });
    mkdirSync(join(root, "docs"), { recursive: true });
    writeFileSync(
      join(root, "docs", "notes.md"),
      "# Release notes\n\n| step | done |\n|---|---|\n| build | ~~no~~ yes |\n\n<b>raw</b> and [the site](https://example.org/notes)\n",
    );
    writeTabsFile([root]);
    await withWindow(SKIV, {}, async (driver) => {
      await waitFor("the tab's title", titled("Skiv - shop (1 active)"));
      const server = await toolServer(root);
      let opened;
      try {
        opened = await server.call("open_file", { relative_path: "docs/notes.md" });
      } finally {
        await server.close();
      }
      assert.deepEqual(JSON.parse(opened.result.content[0].text), { extension: "md", relative_path: "docs/notes.md", status: "opened" });
      const since = Date.now();
      const entry = await waitFor(
        "the file in the window",
        async () => (await driver.findElements(By.css("[data-file='docs/notes.md']")))[0],
        { timeout: 5000, interval: 50 },
      );
      console.log(`the opened file showed ${Date.now() - since} ms after the tool's answer`);

      await entry.click();
      // The renderer is fetched on first use: on a loaded machine that takes a while.
      const body = await waitFor(
        "the rendered file",
        async () => {
          const [el] = await driver.findElements(By.css("[data-testid=file-body] h1"));
          return el && (await el.getText()) === "Release notes" && (await driver.findElement(By.css("[data-testid=file-body]")));
        },
        { timeout: 45000 },
      );
      assert.equal(await driver.findElement(By.css("[data-testid=file-name]")).getText(), "notes.md");
      const rendered = await driver.executeScript(`
        const body = document.querySelector("[data-testid=file-body]");
        return { cells: [...body.querySelectorAll("td")].map((c) => c.textContent), struck: body.querySelector("del")?.textContent,
                 raw: body.querySelector("b") !== null };`);
      assert.deepEqual(rendered, { cells: ["build", "no yes"], struck: "no", raw: false });
      await sleep(1000);
      await screenshot(driver, "file");

      await body.findElement(By.linkText("the site")).click();
      await waitFor("the opened link", () => desktop.openedAddresses().includes("https://example.org/notes"));
      assert.equal(await driver.getCurrentUrl(), OWN_PAGE);
    });
  });
});

// tmux in the harness's private server.
async function tmux(...args) {
  const env = { ...process.env, TMUX_TMPDIR: desktop.tmuxTmpdir, TMUX: "" };
  return (await promisify(execFile)("tmux", args, { env })).stdout.trim();
}

// A workspace whose sessions have real windows, each a shell that printed
// a line naming its session.
async function liveWorkspace(base, names, agentsOf = {}) {
  const root = join(desktop.home, base, "shop");
  const tmuxSession = `skiv-${base}`;
  const sessions = [];
  const agents = [];
  for (const [i, name] of names.entries()) {
    const shell = `printf 'tile of ${name}\\n'; exec sh`;
    const window =
      i === 0
        ? await tmux("new-session", "-d", "-s", tmuxSession, "-n", name, "-x", "200", "-y", "50", "-P", "-F", "#{window_id}", shell)
        : await tmux("new-window", "-d", "-t", `=${tmuxSession}:`, "-n", name, "-P", "-F", "#{window_id}", shell);
    const record = { ...sessionRecord(name, "Active", { isMain: i === 0 }), tmux_window: window, worktree_path: root };
    for (const agentName of agentsOf[name] ?? []) {
      const headless = agentName.startsWith("headless");
      const pane = headless
        ? null
        : // Side by side, as spawn_agent splits an agent's pane off its session's window.
          await tmux("split-window", "-h", "-d", "-t", window, "-P", "-F", "#{pane_id}", `printf 'pane of ${agentName}\\n'; exec sh`);
      const id = crypto.randomUUID();
      record.agents.push(id);
      agents.push({
        id,
        parent_session: record.id,
        name: agentName,
        mode: headless ? "Headless" : "Interactive",
        status: "Running",
        template: null,
        prompt: "",
        system_prompt: null,
        worktree_path: root,
        tmux_pane: pane,
        pid: null,
        claude_session_id: null,
        output_file: join(root, ".skiv", "agents", id, "output.json"),
        result: null,
        created_at: "2025-01-01T00:00:00Z",
        completed_at: null,
      });
    }
    sessions.push(record);
  }
  makeWorkspace(root, tmuxSession, sessions, { agents, openFiles: [] });
  writeTabsFile([root]);
  return root;
}

// The tiles shown: label, pane and the text the tile's terminal draws.
function tilesShown(driver) {
  return driver.executeScript(`
    return [...document.querySelectorAll("[data-tile-id]")].map((t) => ({
      label: t.querySelector("[data-testid=tile-label]").textContent,
      pane: t.dataset.pane,
      selected: t.dataset.selected === "true",
      text: t.querySelector(".xterm-rows")?.textContent ?? "",
    }));`);
}

describe("the grids", () => {
  it("show every session as a live tile, and Enter opens the selected one", async () => {
    await liveWorkspace("overview", ["main", "checkout", "search"]);
    await withWindow(SKIV, {}, async (driver) => {
      await waitFor("the tab's title", titled("Skiv - shop (3 active)"));
      await sleep(1000);
      await screenshot(driver, "grid-dashboard");
      await driver.actions().keyDown(Key.CONTROL).sendKeys("2").keyUp(Key.CONTROL).perform();
      const tiles = await waitFor(
        "three live tiles",
        async () => {
          const shown = await tilesShown(driver);
          return shown.length === 3 && shown.every((t) => t.pane && /tile of/.test(t.text)) && shown;
        },
        { timeout: 20000 },
      );
      assert.deepEqual(
        tiles.map((t) => [t.label, t.text.includes(`tile of ${t.label.replace("★ ", "")}`)]),
        [["★ main", true], ["checkout", true], ["search", true]],
      );
      // Each tile's relay sized its pane to the tile.
      const widths = (await tmux("list-panes", "-s", "-t", "=skiv-overview:", "-F", "#{pane_width}")).split("\n").map(Number);
      assert.ok(widths.every((w) => w < 200), JSON.stringify(widths));
      await sleep(1000);
      await screenshot(driver, "overview");

      await driver.actions().sendKeys("l").perform();
      await waitFor("the second tile selected", async () => (await tilesShown(driver))[1].selected);
      await driver.actions().sendKeys(Key.ENTER).perform();
      const label = await waitFor("the terminal view", async () => {
        const [el] = await driver.findElements(By.css("main[data-view=terminal] [data-testid=terminal-label]"));
        return el && (await el.getText());
      });
      assert.equal(label, "checkout");
    });
  });

  it("mark the sessions that waited since before the start, and keep a session opened from the palette selected", async () => {
    await liveWorkspace("palette", ["main", "checkout", "payments"]);
    const withCtrl = (key) => driver.actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform();
    const terminalLabel = () =>
      driver.executeScript(`return document.querySelector("main[data-view=terminal] [data-testid=terminal-label]")?.textContent ?? null`);
    let driver;
    await withWindow(SKIV, {}, async (d) => {
      driver = d;
      await waitFor("the tab's title", titled("Skiv - shop (3 active)"));
      // Every session's first pane has run a plain shell since before the
      // window started: nothing changes, and each is marked all the same.
      const badges = await waitFor(
        "the sessions marked as exited",
        async () => {
          const shown = await driver.executeScript(
            `return [...document.querySelectorAll("[data-session-id] [data-testid=attention-badge]")].map((b) => b.textContent)`,
          );
          return shown.length === 3 && shown;
        },
        { timeout: 20000 },
      );
      assert.deepEqual(badges, ["Exited", "Exited", "Exited"]);
      assert.match(await driver.executeScript("return document.body.innerText"), /⚠ 3/);

      // The overview with main highlighted, then "Open terminal: payments".
      await withCtrl("2");
      await waitFor("the overview", async () => (await tilesShown(driver)).length === 3);
      await driver.actions().sendKeys("l").perform();
      await waitFor("checkout highlighted", async () => (await tilesShown(driver))[1].selected);
      await driver.actions().sendKeys("h").perform();
      await waitFor("main highlighted", async () => (await tilesShown(driver))[0].selected);
      await withCtrl("k");
      await waitFor("the palette", async () => (await driver.findElements(By.css("[data-testid=command-palette]"))).length === 1);
      await driver.actions().sendKeys("Open terminal: payments").perform();
      await waitFor("the action first", () =>
        driver.executeScript(`return document.querySelector("[data-row='0']")?.textContent.includes("Open terminal: payments")`),
      );
      await driver.actions().sendKeys(Key.ENTER).perform();
      await waitFor("payments' terminal", async () => (await terminalLabel()) === "payments");

      // payments is the last session: ⌘] goes nowhere, and the dashboard
      // has it selected.
      await withCtrl("]");
      await sleep(1500);
      assert.equal(await terminalLabel(), "payments");
      await withCtrl("1");
      const selected = await waitFor("the dashboard's selection", () =>
        driver.executeScript(`return document.querySelector("[data-session-id][data-selected]")?.textContent`),
      );
      assert.match(selected, /payments/);
      await screenshot(driver, "palette-over-overview");
    });
  });

  it("show a session beside its agents' panes", async () => {
    await liveWorkspace("session", ["main", "feature"], { feature: ["alpha", "beta", "headless-gamma"] });
    const featurePanes = async () =>
      (await tmux("list-panes", "-s", "-t", "=skiv-session:", "-F", "#{window_name} #{pane_id} #{pane_width}x#{pane_height}"))
        .split("\n")
        .filter((line) => line.startsWith("feature "))
        .join("\n");
    const sizesBefore = await featurePanes();
    await withWindow(SKIV, {}, async (driver) => {
      await waitFor("the tab's title", titled("Skiv - shop (2 active)"));
      // The overview moves the selection: its second tile is the session.
      await driver.actions().keyDown(Key.CONTROL).sendKeys("2").keyUp(Key.CONTROL).perform();
      await waitFor("the overview", async () => (await tilesShown(driver)).length === 2);
      await driver.actions().sendKeys(Key.ARROW_RIGHT).perform();
      await waitFor("the session selected", async () => (await tilesShown(driver))[1].selected);
      await driver.actions().keyDown(Key.CONTROL).sendKeys("3").keyUp(Key.CONTROL).perform();
      const tiles = await waitFor(
        "the session's live tiles",
        async () => {
          const shown = await tilesShown(driver);
          // Each tile draws its own pane's lines.
          return (
            shown.length === 3 &&
            shown.every((t) => t.pane) &&
            /tile of feature/.test(shown[0].text) &&
            /pane of alpha/.test(shown[1].text) &&
            /pane of beta/.test(shown[2].text) &&
            shown
          );
        },
        { timeout: 20000 },
      );
      assert.deepEqual(
        tiles.map((t) => t.label),
        ["feature", "▸ alpha", "▸ beta"],
      );
      assert.equal(new Set(tiles.map((t) => t.pane)).size, 3);
      // The grids sized no pane of the shared window: each keeps the size tmux gave it.
      assert.equal(await featurePanes(), sizesBefore);
      const count = await driver.findElement(By.css("[data-testid=session-grid-count]")).getText();
      assert.equal(count, "3 tiles · 3 agents");
      await sleep(1000);
      await screenshot(driver, "session-grid");

      // Enter on an agent's tile opens its pane in the terminal view.
      await driver.actions().sendKeys("l").perform();
      await driver.actions().sendKeys(Key.ENTER).perform();
      const label = await waitFor("the agent's terminal", async () => {
        const [el] = await driver.findElements(By.css("main[data-view=terminal] [data-testid=terminal-label]"));
        return el && (await el.getText());
      });
      assert.equal(label, "alpha");
    });
  });
});
