// The manual-print card: what the seller may type, what reaches the printer, and what the
// card says about it.

import { test } from "node:test";
import assert from "node:assert/strict";

import { startCups } from "./page_support.mjs";
import {
  openSetupWindow,
  typeInto,
  value,
  text,
  disabled,
  choose,
  clickAndWaitForStatus,
  press,
  programState,
  waitForText,
  jobRows,
  printManually,
  screenshot,
} from "./setup_page.mjs";

const REFUSED_HINT = "请输入字母＋1–12 位数字，例如 F24 或 I1。";

async function openWithOffice(t) {
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const { page, close } = await openSetupWindow({ cups });
  t.after(close);
  await choose(page, "#printer", "Office");
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
  return { cups, page };
}

test("manual codes", async (t) => {
  const { cups, page } = await openWithOffice(t);
  let printed = 0;

  const accepted = [
    [" f 24 ", "F24"],
    ["F#24", "F24"],
    ["f #024", "F024"],
    ["i1", "I1"],
    ["Z 123456789012", "Z123456789012"],
  ];
  for (const [typed, code] of accepted) {
    await t.test(`${JSON.stringify(typed)} prints ${code}`, async () => {
      assert.equal(await printManually(page, typed), `${code} 已提交，1 张。`);
      assert.equal(await value(page, "#manualCode"), code);
      printed += 1;
      await cups.waitForJobs(printed);
      // The page reloaded after the print: the new job heads the table.
      const [first] = await jobRows(page);
      assert.deepEqual(first.slice(0, 2), [code, "submitted"]);
    });
  }
  await screenshot(page, "manual-submitted");

  const refused = ["FF24", "24", "F", "F" + "1".repeat(13), "F-24", "F 2 4", "Ｆ24", "F２4"];
  for (const typed of refused) {
    await t.test(`${JSON.stringify(typed)} is refused without a call`, async () => {
      const jobsBefore = (await programState(page)).recentJobs.length;
      assert.equal(await printManually(page, typed), REFUSED_HINT);
      assert.equal(await value(page, "#manualCode"), typed);
      assert.equal((await programState(page)).recentJobs.length, jobsBefore);
      assert.equal(await cups.finishedJobs(), printed);
    });
  }
  await screenshot(page, "manual-refused");
});

test("a print the program refuses", async (t) => {
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  // No printer saved yet: the program answers ok false.
  const { page, close } = await openSetupWindow({ cups });
  t.after(close);

  assert.equal(await printManually(page, "F24"), "打印失败：Select a printer first");
  assert.equal(await disabled(page, "#manualPrint"), false);
  assert.equal(await cups.finishedJobs(), 0);
  // The page status line is not the card's.
  assert.equal(await text(page, "#status"), "");
  await screenshot(page, "manual-refused-by-program");
});

test("one print at a time", async (t) => {
  const { cups, page } = await openWithOffice(t);

  // A frozen scheduler keeps lp, and so the print, waiting.
  await cups.pause();
  let resumed = false;
  t.after(() => (resumed ? undefined : cups.resume()));
  await typeInto(page, "#manualCode", "F25");
  await press(page, "#manualPrint");
  await waitForText(page, "#manualStatus", "正在打印 F25…");
  assert.equal(await disabled(page, "#manualPrint"), true);
  await screenshot(page, "manual-under-way");

  // Enter in the field and a direct submit of the form both land while the print runs.
  await page.focus("#manualCode");
  await page.keyboard.press("Enter");
  await page.$eval("#manualPrintForm", (form) => form.requestSubmit());
  assert.equal(await text(page, "#manualStatus"), "正在打印 F25…");

  await cups.resume();
  resumed = true;
  await page.waitForFunction(() => !document.getElementById("manualPrint").disabled, {
    timeout: 30000,
  });
  assert.equal(await text(page, "#manualStatus"), "F25 已提交，1 张。");
  await cups.waitForJobs(1);
  const codes = (await programState(page)).recentJobs.map((job) => job.code);
  assert.deepEqual(codes, ["F25"]);
  assert.equal(await cups.finishedJobs(), 1);
});
