// What the tray tests share: the record of what the tray was told (the program appends one line
// of JSON per change when PELLORA_TEST_TRAY_RECORD names a file), waiting on it for a state, and
// what is on the X screen (the tray and Qt's own balloon).

import { existsSync, readFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { execFileSync } from "node:child_process";

const SCREENSHOT_DIR = process.env.PELLORA_PAGE_SCREENSHOTS ?? "";

export function records(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

export async function recordsUntil(file, test, what, timeoutMs = 90000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const seen = records(file);
    if (test(seen)) return seen;
    if (Date.now() > deadline) {
      const told = JSON.stringify(seen);
      throw new Error(`no ${what} within ${timeoutMs} ms; the tray was told ${told}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The whole X screen (the tray and the notification), kept when screenshots are asked for.
export async function screenshotScreen(app, name) {
  if (!SCREENSHOT_DIR) return;
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await app.screenshotScreen(join(SCREENSHOT_DIR, `${name}.png`));
}

export const notices = (seen) => seen.filter((r) => r.title !== undefined);

// Windows of the program on the X screen other than the setup window and big enough to read:
// the balloon Qt draws for a notification.
export function balloons(display) {
  const out = execFileSync("xwininfo", ["-root", "-children"], {
    env: { ...process.env, DISPLAY: display },
    encoding: "utf8",
  });
  return out
    .split("\n")
    .filter((l) => /\("[^"]*" "Pellora"\)/.test(l) && !l.includes('"Pellora Setup"'))
    .map((l) => /^\s+(0x[0-9a-f]+)/.exec(l)?.[1])
    .filter(Boolean)
    .filter((id) => {
      const info = execFileSync("xwininfo", ["-id", id], {
        env: { ...process.env, DISPLAY: display },
        encoding: "utf8",
      });
      const width = Number(/Width: (\d+)/.exec(info)?.[1] ?? 0);
      return /IsViewable/.test(info) && width > 40;
    });
}
