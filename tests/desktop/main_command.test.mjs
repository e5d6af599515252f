// The README's first command as a newcomer types it: `scripts/run` in the repository, as
// whoever runs the tests (root in CI), with nothing added to the environment but a display.
// It builds what is missing and opens the setup window with its page drawn; with no tray on
// this display, closing the window ends the program with status 0.
//
// HOME is a fresh folder, so the check leaves the machine's own browser registration and
// label data alone; nothing else is set, and the web engine's own switches are taken out.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import * as harness from "./harness.mjs";

const execFileP = promisify(execFile);
const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The environment of a person at a terminal of this display.
function userEnv(display, home) {
  const env = { ...process.env, DISPLAY: display, HOME: home };
  for (const key of Object.keys(env)) {
    if (key.startsWith("QTWEBENGINE_") || key.startsWith("PELLORA_")) delete env[key];
  }
  for (const key of ["WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME", "XDG_DATA_HOME"]) {
    delete env[key];
  }
  return env;
}

async function visibleSetupWindow(display) {
  const { stdout } = await execFileP(
    "xdotool", ["search", "--onlyvisible", "--name", `^${harness.WINDOW_TITLE}$`],
    { env: { ...process.env, DISPLAY: display }, timeout: 10000 },
  ).catch(() => ({ stdout: "" }));
  const ids = stdout.split("\n").filter(Boolean);
  return ids.length ? ids[0] : null;
}

// How many colours the window shows: a page that never drew is one flat colour.
async function colours(display, id, file) {
  const env = { ...process.env, DISPLAY: display };
  await execFileP("import", ["-window", id, file], { env, timeout: 20000 });
  const { stdout } = await execFileP("identify", ["-format", "%k", file], { timeout: 20000 });
  return Number(stdout.trim());
}

test("scripts/run opens the setup window, and closing it ends the program", async () => {
  const display = await harness.startDisplay({ tray: false });
  const home = mkdtempSync(join(tmpdir(), "pellora-newcomer-"));
  let output = "";
  const child = spawn(join(REPO, "scripts", "run"), [], {
    cwd: REPO,
    env: userEnv(display.name, home),
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,  // its own process group, so a build still under way can be ended whole
  });
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exit = new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
  const fail = (what) => new Error(`${what}\n--- scripts/run output ---\n${output}`);

  try {
    // Everything is built already when the release build ran first; the margin is for a
    // machine where scripts/run still has to build.
    const deadline = Date.now() + 15 * 60 * 1000;
    let id = null;
    while (!id) {
      const ended = await Promise.race([exit, sleep(500).then(() => null)]);
      if (ended) throw fail(`scripts/run ended before its window showed: ${JSON.stringify(ended)}`);
      if (Date.now() > deadline) throw fail("no setup window after 15 minutes");
      id = await visibleSetupWindow(display.name);
    }

    const shot = join(home, "window.png");
    const drawnBy = Date.now() + 60000;
    for (;;) {
      if ((await colours(display.name, id, shot)) > 16) break;
      if (Date.now() > drawnBy) throw fail("the setup window stayed blank for 60 s");
      await sleep(500);
    }

    await execFileP(join(harness.buildDir(), "tests", "pellora_x_close_window"), [id], {
      env: { ...process.env, DISPLAY: display.name },
    });
    const ended = await Promise.race([exit, sleep(30000).then(() => null)]);
    if (!ended) throw fail("still running 30 s after its window was closed");
    assert.deepEqual(ended, { code: 0, signal: null }, output);
    assert.doesNotMatch(output, /Failed to setup app|failed to start/);
    const sandboxOff = /^Pellora: running as root, so the web engine runs without its sandbox$/m;
    if (process.getuid() === 0) assert.match(output, sandboxOff);
    else assert.doesNotMatch(output, sandboxOff);
  } finally {
    if (child.exitCode === null && child.signalCode === null) {
      process.kill(-child.pid, "SIGKILL");
      await exit;
    }
    await display.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
