// The fit check on the setup page: beside the paper size and under the label preview, what the
// chosen printer makes of a label of the chosen size, asked afresh whenever the printer, the size
// or the resolution changes and with each round of the printer's health (a driver changed under
// the same queue name), with the part the printer prints drawn on the preview, and said again
// when a test label goes out. The queues are real: the distribution's Brother QL and DYMO
// LabelWriter drivers and lprint behind a driverless queue, on the tests' private scheduler.

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";

import { startCups } from "./page_support.mjs";
import {
  openSetupWindow,
  choose,
  clickAndWaitForStatus,
  settledPreview,
  watchCalls,
} from "./setup_page.mjs";

const SCREENSHOT_DIR = process.env.PELLORA_PAGE_SCREENSHOTS ?? "";

// The Label card as the seller sees it.
async function keepCard(page, name) {
  if (!SCREENSHOT_DIR) return;
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const heading = await page.$("#labelHeading");
  const card = await heading.evaluateHandle((h) => h.closest(".card"));
  await card.asElement().screenshot({ path: join(SCREENSHOT_DIR, `fit-${name}-card.png`) });
}

// What the page shows of the fit, once it shows `words` beside the size and `detail` under the
// preview (each change asks afresh; earlier answers pass on the way).
async function fitShown(page, words, detail) {
  try {
    await page.waitForFunction(
      (w, d) => {
        const size = document.getElementById("fitSize");
        const under = document.getElementById("fitDetail");
        return !size.hidden && size.textContent === w && (d === null || under.textContent === d);
      },
      { timeout: 30000, polling: 100 },
      words,
      detail ?? null,
    );
  } catch (error) {
    const shown = await page.$eval("#fitSize", (e) => [e.hidden, e.textContent]);
    const under = await page.$eval("#fitDetail", (e) => e.textContent);
    throw new Error(
      `beside the size: ${JSON.stringify(shown)}, under the preview ${JSON.stringify(under)}; ` +
        `not ${JSON.stringify([words, detail])}`,
    );
  }
  return page.evaluate(() => {
    const area = document.getElementById("printableArea");
    const detail = document.getElementById("fitDetail");
    const percent = (side) => Number.parseFloat(area.style[side]);
    return {
      verdict: document.getElementById("fitSize").dataset.verdict,
      detail: detail.hidden ? null : detail.textContent,
      area: area.hidden
        ? null
        : { left: percent("left"), top: percent("top"), right: percent("right"), bottom: percent("bottom") },
    };
  });
}

test("the fit of the chosen label on the chosen printer", async (t) => {
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  await cups.addDriverQueue("Brother_QL", "ptouch:0/ppd/ptouch-driver/Brother-QL-800-ptouch-ql.ppd");
  await cups.addDriverQueue("DYMO_450", "dymo:0/cups/model/lw450.ppd", "Resolution=300dpi");
  await cups.addApplicationQueue("DYMO_lprint", "dymo_lw-450");
  const { page, close } = await openSetupWindow({ cups });
  t.after(close);
  await watchCalls(page);

  const cases = [
    {
      name: "whole",
      printer: "DYMO_450",
      paper: "2x1",
      dpi: "300",
      words: "Prints whole at true size",
      detail: "Prints whole at true size.",
      area: null,
    },
    {
      name: "cut",
      printer: "DYMO_450",
      paper: "3x2",
      dpi: "300",
      words: "Cut: 75 % of it fits the printer",
      detail:
        "The printer's head is 2.24 in (56.9 mm) wide: a 3 × 2 in label is cut to its left 2.24 in.",
      // The right quarter of the label is off the head.
      area: { left: 0, top: 0, right: 25.3, bottom: 0 },
    },
    {
      name: "shrunk",
      printer: "DYMO_lprint",
      paper: "2x1",
      dpi: "300",
      words: "The printer shrinks it to 59 %",
      detail:
        "The printer leaves 1 mm at the left and right and 5.25 mm at the top and bottom blank " +
        "and shrinks the label to 59 % to fit.",
      area: { left: 2, top: 20.7, right: 2, bottom: 20.7 },
    },
    {
      name: "refused",
      printer: "DYMO_lprint",
      paper: "4x2",
      dpi: "300",
      words: "This printer does not take this size",
      detail:
        "The printer does not take 4 × 2 in labels (it takes labels up to 2.31 in wide) and " +
        "cancels such a job.",
      area: null,
    },
    {
      name: "whole-other-resolution",
      printer: "Brother_QL",
      paper: "2x1",
      dpi: "203",
      words: "Prints whole at true size",
      detail:
        "Prints whole at true size. The printer prints at 300 dpi: set 300 dpi for the sharpest label.",
      area: null,
    },
    {
      name: "unknown",
      printer: "Office",
      paper: "2x1",
      dpi: "203",
      words: "Fit not checked",
      detail:
        "This queue does not say which label sizes it takes (a raw queue passes the label on " +
        "unchanged): print a test label to check.",
      area: null,
    },
  ];
  for (const c of cases) {
    await t.test(`${c.printer}, ${c.paper} at ${c.dpi} dpi: ${c.name}`, async () => {
      // Each change asks again; only the answer for the last one stays.
      await choose(page, "#printer", c.printer);
      await choose(page, "#paper", c.paper);
      await choose(page, "#dpi", c.dpi);
      const shown = await fitShown(page, c.words, c.detail);
      assert.equal(shown.verdict, c.name.startsWith("whole") ? "whole" : c.name);
      assert.equal(shown.detail, c.detail);
      if (c.area === null) {
        assert.equal(shown.area, null);
      } else {
        for (const side of ["left", "top", "right", "bottom"]) {
          assert.ok(
            Math.abs(shown.area[side] - c.area[side]) < 0.2,
            `${side}: ${shown.area[side]} % of the label, not ${c.area[side]}`,
          );
        }
      }
      await settledPreview(page);
      await keepCard(page, c.name);
    });
  }

  await t.test("the test label says it too", async () => {
    await choose(page, "#printer", "DYMO_lprint");
    await choose(page, "#paper", "2x1");
    await fitShown(page, "The printer shrinks it to 59 %");
    const [line, kind] = await clickAndWaitForStatus(page, "#test");
    assert.match(line, /^Test label submitted: request id is DYMO_lprint-\d+ \(1 file\(s\)\)$/);
    assert.equal(kind, "");
    await page.waitForFunction(() => !document.getElementById("testFit").hidden, {
      timeout: 30000,
      polling: 100,
    });
    const [said, verdict] = await page.$eval("#testFit", (e) => [e.textContent, e.dataset.verdict]);
    assert.equal(verdict, "shrunk");
    assert.equal(
      said,
      "The printer shrinks it to 59 %: The printer leaves 1 mm at the left and right and 5.25 mm " +
        "at the top and bottom blank and shrinks the label to 59 % to fit.",
    );
    await keepCard(page, "after-test-print");
    if (SCREENSHOT_DIR) {
      await page.evaluate(() => document.getElementById("testFit").scrollIntoView());
      await page.screenshot({ path: join(SCREENSHOT_DIR, "fit-test-print.png") });
    }
    // Another size makes that word stale.
    await choose(page, "#paper", "2x1");
    await choose(page, "#dpi", "203");
    assert.equal(await page.$eval("#testFit", (e) => e.hidden), true);
  });
});

test("the fit line follows a driver changed under the same queue name", async (t) => {
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const { page, close } = await openSetupWindow({ cups });
  t.after(close);
  await choose(page, "#printer", "Office");
  await choose(page, "#paper", "3x2");
  await choose(page, "#dpi", "300");
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
  await fitShown(page, "Fit not checked");

  // The raw queue becomes a DYMO LabelWriter 450 under the same name; nothing in the form moves.
  await cups.addDriverQueue("Office", "dymo:0/cups/model/lw450.ppd", "Resolution=300dpi");
  const started = Date.now();
  const shown = await fitShown(page, "Cut: 75 % of it fits the printer");
  t.diagnostic(`the new verdict showed ${Date.now() - started} ms after the driver changed`);
  assert.equal(shown.verdict, "cut");
  await keepCard(page, "driver-changed");
});
