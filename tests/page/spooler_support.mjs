// What the printer-status page and tray tests share: the scheduler's own command-line tools
// pointed at the private cupsd, labels printed as the browser's host prints them, and reading
// the health line and each job row's fate off the page.

import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { nativeRequest } from "./setup_page.mjs";

const SCREENSHOT_DIR = process.env.PELLORA_PAGE_SCREENSHOTS ?? "";
const POLL = 100;

// Runs a CUPS tool (cupsdisable, cupsenable, lp, lpstat, cancel) against the test's scheduler;
// gives its standard output.
export function cupsTool(cups, program, args) {
  return execFileSync(program, args, {
    env: { ...process.env, CUPS_SERVER: cups.server, LC_ALL: "C" },
    encoding: "utf8",
    timeout: 30000,
  });
}

export const disableQueue = (cups, queue) => cupsTool(cups, "/usr/sbin/cupsdisable", [queue]);
export const enableQueue = (cups, queue) => cupsTool(cups, "/usr/sbin/cupsenable", [queue]);

// A print job that is not ours: someone else's document sent straight to the queue with lp.
// Gives its job id.
export function foreignJob(cups, queue, folder) {
  const file = join(folder, `letter-${randomUUID()}.txt`);
  writeFileSync(file, "someone else's letter\n");
  const out = cupsTool(cups, "/usr/bin/lp", ["-d", queue, "-t", "not-pellora", "--", file]);
  const match = /request id is (\S+)/.exec(out);
  if (!match) throw new Error(`lp said: ${out}`);
  return match[1];
}

// The ids of the jobs still waiting or printing on a queue ("Office-3", ...).
export function jobsNotDone(cups, queue) {
  return cupsTool(cups, "/usr/bin/lpstat", ["-o", queue])
    .split("\n")
    .filter(Boolean)
    .map((line) => line.split(/\s+/)[0]);
}

// One label printed by the browser's host (a manual print: a fresh request each time). Gives
// the host's answer.
export function printLabel(home, cups, code) {
  const answer = nativeRequest(
    home,
    { type: "print_manual_label", version: 1, code, requestId: randomUUID() },
    { CUPS_SERVER: cups.server },
  );
  if (!answer.ok) throw new Error(`${code} was not printed: ${JSON.stringify(answer)}`);
  return answer;
}

// The health line as { printer, text, level, color, tip, canCancel }, or null when hidden.
export function health(page) {
  return page.evaluate(() => {
    const box = document.getElementById("health");
    if (box.hidden) return null;
    const line = document.getElementById("healthText");
    return {
      printer: document.getElementById("healthPrinter").textContent,
      text: line.textContent,
      level: ["bad", "busy", "warn", "ok"].find((l) => box.classList.contains(l)),
      color: getComputedStyle(box).color,
      tip: line.title,
      canCancel: !document.getElementById("cancelWaiting").hidden,
    };
  });
}

// Waits until the line beside the printer list (the health of a printer chosen in the form and
// not saved) shows `text`, or is hidden for null.
export async function choiceHealth(page, text, timeout = 30000) {
  try {
    await page.waitForFunction(
      (t) => {
        const line = document.getElementById("choiceHealth");
        return t === null ? line.hidden : !line.hidden && line.textContent === t;
      },
      { timeout, polling: POLL },
      text,
    );
  } catch {
    const shown = await page.$eval("#choiceHealth", (e) => [e.hidden, e.textContent]);
    throw new Error(`beside the printer list: ${JSON.stringify(shown)}, not ${text}`);
  }
}

// Waits until the health line shows `text` (a string or a RegExp source); gives the ms it took.
export async function healthBecomes(page, text, timeout = 20000) {
  const started = Date.now();
  const pattern = text instanceof RegExp ? text.source : null;
  try {
    await page.waitForFunction(
      (t, p) => {
        const box = document.getElementById("health");
        const shown = document.getElementById("healthText").textContent;
        return !box.hidden && (p ? new RegExp(p).test(shown) : shown === t);
      },
      { timeout, polling: POLL },
      pattern ? null : text,
      pattern,
    );
  } catch {
    throw new Error(`the health line shows ${JSON.stringify(await health(page))}, not ${text}`);
  }
  return Date.now() - started;
}

// The fate column of the newest row with this code, as { text, tip }.
export function outcome(page, code) {
  return page.evaluate((c) => {
    const row = [...document.querySelectorAll("#jobs tr")].find(
      (r) => r.cells[0].textContent === c,
    );
    if (!row) return null;
    return { text: row.cells[4].textContent, tip: row.cells[4].title };
  }, code);
}

// Waits until every code's newest row shows `text` in its fate column; gives the ms it took.
export async function outcomesBecome(page, codes, text, timeout = 20000) {
  const started = Date.now();
  try {
    await page.waitForFunction(
      (cs, t) =>
        cs.every((c) => {
          const row = [...document.querySelectorAll("#jobs tr")].find(
            (r) => r.cells[0].textContent === c,
          );
          return row !== undefined && row.cells[4].textContent === t;
        }),
      { timeout, polling: POLL },
      codes,
      text,
    );
  } catch {
    const shown = await Promise.all(codes.map((c) => outcome(page, c)));
    throw new Error(`rows ${codes.join(", ")} show ${JSON.stringify(shown)}, not ${text}`);
  }
  return Date.now() - started;
}

// A picture of the window scrolled to the health line and the job list, kept when screenshots
// are asked for; the page's scroll position is put back afterwards.
export async function jobsPicture(page, name) {
  if (!SCREENSHOT_DIR) return;
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const scrolled = await page.evaluate(() => {
    const before = window.scrollY;
    document.getElementById("jobsHeading").scrollIntoView({ block: "start" });
    window.scrollBy(0, -12);
    return before;
  });
  await page.screenshot({ path: join(SCREENSHOT_DIR, `status-${name}.png`) });
  await page.evaluate((y) => window.scrollTo(0, y), scrolled);
}
