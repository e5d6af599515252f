// Saving the setup, the test label and the diagnostics export, against the program's own
// validation and a real CUPS scheduler.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";

import { startCups } from "./page_support.mjs";
import {
  openSetupWindow,
  typeInto,
  value,
  choose,
  clickAndWaitForStatus,
  refresh,
  programState,
  nativeRequest,
  jobRows,
  screenshot,
} from "./setup_page.mjs";

test("the setup as typed reaches the store", async (t) => {
  const cups = await startCups({ queues: ["Office", "Label_Writer"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const { page, home, close } = await openSetupWindow({ cups });
  t.after(close);

  // The extension paused printing and narrowed the prefixes; the page must send both back
  // untouched.
  const env = { CUPS_SERVER: cups.server };
  assert.equal(nativeRequest(home, { type: "set_paused", version: 1, paused: true }, env).ok, true);
  assert.equal(
    nativeRequest(home, { type: "set_prefixes", version: 1, prefixes: ["I", "F"] }, env).ok,
    true,
  );
  await refresh(page);

  await choose(page, "#printer", "Label_Writer");
  await choose(page, "#paper", "3x2");
  await choose(page, "#dpi", "300");
  await typeInto(page, "#scale", "101.5");
  await typeInto(page, "#offsetX", "-1.5");
  await typeInto(page, "#offsetY", "2.5");
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);

  const saved = (await programState(page)).settings;
  assert.deepEqual(saved, {
    ...saved,
    printerName: "Label_Writer",
    paperWidthIn: 3,
    paperHeightIn: 2,
    dpi: 300,
    scalePercent: 101.5,
    offsetXMm: -1.5,
    offsetYMm: 2.5,
    logoData: null,
    paused: true,
  });
  assert.deepEqual([...saved.prefixes].sort(), ["F", "I"]);

  // What the page shows after the save is the program's answer.
  assert.deepEqual(
    [
      await value(page, "#paper"),
      await value(page, "#dpi"),
      await value(page, "#scale"),
      await value(page, "#offsetX"),
      await value(page, "#offsetY"),
    ],
    ["3x2", "300", "101.5", "-1.5", "2.5"],
  );
  await screenshot(page, "settings-saved");
});

test("a save the program refuses", async (t) => {
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const { page, close } = await openSetupWindow({ cups });
  t.after(close);
  await choose(page, "#printer", "Office");
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);

  const cases = [
    // A cleared number field is sent as 0.
    { field: "#scale", typed: "", message: "Scale must be between 95% and 105%" },
    { field: "#scale", typed: "94.5", message: "Scale must be between 95% and 105%" },
    { field: "#offsetX", typed: "3.1", message: "Calibration offsets must be between -3mm and 3mm" },
  ];
  for (const { field, typed, message } of cases) {
    await t.test(`${field} ${JSON.stringify(typed)}`, async () => {
      const before = (await programState(page)).settings;
      await typeInto(page, field, typed);
      assert.deepEqual(await clickAndWaitForStatus(page, "#save"), [message, "error"]);
      await screenshot(page, "settings-refused");
      // A refused save prints nothing either.
      assert.deepEqual(await clickAndWaitForStatus(page, "#test"), [message, "error"]);
      assert.deepEqual((await programState(page)).settings, before);
      assert.equal(await cups.finishedJobs(), 0);
      await refresh(page);
    });
  }
});

test("test label and diagnostics", async (t) => {
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const { page, home, close } = await openSetupWindow({ cups });
  t.after(close);

  await t.test("the test label saves what is on screen first", async () => {
    await choose(page, "#printer", "Office");
    await choose(page, "#paper", "4x2");
    const [message, cls] = await clickAndWaitForStatus(page, "#test");
    assert.match(message, /^Test label submitted: request id is Office-\d+ \(1 file\(s\)\)$/);
    assert.equal(cls, "");
    await cups.waitForJobs(1);
    const state = await programState(page);
    assert.deepEqual(
      [state.settings.printerName, state.settings.paperWidthIn, state.settings.paperHeightIn],
      ["Office", 4, 2],
    );
    // The page reloads after the print, so the job is listed.
    await page.waitForFunction(() => document.querySelectorAll("#jobs tr").length === 1);
    const [[code, status]] = await jobRows(page);
    assert.deepEqual([code, status], ["A1", "submitted"]);
    await screenshot(page, "test-label-submitted");
  });

  // Before: the page sent back the pause and the prefixes it loaded, so the save undid a pause
  // the extension set meanwhile and the next label of the paused show printed.
  await t.test("a pause set by the extension meanwhile survives Save and the test label", async () => {
    const env = { CUPS_SERVER: cups.server };
    const send = (request) => nativeRequest(home, { version: 1, ...request }, env);
    assert.equal(send({ type: "set_paused", paused: true }).status, "paused");
    assert.equal(send({ type: "set_prefixes", prefixes: ["Q"] }).ok, true);
    // No reload: the page still holds "not paused" and A to G.
    assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
    assert.equal(send({ type: "get_status" }).status, "paused");
    assert.match((await clickAndWaitForStatus(page, "#test"))[0], /^Test label submitted: /);
    const job = { jobId: "S1:Q1", showId: "S1", listingId: "L1", groupPrefix: "Q", sequence: "1",
                  code: "Q1", detectedAt: "2026-01-01T00:00:00Z" };
    assert.equal(send({ type: "print_random_label", job }).code, "PRINTING_PAUSED");
    const { paused, prefixes } = (await programState(page)).settings;
    assert.deepEqual({ paused, prefixes }, { paused: true, prefixes: ["Q"] });
    assert.equal(send({ type: "set_paused", paused: false }).status, "ready");
  });

  await t.test("a test label the printer refuses", async () => {
    await cups.reject("Office");
    const [message, cls] = await clickAndWaitForStatus(page, "#test");
    assert.match(message, /^print submission failed: .*not accepting jobs/);
    assert.equal(cls, "error");
    await cups.accept("Office");
  });

  await t.test("diagnostics", async () => {
    const [message, cls] = await clickAndWaitForStatus(page, "#diagnostics");
    const prefix = "Diagnostics exported to ";
    assert.ok(message.startsWith(prefix), message);
    assert.equal(cls, "");
    const path = message.slice(prefix.length);
    assert.ok(path.startsWith(home), `${path} lies outside ${home}`);
    assert.ok(existsSync(path), `${path} was not written`);
    await screenshot(page, "diagnostics-exported");
  });
});
