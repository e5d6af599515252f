// The setup page stays usable for everyone: axe-core's WCAG 2.1 A and AA rules, run in the
// window's own web engine against the page as the seller meets it in each printer state (a
// ready printer, labels waiting in a paused queue with the cancel button and the rows' words, a
// printer chosen and not saved, the confirmation bar, automatic printing paused, the saved queue
// gone). A violation names its rule, its impact and the elements it was found on. The page is
// also walked by keyboard alone.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { makePng, scratchFolder, startCups } from "./page_support.mjs";
import {
  openSetupWindow,
  choose,
  clickAndWaitForStatus,
  nativeRequest,
  press,
  screenshot,
  waitForText,
} from "./setup_page.mjs";
import {
  choiceHealth,
  disableQueue,
  healthBecomes,
  outcomesBecome,
  printLabel,
} from "./spooler_support.mjs";

const AXE = readFileSync(
  join(dirname(fileURLToPath(import.meta.url)), "../desktop/node_modules/axe-core/axe.min.js"),
  "utf8",
);
const RULES = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];

// Runs the audit on the page as it is now; gives the violations (rule, impact, where) and how
// many rules passed.
async function audit(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE);
  return page.evaluate(async (tags) => {
    const result = await window.axe.run(document, {
      runOnly: { type: "tag", values: tags },
      resultTypes: ["violations"],
    });
    return {
      violations: result.violations.map((v) => ({
        rule: v.id,
        impact: v.impact,
        where: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary}`),
      })),
      passed: result.passes.length,
    };
  }, RULES);
}

test("the page passes the WCAG 2.1 A and AA rules in each printer state", async (t) => {
  const cups = await startCups({ queues: ["Office", "Other"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const { page, home, close } = await openSetupWindow({ cups });
  t.after(close);
  await choose(page, "#printer", "Office");
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);

  const states = [
    ["a ready printer", () => healthBecomes(page, "Ready")],
    [
      "labels waiting in a paused queue",
      async () => {
        disableQueue(cups, "Office");
        printLabel(home, cups, "P1");
        printLabel(home, cups, "P2");
        await healthBecomes(page, "Paused — 2 labels waiting", 30000);
        await outcomesBecome(page, ["P1", "P2"], "waiting — printer paused", 30000);
      },
    ],
    [
      "a printer chosen and not saved",
      async () => {
        await choose(page, "#printer", "Other");
        await choiceHealth(page, "Ready — not saved yet; labels go to Office until it is saved.");
      },
    ],
    [
      "the confirmation bar",
      async () => {
        await press(page, "#cancelWaiting");
        await page.waitForFunction(() => !document.getElementById("confirm").hidden, {
          polling: 100,
        });
      },
    ],
    [
      "automatic printing paused",
      async () => {
        await press(page, "#confirmNo");
        const paused = { type: "set_paused", version: 1, paused: true };
        assert.equal(nativeRequest(home, paused, { CUPS_SERVER: cups.server }).ok, true);
        await waitForText(page, "#healthPaused", "Automatic printing is paused");
      },
    ],
    [
      "the saved queue gone",
      async () => {
        await cups.removeQueue("Office");
        await healthBecomes(page, "no longer exists in the print system", 30000);
      },
    ],
  ];
  for (const [name, reach] of states) {
    await reach();
    const { violations, passed } = await audit(page);
    t.diagnostic(`${name}: ${passed} rules passed, ${violations.length} violated`);
    assert.deepEqual(violations, [], name);
  }
  await screenshot(page, "accessibility-last-state");
});

// Every control the page has, in the order it shows them, reached with Tab alone from the top,
// the logo chooser among them; Enter on the chooser opens the file dialog, and the file chosen
// there becomes the logo.
test("the keyboard reaches every control in the page's order and opens the logo chooser", async (t) => {
  const { page, close } = await openSetupWindow();
  t.after(close);
  // What a seller can operate: every enabled control that is shown, or is the chooser kept
  // out of sight inside its drop zone.
  const controls = await page.evaluate(() =>
    [...document.querySelectorAll("input, select, button, textarea, a[href]")]
      .filter((e) => !e.disabled && e.tabIndex >= 0)
      .filter((e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden")
      .map((e) => e.id || e.outerHTML.slice(0, 60)),
  );
  assert.ok(controls.includes("logo"), `the logo chooser is a control: ${controls}`);

  await page.evaluate(() => document.activeElement?.blur());
  const walked = [];
  for (let i = 0; i < controls.length + 5; i++) {
    await page.keyboard.press("Tab");
    const id = await page.evaluate(() => {
      const e = document.activeElement;
      return e && e !== document.body ? e.id || e.outerHTML.slice(0, 60) : null;
    });
    if (id === null || walked.includes(id)) break;
    walked.push(id);
  }
  assert.deepEqual(walked, controls, "Tab visits every control once, in the page's order");

  // The focused chooser shows it: its drop zone draws the focus ring.
  await page.focus("#logo");
  const ring = await page.$eval("#logoDrop", (e) => getComputedStyle(e).outlineStyle);
  assert.equal(ring, "solid");

  const png = makePng(200, 100, () => [20, 90, 40, 255]);
  const scratch = scratchFolder();
  t.after(scratch.remove);
  const file = join(scratch.folder, "logo.png");
  writeFileSync(file, png);
  const [chooser] = await Promise.all([page.waitForFileChooser({ timeout: 30000 }),
                                       page.keyboard.press("Enter")]);
  await chooser.accept([file]);
  await page.waitForFunction(() => !document.getElementById("logoPreview").hidden, {
    polling: 100,
    timeout: 30000,
  });
});
