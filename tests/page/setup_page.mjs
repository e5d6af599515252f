// Driving the setup page in the real desktop window, the way a seller would: typing,
// clicking, choosing from lists and choosing files.

import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";

import * as harness from "../desktop/harness.mjs";

const NO_SYSTEM_BUS = "unix:path=/nonexistent/pellora-test-system-bus";
const SCREENSHOT_DIR = process.env.PELLORA_PAGE_SCREENSHOTS ?? "";

// Starts `pellora` in desktop mode with its own temporary HOME (or `home`, to come back to
// earlier state), pointed at the given CUPS scheduler and system bus, and gives the page once
// its first load has rendered.
export async function openSetupWindow({ cups, bluez, home, env = {} } = {}) {
  // Without a BlueZ of its own the program must not see the machine's paired devices.
  const extraEnv = { DBUS_SYSTEM_BUS_ADDRESS: bluez?.address ?? NO_SYSTEM_BUS, ...env };
  const app = await harness.launch({ cupsServer: cups?.server, home, env: extraEnv });
  const page = app.page;
  await page.waitForFunction(
    () =>
      document.querySelectorAll("#printer option").length > 0 ||
      document.getElementById("status").textContent !== "",
    { polling: POLL },
  );
  return { page, home: app.home, close: () => app.close(), app };
}

export const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
export const value = (page, selector) => page.$eval(selector, (e) => e.value);
export const className = (page, selector) => page.$eval(selector, (e) => e.className);
export const disabled = (page, selector) => page.$eval(selector, (e) => e.disabled);

// The page status line as [text, class].
export const pageStatus = (page) =>
  page.$eval("#status", (e) => [e.textContent, e.className]);

// Waits poll the page on a timer, not on animation frames: a window the web engine briefly
// stops painting (nothing on screen changes while a command runs) would otherwise not be
// looked at again until the wait runs out.
const POLL = 100;

export async function waitForText(page, selector, expected, timeout = 30000) {
  try {
    await page.waitForFunction(
      (s, t) => document.querySelector(s)?.textContent === t,
      { timeout, polling: POLL },
      selector,
      expected,
    );
  } catch (error) {
    const actual = await text(page, selector).catch(() => "(no element)");
    throw new Error(`${selector} shows ${JSON.stringify(actual)}, not ${JSON.stringify(expected)}`);
  }
}

// Waits until the page status line changes to something other than `before`.
export async function waitForStatusChange(page, before, timeout = 30000) {
  try {
    await page.waitForFunction(
      (b) => document.getElementById("status").textContent !== b,
      { timeout, polling: POLL },
      before,
    );
  } catch (error) {
    const shown = await pageStatus(page).catch(() => "(no page)");
    throw new Error(`the status line still shows ${JSON.stringify(shown)}: ${error.message}`);
  }
  return pageStatus(page);
}

// Clicks as a user does: on the button where it stands once the page stopped moving. The
// preview picture arrives a moment after a reload and can push the buttons below it down;
// a plain click at that instant finds no box, or lands where the button was.
export const press = (page, selector) => page.locator(selector).click();

// Clicks a button and gives the status line once it changed.
export async function clickAndWaitForStatus(page, selector) {
  await page.$eval("#status", (e) => {
    e.textContent = "";
    e.className = "";
  });
  await press(page, selector);
  return waitForStatusChange(page, "");
}

// Replaces a field's text as a user would: select all, delete, type.
export async function typeInto(page, selector, typed) {
  await page.focus(selector);
  await page.keyboard.down("Control");
  await page.keyboard.press("KeyA");
  await page.keyboard.up("Control");
  await page.keyboard.press("Backspace");
  if (typed !== "") await page.keyboard.type(typed);
}

// Presses "Refresh printers" and waits until the program's answer was shown: a reload
// replaces every entry of the printer list, so a marker entry put there first goes away;
// a failed reload shows an error instead. Gives the status line.
export async function refresh(page) {
  await page.$eval("#printer", (list) => list.append(new Option("(waiting for reload)", "\u0000")));
  await page.$eval("#status", (e) => e.classList.remove("error"));
  await press(page, "#refresh");
  await page.waitForFunction(
    () =>
      ![...document.querySelectorAll("#printer option")].some((o) => o.value === "\u0000") ||
      document.getElementById("status").className === "error",
    { timeout: 30000, polling: POLL },
  );
  return pageStatus(page);
}

export async function choose(page, selector, optionValue) {
  await page.select(selector, optionValue);
}

export async function printerEntries(page) {
  return page.$$eval("#printer option", (options) =>
    options.map((o) => ({ value: o.value, text: o.textContent, marked: o.defaultSelected })),
  );
}

export async function jobRows(page) {
  return page.$$eval("#jobs tr", (rows) =>
    rows.map((row) => [...row.cells].map((cell) => cell.textContent)),
  );
}

// The state as the program holds it, asked through the same command the page uses.
export function programState(page) {
  return page.evaluate(() => window.__PELLORA__.invoke("get_app_state", {}));
}

export async function chooseFile(page, path) {
  const input = await page.$("#logo");
  await input.uploadFile(path);
}

// The window shows a page taller than itself: one picture of its top, one of its bottom.
export async function screenshot(page, name) {
  if (!SCREENSHOT_DIR) return;
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const scrolled = await page.evaluate(() => window.scrollY);
  for (const [part, y] of [["top", 0], ["bottom", 1e6]]) {
    await page.evaluate((to) => window.scrollTo(0, to), y);
    await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}-${part}.png`) });
  }
  await page.evaluate((to) => window.scrollTo(0, to), scrolled);
}

// One request to the program's browser channel, as the extension sends it: pellora started
// in native host mode with the same HOME, one length-prefixed frame in, one frame out.
export function nativeRequest(home, request, env = {}) {
  const body = Buffer.from(JSON.stringify(request));
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length, 0);
  const run = spawnSync(harness.pelloraPath(), ["--native-host"], {
    input: Buffer.concat([head, body]),
    env: {
      ...process.env,
      CUPS_SERVER: harness.NO_CUPS_SERVER,
      DBUS_SYSTEM_BUS_ADDRESS: NO_SYSTEM_BUS,
      ...env,
      HOME: home,
    },
    timeout: 30000,
  });
  if (run.status !== 0) throw new Error(`native host ended with ${run.status}: ${run.stderr}`);
  const length = run.stdout.readUInt32LE(0);
  return JSON.parse(run.stdout.subarray(4, 4 + length).toString());
}

// Types a code and presses the print button; gives the card's text once it has settled (the
// print answered and the page reloaded, or the code refused on the spot).
export async function printManually(page, typed) {
  await typeInto(page, "#manualCode", typed);
  // Cleared first, so that the previous print's words cannot pass for this one's.
  await page.$eval("#manualStatus", (line) => (line.textContent = ""));
  await press(page, "#manualPrint");
  await page.waitForFunction(
    () => {
      const line = document.getElementById("manualStatus").textContent;
      return (
        !document.getElementById("manualPrint").disabled &&
        line !== "" &&
        !line.startsWith("正在打印")
      );
    },
    { timeout: 30000, polling: POLL },
  );
  return text(page, "#manualStatus");
}

// Starts watching the page's calls to the program where they cross the window's channel,
// underneath the page's own invoke (which the page keeps out of reach). `callLog` then gives,
// per command name, how many calls were made, how many are under way now and the most that
// ever were at one time, and the answers in order ({ ok, value }).
export async function watchCalls(page) {
  await page.evaluate(() => {
    const transport = window.qt.webChannelTransport;
    const log = { calls: {}, underWay: {}, mostAtOnce: {}, answers: {} };
    const open = new Map();
    const send = transport.send.bind(transport);
    transport.send = (text) => {
      const message = JSON.parse(text);
      const [id, name] = message.args ?? [];
      if (typeof id === "string" && typeof name === "string" && id.includes(":")) {
        open.set(id, name);
        log.calls[name] = (log.calls[name] ?? 0) + 1;
        log.underWay[name] = (log.underWay[name] ?? 0) + 1;
        log.mostAtOnce[name] = Math.max(log.mostAtOnce[name] ?? 0, log.underWay[name]);
      }
      send(text);
    };
    const receive = transport.onmessage;
    transport.onmessage = (event) => {
      const message = JSON.parse(event.data);
      const [id, ok, json] = message.args ?? [];
      if (open.has(id)) {
        const name = open.get(id);
        open.delete(id);
        log.underWay[name] -= 1;
        (log.answers[name] ??= []).push({ ok, value: JSON.parse(json) });
      }
      receive.call(transport, event);
    };
    window.__pelloraCallLog = log;
  });
}

export function callLog(page) {
  return page.evaluate(() => window.__pelloraCallLog);
}

// The label preview as { src, shown, stale, note }.
export function labelPreview(page) {
  return page.evaluate(() => {
    const image = document.getElementById("labelPreview");
    return {
      src: image.getAttribute("src") ?? "",
      shown: !image.hidden,
      stale: image.classList.contains("stale"),
      note: document.getElementById("previewNote").textContent,
    };
  });
}

// Waits until the preview has settled: a picture or a note is shown, no preview call is under
// way and nothing on it changed for longer than the page waits after a keystroke. Needs
// watchCalls. Gives labelPreview.
export async function settledPreview(page, quietMs = 800) {
  const deadline = Date.now() + 30000;
  let last = "";
  let since = Date.now();
  for (;;) {
    const now = JSON.stringify([
      await labelPreview(page),
      (await callLog(page)).calls.preview_label ?? 0,
      (await callLog(page)).underWay.preview_label ?? 0,
    ]);
    if (now !== last) {
      last = now;
      since = Date.now();
    } else if (Date.now() - since >= quietMs && JSON.parse(now)[2] === 0) {
      // A call made before watchCalls is not counted: the first picture or note ends that.
      const preview = JSON.parse(now)[0];
      if (preview.shown || preview.note !== "") return preview;
    }
    if (Date.now() > deadline) throw new Error(`the preview never settled: ${now.slice(0, 200)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
