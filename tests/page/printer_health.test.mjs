// What the print system says after lp answered, as the seller sees it in the window: the saved
// printer's health above the job list (the show's: where the extension's labels go), a printer
// chosen in the form but not saved beside the printer list, and, in each row that went to CUPS,
// what became of the label; live, without a reload, through every redraw of the table and
// without taking the seller's focus. Then acting on it: cancelling our waiting labels (and
// nobody else's) and printing a row again.

import { test } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";

import { startCups, startBluez, scratchFolder } from "./page_support.mjs";
import {
  openSetupWindow,
  choose,
  clickAndWaitForStatus,
  press,
  refresh,
  printManually,
  programState,
  waitForText,
  waitForStatusChange,
  watchCalls,
  callLog,
  nativeRequest,
  text,
} from "./setup_page.mjs";
import {
  disableQueue,
  enableQueue,
  foreignJob,
  jobsNotDone,
  printLabel,
  choiceHealth,
  health,
  healthBecomes,
  outcome,
  outcomesBecome,
  jobsPicture,
} from "./spooler_support.mjs";

async function openWithOffice(t, queues = ["Office", "Other"]) {
  const cups = await startCups({ queues, defaultQueue: "Office" });
  t.after(() => cups.stop());
  const window = await openSetupWindow({ cups });
  t.after(window.close);
  await choose(window.page, "#printer", "Office");
  assert.deepEqual(await clickAndWaitForStatus(window.page, "#save"), ["Setup saved locally.", ""]);
  return { cups, ...window };
}

// Presses a button that asks first, checks the question, then confirms.
async function confirmWith(page, button, question) {
  await press(page, button);
  await page.waitForFunction(() => !document.getElementById("confirm").hidden, { polling: 100 });
  assert.equal(await text(page, "#confirmText"), question);
  await page.$eval("#status", (e) => (e.textContent = ""));
  await press(page, "#confirmYes");
  return waitForStatusChange(page, "");
}

test("the printer's health and each label's fate, followed live", async (t) => {
  const { cups, page, home } = await openWithOffice(t);

  await t.test("a ready printer", async () => {
    await healthBecomes(page, "Ready");
    const shown = await health(page);
    assert.equal(shown.printer, "Office", "named without the list's \"(default)\"");
    assert.equal(shown.level, "ok");
    assert.match(shown.tip, /^printer-state: idle$/m);
    assert.match(shown.tip, /^printer-is-accepting-jobs: true$/m);
    assert.equal(shown.canCancel, false);
    await jobsPicture(page, "ready");
  });

  await t.test("a label that printed", async () => {
    printLabel(home, cups, "F1");
    t.diagnostic(`shown printed after ${await outcomesBecome(page, ["F1"], "printed")} ms`);
    assert.match((await outcome(page, "F1")).tip, /^job-state: completed$/m);
  });

  await t.test("a paused queue: the labels wait and the health says why", async () => {
    disableQueue(cups, "Office");
    printLabel(home, cups, "P1");
    printLabel(home, cups, "P2");
    const waited = await healthBecomes(page, "Paused — 2 labels waiting");
    t.diagnostic(`the health line followed in ${waited} ms`);
    await outcomesBecome(page, ["P1", "P2"], "waiting — printer paused");
    const shown = await health(page);
    assert.equal(shown.level, "bad");
    assert.match(shown.tip, /^printer-state: stopped$/m);
    assert.match(shown.tip, /^printer-state-reasons: .*\bpaused\b/m);
    assert.equal(shown.canCancel, true);
    assert.match((await outcome(page, "P1")).tip, /^job-state: pending$/m);
    assert.equal((await outcome(page, "F1")).text, "printed", "a final row keeps its fate");
    await jobsPicture(page, "paused");

    enableQueue(cups, "Office");
    await outcomesBecome(page, ["P1", "P2"], "printed");
    await healthBecomes(page, "Ready");
  });

  await t.test("a queue that refuses jobs", async () => {
    await cups.reject("Office");
    await healthBecomes(page, "Not accepting labels");
    assert.match((await health(page)).tip, /^printer-is-accepting-jobs: false$/m);
    await jobsPicture(page, "rejecting");
    await cups.accept("Office");
    await healthBecomes(page, "Ready");
  });

  await t.test("the health line stays the saved printer's; the form's has its own", async () => {
    disableQueue(cups, "Office");
    printLabel(home, cups, "U1");
    await healthBecomes(page, "Paused — 1 label waiting");
    await choose(page, "#printer", "Other");
    await choiceHealth(page, "Ready — not saved yet; labels go to Office until it is saved.");
    const shown = await health(page);
    assert.deepEqual(
      [shown.printer, shown.text, shown.canCancel],
      ["Office", "Paused — 1 label waiting", true],
    );
    await jobsPicture(page, "unsaved-choice");
    disableQueue(cups, "Other");
    await choiceHealth(page, "Paused — not saved yet; labels go to Office until it is saved.");
    assert.equal(await page.$eval("#choiceHealth", (e) => e.className), "choice-health bad");
    enableQueue(cups, "Other");
    await choose(page, "#printer", "Office");
    await choiceHealth(page, null);
    enableQueue(cups, "Office");
    await outcomesBecome(page, ["U1"], "printed", 60000);
    await healthBecomes(page, "Ready");
  });

  await t.test("news changes rows in place: the seller's focus stays", async () => {
    await page.focus('#jobs tr[data-job-id] button');
    const focused = await page.evaluate(() => document.activeElement.dataset.jobId);
    disableQueue(cups, "Office");
    printLabel(home, cups, "Q1");
    await outcomesBecome(page, ["Q1"], "waiting — printer paused");
    enableQueue(cups, "Office");
    await outcomesBecome(page, ["Q1"], "printed");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.jobId), focused);
  });
});

test("what a driver, the queue or a shared printer did to a label", async (t) => {
  const { cups, page, home } = await openWithOffice(t, ["Office"]);

  await t.test("one job printed on four labels", async () => {
    await cups.behave({ pages: 4 });
    printLabel(home, cups, "M4");
    await outcomesBecome(page, ["M4"], "printed on 4 labels");
    assert.match((await outcome(page, "M4")).tip, /^job-media-sheets-completed: 4$/m);
  });

  await t.test("the driver finds the roll empty and stops the queue", async () => {
    await cups.behave({ exitStatus: 4, stateReasons: "+media-empty-error" });
    printLabel(home, cups, "E1");
    const waited = await healthBecomes(page, "Out of labels — 1 label waiting");
    t.diagnostic(`shown after ${waited} ms`);
    await outcomesBecome(page, ["E1"], "waiting — out of labels");
    assert.match((await health(page)).tip, /^printer-state-reasons: .*media-empty-error/m);
    await jobsPicture(page, "out-of-labels");
    // The seller loads a roll and resumes the queue; the driver finds labels again.
    await cups.behave({ stateReasons: "-media-empty-error" });
    enableQueue(cups, "Office");
    await outcomesBecome(page, ["E1"], "printed");
    await healthBecomes(page, "Ready");
  });

  await t.test("the printer cancels the job, or the job fails", async () => {
    await cups.behave({ exitStatus: 5 });
    printLabel(home, cups, "K1");
    await outcomesBecome(page, ["K1"], "cancelled — the test asked this job to be cancelled");
    await cups.behave({ exitStatus: 1 });
    printLabel(home, cups, "K2");
    await outcomesBecome(page, ["K2"], "aborted — the test asked this job to fail");
    assert.match((await outcome(page, "K2")).tip, /^job-state: aborted$/m);
    await jobsPicture(page, "cancelled-and-aborted");
    await cups.behave({});
  });

  await t.test("a shared printer whose computer is switched off", async () => {
    await cups.shop("Shop_Label", "Shared");
    await refresh(page);
    await choose(page, "#printer", "Shared");
    assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
    printLabel(home, cups, "S1");
    await outcomesBecome(page, ["S1"], "printed");
    await cups.stopShop();
    printLabel(home, cups, "S2");
    // CUPS's ipp backend keeps trying to hand the label on, and says why in its message.
    await healthBecomes(page, /^Printing: .+ — 1 label waiting$/, 40000);
    const shown = await health(page);
    t.diagnostic(`the health line says ${JSON.stringify(shown.text)}`);
    assert.equal(shown.level, "busy");
    assert.equal(shown.canCancel, true);
    assert.match((await outcome(page, "S2")).text, /^printing — .+/);
    await jobsPicture(page, "shared-printer-off");
  });
});

test("a saved queue that no longer exists is said until back or another is saved", async (t) => {
  const { cups, page } = await openWithOffice(t, ["Office", "Other"]);
  await healthBecomes(page, "Ready");

  await cups.removeQueue("Office");
  await healthBecomes(page, "no longer exists in the print system", 30000);
  let shown = await health(page);
  assert.equal(`${shown.printer} ${shown.text}`, "Office no longer exists in the print system");
  assert.deepEqual([shown.level, shown.canCancel], ["bad", false]);
  // The list no longer offers it; the form falls on another printer, which is not saved.
  await refresh(page);
  assert.equal((await health(page)).printer, "Office");
  await choiceHealth(page, "Ready — not saved yet; labels go to Office until it is saved.");
  await jobsPicture(page, "saved-queue-gone");

  await cups.addQueue("Office");
  await healthBecomes(page, "Ready", 30000);
  await cups.removeQueue("Office");
  await healthBecomes(page, "no longer exists in the print system", 30000);
  await choose(page, "#printer", "Other");
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
  await healthBecomes(page, "Ready", 30000);
  shown = await health(page);
  assert.equal(shown.printer, "Other");
  await choiceHealth(page, null);
});

test("every redraw of the table keeps each row's word on its label", async (t) => {
  const { cups, page, home } = await openWithOffice(t, ["Office"]);
  disableQueue(cups, "Office");
  printLabel(home, cups, "W1");
  await outcomesBecome(page, ["W1"], "waiting — printer paused", 30000);
  // Anything else W1's Result shows from now on, however briefly, is kept.
  await page.evaluate(() => {
    window.__lostWords = [];
    const body = document.getElementById("jobs");
    const look = () => {
      for (const row of body.rows) {
        const said = row.cells[4].textContent;
        if (row.cells[0].textContent === "W1" && said !== "waiting — printer paused") {
          window.__lostWords.push(said);
        }
      }
    };
    const everything = { subtree: true, childList: true, characterData: true };
    new MutationObserver(look).observe(body, everything);
  });
  const redraws = [
    ["Refresh printers", () => refresh(page)],
    ["a manual print", () => printManually(page, "W2")],
    ["a test label", () => clickAndWaitForStatus(page, "#test")],
  ];
  for (const [name, redraw] of redraws) {
    await redraw();
    t.diagnostic(`${name}: W1 kept its word`);
  }
  await outcomesBecome(page, ["W1", "W2", "A1"], "waiting — printer paused", 30000);
  assert.deepEqual(await page.evaluate(() => window.__lostWords), []);

  // The window's start: the page loaded afresh while the labels wait.
  await page.reload();
  await outcomesBecome(page, ["W1", "W2", "A1"], "waiting — printer paused", 30000);
  enableQueue(cups, "Office");
  await outcomesBecome(page, ["W1", "W2", "A1"], "printed", 60000);
});

test("the health line says automatic printing is paused; the badge stays as written", async (t) => {
  const { cups, page, home } = await openWithOffice(t, ["Office"]);
  await healthBecomes(page, "Ready");
  assert.equal(await page.$eval("#healthPaused", (e) => e.hidden), true);
  const pause = (paused) =>
    assert.equal(
      nativeRequest(home, { type: "set_paused", version: 1, paused }, { CUPS_SERVER: cups.server })
        .ok,
      true,
    );
  pause(true);
  await waitForText(page, "#healthPaused", "Automatic printing is paused");
  assert.equal(await page.$eval("#healthPaused", (e) => e.hidden), false);
  assert.equal(await text(page, "#readyBadge"), "Ready");
  assert.equal((await health(page)).text, "Ready");
  await jobsPicture(page, "automatic-printing-paused");
  // A save from the window keeps the pause, and the line stays.
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
  assert.equal(await text(page, "#healthPaused"), "Automatic printing is paused");
  pause(false);
  await page.waitForFunction(() => document.getElementById("healthPaused").hidden, {
    timeout: 30000,
    polling: 100,
  });
});

test("cancelling removes our waiting labels and nobody else's", async (t) => {
  const { cups, page, home } = await openWithOffice(t, ["Office"]);
  const scratch = scratchFolder();
  t.after(scratch.remove);
  disableQueue(cups, "Office");
  const before = foreignJob(cups, "Office", scratch.folder);
  printLabel(home, cups, "C1");
  printLabel(home, cups, "C2");
  const after = foreignJob(cups, "Office", scratch.folder);
  await healthBecomes(page, "Paused — 2 labels waiting");

  // Asked first; "Keep" does nothing.
  await press(page, "#cancelWaiting");
  await page.waitForFunction(() => !document.getElementById("confirm").hidden, { polling: 100 });
  await jobsPicture(page, "cancel-confirm");
  await press(page, "#confirmNo");
  assert.equal(jobsNotDone(cups, "Office").length, 4);

  const [said, cls] = await confirmWith(
    page,
    "#cancelWaiting",
    "Cancel the 2 labels of ours waiting on Office? Other print jobs stay.",
  );
  assert.deepEqual([said, cls], ["Cancelled 2 labels waiting.", ""]);
  await outcomesBecome(page, ["C1", "C2"], "cancelled");
  await healthBecomes(page, "Paused");
  assert.deepEqual(jobsNotDone(cups, "Office").sort(), [before, after].sort());
  await jobsPicture(page, "cancelled");

  enableQueue(cups, "Office");
  const printed = await cups.waitForJobs(2);
  assert.equal(printed, 2, "the other two jobs still print");
});

test("printing a row again", async (t) => {
  const { cups, page, home } = await openWithOffice(t, ["Office"]);
  printLabel(home, cups, "F24");
  await outcomesBecome(page, ["F24"], "printed");
  const [said, cls] = await confirmWith(
    page,
    '#jobs tr[data-job-id] button[data-code="F24"]',
    "Print F24 again? It is recorded as a reprint.",
  );
  assert.deepEqual([said, cls], ["F24 sent to the printer again.", ""]);
  await cups.waitForJobs(2);
  const jobs = (await programState(page)).recentJobs;
  assert.equal(jobs.length, 2);
  assert.match(jobs[0].jobId, /:reprint:/);
  assert.equal(jobs[0].code, "F24");
  await page.waitForFunction(() => document.querySelectorAll("#jobs tr").length === 2, {
    polling: 100,
  });
  await outcomesBecome(page, ["F24"], "printed");
});

test("the print system stops answering, then is gone", async (t) => {
  const { cups, page, home } = await openWithOffice(t, ["Office"]);
  printLabel(home, cups, "A1");
  await outcomesBecome(page, ["A1"], "printed");

  await cups.pause();
  try {
    t.diagnostic(`shown after ${await healthBecomes(page, "Not answering")} ms`);
    await jobsPicture(page, "not-answering");
  } finally {
    await cups.resume();
  }
  await healthBecomes(page, "Ready");

  await cups.stop();
  await healthBecomes(page, "Not answering");
  assert.equal((await outcome(page, "A1")).text, "printed", "rows keep the last word they had");
});

test("a queue behind a password: labels are refused, and the health line says so", async (t) => {
  const cups = await startCups({
    queues: ["Office", "Locked"],
    defaultQueue: "Office",
    passwordQueues: ["Locked"],
  });
  t.after(() => cups.stop());
  const { page, home, close } = await openSetupWindow({ cups });
  t.after(close);
  const refused = "asks for a password — labels are refused";

  await choose(page, "#printer", "Locked");
  await choiceHealth(page, `${refused} — not saved yet.`);
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
  await healthBecomes(page, refused);
  const shown = await health(page);
  assert.equal(shown.printer, "Locked");
  assert.equal(shown.level, "warn");
  assert.equal(shown.color, "rgb(128, 95, 16)", "in the warning colour");
  assert.match(shown.tip, /^printer-state-message: the print server asks for a password$/m);
  assert.equal(shown.canCancel, false);
  await jobsPicture(page, "password");

  // What the seller sees happen: the label is refused at once, and the line stays.
  const started = Date.now();
  const answer = nativeRequest(
    home,
    { type: "print_manual_label", version: 1, code: "F1", requestId: randomUUID() },
    { CUPS_SERVER: cups.server },
  );
  t.diagnostic(`refused after ${Date.now() - started} ms`);
  assert.equal(answer.code, "PRINT_UNCONFIRMED", JSON.stringify(answer));
  assert.match(answer.message, /^print submission failed: \/usr\/bin\/lp: Unauthorized/);
  assert.equal(await cups.finishedJobs(), 0);
  assert.equal((await health(page)).text, refused);

  // The server's other queue takes labels as before.
  await choose(page, "#printer", "Office");
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
  await healthBecomes(page, "Ready");
});

test("a print made while the window was closed is followed once it opens", async (t) => {
  const { cups, page, home, app } = await openWithOffice(t, ["Office"]);
  await watchCalls(page);
  await app.requestClose();
  await app.waitForWindow((w) => !w.visible);
  // What was under way when it closed has been answered.
  await page.waitForFunction(
    () => Object.values(window.__pelloraCallLog.underWay).every((n) => n === 0),
    { polling: 100 },
  );
  const asked = (log) => [log.calls.recent_jobs, log.calls.printer_status];
  const hiddenAt = asked(await callLog(page));

  printLabel(home, cups, "H1");
  await cups.waitForJobs(1);
  await new Promise((r) => setTimeout(r, 3000));
  assert.deepEqual(asked(await callLog(page)), hiddenAt, "a hidden window asks nothing");

  await app.chooseTrayItem("show");
  await app.waitForWindow((w) => w.visible);
  const followed = await outcomesBecome(page, ["H1"], "printed");
  t.diagnostic(`followed ${followed} ms after the window opened`);
});

test("a P21 says what it reported last, and nothing before its first label", async (t) => {
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const bluez = await startBluez([{ address: "AA:BB:CC:DD:EE:01", name: "NELKO P21" }]);
  t.after(() => bluez.stop());
  const { page, close } = await openSetupWindow({ cups, bluez });
  t.after(close);
  await choose(page, "#printer", "p21:AA:BB:CC:DD:EE:01");
  await choiceHealth(
    page,
    "No word from this P21 yet: it reports its state when a label prints — not saved yet.",
  );
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
  await healthBecomes(page, "No word from this P21 yet: it reports its state when a label prints");
  const shown = await health(page);
  assert.equal(shown.printer, "NELKO P21 (Bluetooth)");
  assert.equal(shown.level, "ok");
  assert.equal(shown.canCancel, false);
  await jobsPicture(page, "p21-no-word");
});
