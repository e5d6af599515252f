// Desktop sessions beyond a plain X server: a Wayland session (weston, headless), a Wayland
// display nobody serves, a home folder whose path is too long for a socket beside the data, and
// a second start that finds a window of an earlier build, or one that does not answer.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:net";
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

// Holds the desktops' lock of the data folder the way a running window does, until stop().
async function holdDesktopLock(home) {
  const dataDir = join(home, ".local", "share", "pellora");
  mkdirSync(dataDir, { recursive: true });
  const holder = spawn("/usr/bin/python3", ["-c",
    "import fcntl, sys\n" +
    "f = open(sys.argv[1], 'a')\n" +
    "fcntl.flock(f, fcntl.LOCK_EX)\n" +
    "print('held', flush=True)\n" +
    "sys.stdin.read()\n",
    join(dataDir, "desktop.lock")], { stdio: ["pipe", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    holder.stdout.once("data", resolve);
    holder.once("exit", (code) => reject(new Error(`the lock holder ended with ${code}`)));
  });
  return {
    dataDir,
    stop: async () => {
      if (holder.exitCode !== null) return;
      const gone = new Promise((r) => holder.once("exit", r));
      holder.stdin.end();
      await gone;
    },
  };
}

test("a second start finds an earlier build's window at its socket beside the data folder",
  async (t) => {
    const home = mkdtempSync(join(tmpdir(), "pellora-home-"));
    t.after(() => rmSync(home, { recursive: true, force: true }));
    const display = await harness.startDisplay({ tray: false });
    t.after(() => display.stop());
    const lock = await holdDesktopLock(home);
    t.after(lock.stop);
    // An earlier build listens only beside the data folder, and shows its window when asked.
    const asked = [];
    const earlier = createServer((peer) => {
      let line = "";
      peer.on("data", (d) => {
        line += d;
        if (!line.includes("\n")) return;
        asked.push(line.trim());
        peer.end("shown\n");
      });
    });
    await new Promise((r) => earlier.listen(join(lock.dataDir, "desktop.sock"), r));
    t.after(() => earlier.close());

    const second = await harness.run(["--gui"], {
      home,
      env: { DISPLAY: display.name },
      timeoutMs: 90000,
    });
    assert.equal(second.code, 0, second.stderr);
    assert.match(second.stderr, /Pellora is already running: its window is shown\n$/);
    assert.equal(asked.length, 1, "the start asked the earlier build once");
    assert.match(asked[0], /^\d+\.\d+\.\d+/, "it said which build it is");
  });

test("a second start says it is waiting when the running window does not answer", async (t) => {
  const home = mkdtempSync(join(tmpdir(), "pellora-home-"));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  const display = await harness.startDisplay({ tray: false });
  t.after(() => display.stop());
  // The window's lock is held and nobody answers at any of its sockets: a desktop that is
  // still starting, or one that hangs.
  const lock = await holdDesktopLock(home);
  t.after(lock.stop);
  const waiting = "Pellora: another start of Pellora holds the window and has not answered yet; " +
    "waiting for it (at most 2 minutes)\n";
  const result = await harness.run(["--gui"], {
    home,
    env: { DISPLAY: display.name },
    timeoutMs: 60000,
    until: (stderr) => stderr.includes(waiting),
  });
  assert.equal(result.signal, "SIGKILL", `it kept waiting: ${result.stderr}`);
  assert.ok(result.stderr.endsWith(waiting), result.stderr);
});
