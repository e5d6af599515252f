// The recent jobs table, filled by real prints: one accepted, one refused by the printer and
// one whose native host was killed in the middle of its print.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { randomUUID } from "node:crypto";

import { startCups } from "./page_support.mjs";
import {
  openSetupWindow,
  typeInto,
  choose,
  clickAndWaitForStatus,
  refresh,
  programState,
  jobRows,
  printManually,
  screenshot,
} from "./setup_page.mjs";
import { pelloraPath } from "../desktop/harness.mjs";

// Far from UTC and not by whole hours, so a time shown in UTC or unconverted shows up.
const TIME_ZONE = "Asia/Kolkata";

function childrenOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").split(" ").filter(Boolean);
  } catch {
    return [];
  }
}

// A browser-side print whose host process dies while lp waits on the scheduler: the job
// stays "submitting", with neither an error nor a spool reference.
async function printInterrupted(home, cups, code) {
  await cups.pause();
  const body = Buffer.from(
    JSON.stringify({ type: "print_manual_label", version: 1, code, requestId: randomUUID() }),
  );
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length, 0);
  const host = spawn(pelloraPath(), ["--native-host"], {
    env: { ...process.env, HOME: home, CUPS_SERVER: cups.server },
    stdio: ["pipe", "ignore", "inherit"],
  });
  const ended = new Promise((resolve) => host.once("exit", resolve));
  host.stdin.write(Buffer.concat([head, body]));
  const deadline = Date.now() + 30000;
  let lp = [];
  while ((lp = childrenOf(host.pid)).length === 0) {
    if (Date.now() > deadline) throw new Error("the native host never started lp");
    await new Promise((r) => setTimeout(r, 20));
  }
  host.kill("SIGKILL");
  await ended;
  for (const pid of lp) process.kill(Number(pid), "SIGKILL");
  await cups.resume();
}

test("recent jobs", async (t) => {
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const { page, home, close } = await openSetupWindow({ cups, env: { TZ: TIME_ZONE } });
  t.after(close);
  await choose(page, "#printer", "Office");
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);

  await printManually(page, "B7");
  await cups.reject("Office");
  await printManually(page, "C8");
  await cups.accept("Office");
  await printInterrupted(home, cups, "D9");
  await refresh(page);

  const rows = await jobRows(page);
  const records = (await programState(page)).recentJobs;
  assert.deepEqual(
    records.map((r) => [r.code, r.status]),
    [
      ["D9", "submitting"],
      ["C8", "uncertain"],
      ["B7", "submitted"],
    ],
  );

  await t.test("codes and statuses in the order received", () => {
    assert.deepEqual(
      rows.map((r) => r.slice(0, 2)),
      records.map((r) => [r.code, r.status]),
    );
  });

  await t.test("the message column", () => {
    const [interrupted, refused, printed] = rows.map((r) => r[3]);
    assert.equal(interrupted, "—");
    assert.equal(refused, records[1].error);
    assert.match(refused, /^print submission failed: .*not accepting jobs/);
    assert.equal(printed, records[2].spoolReference);
    assert.match(printed, /^request id is Office-\d+ \(1 file\(s\)\)$/);
  });

  await t.test("updated times in local time", () => {
    for (const [i, record] of records.entries()) {
      const shown = rows[i][2];
      const local = new Date(record.updatedAt);
      const parts = Object.fromEntries(
        new Intl.DateTimeFormat("en-US", {
          timeZone: TIME_ZONE,
          hourCycle: "h23",
          year: "numeric",
          day: "numeric",
          minute: "2-digit",
          second: "2-digit",
        })
          .formatToParts(local)
          .map((p) => [p.type, p.value]),
      );
      assert.notEqual(shown, record.updatedAt);
      assert.ok(shown.includes(parts.year), `${shown} lacks the year ${parts.year}`);
      assert.ok(
        shown.includes(`${parts.minute.padStart(2, "0")}:${parts.second.padStart(2, "0")}`),
        `${shown} is not ${record.updatedAt} in ${TIME_ZONE}`,
      );
    }
  });
  await screenshot(page, "jobs");
});
