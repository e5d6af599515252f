// A stored logo the page must not load as it is (an SVG the extension saved), and a page whose
// process dies under the window. Before: the page loaded a 2.4 KB SVG of nested <use> in its
// <img>; the web engine's page process grew to 3.9 GB and died at every start of the window,
// which stayed blank grey.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";

import { startCups, makePng, readPng } from "./page_support.mjs";
import { openSetupWindow, clickAndWaitForStatus, nativeRequest, text } from "./setup_page.mjs";

const SVG_NS = "xmlns='http://www.w3.org/2000/svg'";
const HALF_BLACK =
  `<svg ${SVG_NS} width='40' height='20'><rect width='20' height='20' fill='black'/>` +
  "<rect x='20' width='20' height='20' fill='white'/></svg>";

// 40 levels, each drawing the level below twice.
function useFanOut() {
  let defs = "<rect id='a0' width='1' height='1'/>";
  for (let i = 1; i <= 40; i++) {
    defs += `<g id='a${i}'><use href='#a${i - 1}'/><use href='#a${i - 1}' x='1'/></g>`;
  }
  return `<svg ${SVG_NS} width='64' height='64'><defs>${defs}</defs><use href='#a40'/></svg>`;
}

const svgUrl = (svg) => "data:image/svg+xml;base64," + Buffer.from(svg).toString("base64");

const SETTINGS = {
  printerName: "Office", paperWidthIn: 2, paperHeightIn: 1, dpi: 203, offsetXMm: 0, offsetYMm: 0,
  scalePercent: 100, logoData: null, paused: false, prefixes: ["F"],
};

function logoCard(page) {
  return page.evaluate(() => {
    const image = document.getElementById("logoPreview");
    return {
      shown: !image.hidden,
      src: image.getAttribute("src") ?? "",
      note: document.getElementById("logoNote").textContent,
    };
  });
}

// The logo as the extension reads it back: what is stored.
function storedLogo(home, env) {
  const answer = nativeRequest(home, { type: "get_setup", version: 1 }, env);
  assert.equal(answer.ok, true, JSON.stringify(answer).slice(0, 200));
  return answer.setup.settings.logoData;
}

// The web engine's page (renderer) processes under the program.
function pageProcesses(root) {
  const table = execFileSync("ps", ["-eo", "pid=,ppid=,args="], { encoding: "utf8" })
    .trim()
    .split("\n")
    .map((line) => line.trim().split(/\s+/))
    .map(([pid, ppid, ...args]) => ({ pid: Number(pid), ppid: Number(ppid), args: args.join(" ") }));
  const ours = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of table) {
      if (!ours.has(p.pid) && ours.has(p.ppid)) {
        ours.add(p.pid);
        grew = true;
      }
    }
  }
  return table.filter((p) => ours.has(p.pid) && p.args.includes("--type=renderer"));
}

test("stored logos the page must not load as they are", async (t) => {
  const cups = await startCups({ queues: ["Office"], defaultQueue: "Office" });
  t.after(() => cups.stop());
  const env = { CUPS_SERVER: cups.server };

  // Each case stores its logo through the extension's save, then opens a window on it.
  async function windowOn(logoData) {
    const opened = await openSetupWindow({ cups });
    t.after(opened.close);
    const saved = nativeRequest(
      opened.home, { type: "save_setup", version: 1, settings: { ...SETTINGS, logoData } }, env);
    assert.equal(saved.ok, true, JSON.stringify(saved).slice(0, 200));
    await opened.page.reload();
    await opened.page.waitForFunction(
      () => !document.getElementById("logoPreview").hidden ||
        document.getElementById("logoNote").textContent !== "",
      { timeout: 60000, polling: 100 },
    );
    return opened;
  }

  await t.test("an SVG is shown as the program draws it, and a save keeps the SVG", async () => {
    const { page, home } = await windowOn(svgUrl(HALF_BLACK));
    const card = await logoCard(page);
    assert.equal(card.note, "");
    assert.match(card.src, /^data:image\/png;/);
    const png = readPng(Buffer.from(card.src.slice(card.src.indexOf(",") + 1), "base64"));
    assert.deepEqual([png.width, png.height], [40, 20]);
    assert.ok(png.rgba(2, 10)[0] < 10 && png.rgba(37, 10)[0] > 245, "black left, white right");

    assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
    assert.equal(storedLogo(home, env), svgUrl(HALF_BLACK));
  });

  await t.test("the 2.4 KB <use> fan-out leaves a working window and a note", async () => {
    const fanOut = svgUrl(useFanOut());
    const { page, home, app } = await windowOn(fanOut);
    const card = await logoCard(page);
    assert.equal(card.shown, false);
    assert.match(card.note, /^The stored logo cannot be drawn: SVG error: /);
    assert.equal(pageProcesses(app.process.pid).length, 1, "the page process is alive");
    assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
    assert.equal(storedLogo(home, env), fanOut);
  });

  await t.test("a page process that dies is replaced, and the page comes back without the logo",
    async () => {
      const png = "data:image/png;base64," +
        makePng(30, 10, () => [200, 20, 20, 255]).toString("base64");
      const { page, home, app } = await windowOn(png);
      assert.equal((await logoCard(page)).src, png);
      const [renderer] = pageProcesses(app.process.pid);
      process.kill(renderer.pid, "SIGKILL");

      // The page is gone for a moment: calls into it fail until the new one has loaded.
      const note = "The page stopped while showing the stored logo and was loaded again without it.";
      const deadline = Date.now() + 60000;
      while ((await logoCard(page).catch(() => null))?.note !== note) {
        assert.ok(Date.now() < deadline, `no page with the note; stderr: ${app.stderr()}`);
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      assert.equal((await logoCard(page)).shown, false);
      assert.match(
        app.stderr(),
        /the setup page's process ended \(it was killed, exit code \d+\); loading it again without/,
      );
      assert.notEqual(await text(page, "#printer"), "", "the rest of the page is back");

      // The page holds only a stand-in, so its save keeps the stored logo.
      assert.deepEqual(await clickAndWaitForStatus(page, "#save"), ["Setup saved locally.", ""]);
      assert.equal(storedLogo(home, env), png);
    });
});
