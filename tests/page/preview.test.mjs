// The label preview in the Label card: the label exactly as the printer would receive it, for
// what the fields hold before anything is saved, compared with what a real print delivered.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { startCups, startBluez, makePng, readPng, scratchFolder } from "./page_support.mjs";
import {
  openSetupWindow,
  choose,
  typeInto,
  chooseFile,
  clickAndWaitForStatus,
  pageStatus,
  programState,
  printManually,
  text,
  value,
  watchCalls,
  callLog,
  settledPreview,
} from "./setup_page.mjs";

const SCREENSHOT_DIR = process.env.PELLORA_PAGE_SCREENSHOTS ?? "";
const P21 = { address: "AA:BB:CC:DD:EE:21", name: "NELKO P21" };

function pictureOf(dataUrl) {
  const prefix = "data:image/png;base64,";
  assert.ok(dataUrl.startsWith(prefix), `not a PNG data URL: ${dataUrl.slice(0, 40)}`);
  return readPng(Buffer.from(dataUrl.slice(prefix.length), "base64"));
}

// The preview card as the seller sees it, and the preview's own pixels beside it.
async function keepPicture(page, name, dataUrl) {
  if (!SCREENSHOT_DIR) return;
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const card = await page.$("#labelHeading");
  const section = await card.evaluateHandle((h) => h.closest(".card"));
  await section.asElement().screenshot({ path: join(SCREENSHOT_DIR, `preview-${name}-card.png`) });
  const prefix = "data:image/png;base64,";
  writeFileSync(
    join(SCREENSHOT_DIR, `preview-${name}-label.png`),
    Buffer.from(dataUrl.slice(prefix.length), "base64"),
  );
}

async function setLabelFields(page, { paper, dpi, scale = "100", offsetX = "0", offsetY = "0" }) {
  if (paper !== undefined) await choose(page, "#paper", paper);
  if (dpi !== undefined) await choose(page, "#dpi", dpi);
  await typeInto(page, "#scale", scale);
  await typeInto(page, "#offsetX", offsetX);
  await typeInto(page, "#offsetY", offsetY);
}

function logoFile(folder) {
  const path = join(folder, "logo.png");
  // A dark ring on transparent ground: its edges go grey after resampling, its middle white.
  writeFileSync(
    path,
    makePng(120, 120, (x, y) => {
      const r = Math.hypot(x - 60, y - 60);
      return r > 30 && r < 55 ? [20, 40, 30, 255] : [0, 0, 0, 0];
    }),
  );
  return path;
}

const labelsFolder = (home) => join(home, ".local", "share", "pellora", "labels");
const leftInLabels = (home) =>
  existsSync(labelsFolder(home)) ? readdirSync(labelsFolder(home)) : [];

test("the preview is the label the printer receives", async (t) => {
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const scratch = scratchFolder();
  t.after(scratch.remove);
  const tmp = join(scratch.folder, "tmp");
  mkdirSync(tmp);
  const { page, home, close } = await openSetupWindow({ cups, env: { TMPDIR: tmp } });
  t.after(close);
  await watchCalls(page);
  await choose(page, "#printer", "Office");
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
  let printed = 0;

  // Prints the A1 test label (which saves the fields first) and compares what the queue
  // received with the preview shown just before.
  async function printAndCompare(preview) {
    const [message] = await clickAndWaitForStatus(page, "#test");
    assert.match(message, /^Test label submitted: /);
    printed += 1;
    await cups.waitForJobs(printed);
    const received = readPng(await cups.jobDocument(printed));
    const shown = pictureOf(preview.src);
    assert.deepEqual([shown.width, shown.height], [received.width, received.height]);
    assert.ok(Buffer.from(shown.grey()).equals(Buffer.from(received.grey())), "pixels differ");
  }

  // Previewing alone: nothing saved, nothing printed, nothing recorded, no file anywhere.
  async function assertNothingWritten(saved) {
    const state = await programState(page);
    assert.deepEqual(state.settings, saved);
    assert.equal(state.recentJobs.length, printed);
    assert.equal(await cups.finishedJobs(), printed);
    assert.deepEqual(leftInLabels(home), []);
    assert.deepEqual(
      readdirSync(tmp).filter((name) => name.startsWith("pellora-preview")),
      [],
    );
  }

  const first = await settledPreview(page);
  assert.equal(first.shown, true);
  assert.deepEqual([first.stale, first.note], [false, ""]);
  const firstPicture = pictureOf(first.src);
  assert.deepEqual([firstPicture.width, firstPicture.height], [406, 203]);
  assert.equal(
    await page.$eval("#labelPreview", (img) => `${img.naturalWidth}x${img.naturalHeight}`),
    "406x203",
  );
  // Shrunk by the page only when the card is narrower than the label.
  const fits = await page.$eval("#labelPreview", (img) => {
    const box = img.getBoundingClientRect();
    const card = img.closest(".card-body").getBoundingClientRect();
    return box.right <= card.right + 0.5 && box.width > 0;
  });
  assert.ok(fits, "the preview overflows its card");

  const cases = [
    { name: "2x1-203", fields: { paper: "2x1", dpi: "203" }, size: [406, 203], print: true },
    {
      name: "2x1-300-calibrated",
      fields: { paper: "2x1", dpi: "300", scale: "97.5", offsetX: "-2", offsetY: "1.5" },
      size: [600, 300],
      print: true,
    },
    { name: "3x2-203", fields: { paper: "3x2", dpi: "203" }, size: [609, 406] },
    { name: "4x2-300", fields: { paper: "4x2", dpi: "300" }, size: [1200, 600] },
    { name: "40x14mm-203", fields: { paper: "p21", dpi: "203" }, size: [320, 112] },
    { name: "2x1-203-logo", logo: true, fields: { paper: "2x1", dpi: "203" }, size: [406, 203] },
    { name: "3x2-203-logo", fields: { paper: "3x2", dpi: "203" }, size: [609, 406], print: true },
    {
      name: "4x2-300-logo",
      fields: { paper: "4x2", dpi: "300", scale: "104", offsetY: "-3" },
      size: [1200, 600],
      print: true,
    },
    {
      // The P21's label size on a system printer: that printer receives the grey label.
      name: "40x14mm-203-logo",
      fields: { paper: "p21", dpi: "203", offsetX: "3" },
      size: [320, 112],
      print: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const saved = (await programState(page)).settings;
      await setLabelFields(page, c.fields);
      if (c.logo) {
        // Chosen, not saved: the preview shows it at once all the same.
        const withoutLogo = await settledPreview(page);
        await chooseFile(page, logoFile(scratch.folder));
        await page.waitForFunction(() => !document.getElementById("logoPreview").hidden);
        const withLogo = await settledPreview(page);
        assert.notEqual(withLogo.src, withoutLogo.src);
      }
      const preview = await settledPreview(page);
      assert.deepEqual([preview.shown, preview.stale, preview.note], [true, false, ""]);
      const picture = pictureOf(preview.src);
      assert.deepEqual([picture.width, picture.height], c.size);
      await keepPicture(page, c.name, preview.src);
      await assertNothingWritten(saved);
      if (c.print) await printAndCompare(preview);
    });
  }

  await t.test("one preview at a time, and not one per keystroke", async () => {
    await settledPreview(page);
    const before = await callLog(page);
    await page.focus("#scale");
    await page.keyboard.down("Control");
    await page.keyboard.press("KeyA");
    await page.keyboard.up("Control");
    await page.keyboard.type("101.5");
    await settledPreview(page);
    const typed = await callLog(page);
    assert.ok(
      typed.calls.preview_label - before.calls.preview_label <= 2,
      `${typed.calls.preview_label - before.calls.preview_label} previews for one typed number`,
    );
    // Changes that keep coming while previews of the largest label are under way.
    for (let i = 0; i < 12; i += 1) {
      await choose(page, "#paper", i % 2 ? "4x2" : "3x2");
      await choose(page, "#dpi", i % 3 ? "300" : "203");
      await new Promise((r) => setTimeout(r, 40 + 35 * (i % 5)));
    }
    await choose(page, "#paper", "4x2");
    await choose(page, "#dpi", "300");
    const last = await settledPreview(page);
    const log = await callLog(page);
    assert.equal(log.mostAtOnce.preview_label, 1);
    const picture = pictureOf(last.src);
    assert.deepEqual([picture.width, picture.height], [1200, 600], "the last change wins");
  });
});

test("a value the program refuses keeps the last good preview, dimmed, with the reason", async (t) => {
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const { page, close } = await openSetupWindow({ cups });
  t.after(close);
  await watchCalls(page);
  await choose(page, "#printer", "Office");
  const good = await settledPreview(page);
  const saved = (await programState(page)).settings;
  // Lines the preview must leave alone.
  await page.$eval("#status", (e) => (e.textContent = "status before"));
  await page.$eval("#manualStatus", (e) => (e.textContent = "manual before"));

  const cases = [
    // A cleared number field is read as 0.
    { field: "#scale", typed: "", note: "Scale must be between 95% and 105%" },
    { field: "#scale", typed: "105.5", note: "Scale must be between 95% and 105%" },
    { field: "#offsetX", typed: "3.1", note: "Calibration offsets must be between -3mm and 3mm" },
    { field: "#offsetY", typed: "-4", note: "Calibration offsets must be between -3mm and 3mm" },
  ];
  for (const { field, typed, note } of cases) {
    await t.test(`${field} ${JSON.stringify(typed)}`, async () => {
      const restore = await value(page, field);
      await typeInto(page, field, typed);
      const refused = await settledPreview(page);
      assert.deepEqual(refused, { ...good, stale: true, note });
      if (field === "#scale" && typed === "") await keepPicture(page, "refused", refused.src);
      await typeInto(page, field, restore);
      assert.deepEqual(await settledPreview(page), good);
    });
  }
  assert.equal(await text(page, "#status"), "status before");
  assert.equal(await text(page, "#manualStatus"), "manual before");
  assert.deepEqual((await programState(page)).settings, saved);
  assert.equal(await cups.finishedJobs(), 0);
  const refusals = (await callLog(page)).answers.preview_label.filter((a) => !a.ok);
  assert.ok(refusals.length >= cases.length);
});

test("the preview shows the code typed for a manual print, else A1", async (t) => {
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const { page, close } = await openSetupWindow({ cups });
  t.after(close);
  await watchCalls(page);
  await choose(page, "#printer", "Office");
  assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
  const a1 = await settledPreview(page);

  await typeInto(page, "#manualCode", "f #024");
  const typed = await settledPreview(page);
  assert.notEqual(typed.src, a1.src);
  assert.deepEqual([typed.stale, typed.note], [false, ""]);
  await keepPicture(page, "manual-F024", typed.src);
  // What the printer then receives for that code is exactly the preview.
  assert.equal(await printManually(page, "f #024"), "F024 已提交，1 张。");
  await cups.waitForJobs(1);
  const received = readPng(await cups.jobDocument(1));
  assert.ok(Buffer.from(pictureOf(typed.src).grey()).equals(Buffer.from(received.grey())));

  // Codes the manual print would refuse are no error here: the preview falls back to A1.
  for (const code of ["FF24", "F", "24", ""]) {
    await typeInto(page, "#manualCode", code);
    assert.deepEqual(await settledPreview(page), a1, code);
  }
  assert.deepEqual(await pageStatus(page), ["Setup saved locally.", ""]);
});

test("for a NELKO P21 the preview is the one-bit picture it prints", async (t) => {
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const bluez = await startBluez([P21]);
  t.after(() => bluez.stop());
  const scratch = scratchFolder();
  t.after(scratch.remove);
  const { page, close } = await openSetupWindow({ cups, bluez });
  t.after(close);
  await watchCalls(page);
  await choose(page, "#printer", `p21:${P21.address}`);

  for (const logo of [false, true]) {
    await t.test(logo ? "with a logo" : "without a logo", async () => {
      if (logo) {
        await chooseFile(page, logoFile(scratch.folder));
        await page.waitForFunction(() => !document.getElementById("logoPreview").hidden);
      }
      await typeInto(page, "#manualCode", "F24");
      const preview = await settledPreview(page);
      assert.deepEqual([preview.shown, preview.stale, preview.note], [true, false, ""]);
      const picture = pictureOf(preview.src);
      // 284 × 96: the 40 × 14 mm label resampled to the printed area, then thresholded.
      assert.deepEqual([picture.width, picture.height], [284, 96]);
      const levels = new Set(picture.grey());
      assert.deepEqual([...levels].sort((a, b) => a - b), [0, 255]);
      await keepPicture(page, logo ? "p21-logo" : "p21", preview.src);
    });
  }
});
