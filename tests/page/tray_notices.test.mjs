// The tray's notifications with a notification service on the session bus: the real thing on a
// private bus (python-dbusmock's notification daemon), with dbus-monitor counting the Notify
// calls it was sent. The notice is the service's to show, not a balloon of Qt's own; a scheduler
// that blinks off for a few seconds at a time is told of once it stays off, and only once
// however often it blinks afterwards; the notice is taken down once it is back for good. Every
// wait is for a state.

import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";

import { startCups, scratchFolder, startNotificationService } from "./page_support.mjs";
import { openSetupWindow, choose, clickAndWaitForStatus } from "./setup_page.mjs";
import { balloons, notices, records, recordsUntil } from "./tray_support.mjs";

test("notifications go to the desktop's notification service, once per trouble", async (t) => {
  const service = await startNotificationService();
  t.after(service.stop);
  const scratch = scratchFolder();
  t.after(scratch.remove);
  const record = join(scratch.folder, "tray.jsonl");
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const { page, app, close } = await openSetupWindow({
    cups,
    env: { PELLORA_TEST_TRAY_RECORD: record, DBUS_SESSION_BUS_ADDRESS: service.address },
  });
  t.after(close);
  await choose(page, "#printer", "Office");
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
  // The window stays open, so the watch keeps looking at the scheduler with nothing waiting.
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const blink = async (offMs) => {
    await cups.pause();
    await sleep(offMs);
    await cups.resume();
  };
  // Off long enough that a look is sure to find it off (a look gives up after 3 s, and looks
  // are 2 s apart), short of the 10 s a trouble must last to be news.
  for (let i = 0; i < 5; i++) {
    await blink(7000);
    await sleep(5000);
  }
  assert.ok(
    records(record).some((r) => r.tooltip === "Office: the print system is not answering"),
    "the icon showed the blinks",
  );
  assert.deepEqual(notices(records(record)), [], "a blink heals within the grace");
  assert.deepEqual(service.notifies(), []);

  await cups.pause();
  try {
    await recordsUntil(record, (s) => notices(s).length === 1, "notice");
  } finally {
    await cups.resume();
  }
  for (let i = 0; i < 3; i++) {
    await sleep(5000);
    await blink(7000);
  }
  const deadline = Date.now() + 30000;
  while (service.notifies().length === 0 && Date.now() < deadline) await sleep(100);
  const told = service.notifies();
  assert.equal(told.length, 1, JSON.stringify(told));
  assert.equal(told[0].summary, "Office: the print system is not answering");
  assert.match(
    told[0].body,
    /^Labels cannot reach the printer until it answers again\.$/,
  );
  assert.equal(notices(records(record)).length, 1);
  assert.deepEqual(balloons(app.display), [], "no balloon of Qt's own beside the service's");

  // Once the printer stays back, the notice of its trouble is taken down, once.
  const back = (s) => s.length > 0 && s[s.length - 1].icon === "normal";
  await recordsUntil(record, back, "the icon back", 90000);
  const closeDeadline = Date.now() + 30000;
  while (service.closes().length === 0 && Date.now() < closeDeadline) await sleep(100);
  await sleep(2000);
  const closed = service.closes();
  assert.equal(closed.length, 1, `CloseNotification calls: ${JSON.stringify(closed)}`);
  assert.ok(closed[0] > 0, "the notice's own number");
});
