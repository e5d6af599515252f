// Desktop sessions beyond a plain X server: a Wayland session (weston, headless), a Wayland
// display nobody serves, and a home folder whose path is too long for a socket beside the data.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import * as harness from "./harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// weston with its headless back end, listening in a private runtime folder.
async function startWeston() {
  const runtime = mkdtempSync(join(tmpdir(), "pellora-wayland-"));
  const socket = "wayland-pellora";
  const weston = spawn("weston", ["--backend=headless-backend.so", `--socket=${socket}`,
    "--idle-time=0", "--width=1280", "--height=1024"],
    { env: { ...process.env, XDG_RUNTIME_DIR: runtime }, stdio: "ignore" });
  const deadline = Date.now() + 20000;
  while (!existsSync(join(runtime, socket))) {
    if (weston.exitCode !== null || Date.now() > deadline) {
      throw new Error(`weston did not start (status ${weston.exitCode})`);
    }
    await sleep(100);
  }
  return {
    runtime,
    socket,
    async stop() {
      if (weston.exitCode === null) {
        const gone = new Promise((r) => weston.once("exit", r));
        weston.kill("SIGTERM");
        await gone;
      }
      rmSync(runtime, { recursive: true, force: true });
    },
  };
}

test("in a Wayland session the window opens and its page loads", async (t) => {
  const weston = await startWeston();
  t.after(weston.stop);
  const app = await harness.launch({
    display: { name: undefined, stop: async () => {} },
    tray: false,
    env: {
      DISPLAY: undefined,
      QT_QPA_PLATFORM: undefined,
      WAYLAND_DISPLAY: weston.socket,
      XDG_RUNTIME_DIR: weston.runtime,
      XDG_SESSION_TYPE: "wayland",
    },
  });
  t.after(() => app.close());
  assert.equal(await app.page.title(), "Pellora Setup");
  assert.equal(await app.page.$eval("h1", (e) => e.textContent), "Pellora");
  // The page reaches the program through its bridge (no print system here: the answer is
  // the listing's error, which proves the way there and back).
  const state = await app.invoke("get_app_state", {});
  assert.match(JSON.stringify(state), /"ok":(true|false)/);
  await app.page.waitForFunction(() => document.visibilityState === "visible", { timeout: 30000 });
  assert.doesNotMatch(app.stderr(), /Pellora failed to start|Failed to setup app/);
});

test("a Wayland display nobody serves ends with the program's own failure line", async () => {
  const runtime = mkdtempSync(join(tmpdir(), "pellora-wayland-"));
  try {
    const cases = [
      { name: "the session's display", env: { QT_QPA_PLATFORM: undefined } },
      { name: "Wayland asked for by hand", env: { QT_QPA_PLATFORM: "wayland" } },
    ];
    for (const c of cases) {
      const result = await harness.run([], {
        env: { DISPLAY: undefined, WAYLAND_DISPLAY: "wayland-nobody", XDG_RUNTIME_DIR: runtime,
               ...c.env },
        timeoutMs: 60000,
      });
      assert.equal(result.signal, null, `${c.name}: ended by a signal; ${result.stderr}`);
      assert.equal(result.code, 101, `${c.name}: ${result.stderr}`);
      assert.match(result.stderr,
        /^(Browser registration: .*\n)?Pellora failed to start: cannot connect to the Wayland display "wayland-nobody"\n$/,
        c.name);
    }
  } finally {
    rmSync(runtime, { recursive: true, force: true });
  }
});

test("with a long home folder a second start shows the running window at once", async (t) => {
  const base = mkdtempSync(join(tmpdir(), "pellora-long-home-"));
  t.after(() => rmSync(base, { recursive: true, force: true }));
  // Longer than a socket address can hold beside the data folder, and so is the runtime
  // folder the harness makes inside it.
  const home = join(base, "h".repeat(90));
  mkdirSync(home, { recursive: true });
  const app = await harness.launch({ home });
  t.after(() => app.close());
  assert.doesNotMatch(app.stderr(), /a later start cannot reach this window/);
  await app.requestClose();
  await app.waitForWindow((w) => !w.visible);

  const second = await harness.run(["--gui"], {
    home,
    env: { DISPLAY: app.display },
    timeoutMs: 90000,
  });
  assert.equal(second.code, 0, second.stderr);
  assert.match(second.stderr, /Pellora is already running: its window is shown\n$/);
  assert.doesNotMatch(second.stderr, /waiting/);
  await app.waitForWindow((w) => w.visible);
  assert.equal(app.process.exitCode, null);
});
