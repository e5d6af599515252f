// The window on the screens sellers have: a small laptop screen and a common one, each with a
// panel that reserves its strip, and a large screen at scale 2, under a window manager that
// frames the window. The window keeps its own size where that fits the free area, else takes
// the largest that fits, and its frame and title bar are inside the free area either way.
// Set PELLORA_DESKTOP_SCREENSHOTS to a folder to keep a picture of each screen.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import * as harness from "./harness.mjs";

const execFileP = promisify(execFile);
const SCREENSHOTS = process.env.PELLORA_DESKTOP_SCREENSHOTS ??
  join(harness.buildDir(), "tests", "desktop-screenshots");

async function xOut(display, program, args) {
  const { stdout } = await execFileP(program, args, {
    env: { ...process.env, DISPLAY: display },
    timeout: 10000,
  });
  return stdout;
}

// The setup window as the X server has it under a window manager (which puts it inside a frame
// window of its own): its inner area on the screen and the frame the manager drew around it.
async function framedWindow(display) {
  const ids = (await xOut(display, "xdotool", ["search", "--name", `^${harness.WINDOW_TITLE}$`])
    .catch(() => "")).split("\n").filter(Boolean);
  for (const id of ids) {
    const info = await xOut(display, "xwininfo", ["-id", id]);
    if (!/Map State:\s+IsViewable/.test(info)) continue;
    const n = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
    const extents = /= (\d+), (\d+), (\d+), (\d+)/.exec(
      await xOut(display, "xprop", ["-id", id, "_NET_FRAME_EXTENTS"]));
    if (!extents) continue;
    const [left, right, top, bottom] = extents.slice(1).map(Number);
    return {
      x: n("Absolute upper-left X"),
      y: n("Absolute upper-left Y"),
      width: n("Width"),
      height: n("Height"),
      frame: { left, right, top, bottom },
    };
  }
  return null;
}

async function workArea(display) {
  const out = await xOut(display, "xprop", ["-root", "_NET_WORKAREA"]);
  const [x, y, width, height] = /= (\d+), (\d+), (\d+), (\d+)/.exec(out).slice(1).map(Number);
  return { x, y, width, height };
}

const CASES = [
  { name: "1024 x 600 with a panel", width: 1024, height: 600, scale: 1,
    picture: "screen-1024x600-panel.png" },
  { name: "1366 x 768 with a panel", width: 1366, height: 768, scale: 1,
    picture: "screen-1366x768-panel.png" },
  { name: "1920 x 1080 at scale 2", width: 1920, height: 1080, scale: 2,
    picture: "screen-1920x1080-scale2.png" },
  { name: "1280 x 1024, room to spare", width: 1280, height: 1024, scale: 1 },
];

test("the window fits the screen it opens on, frame and title bar inside", async (t) => {
  for (const c of CASES) {
    await t.test(c.name, async () => {
      const display = await harness.startDisplay({
        width: c.width, height: c.height, panel: true, windowManager: true,
      });
      const app = await harness.launch({
        display,
        env: c.scale === 1 ? {} : { QT_SCALE_FACTOR: String(c.scale) },
      });
      try {
        const free = await workArea(display.name);
        assert.ok(free.y >= 32, `the panel's strip is kept free: ${JSON.stringify(free)}`);
        // The window is placed again once its frame is known: wait for a frame inside.
        const inside = (w) => w && w.x - w.frame.left >= free.x && w.y - w.frame.top >= free.y &&
          w.x + w.width + w.frame.right <= free.x + free.width &&
          w.y + w.height + w.frame.bottom <= free.y + free.height;
        let last = null;
        const deadline = Date.now() + 30000;
        while (!inside(last) && Date.now() < deadline) {
          last = await framedWindow(display.name);
          if (!inside(last)) await new Promise((r) => setTimeout(r, 200));
        }
        assert.ok(inside(last), `frame inside ${JSON.stringify(free)}: ${JSON.stringify(last)}`);
        assert.ok(last.frame.top > 0, "the window manager drew a title bar");

        // Its own size where that fits, else as large as the free area allows.
        const room = {
          width: free.width - last.frame.left - last.frame.right,
          height: free.height - last.frame.top - last.frame.bottom,
        };
        const wanted = { width: 760 * c.scale, height: 720 * c.scale };
        for (const side of ["width", "height"]) {
          const expected = Math.min(wanted[side], room[side]);
          assert.ok(Math.abs(last[side] - expected) <= c.scale,
            `${side} ${last[side]}, expected ${expected}`);
        }
        assert.equal(await app.page.evaluate(() => document.readyState), "complete");
        if (c.picture) {
          mkdirSync(SCREENSHOTS, { recursive: true });
          await app.screenshotScreen(join(SCREENSHOTS, c.picture));
        }
      } finally {
        await app.close();
        await display.stop();
      }
    });
  }
});
