// A click on the tray icon, on the two kinds of tray a Linux desktop has: the XEmbed tray
// (trayer), where the left button and the right one both open the menu, and a
// StatusNotifierItem tray, whose host asks the program with Activate; and a tray of either kind
// that comes up after the program.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import * as harness from "./harness.mjs";
import { startSessionBus } from "../page/page_support.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Nothing of Qt's complaints about objects torn down on the wrong thread when the program ends,
// in all that it wrote to standard error up to its end.
function assertQuietQuit(stderr) {
  assert.deepEqual(harness.teardownWarnings(stderr), [], stderr);
}

test("a left click on the XEmbed icon opens the menu, and its items work", async () => {
  const app = await harness.launch();
  try {
    await app.requestClose();
    await app.waitForWindow((w) => !w.visible);
    // The left button opens the same two-item menu as the right one.
    const menu = await app.openTrayMenu({ button: 1 });
    assert.ok(menu.height > 10 && menu.width > 10, JSON.stringify(menu));
    await app.chooseTrayItem("show", { menu });
    await app.waitForWindow((w) => w.visible);
    await app.chooseTrayItem("quit", { button: 1 });
    assert.deepEqual(await app.waitForExit(30000), { code: 0, signal: null });
    assertQuietQuit(app.stderr());
  } finally {
    await app.close();
  }
});

test("a tray that comes up after the program gets the icon, and closing then hides", async () => {
  const display = await harness.startDisplay({ tray: false });
  let tray = null;
  const app = await harness.launch({ display });
  try {
    await sleep(5000);
    tray = await harness.startTray(display.name);
    await app.trayIcon();
    // The icon may be embedded anew once while the program takes in the tray that came: one
    // icon in the end, never two.
    let count = 0;
    const deadline = Date.now() + 15000;
    while ((count = await harness.trayIconCount(display.name)) !== 1 && Date.now() < deadline) {
      await sleep(200);
    }
    assert.equal(count, 1);
    await app.requestClose();
    await app.waitForWindow((w) => !w.visible);
    await sleep(1000);
    assert.equal(app.process.exitCode, null, "the window hides into the tray that came");
    await app.chooseTrayItem("quit");
    assert.deepEqual(await app.waitForExit(30000), { code: 0, signal: null });
    assertQuietQuit(app.stderr());
  } finally {
    await app.close();
    await tray?.stop();
    await display.stop();
  }
});

// A StatusNotifierWatcher on a private session bus (python-dbusmock), which says a host is
// there and logs the items that register; the test then acts as the host and activates the
// item the way a panel does on a left click.
async function startWatcher(address) {
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address };
  const logFile = join(mkdtempSync(join(tmpdir(), "pellora-sni-")), "watcher.log");
  const mock = spawn("/usr/bin/python3", ["-m", "dbusmock", "--session", "-l", logFile,
    "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"],
    { env, stdio: "ignore" });
  const send = (dest, path, member, ...args) => execFileSync("dbus-send", ["--session",
    "--print-reply", `--dest=${dest}`, path, member, ...args],
    { env, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  const mockCall = (method, ...args) => send("org.kde.StatusNotifierWatcher",
    "/StatusNotifierWatcher", `org.freedesktop.DBus.Mock.${method}`, ...args);
  const deadline = Date.now() + 20000;
  for (;;) {
    try {
      mockCall("AddProperty", "string:org.kde.StatusNotifierWatcher",
        "string:IsStatusNotifierHostRegistered", "variant:boolean:true");
      break;
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await sleep(200);
    }
  }
  mockCall("AddProperty", "string:org.kde.StatusNotifierWatcher", "string:ProtocolVersion",
    "variant:int32:0");
  for (const method of ["RegisterStatusNotifierItem", "RegisterStatusNotifierHost"]) {
    mockCall("AddMethod", "string:org.kde.StatusNotifierWatcher", `string:${method}`,
      "string:s", "string:", "string:");
  }
  return {
    // The bus names of the items that registered, as the watcher's log has them.
    items: () => {
      const log = existsSync(logFile) ? readFileSync(logFile, "utf8") : "";
      return [...log.matchAll(/RegisterStatusNotifierItem "([^"]+)"/g)].map((m) => m[1]);
    },
    activate: (item) => send(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate",
      "int32:300", "int32:200"),
    stop: () => mock.kill("SIGTERM"),
  };
}

test("Activate on the StatusNotifierItem opens the menu at the pointer", async (t) => {
  const bus = await startSessionBus();
  t.after(() => bus.stop());
  const watcher = await startWatcher(bus.address);
  t.after(() => watcher.stop());
  const display = await harness.startDisplay({ tray: false });
  const app = await harness.launch({ display, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  try {
    const deadline = Date.now() + 30000;
    while (watcher.items().length === 0 && Date.now() < deadline) await sleep(200);
    assert.equal(watcher.items().length, 1, "the icon registers with the watcher");
    execFileSync("xdotool", ["mousemove", "300", "200"], {
      env: { ...process.env, DISPLAY: display.name },
    });
    watcher.activate(watcher.items()[0]);
    const menu = await app.trayMenu(15000);
    assert.ok(Math.abs(menu.x - 300) < 40 && Math.abs(menu.y - 200) < 40,
      `the menu opens at the pointer: ${JSON.stringify(menu)}`);
    await app.chooseTrayItem("quit", { menu });
    assert.deepEqual(await app.waitForExit(30000), { code: 0, signal: null });
    assertQuietQuit(app.stderr());
  } finally {
    await app.close();
    await display.stop();
  }
});

// A panel that comes up late in a login: its StatusNotifierWatcher takes its name on the session
// bus seconds after the program started with no tray at all.
test("a StatusNotifierWatcher that comes after the program gets the icon, and closing then hides",
  async (t) => {
    const bus = await startSessionBus();
    t.after(() => bus.stop());
    const display = await harness.startDisplay({ tray: false });
    t.after(() => display.stop());
    const app = await harness.launch({ display, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    t.after(() => app.close());
    await sleep(5000);
    const watcher = await startWatcher(bus.address);
    t.after(() => watcher.stop());
    const deadline = Date.now() + 30000;
    while (watcher.items().length === 0 && Date.now() < deadline) await sleep(200);
    assert.equal(watcher.items().length, 1, "the icon registers with the watcher that came");
    await app.requestClose();
    await app.waitForWindow((w) => !w.visible);
    await sleep(1000);
    assert.equal(app.process.exitCode, null, "the window hides into the tray that came");
    assert.doesNotMatch(app.stderr(), /no system tray is available/);
  });
