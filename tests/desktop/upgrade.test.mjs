// An upgrade as a seller meets it: an earlier package installed and in use (the window in the
// tray, the browser's host connection open), the later package installed over it with dpkg,
// rolled back, then removed and purged. The two packages come from the release build: the
// earlier one is the same objects with another version (only the version's own file is
// compiled again), so they differ exactly as two builds do to dpkg and to the program.

import assert from "node:assert/strict";
import { execFile, spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, test } from "node:test";
import { promisify } from "node:util";

import puppeteer from "puppeteer-core";

import { startCups } from "../page/page_support.mjs";
import * as harness from "./harness.mjs";
import { dpkg, frame, makeDeb, packageGone, whyNoPackageCheck } from "./package_support.mjs";

const execFileP = promisify(execFile);
const BUILD = harness.buildDir();
const REPO = resolve(BUILD, "..");
const CMAKE = process.env.PELLORA_CMAKE ?? "cmake";
const PROGRAM = "/usr/bin/pellora";
const ORIGIN = "chrome-extension://mdkhjaplcoebnfigokcalhpmdjbenfia/";
const QUEUE = "Label_Capture";
// Before any build of this release, to dpkg and to the program alike.
const EARLIER = "0.2.0~earlier1";
const SETTINGS = {
  printerName: QUEUE, paperWidthIn: 2.0, paperHeightIn: 1.0, dpi: 203, offsetXMm: 0.0,
  offsetYMm: 0.0, scalePercent: 100.0, logoData: null, paused: false,
  prefixes: ["A", "B", "C", "D", "E", "F", "G"],
};
const job = (sequence) => ({
  jobId: `S1:F${sequence}`, showId: "S1", listingId: `L${sequence}`, groupPrefix: "F",
  sequence: String(sequence), code: `F${sequence}`, detectedAt: "2026-01-01T00:00:00Z",
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, probe, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(200);
  }
}

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
});

// A native host with its channel held open, as the browser keeps one for a connectNative port.
function openHost(env) {
  const child = spawn(PROGRAM, [ORIGIN], { env, stdio: ["pipe", "pipe", "pipe"] });
  let buffered = Buffer.alloc(0);
  let stderr = "";
  const waiting = [];
  child.stderr.on("data", (d) => (stderr += d));
  child.stdout.on("data", (d) => {
    buffered = Buffer.concat([buffered, d]);
    while (buffered.length >= 4 && buffered.length >= 4 + buffered.readUInt32LE(0)) {
      const length = buffered.readUInt32LE(0);
      const reply = JSON.parse(buffered.subarray(4, 4 + length).toString());
      buffered = buffered.subarray(4 + length);
      const next = waiting.shift();
      if (next) next.resolve(reply);
      else stderr += `\nan answer nobody asked for: ${JSON.stringify(reply)}`;
    }
  });
  const exited = new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
  exited.then(() => waiting.splice(0).forEach((w) => w.reject(new Error(`host ended: ${stderr}`))));
  return {
    pid: child.pid,
    stderr: () => stderr,
    request(value) {
      return new Promise((resolveReply, reject) => {
        const timer = setTimeout(() => reject(new Error(`no answer to ${value.type}: ${stderr}`)),
                                 60000);
        waiting.push({
          resolve: (r) => (clearTimeout(timer), resolveReply(r)),
          reject: (e) => (clearTimeout(timer), reject(e)),
        });
        child.stdin.write(frame(value));
      });
    },
    async close() {
      child.stdin.end();
      return Promise.race([exited, sleep(30000).then(() => child.kill("SIGKILL"))]);
    },
  };
}

// Processes running the installed program in desktop mode for this HOME (the host has an
// origin among its arguments). A desktop that replaced another is nobody's child here.
function desktops(home) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (!args[0].endsWith("pellora") || args.includes(ORIGIN)) continue;
      if (env.includes(`HOME=${home}`)) found.push(Number(pid));
    } catch {
      // ended meanwhile, or not ours to read
    }
  }
  return found;
}

// The footer's build line, read through the DevTools endpoint the window's process listens on.
async function footerLine(port) {
  return until("the window's build line", async () => {
    try {
      const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}` });
      try {
        const page = (await browser.pages()).find((p) => p.url().startsWith("pellora://app/"));
        return page ? await page.$eval("#appVersion", (e) => e.textContent) : null;
      } finally {
        browser.disconnect();
      }
    } catch {
      return null;
    }
  });
}

async function aptInstall(path) {
  const { stdout, stderr } = await execFileP(
    "apt-get", ["install", "-y", "--no-install-recommends", path],
    { env: { ...process.env, DEBIAN_FRONTEND: "noninteractive" }, maxBuffer: 1 << 24,
      timeout: 300000 });
  return stdout + stderr;
}

function commitOfTree() {
  const git = (args) => spawnSync("git", ["-C", REPO, ...args], { encoding: "utf8" });
  const count = git(["rev-list", "--count", "HEAD"]);
  const commit = git(["rev-parse", "--short=7", "HEAD"]);
  return count.status === 0 && commit.status === 0
    ? `${count.stdout.trim()}.${commit.stdout.trim()}` : null;
}

test("an upgrade, a rollback and a removal keep the open host printing and one desktop",
     { skip: whyNoPackageCheck() }, async () => {
  // The later package is this build as the tree is now (a commit since the build makes it
  // relink); the earlier one the same objects with another version, after which the build is
  // put back as it was.
  const rebuild = (env) => execFileP(CMAKE, ["--build", BUILD, "--target", "programs"],
                                     { env, maxBuffer: 1 << 26 });
  const { PELLORA_BUILD_VERSION: _, ...plainEnv } = process.env;
  await rebuild(plainEnv);
  const later = readFileSync(join(BUILD, "generated", "build_version.txt"), "utf8").trim();
  const commit = commitOfTree();
  if (commit) assert.match(later, new RegExp(`^0\\.2\\.0\\+${commit.replace(".", "\\.")}$`));
  assert.equal(spawnSync(join(BUILD, "pellora"), ["--version"], { encoding: "utf8" }).stdout,
               `pellora ${later}\n`);
  const laterDeb = await makeDeb(BUILD);
  cleanups.push(async () => rmSync(laterDeb.folder, { recursive: true, force: true }));
  let earlierDeb;
  try {
    await rebuild({ ...plainEnv, PELLORA_BUILD_VERSION: EARLIER });
    earlierDeb = await makeDeb(BUILD);
  } finally {
    await rebuild(plainEnv);
  }
  cleanups.push(async () => rmSync(earlierDeb.folder, { recursive: true, force: true }));
  assert.equal(readFileSync(join(BUILD, "generated", "build_version.txt"), "utf8").trim(), later);

  cleanups.push(async () => {
    if (!packageGone()) await dpkg(["--purge", "pellora"]);
  });
  const cups = await startCups({ queues: [QUEUE], defaultQueue: null });
  cleanups.push(() => cups.stop());
  const home = mkdtempSync(join(tmpdir(), "pellora-upgrade-"));
  cleanups.push(async () => rmSync(home, { recursive: true, force: true }));
  const display = await harness.startDisplay();
  cleanups.push(() => display.stop());
  cleanups.push(async () => desktops(home).forEach((pid) => process.kill(pid, "SIGKILL")));
  const hostEnv = { HOME: home, PATH: "/usr/bin:/bin", CUPS_SERVER: cups.server };

  // --- the earlier package, in use --------------------------------------------------------
  let output = await dpkg(["-i", earlierDeb.path]);
  const version = spawnSync(PROGRAM, ["--version"], { encoding: "utf8" });
  assert.equal(version.stdout, `pellora ${EARLIER}\n`);

  const app = await harness.launch({ program: PROGRAM, home, cupsServer: cups.server, display });
  cleanups.push(() => app.close());
  assert.equal(await footerLine(app.port), `Pellora ${EARLIER}`);
  const exported = await app.invoke("export_diagnostics", {});
  assert.equal(exported.ok, true, JSON.stringify(exported));
  assert.equal(JSON.parse(readFileSync(exported.value, "utf8")).appVersion, EARLIER);

  const host = openHost(hostEnv);
  cleanups.push(() => host.close());
  assert.equal((await host.request({ type: "save_setup", version: 1, settings: SETTINGS })).ok,
               true);
  assert.equal((await host.request({ type: "print_random_label", version: 1, job: job(1) }))
    .status, "submitted");
  await cups.waitForJobs(1);

  // A second start (the menu, open_settings) raises the hidden window and ends.
  await app.requestClose();
  await app.waitForWindow((w) => !w.visible);
  const second = await harness.run([], {
    program: PROGRAM, home, env: { DISPLAY: display.name, CUPS_SERVER: cups.server },
  });
  assert.equal(second.code, 0, second.stderr);
  await app.waitForWindow((w) => w.visible, 30000);
  assert.equal((await harness.setupWindows(display.name)).length, 1);
  assert.equal(await harness.trayIconCount(display.name), 1);
  assert.deepEqual(desktops(home), [app.process.pid]);

  // --- the later package over it, the way a seller installs a downloaded file ---------------
  output = await aptInstall(laterDeb.path);
  assert.match(output, new RegExp(`Unpacking pellora \\(${later.replace(/[.+]/g, "\\$&")}\\) ` +
                                  `over \\(${EARLIER.replace(/[.+]/g, "\\$&")}\\)`));
  // The host whose program was replaced prints the next label, once.
  const upgraded = await host.request({ type: "print_random_label", version: 1, job: job(2) });
  assert.equal(upgraded.status, "submitted", JSON.stringify(upgraded) + host.stderr());
  assert.equal((await host.request({ type: "print_random_label", version: 1, job: job(2) }))
    .status, "duplicate");
  await cups.waitForJobs(2);
  // And a host the browser starts now.
  const fresh = openHost(hostEnv);
  assert.equal((await fresh.request({ type: "print_random_label", version: 1, job: job(3) }))
    .status, "submitted");
  await fresh.close();
  await cups.waitForJobs(3);

  // Started again from the menu, the later build takes the earlier desktop's place.
  const laterApp = await harness.launch({ program: PROGRAM, home, cupsServer: cups.server,
                                          display });
  cleanups.push(() => laterApp.close());
  assert.deepEqual(await app.waitForExit(60000), { code: 0, signal: null });
  assert.equal(await footerLine(laterApp.port), `Pellora ${later}`);
  assert.equal((await harness.setupWindows(display.name)).length, 1);
  assert.equal(await harness.trayIconCount(display.name), 1);

  // --- rolled back: the open host prints on, and the earlier build's next start runs ---------
  output = await dpkg(["-i", earlierDeb.path]);
  const rolledBack = await host.request({ type: "print_random_label", version: 1, job: job(4) });
  assert.equal(rolledBack.status, "submitted", JSON.stringify(rolledBack) + host.stderr());
  await cups.waitForJobs(4);
  const rolledBackApp = await harness.launch({ program: PROGRAM, home, cupsServer: cups.server,
                                               display });
  cleanups.push(() => rolledBackApp.close());
  assert.deepEqual(await laterApp.waitForExit(60000), { code: 0, signal: null });
  assert.equal(await footerLine(rolledBackApp.port), `Pellora ${EARLIER}`);

  // --- removed: the desktop ends by itself, the package leaves nothing ----------------------
  await dpkg(["-r", "pellora"]);
  assert.deepEqual(await rolledBackApp.waitForExit(60000), { code: 0, signal: null });
  await until("no desktop left", () => desktops(home).length === 0);
  await dpkg(["--purge", "pellora"]);
  assert.ok(packageGone());
  assert.equal(await cups.finishedJobs(), 4, "every label printed exactly once");
  assert.ok(!existsSync(PROGRAM));
});
