// The tray warns mid-show: when the saved printer stops, stops accepting, does not answer while
// labels of ours wait, or no longer exists, the icon changes and one notification says what and
// which printer (once per trouble that lasted, not per label, however often the printer
// blinks); the icon goes back once the printer has been back a while. The window is closed to
// the tray meanwhile, as during a show.
//
// What the tray was told is read from the record the program keeps when
// PELLORA_TEST_TRAY_RECORD names a file; the notification itself is also looked for on the X
// screen (without a notification service on D-Bus, Qt draws it as a balloon by the icon;
// tray_notices.test.mjs has the service). Every wait is for a state, with room for a busy
// machine.

import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { randomUUID } from "node:crypto";

import { startCups, scratchFolder } from "./page_support.mjs";
import { openSetupWindow, choose, clickAndWaitForStatus, nativeRequest } from "./setup_page.mjs";
import { cupsTool, disableQueue, enableQueue, printLabel } from "./spooler_support.mjs";
import { balloons, notices, records, recordsUntil, screenshotScreen } from "./tray_support.mjs";

// Saves another printer the way the window does, while the window stays closed.
async function savePrinter(page, printerName) {
  const saved = await page.evaluate(async (name) => {
    const state = await window.__PELLORA__.invoke("get_app_state", {});
    const settings = { ...state.settings, printerName: name };
    return (await window.__PELLORA__.invoke("save_settings", { settings })).settings.printerName;
  }, printerName);
  assert.equal(saved, printerName);
}

test("the tray warns once per trouble and clears when the printer is back", async (t) => {
  const scratch = scratchFolder();
  t.after(scratch.remove);
  const record = join(scratch.folder, "tray.jsonl");
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const { page, home, app, close } = await openSetupWindow({
    cups,
    env: { PELLORA_TEST_TRAY_RECORD: record },
  });
  t.after(close);
  await choose(page, "#printer", "Office");
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
  await app.requestClose();
  await app.waitForWindow((w) => !w.visible);

  await t.test("a paused queue with our labels waiting: one notice for all of them", async () => {
    disableQueue(cups, "Office");
    for (const code of ["T1", "T2", "T3"]) printLabel(home, cups, code);
    const seen = await recordsUntil(record, (s) => notices(s).length > 0, "notice");
    assert.deepEqual(seen[0], { icon: "warning", tooltip: "Office: paused" }, "the icon at once");
    const { body, ...rest } = notices(seen)[0];
    assert.deepEqual(rest, { icon: "warning", tooltip: "Office: paused", title: "Office: paused" });
    // What was known when it was sent: the labels the print system had said were waiting by
    // then, or none yet.
    assert.match(
      body,
      /^Labels wait in the queue until the printer is back\.( [1-3] labels? waiting\.)?$/,
    );
    const balloon = await (async () => {
      const deadline = Date.now() + 30000;
      while (Date.now() < deadline) {
        const found = balloons(app.display);
        if (found.length) return found;
        await new Promise((r) => setTimeout(r, 100));
      }
      return [];
    })();
    assert.equal(balloon.length, 1, "the notification is on screen");
    await screenshotScreen(app, "tray-paused");
    // More labels and more looks later, still the one notice.
    printLabel(home, cups, "T4");
    await new Promise((r) => setTimeout(r, 6000));
    assert.equal(notices(records(record)).length, 1, JSON.stringify(records(record)));
  });

  await t.test("the printer is back: the icon clears", async () => {
    enableQueue(cups, "Office");
    const seen = await recordsUntil(record, (s) => s.at(-1).icon === "normal", "clearing");
    assert.deepEqual(seen.at(-1), { icon: "normal", tooltip: "" });
    assert.equal(notices(seen).length, 1);
    await cups.waitForJobs(4, 180000);
  });

  await t.test("the same trouble later is news again", async () => {
    disableQueue(cups, "Office");
    printLabel(home, cups, "T5");
    const seen = await recordsUntil(record, (s) => notices(s).length === 2, "second notice");
    assert.equal(notices(seen)[1].title, "Office: paused");
    enableQueue(cups, "Office");
    await recordsUntil(record, (s) => s.at(-1).icon === "normal", "clearing");
  });

  await t.test("a queue that stops accepting while a label of ours prints", async () => {
    await cups.behave({ delayMs: 8000 });
    printLabel(home, cups, "T6");
    await cups.reject("Office");
    const seen = await recordsUntil(record, (s) => notices(s).length === 3, "refusing notice");
    assert.equal(notices(seen)[2].title, "Office: not accepting labels");
    await cups.accept("Office");
    await recordsUntil(record, (s) => s.at(-1).icon === "normal", "clearing");
    await cups.behave({});
  });

  await t.test("a shared printer whose computer is off: a label waits more than 30 s", async () => {
    await cups.shop("Shop_Label", "Shared");
    await savePrinter(page, "Shared");
    await cups.stopShop();
    printLabel(home, cups, "T7");
    const seen = await recordsUntil(record, (s) => notices(s).length === 4, "notice");
    const notice = notices(seen)[3];
    assert.equal(notice.title, "Shared: labels are waiting");
    const waited =
      /^A label has waited (\d+) seconds to print\. The printer says: .+\. 1 label waiting\.$/.exec(
        notice.body,
      );
    assert.ok(waited && Number(waited[1]) > 30, notice.body);
    await screenshotScreen(app, "tray-shared-printer-off");
    // Back to the printer on this computer: the stuck label waits on a queue not watched now.
    await savePrinter(page, "Office");
    cupsTool(cups, "/usr/bin/cancel", ["-a", "Shared"]);
    await recordsUntil(record, (s) => s.at(-1).icon === "normal", "clearing");
  });

  await t.test("the print system stops answering while labels wait", async () => {
    disableQueue(cups, "Office");
    printLabel(home, cups, "T8");
    await recordsUntil(record, (s) => notices(s).length === 5, "paused notice");
    await cups.pause();
    try {
      const seen = await recordsUntil(record, (s) => notices(s).length === 6, "notice");
      assert.equal(notices(seen)[5].title, "Office: the print system is not answering");
      await screenshotScreen(app, "tray-not-answering");
    } finally {
      await cups.resume();
    }
    enableQueue(cups, "Office");
    await recordsUntil(record, (s) => s.at(-1).icon === "normal", "clearing");
  });

  await t.test("the saved queue is gone: told once, until back or another is saved", async () => {
    // Labels sent to it are refused at once: nothing of ours waits, the refusals wake the watch.
    const refusedLabel = (code) =>
      assert.equal(
        nativeRequest(
          home,
          { type: "print_manual_label", version: 1, code, requestId: randomUUID() },
          { CUPS_SERVER: cups.server },
        ).ok,
        false,
      );
    await cups.removeQueue("Office");
    for (const code of ["G1", "G2", "G3"]) refusedLabel(code);
    const seen = await recordsUntil(record, (s) => notices(s).length === 7, "notice");
    const notice = notices(seen)[6];
    assert.deepEqual(notice, {
      icon: "warning",
      tooltip: "Office no longer exists in the print system",
      title: "Office no longer exists in the print system",
      body: "Labels cannot print until it is added again or another printer is saved.",
    });
    await screenshotScreen(app, "tray-saved-queue-gone");
    await cups.addQueue("Office");
    await recordsUntil(record, (s) => s.at(-1).icon === "normal", "clearing");
    await cups.removeQueue("Office");
    refusedLabel("G4");
    await recordsUntil(record, (s) => notices(s).length === 8, "notice");
    await cups.addQueue("Other");
    await savePrinter(page, "Other");
    await recordsUntil(record, (s) => s.at(-1).icon === "normal", "clearing");
    assert.equal(notices(records(record)).length, 8);
  });
});

// A queue that stops accepting refuses our next label at once: nothing of ours is left pending,
// so the warning rests on the watch telling the saved queue's health even then.
test(
  "a queue that stops accepting mid-show warns at the first refused label",
  async (t) => {
    const scratch = scratchFolder();
    t.after(scratch.remove);
    const record = join(scratch.folder, "tray.jsonl");
    const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
    t.after(() => cups.stop());
    const { page, home, app, close } = await openSetupWindow({
      cups,
      env: { PELLORA_TEST_TRAY_RECORD: record },
    });
    t.after(close);
    await choose(page, "#printer", "Office");
    assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
    await app.requestClose();
    await app.waitForWindow((w) => !w.visible);

    await cups.reject("Office");
    const refused = nativeRequest(
      home,
      { type: "print_manual_label", version: 1, code: "R1", requestId: randomUUID() },
      { CUPS_SERVER: cups.server },
    );
    assert.equal(refused.ok, false);
    const seen = await recordsUntil(record, (s) => notices(s).length === 1, "notice");
    assert.equal(notices(seen)[0].title, "Office: not accepting labels");
    await cups.accept("Office");
    await recordsUntil(record, (s) => s.at(-1).icon === "normal", "clearing");
  },
);
