// The printer card and the fields that follow the printer, with printers from a real CUPS
// scheduler and a P21 paired through BlueZ.

import { test } from "node:test";
import assert from "node:assert/strict";

import { startCups, startBluez } from "./page_support.mjs";
import {
  openSetupWindow,
  printerEntries,
  value,
  disabled,
  text,
  className,
  choose,
  clickAndWaitForStatus,
  refresh,
  pageStatus,
  programState,
  screenshot,
} from "./setup_page.mjs";

const P21 = "p21:AA:BB:CC:DD:EE:01";

async function labelFields(page) {
  return {
    paper: await value(page, "#paper"),
    dpi: await value(page, "#dpi"),
    paperLocked: await disabled(page, "#paper"),
    dpiLocked: await disabled(page, "#dpi"),
  };
}

test("a default system printer and a paired P21", async (t) => {
  const cups = await startCups({ queues: ["Office", "Label_Writer"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const bluez = await startBluez([{ address: "AA:BB:CC:DD:EE:01", name: "NELKO P21" }]);
  t.after(() => bluez.stop());
  const { page, close } = await openSetupWindow({ cups, bluez });
  t.after(close);

  await t.test("lists every printer, the default marked, nothing chosen yet", async () => {
    // In the program's order: the scheduler's (by name), then the paired P21s.
    assert.deepEqual(await printerEntries(page), [
      { value: "Label_Writer", text: "Label_Writer", marked: false },
      { value: "Office", text: "Office (default)", marked: false },
      { value: P21, text: "NELKO P21 (Bluetooth)", marked: false },
    ]);
    assert.equal(await text(page, "#readyBadge"), "Setup needed");
    assert.equal(await className(page, "#readyBadge"), "badge");
    assert.deepEqual(await labelFields(page), {
      paper: "2x1",
      dpi: "203",
      paperLocked: false,
      dpiLocked: false,
    });
    await screenshot(page, "printers-fresh");
  });

  await t.test("choosing the P21 forces its label size and resolution", async () => {
    await choose(page, "#paper", "4x2");
    await choose(page, "#dpi", "300");
    await choose(page, "#printer", P21);
    assert.deepEqual(await labelFields(page), {
      paper: "p21",
      dpi: "203",
      paperLocked: true,
      dpiLocked: true,
    });
  });

  await t.test("a saved P21 comes back selected and locked", async () => {
    assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
    const saved = (await programState(page)).settings;
    assert.equal(saved.printerName, P21);
    assert.ok(Math.abs(saved.paperWidthIn - 40 / 25.4) < 1e-6, `width ${saved.paperWidthIn}`);
    assert.ok(Math.abs(saved.paperHeightIn - 14 / 25.4) < 1e-6, `height ${saved.paperHeightIn}`);
    assert.equal(saved.dpi, 203);

    assert.deepEqual(await refresh(page), ["Refreshing printers...", ""]);
    const entries = await printerEntries(page);
    assert.deepEqual(
      entries.map((e) => e.marked),
      [false, false, true],
    );
    assert.equal(await value(page, "#printer"), P21);
    assert.deepEqual(await labelFields(page), {
      paper: "p21",
      dpi: "203",
      paperLocked: true,
      dpiLocked: true,
    });
    assert.equal(await text(page, "#readyBadge"), "Ready");
    assert.equal(await className(page, "#readyBadge"), "badge ready");
    await screenshot(page, "printers-p21");
  });

  await t.test("switching back to a system printer unlocks without changing", async () => {
    await choose(page, "#printer", "Office");
    assert.deepEqual(await labelFields(page), {
      paper: "p21",
      dpi: "203",
      paperLocked: false,
      dpiLocked: false,
    });
    await choose(page, "#paper", "3x2");
    await choose(page, "#dpi", "300");
    assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
    const saved = (await programState(page)).settings;
    assert.deepEqual(
      [saved.printerName, saved.paperWidthIn, saved.paperHeightIn, saved.dpi],
      ["Office", 3, 2, 300],
    );
  });
});

test("no printer at all", async (t) => {
  const cups = await startCups({ queues: [] });
  t.after(() => cups.stop());
  const bluez = await startBluez([]);
  t.after(() => bluez.stop());
  const { page, close } = await openSetupWindow({ cups, bluez });
  t.after(close);

  assert.deepEqual(await printerEntries(page), [
    { value: "", text: "No system printers found", marked: false },
  ]);
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
  assert.equal((await programState(page)).settings.printerName, null);
  assert.equal(await text(page, "#readyBadge"), "Setup needed");
  assert.equal(await className(page, "#readyBadge"), "badge");
  await screenshot(page, "printers-none");
});

test("the saved printer is gone from the list", async (t) => {
  const cups = await startCups({ queues: ["Office", "Label_Writer"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const { page, close } = await openSetupWindow({ cups });
  t.after(close);

  await choose(page, "#printer", "Label_Writer");
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
  await cups.removeQueue("Label_Writer");
  assert.deepEqual(await refresh(page), ["Refreshing printers...", ""]);

  assert.deepEqual(await printerEntries(page), [
    { value: "Office", text: "Office (default)", marked: false },
  ]);
  assert.equal(await value(page, "#printer"), "Office");
  // What the list shows is what a save stores.
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
  assert.equal((await programState(page)).settings.printerName, "Office");
});

test("a failed reload keeps what the page showed", async (t) => {
  const cups = await startCups({ queues: ["Office", "Label_Writer"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const { page, close } = await openSetupWindow({ cups });
  t.after(close);
  const before = await printerEntries(page);

  await cups.stop();
  const [message, cls] = await refresh(page);
  // The refresh text is replaced by the program's own failure text, as an error.
  assert.match(message, /^unable to enumerate printers: ./);
  assert.equal(cls, "error");
  assert.deepEqual(
    (await printerEntries(page)).filter((e) => e.value !== "\u0000"),
    before,
  );
  assert.deepEqual(await pageStatus(page), [message, "error"]);
  await screenshot(page, "printers-load-failed");
});
