// Choosing the seller logo: the page shrinks it, flattens it onto white and keeps it until
// the next save; files that are too large or not images change nothing.

import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { randomBytes } from "node:crypto";

import { startCups, makePng, pngFromDataUrl, scratchFolder } from "./page_support.mjs";
import {
  openSetupWindow,
  choose,
  chooseFile,
  clickAndWaitForStatus,
  refresh,
  pageStatus,
  programState,
  screenshot,
} from "./setup_page.mjs";

const TWO_MB = 2 * 1024 * 1024;
const BLUE = [20, 60, 200, 255];
const CLEAR = [0, 0, 0, 0];

// Left half fully transparent, right half opaque blue.
const halfClear = (width) => (x) => (x < width / 2 ? CLEAR : BLUE);

async function preview(page) {
  return page.$eval("#logoPreview", (img) => ({
    shown: !img.hidden,
    src: img.getAttribute("src") ?? "",
  }));
}

// Chooses a file and waits until the preview or the status line changed.
async function chooseLogo(page, path) {
  const before = await preview(page);
  await page.$eval("#status", (e) => {
    e.textContent = "";
    e.className = "";
  });
  await chooseFile(page, path);
  await page.waitForFunction(
    (src) =>
      (document.getElementById("logoPreview").getAttribute("src") ?? "") !== src ||
      document.getElementById("status").textContent !== "",
    { timeout: 30000 },
    before.src,
  );
  return preview(page);
}

test("logo choice", async (t) => {
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const { page, close } = await openSetupWindow({ cups });
  t.after(close);
  const scratch = scratchFolder();
  t.after(scratch.remove);
  const file = (name, bytes) => {
    const path = join(scratch.folder, name);
    writeFileSync(path, bytes);
    return path;
  };
  await choose(page, "#printer", "Office");

  assert.deepEqual(await preview(page), { shown: false, src: "" });

  const sizes = [
    { source: [3000, 1000], result: [400, 133] },
    { source: [1000, 3000], result: [133, 400] },
    { source: [401, 401], result: [400, 400] },
    { source: [200, 100], result: [200, 100] },
    { source: [1, 1], result: [1, 1] },
  ];
  for (const { source, result } of sizes) {
    const [w, h] = source;
    await t.test(`${w} × ${h} becomes ${result.join(" × ")} on white`, async () => {
      const path = file(`logo-${w}x${h}.png`, makePng(w, h, halfClear(w)));
      const shown = await chooseLogo(page, path);
      assert.deepEqual(await pageStatus(page), ["", ""]);
      assert.equal(shown.shown, true);
      const png = pngFromDataUrl(shown.src);
      assert.deepEqual([png.width, png.height], result);
      const middle = Math.floor(png.height / 2);
      if (png.width > 1) {
        assert.deepEqual(png.rgba(0, middle), [255, 255, 255, 255], "transparent became white");
        assert.deepEqual(png.rgba(png.width - 1, middle), BLUE);
      }
    });
  }
  await screenshot(page, "logo-chosen");

  await t.test("with no stored logo a reload clears the preview", async () => {
    // The preview shows what a save would store, and the reload dropped the unsaved choice.
    await refresh(page);
    assert.deepEqual(await preview(page), { shown: false, src: "" });
    assert.equal((await programState(page)).settings.logoData, null);
  });

  await t.test("a file dropped on the zone counts as chosen", async () => {
    const png = makePng(300, 150, halfClear(300)).toString("base64");
    await page.$eval(
      "#logoDrop",
      (zone, base64) => {
        const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
        const files = new DataTransfer();
        files.items.add(new File([bytes], "dropped.png", { type: "image/png" }));
        zone.dispatchEvent(new DragEvent("drop", { dataTransfer: files, bubbles: true, cancelable: true }));
      },
      png,
    );
    await page.waitForFunction(() => !document.getElementById("logoPreview").hidden);
    const dropped = pngFromDataUrl((await preview(page)).src);
    assert.deepEqual([dropped.width, dropped.height], [300, 150]);
  });

  await t.test("a chosen logo is stored by the next save", async () => {
    const shown = await chooseLogo(page, file("stored.png", makePng(200, 100, halfClear(200))));
    assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
    assert.equal((await programState(page)).settings.logoData, shown.src);
    // Reloading shows the stored logo.
    await refresh(page);
    assert.deepEqual(await preview(page), shown);
  });

  await t.test("a chosen logo that was not saved is dropped by a reload", async () => {
    const stored = await preview(page);
    const unsaved = await chooseLogo(page, file("unsaved.png", makePng(50, 50, () => BLUE)));
    assert.notEqual(unsaved.src, stored.src);
    await refresh(page);
    assert.deepEqual(await preview(page), stored);
    assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
    assert.equal((await programState(page)).settings.logoData, stored.src);
  });

  await t.test("the file size limit", async () => {
    const atLimit = makePng(64, 64, () => BLUE, { totalBytes: TWO_MB });
    const accepted = await chooseLogo(page, file("at-limit.png", atLimit));
    assert.deepEqual(await pageStatus(page), ["", ""]);
    assert.deepEqual([pngFromDataUrl(accepted.src).width, accepted.shown], [64, true]);

    const overLimit = makePng(32, 32, () => CLEAR, { totalBytes: TWO_MB + 1 });
    const after = await chooseLogo(page, file("over-limit.png", overLimit));
    assert.deepEqual(await pageStatus(page), ["Logo must be smaller than 2 MB.", "error"]);
    assert.deepEqual(after, accepted);
    await screenshot(page, "logo-too-large");
  });

  const refusals = [
    {
      name: "a file that is no image",
      bytes: () => Buffer.from("this is not a picture\n"),
      message: (m) => assert.ok(m.length > 0),
    },
    {
      // Noise does not compress: as a 400 × 400 PNG it is far above the stored limit.
      name: "a logo too detailed to store",
      bytes: () => {
        const noise = randomBytes(400 * 400 * 3);
        return makePng(400, 400, (x, y) => {
          const at = (y * 400 + x) * 3;
          return [noise[at], noise[at + 1], noise[at + 2], 255];
        });
      },
      message: (m) => assert.equal(m, "Error: Choose a simpler logo."),
    },
  ];
  for (const { name, bytes, message } of refusals) {
    await t.test(`${name} changes nothing`, async () => {
      const before = await preview(page);
      const after = await chooseLogo(page, file(`${name.replaceAll(" ", "-")}.png`, bytes()));
      const [text, cls] = await pageStatus(page);
      message(text);
      assert.equal(cls, "error");
      assert.deepEqual(after, before);
      // Nor does the next save store it.
      await clickAndWaitForStatus(page, "#save");
      assert.equal((await programState(page)).settings.logoData, before.src);
    });
  }
});
