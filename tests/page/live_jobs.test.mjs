// "Recent print jobs" follows prints made by other processes while the window is open: the
// browser's native host prints, and the table changes without a click or a reload, leaving
// everything else on the page as the seller left it.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";

import { startCups } from "./page_support.mjs";
import {
  openSetupWindow,
  typeInto,
  choose,
  clickAndWaitForStatus,
  jobRows,
  nativeRequest,
  pageStatus,
  value,
  text,
  watchCalls,
  callLog,
  screenshot,
} from "./setup_page.mjs";
import { pelloraPath } from "../desktop/harness.mjs";

const manualPrint = (code) => ({
  type: "print_manual_label",
  version: 1,
  code,
  requestId: randomUUID(),
});

// A native host as the browser starts it, left running: gives a promise of its exit.
function startHost(home, cups, request) {
  const body = Buffer.from(JSON.stringify(request));
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length, 0);
  const host = spawn(pelloraPath(), ["--native-host"], {
    env: { ...process.env, HOME: home, CUPS_SERVER: cups.server },
    stdio: ["pipe", "ignore", "inherit"],
  });
  const ended = new Promise((resolve) => host.once("exit", resolve));
  host.stdin.end(Buffer.concat([head, body]));
  return ended;
}

// Waits for the first row to become [code, status]; gives the milliseconds it took.
async function firstRowBecomes(page, code, status) {
  const started = Date.now();
  await page.waitForFunction(
    (c, s) => {
      const row = document.querySelector("#jobs tr");
      return row !== null && row.cells[0].textContent === c && row.cells[1].textContent === s;
    },
    { timeout: 30000, polling: 50 },
    code,
    status,
  );
  return Date.now() - started;
}

// Everything on the page apart from the job table, as the seller left it.
async function restOfPage(page) {
  return {
    fields: await Promise.all(
      ["#printer", "#paper", "#dpi", "#scale", "#offsetX", "#offsetY", "#manualCode"].map((s) =>
        value(page, s),
      ),
    ),
    focused: await page.evaluate(() => document.activeElement?.id ?? ""),
    status: await pageStatus(page),
    manualStatus: await text(page, "#manualStatus"),
    scrollY: await page.evaluate(() => window.scrollY),
    // Set on the page's window object: a reload would lose it.
    marker: await page.evaluate(() => window.__notReloaded ?? null),
  };
}

test("jobs printed by the browser's host appear while the window is open", async (t) => {
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const { page, home, close } = await openSetupWindow({ cups });
  t.after(close);
  await choose(page, "#printer", "Office");
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
  await watchCalls(page);

  // The seller is in the middle of editing: unsaved values, a half-typed code, the cursor in
  // a field, the page scrolled.
  await typeInto(page, "#scale", "102");
  await typeInto(page, "#manualCode", "G1");
  await page.$eval("#manualStatus", (e) => (e.textContent = "earlier manual print"));
  await page.evaluate(() => {
    window.__notReloaded = "yes";
    window.scrollTo(0, 180);
  });
  await page.focus("#offsetX");
  const before = await restOfPage(page);
  assert.ok(before.scrollY > 0, "the page cannot scroll in this window");

  await t.test("a print from another process", async () => {
    const answer = nativeRequest(home, manualPrint("F24"), { CUPS_SERVER: cups.server });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    const waited = await firstRowBecomes(page, "F24", "submitted");
    t.diagnostic(`the job was listed ${waited} ms after its host ended`);
    const [[, , , message]] = await jobRows(page);
    assert.match(message, /^request id is Office-\d+ \(1 file\(s\)\)$/);
    assert.deepEqual(await restOfPage(page), before);
    await screenshot(page, "live-jobs");
  });

  await t.test("a print still under way, then done", async () => {
    await cups.pause();
    const ended = startHost(home, cups, manualPrint("H5"));
    await firstRowBecomes(page, "H5", "submitting");
    assert.deepEqual(
      (await jobRows(page)).map((r) => r.slice(0, 2)),
      [
        ["H5", "submitting"],
        ["F24", "submitted"],
      ],
    );
    await cups.resume();
    assert.equal(await ended, 0);
    await firstRowBecomes(page, "H5", "submitted");
    assert.deepEqual(await restOfPage(page), before);
  });

  await t.test("several hosts at once", async () => {
    const codes = ["J1", "J2", "J3", "J4"];
    const hosts = codes.map((code) => startHost(home, cups, manualPrint(code)));
    assert.deepEqual(await Promise.all(hosts), [0, 0, 0, 0]);
    await page.waitForFunction(
      (expected) => {
        const shown = [...document.querySelectorAll("#jobs tr")].map(
          (row) => `${row.cells[0].textContent} ${row.cells[1].textContent}`,
        );
        return expected.every((e) => shown.includes(e));
      },
      { timeout: 30000, polling: 50 },
      codes.map((c) => `${c} submitted`),
    );
    assert.equal((await jobRows(page)).length, 6);
    assert.deepEqual(await restOfPage(page), before);
  });

  await t.test("checks are cheap when nothing changed and never overlap", async () => {
    // The scheduler's word that the last labels printed is news too: wait until it has come.
    await page.waitForFunction(
      () =>
        [...document.querySelectorAll("#jobs tr")].every(
          (row) => row.cells[4].textContent === "printed",
        ),
      { timeout: 30000, polling: 100 },
    );
    const start = await callLog(page);
    await new Promise((r) => setTimeout(r, 3500));
    const log = await callLog(page);
    const quiet = log.answers.recent_jobs.slice(start.answers.recent_jobs.length);
    assert.ok(quiet.length >= 2, `only ${quiet.length} checks in 3.5 s`);
    // Only the version comes back: no jobs are read or sent while nothing changes.
    assert.ok(
      quiet.every((a) => a.ok && a.value.recentJobs === null),
      JSON.stringify(quiet),
    );
    assert.equal(log.mostAtOnce.recent_jobs, 1);
    // The page's own reads of the whole state are not repeated either.
    assert.equal(log.calls.get_app_state ?? 0, start.calls.get_app_state ?? 0);
  });
});
