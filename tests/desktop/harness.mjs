// Runs the real desktop program under a private X server and drives it the way a person
// would: the window, its page, the tray menu. Used by the desktop tests (tests/desktop/) and
// the setup page's tests (tests/page/).
//
// API
//   pelloraPath() -> string
//       The program under test: $PELLORA_PROGRAM, else <build>/pellora, where <build> is
//       $PELLORA_BUILD_DIR (set by ctest), else the repository's build-asan/ or build/.
//   buildDir() -> string
//   startDisplay({ tray = true, width = 1280, height = 1024, panel = false,
//                  windowManager = false }) -> Promise<Display>
//       A fresh Xvfb on a free display number (Xvfb picks it: -displayfd), with `trayer` as
//       the system tray unless tray is false (a dock that reserves its strip when `panel`), and
//       openbox as the window manager when asked.
//       Display: { name (":N"), stop() }
//   startTray(display, { panel = false }) -> Promise<{ stop() }>
//       trayer on the display ":N", for a tray that comes after the program.
//   launch({ home, cupsServer, env, tray = true, args = [], display, program }) -> Promise<App>
//       Starts `pellora` in desktop mode on its own display (or the `display` given, which
//       the caller then stops) with HOME = `home` (a fresh temporary folder when omitted,
//       removed by close()), CUPS_SERVER = `cupsServer` when given (else NO_CUPS_SERVER: no
//       test reaches the machine's own printers), and `env` on top. The web engine's
//       DevTools endpoint listens on a free port of 127.0.0.1; the promise
//       settles once the page has loaded and its invoke function exists. Throws with the
//       program's standard error when it ends or stalls first. `program` replaces
//       pelloraPath() (an installed copy, say); `env` entries set to undefined are removed.
//       A `display` without a name (a Wayland session given in `env`) gives no DISPLAY.
//   App:
//     home, display, port, process      what was started
//     browser, page                     puppeteer-core Browser and Page of the setup page
//     stderr() -> string                what the program wrote to standard error so far
//     invoke(name, args) -> Promise<{ ok: true, value } | { ok: false, error }>
//                                       calls a command through the page's own bridge
//     window() -> Promise<{ id, x, y, width, height, visible, focused } | null>
//                                       the setup window as the X server sees it
//     waitForWindow(test, timeoutMs = 15000) -> Promise<window()>
//                                       polls window() until test(info) holds
//     requestClose()                    the close button: WM_DELETE_WINDOW to the window
//     focusElsewhere()                  gives the keyboard focus to the root window
//     trayIcon() -> Promise<{ x, y, width, height }>   the icon inside trayer's panel
//     openTrayMenu({ button = 3 }) -> Promise<{ id, x, y, width, height }>
//                                       clicks the icon (right button unless told); gives the
//                                       menu once it shows
//     trayMenu(timeoutMs) -> Promise<{ id, x, y, width, height }>   the menu already open
//     chooseTrayItem("show" | "quit", { button = 3, menu })
//                                       opens the menu (or takes the open `menu`) and clicks
//                                       the item's row
//     screenshotScreen(path)            the whole X screen (window frame, tray) as PNG
//     screenshot(path)                  the page alone, through DevTools
//     waitForExit(timeoutMs = 15000) -> Promise<{ code, signal }>
//                                       once the program has ended and its standard error has
//                                       been read to the end
//     close()                           ends the program (if still running), the display
//                                       it started, and the temporary HOME it made
//   setupWindows(display) -> Promise<[{ id, name, width, height, x, y }]>
//       Every setup window of the program on the display ":N", whichever process made it.
//   teardownWarnings(stderr) -> [string]
//       The lines in which Qt complains of objects stopped or deleted from the wrong thread
//       (what a program that ends untidily prints as it quits).
//   trayIconCount(display) -> Promise<number>
//       How many icons of the program sit in trayer's panel on the display ":N".
//   run(args, { env, home, timeoutMs = 60000, program, until }) -> Promise<{ code, signal,
//       stdout, stderr, ms }>
//       Runs the program to its end with no display; `env` entries set to undefined are
//       removed. Killed after timeoutMs (then signal is "SIGKILL"), or as soon as
//       until(stderr so far) holds.
//
// Environment given to the program: DBUS_SESSION_BUS_ADDRESS=disabled: (no session bus: the
// tray is the XEmbed one of trayer and notices are its balloons; a test that wants the desktop's
// notification service gives its own private bus in `env`), QT_QPA_PLATFORM=xcb, no WAYLAND_DISPLAY or XDG_*_HOME
// (HOME alone locates state), none of the web engine's own switches (as root, as in CI, the
// program turns the engine's sandbox off itself, and that is what the tests see), and
// ASAN_OPTIONS extended with detect_leaks=0:new_delete_type_mismatch=0: in a sanitizer build
// the Qt WebEngine libraries run inside the instrumented process, and the sanitizer reports
// Chromium's own code there (a sized delete through a base type when a page is torn down,
// memory held until exit). Those reports are not about this program and would turn a clean
// Quit into a failure; the program's own code is still checked for everything else.

import { spawn, execFile } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import puppeteer from "puppeteer-core";

const execFileP = promisify(execFile);
const HERE = dirname(fileURLToPath(import.meta.url));
const REPO = resolve(HERE, "..", "..");

export const WINDOW_TITLE = "Pellora Setup";
// A scheduler socket that does not exist, as ctest gives every test (cmake/PelloraTest.cmake).
export const NO_CUPS_SERVER = "/nonexistent/pellora-tests/cups.sock";
const PAGE_ORIGIN = "pellora://app/";
const APP_CLASS = "Pellora";

export function buildDir() {
  if (process.env.PELLORA_BUILD_DIR) return process.env.PELLORA_BUILD_DIR;
  for (const name of ["build-asan", "build"]) {
    if (existsSync(join(REPO, name, "pellora"))) return join(REPO, name);
  }
  return join(REPO, "build");
}

export function pelloraPath() {
  return process.env.PELLORA_PROGRAM ?? join(buildDir(), "pellora");
}

function closeWindowHelper() {
  return join(buildDir(), "tests", "pellora_x_close_window");
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, probe, timeoutMs, intervalMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(intervalMs);
  }
}

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

function ended(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
}

async function stopChild(child, graceMs = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const done = ended(child);
  child.kill("SIGTERM");
  const outcome = await Promise.race([done, sleep(graceMs).then(() => null)]);
  if (outcome === null) {
    child.kill("SIGKILL");
    await done;
  }
}

async function x(display, program, args) {
  const { stdout } = await execFileP(program, args, {
    env: { ...process.env, DISPLAY: display },
    timeout: 10000,
  });
  return stdout;
}

// Windows of this program at the top of the X tree (or anywhere in it when `anyDepth`, as under
// a window manager that puts each window in a frame of its own):
// [{ id, name, width, height, x, y }].
async function topWindows(display, { anyDepth = false } = {}) {
  const out = await x(display, "xwininfo", ["-root", anyDepth ? "-tree" : "-children"]);
  const windows = [];
  const line = /^\s+(0x[0-9a-f]+) "([^"]*)": \("[^"]*" "([^"]*)"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)/;
  for (const text of out.split("\n")) {
    const m = line.exec(text);
    if (!m || m[3] !== APP_CLASS) continue;
    windows.push({
      id: parseInt(m[1], 16),
      name: m[2],
      width: +m[4],
      height: +m[5],
      x: +m[8],
      y: +m[9],
    });
  }
  return windows;
}

export async function setupWindows(display) {
  return (await topWindows(display)).filter((w) => w.name === WINDOW_TITLE);
}

export function teardownWarnings(stderr) {
  return stderr.split("\n").filter((line) =>
    line.startsWith("QObject::") || line.startsWith("QThread:") || line.includes("Timers cannot"));
}

export async function trayIconCount(display) {
  const lines = (await x(display, "xwininfo", ["-root", "-tree"])).split("\n");
  const panel = lines.findIndex((l) => l.includes('"panel": ("panel" "trayer")'));
  if (panel < 0) return 0;
  // The panel's own subtree: the lines indented deeper than it, up to the next that is not.
  const depth = (line) => line.length - line.trimStart().length;
  const icon = new RegExp(`\\("[^"]*" "${APP_CLASS}"\\)\\s+(\\d+)x(\\d+)`);
  let count = 0;
  for (const line of lines.slice(panel + 1)) {
    if (line.trim() === "") continue;
    if (depth(line) <= depth(lines[panel])) break;
    const m = icon.exec(line);
    if (m && +m[1] > 1 && +m[2] > 1) ++count;
  }
  return count;
}

async function mapState(display, id) {
  const out = await x(display, "xwininfo", ["-id", String(id)]);
  return /Map State:\s+(\w+)/.exec(out)?.[1];
}

// trayer as the system tray on the display ":N": a panel on the top edge, 32 pixels high. As a
// `panel` it is a dock window that reserves its strip of the screen (_NET_WM_STRUT), which a
// window manager then keeps other windows out of. Resolves once it owns the tray selection.
export async function startTray(name, { panel = false } = {}) {
  const dock = panel ? "true" : "false";
  const trayer = spawn(
    "trayer",
    ["--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
     "--SetDockType", dock, "--SetPartialStrut", dock],
    { stdio: "ignore", env: { ...process.env, DISPLAY: name } },
  );
  // trayer owns the tray selection once its panel window exists (inside a window manager's
  // frame, when there is one).
  try {
    await until("the trayer panel", async () => {
      const out = await x(name, "xwininfo", ["-root", "-tree"]).catch(() => "");
      return /"panel": \("panel" "trayer"\)/.test(out);
    }, 10000);
  } catch (error) {
    await stopChild(trayer);
    throw error;
  }
  return { stop: () => stopChild(trayer) };
}

export async function startDisplay({ tray = true, width = 1280, height = 1024, panel = false,
                                     windowManager = false } = {}) {
  const xvfb = spawn(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp", "-noreset"],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] },
  );
  let xvfbErr = "";
  xvfb.stderr.on("data", (d) => (xvfbErr += d));
  const number = await new Promise((resolveNumber, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolveNumber(text.trim());
    });
    xvfb.once("exit", (code) => reject(new Error(`Xvfb ended with ${code}: ${xvfbErr}`)));
  });
  const name = `:${number}`;
  // A window manager that frames windows and keeps them out of the panels' strips (it
  // publishes the free area as _NET_WORKAREA, which Qt reads as the available geometry).
  let wm = null;
  let trayer = null;
  try {
    if (windowManager) {
      wm = spawn("openbox", ["--sm-disable"], {
        stdio: "ignore",
        env: { ...process.env, DISPLAY: name },
      });
      await until("the window manager", async () => {
        const out = await x(name, "xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"]).catch(() => "");
        return /window id/.test(out);
      }, 10000);
    }
    if (tray) trayer = await startTray(name, { panel });
  } catch (error) {
    await stopChild(wm);
    await stopChild(xvfb);
    throw error;
  }
  return {
    name,
    async stop() {
      await trayer?.stop();
      await stopChild(wm);
      await stopChild(xvfb);
    },
  };
}

function programEnv({ home, display, port, cupsServer, env }) {
  const base = { ...process.env };
  for (const key of ["WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_SESSION_TYPE",
                     "CUPS_SERVER", "PRINTER", "LPDEST", "QTWEBENGINE_REMOTE_DEBUGGING",
                     "QTWEBENGINE_DISABLE_SANDBOX", "QTWEBENGINE_CHROMIUM_FLAGS"]) {
    delete base[key];
  }
  const runtime = join(home, ".runtime");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const asan = [process.env.ASAN_OPTIONS, "detect_leaks=0", "new_delete_type_mismatch=0"]
    .filter(Boolean)
    .join(":");
  return {
    ...base,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    QT_QPA_PLATFORM: "xcb",
    DBUS_SESSION_BUS_ADDRESS: "disabled:",
    ASAN_OPTIONS: asan,
    ...(display ? { DISPLAY: display } : {}),
    ...(port ? { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` } : {}),
    CUPS_SERVER: cupsServer ?? NO_CUPS_SERVER,
    ...env,
  };
}

// `env` entries set to undefined are removed from what the program is given.
function withoutUnset(env) {
  for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
  return env;
}

export async function run(args = [], { env = {}, home, timeoutMs = 60000, program, until } = {}) {
  const ownHome = !home;
  home = home ?? mkdtempSync(join(tmpdir(), "pellora-home-"));
  const started = Date.now();
  const childEnv = programEnv({ home, env: {} });
  delete childEnv.DISPLAY;
  Object.assign(childEnv, env);
  for (const [key, value] of Object.entries(env)) if (value === undefined) delete childEnv[key];
  const child = spawn(program ?? pelloraPath(), args, {
    env: childEnv,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (d) => (stdout += d));
  child.stderr.on("data", (d) => {
    stderr += d;
    if (until?.(stderr)) child.kill("SIGKILL");
  });
  const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
  const { code, signal } = await ended(child);
  clearTimeout(timer);
  if (ownHome) rmSync(home, { recursive: true, force: true });
  return { code, signal, stdout, stderr, ms: Date.now() - started };
}

export async function launch({
  home,
  cupsServer,
  env = {},
  tray = true,
  args = [],
  display,
  program,
} = {}) {
  const ownHome = !home;
  home = home ?? mkdtempSync(join(tmpdir(), "pellora-home-"));
  const ownDisplay = !display;
  display = display ?? (await startDisplay({ tray }));
  const port = await freePort();

  const child = spawn(program ?? pelloraPath(), args, {
    env: withoutUnset(programEnv({ home, display: display.name, port, cupsServer, env })),
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  child.stdout.on("data", () => {});
  // The last lines (what Qt says while the program tears down) can reach the pipe after the
  // process has been reported ended: its end counts once standard error is read to its end,
  // or a few seconds later where a page process of the engine still holds the pipe open.
  const stderrEnd = new Promise((r) => child.stderr.once("close", r));
  const exit = ended(child).then(async (outcome) => {
    await Promise.race([stderrEnd, sleep(5000)]);
    return outcome;
  });

  const app = {
    home,
    display: display.name,
    port,
    process: child,
    browser: null,
    page: null,
    stderr: () => stderr,
    closed: false,

    async invoke(name, args) {
      return this.page.evaluate(
        (n, a) =>
          window.__PELLORA__.invoke(n, a).then(
            (value) => ({ ok: true, value }),
            (error) => ({ ok: false, error }),
          ),
        name,
        args,
      );
    },

    async window() {
      let found = (await topWindows(display.name)).filter((w) => w.name === WINDOW_TITLE);
      if (found.length === 0) {
        found = (await topWindows(display.name, { anyDepth: true }))
          .filter((w) => w.name === WINDOW_TITLE);
      }
      if (found.length === 0) return null;
      const w = found[0];
      const state = await mapState(display.name, w.id);
      const focus = await x(display.name, "xdotool", ["getwindowfocus"]).catch(() => "");
      return { ...w, visible: state === "IsViewable", focused: Number(focus.trim()) === w.id };
    },

    async waitForWindow(test, timeoutMs = 15000) {
      let last = null;
      try {
        return await until("the setup window", async () => {
          last = await this.window();
          return last && test(last) ? last : null;
        }, timeoutMs);
      } catch (error) {
        error.message += `; last seen: ${JSON.stringify(last)}`;
        throw error;
      }
    },

    // Moves the keyboard focus to the root window, away from the setup window.
    async focusElsewhere() {
      const out = await x(display.name, "xwininfo", ["-root"]);
      const root = /Window id: (0x[0-9a-f]+)/.exec(out)[1];
      await x(display.name, "xdotool", ["windowfocus", String(parseInt(root, 16))]);
    },

    async requestClose() {
      const w = await this.window();
      if (!w) throw new Error("no setup window to close");
      await execFileP(closeWindowHelper(), [String(w.id)], {
        env: { ...process.env, DISPLAY: display.name },
      });
    },

    // The icon is a window of ours embedded in trayer's panel.
    async trayIcon() {
      return until("the tray icon", async () => {
        const out = await x(display.name, "xwininfo", ["-root", "-tree"]);
        const m = new RegExp(
          `"[^"]*": \\("[^"]*" "${APP_CLASS}"\\)\\s+(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)`,
        );
        // Only windows below the panel count: look at the panel's part of the tree.
        const panelAt = out.indexOf('"panel": ("panel" "trayer")');
        if (panelAt < 0) return null;
        const found = m.exec(out.slice(panelAt));
        if (!found) return null;
        const [width, height, left, top] = found.slice(1).map(Number);
        return width > 1 && height > 1 ? { width, height, x: left, y: top } : null;
      }, 15000);
    },

    // Opens the tray menu with a click on the icon (the right button, as the platform does, or
    // the left one, which the program answers) and gives the popup's geometry once it is on
    // screen. Now and then the X server's synthetic click is lost on its way to the freshly
    // embedded icon; a click that opened nothing is repeated.
    async openTrayMenu({ button = 3 } = {}) {
      const icon = await this.trayIcon();
      const cx = Math.round(icon.x + icon.width / 2);
      const cy = Math.round(icon.y + icon.height / 2);
      for (let attempt = 1; ; ++attempt) {
        await x(display.name, "xdotool",
          ["mousemove", String(cx), String(cy), "click", String(button)]);
        try {
          return await this.trayMenu(3000);
        } catch (error) {
          if (attempt === 4) throw error;
        }
      }
    },

    // The open tray menu. The popup can be mapped a moment before Qt gives it its place and
    // size: only a geometry seen twice in a row counts.
    async trayMenu(timeoutMs = 3000) {
      let previous = null;
      return until("the tray menu", async () => {
        let menu = null;
        for (const w of await topWindows(display.name)) {
          if (w.name === WINDOW_TITLE || w.width < 10 || w.height < 10) continue;
          if ((await mapState(display.name, w.id)) === "IsViewable") menu = w;
        }
        const same = menu && previous && JSON.stringify(menu) === JSON.stringify(previous);
        previous = menu;
        return same ? menu : null;
      }, timeoutMs);
    },

    // The menu holds "Open setup" then "Quit", rows of equal height: the item's row centre
    // is clicked, again if the menu is still open afterwards.
    async chooseTrayItem(id, { button = 3, menu } = {}) {
      const order = ["show", "quit"];
      const index = order.indexOf(id);
      if (index < 0) throw new Error(`no tray item ${id}`);
      menu = menu ?? (await this.openTrayMenu({ button }));
      const cx = Math.round(menu.x + menu.width / 2);
      const cy = Math.round(menu.y + (menu.height * (2 * index + 1)) / (2 * order.length));
      await x(display.name, "xdotool", ["mousemove", String(cx), String(cy)]);
      await sleep(150);  // the menu highlights the row under the pointer first
      for (let attempt = 1; attempt <= 3; ++attempt) {
        await x(display.name, "xdotool", ["click", "1"]).catch(() => {});
        const closed = await until("the tray menu to close", async () =>
          (await mapState(display.name, menu.id).catch(() => "gone")) !== "IsViewable",
        2000).then(() => true, () => false);
        if (closed) return;
      }
      throw new Error("the tray menu stayed open after clicking its item");
    },

    async screenshotScreen(path) {
      await execFileP("import", ["-window", "root", path], {
        env: { ...process.env, DISPLAY: display.name },
      });
    },

    async screenshot(path) {
      await this.page.screenshot({ path });
    },

    async waitForExit(timeoutMs = 15000) {
      const outcome = await Promise.race([exit, sleep(timeoutMs).then(() => null)]);
      if (!outcome) throw new Error(`pellora still running after ${timeoutMs} ms`);
      return outcome;
    },

    async close() {
      if (this.closed) return;
      this.closed = true;
      if (this.browser) this.browser.disconnect().catch?.(() => {});
      await stopChild(child);
      if (ownDisplay) await display.stop();
      if (ownHome) rmSync(home, { recursive: true, force: true });
    },
  };

  try {
    const endedEarly = exit.then(({ code, signal }) => {
      throw new Error(`pellora ended before its page was ready (status ${code}, signal ${signal})`);
    });
    endedEarly.catch(() => {});
    const ready = (async () => {
      await until("the DevTools endpoint", async () => {
        try {
          const r = await fetch(`http://127.0.0.1:${port}/json/version`);
          return r.ok;
        } catch {
          return false;
        }
      }, 60000, 200);
      app.browser = await puppeteer.connect({
        browserURL: `http://127.0.0.1:${port}`,
        defaultViewport: null,
      });
      app.page = await until("the setup page", async () => {
        const pages = await app.browser.pages();
        return pages.find((p) => p.url().startsWith(PAGE_ORIGIN)) ?? null;
      }, 30000);
      await app.page.waitForFunction(
        () => document.readyState === "complete" && typeof window.__PELLORA__?.invoke === "function",
        { timeout: 30000 },
      );
      // A display of another kind than X (a Wayland compositor) has no X window to look at.
      if (display.name) await app.waitForWindow((w) => w.visible, 30000);
    })();
    await Promise.race([ready, endedEarly]);
  } catch (error) {
    await app.close();
    error.message += `\n--- pellora stderr ---\n${stderr}`;
    throw error;
  }
  return app;
}
