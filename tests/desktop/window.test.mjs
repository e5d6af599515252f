// The setup window and the tray menu of the desktop program, on a private X server with
// trayer as the system tray.

import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync }
  from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import * as harness from "./harness.mjs";

const SCREENSHOTS = join(harness.buildDir(), "tests", "desktop-screenshots");
const SCREEN = { width: 1280, height: 1024 };

// What an earlier build left: a data folder, and the files in it, open to every account.
function openDataFolder(home) {
  const data = join(home, ".local", "share", "pellora");
  mkdirSync(data, { recursive: true });
  for (const file of ["desktop.lock", "operations.lock", "diagnostics-20260101-000000.json"]) {
    writeFileSync(join(data, file), "");
    chmodSync(join(data, file), 0o644);
  }
  chmodSync(data, 0o755);
  return data;
}

test("the window opens as configured, hides on close and comes back from the tray", async () => {
  const home = mkdtempSync(join(tmpdir(), "pellora-home-"));
  const data = openDataFolder(home);
  const app = await harness.launch({ home });
  try {
    // The window's start closed the folder: no other account reads or locks anything in it.
    assert.equal(statSync(data).mode & 0o777, 0o700);
    for (const file of readdirSync(data)) {
      assert.equal(statSync(join(data, file)).mode & 0o077, 0, `${file} is the seller's alone`);
    }

    const opened = await app.window();
    assert.equal(opened.name, "Pellora Setup");
    assert.deepEqual([opened.width, opened.height], [760, 720]);
    // Centred: the inner area sits in the middle of the screen (there is no window manager,
    // so no frame either).
    assert.deepEqual(
      [opened.x, opened.y],
      [(SCREEN.width - 760) / 2, (SCREEN.height - 720) / 2],
    );
    assert.ok(opened.visible);
    assert.ok(opened.focused, "the window has the keyboard focus at start");
    assert.equal(await app.page.title(), "Pellora Setup");

    mkdirSync(SCREENSHOTS, { recursive: true });
    await app.screenshotScreen(join(SCREENSHOTS, "window-and-tray.png"));

    // Something only this page load holds, to tell a reloaded page from the same page.
    await app.page.evaluate(() => {
      window.__stillThisPage = true;
    });

    await app.requestClose();
    const hidden = await app.waitForWindow((w) => !w.visible);
    assert.equal(hidden.id, opened.id, "hidden, not destroyed");
    assert.equal(app.process.exitCode, null, "closing the window does not end the program");
    await app.trayIcon();

    await app.chooseTrayItem("show");
    const shown = await app.waitForWindow((w) => w.visible && w.focused);
    assert.equal(shown.id, opened.id);
    assert.deepEqual([shown.width, shown.height], [760, 720]);
    assert.equal(await app.page.evaluate(() => window.__stillThisPage), true,
      "the page was not reloaded");

    // "Open setup" on a visible window that lost the focus gives the focus back and
    // changes nothing else.
    await app.focusElsewhere();
    await app.waitForWindow((w) => w.visible && !w.focused);
    await app.chooseTrayItem("show");
    const refocused = await app.waitForWindow((w) => w.visible && w.focused);
    assert.deepEqual(
      [refocused.x, refocused.y, refocused.width, refocused.height],
      [opened.x, opened.y, opened.width, opened.height],
    );

    // Quit while the window is hidden.
    await app.requestClose();
    await app.waitForWindow((w) => !w.visible);
    await app.chooseTrayItem("quit");
    const { code, signal } = await app.waitForExit(30000);
    assert.equal(signal, null);
    assert.equal(code, 0);
  } finally {
    await app.close();
    rmSync(home, { recursive: true, force: true });
  }
});

test("without any system tray, closing the window ends the program", async () => {
  const app = await harness.launch({ tray: false });
  try {
    await app.requestClose();
    const { code, signal } = await app.waitForExit(30000);
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.match(app.stderr(), /no system tray is available, so closing the setup window quits\n/);
    // Ended tidily: nothing stopped or deleted from the wrong thread on the way out.
    assert.deepEqual(harness.teardownWarnings(app.stderr()), [], app.stderr());
    // The engine's sandbox cannot run for root: the program turns it off then, and says so
    // in one line.
    const sandboxLines = app.stderr().match(/^Pellora: running as root.*$/gm) ?? [];
    assert.deepEqual(sandboxLines, process.getuid() === 0
      ? ["Pellora: running as root, so the web engine runs without its sandbox"]
      : []);
  } finally {
    await app.close();
  }
});

test("a web engine that cannot start ends the program with status 101 and says why", async () => {
  const display = await harness.startDisplay({ tray: false });
  try {
    // An engine without its resources gives up while the window is being made.
    const result = await harness.run([], {
      env: { DISPLAY: display.name, QTWEBENGINE_RESOURCES_PATH: "/nonexistent" },
      timeoutMs: 60000,
    });
    assert.equal(result.signal, null, `ended by a signal; stderr: ${result.stderr}`);
    assert.equal(result.code, 101, result.stderr);
    assert.match(result.stderr,
      /\nFailed to setup app: the web engine could not start: [^\n]*\/nonexistent[^\n]*\n$/);
    assert.equal(result.stdout, "");
  } finally {
    await display.stop();
  }
});

test("without a display the program ends with status 101 instead of crashing", async (t) => {
  const display = await harness.startDisplay({ tray: false });
  const unused = `:${Number(display.name.slice(1)) + 50}`;
  await display.stop();
  const cases = [
    { name: "no display variable", env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined } },
    { name: "a display nobody serves", env: { DISPLAY: unused, WAYLAND_DISPLAY: undefined } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const result = await harness.run([], { env: c.env, timeoutMs: 60000 });
      assert.equal(result.signal, null, `ended by a signal; stderr: ${result.stderr}`);
      assert.equal(result.code, 101, result.stderr);
      assert.match(result.stderr, /^(Browser registration: .*\n)?Pellora failed to start: /);
      assert.equal(result.stdout, "");
    });
  }
});
