// The page's five commands, called from script inside the real window against a private CUPS
// scheduler, and the page's security policy.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";

import * as harness from "./harness.mjs";

// The tests' private scheduler, run by the helper program the page tests build
// (tests/page/cups_server.cpp): it prints "ready SOCKET" and stops at the end of its input.
async function startCups(queues) {
  const helper = join(harness.buildDir(), "tests", "pellora_page_cups_server");
  const child = spawn(helper, [`--default=${queues[0]}`, ...queues], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`the CUPS helper ended with ${code}`)));
  });
  const match = /^ready (.+)$/.exec(first);
  assert.ok(match, `unexpected line from the CUPS helper: ${first}`);
  return {
    server: match[1],
    stop: () =>
      new Promise((resolve) => {
        child.once("exit", resolve);
        child.stdin.end();
      }),
  };
}

let cups;
let app;

before(async () => {
  cups = await startCups(["Office"]);
  app = await harness.launch({ cupsServer: cups.server });
});

after(async () => {
  await app?.close();
  await cups?.stop();
});

const state = async () => {
  const answer = await app.invoke("get_app_state", {});
  assert.ok(answer.ok, answer.error);
  return answer.value;
};

test("get_app_state without arguments gives the state in the program's member order", async () => {
  const answer = await app.page.evaluate(() =>
    window.__PELLORA__.invoke("get_app_state").then(
      (value) => ({ ok: true, value, keys: Object.keys(value) }),
      (error) => ({ ok: false, error }),
    ),
  );
  assert.ok(answer.ok, answer.error);
  // The window's own member last: why a stored logo is not shown, or null.
  assert.deepEqual(answer.keys, ["settings", "printers", "recentJobs", "logoNote"]);
  assert.equal(answer.value.logoNote, null);
  assert.deepEqual(
    Object.keys(answer.value.settings),
    ["printerName", "paperWidthIn", "paperHeightIn", "dpi", "offsetXMm", "offsetYMm",
     "scalePercent", "logoData", "paused", "prefixes"],
  );
  assert.deepEqual(answer.value.printers.map((p) => p.name), ["Office"]);
  assert.deepEqual(answer.value.recentJobs, []);
});

test("commands answer with their results or their exact rejections", async () => {
  const defaults = (await state()).settings;
  const uuid = randomUUID();
  const cases = [
    {
      name: "unknown command",
      command: "get_status",
      args: {},
      rejects: "Command get_status not found",
    },
    {
      name: "save without settings",
      command: "save_settings",
      args: {},
      rejects:
        "invalid args `settings` for command `save_settings`: command save_settings missing " +
        "required key settings",
    },
    {
      name: "save with a settings value that is not an object",
      command: "save_settings",
      args: { settings: 7 },
      rejects: /^invalid args `settings` for command `save_settings`: ./,
    },
    {
      name: "save with a dpi the profile does not allow",
      command: "save_settings",
      args: { settings: { ...defaults, printerName: "Office", dpi: 250 } },
      rejects: "DPI must be 203 or 300",
      afterwards: async () => assert.deepEqual((await state()).settings, defaults),
    },
    {
      name: "manual print missing both keys names the code",
      command: "print_manual_label",
      args: {},
      rejects:
        "invalid args `code` for command `print_manual_label`: command print_manual_label " +
        "missing required key code",
    },
    {
      name: "manual print missing the request id",
      command: "print_manual_label",
      args: { code: "F24" },
      rejects:
        "invalid args `requestId` for command `print_manual_label`: command print_manual_label " +
        "missing required key requestId",
    },
    {
      name: "test label before a printer is chosen",
      command: "print_test_label",
      args: {},
      rejects: "Select a printer first",
    },
    {
      name: "manual print with a request id that is not a UUID",
      command: "print_manual_label",
      args: { code: "F24", requestId: "abc" },
      resolves: (value) => {
        assert.equal(value.ok, false);
        assert.equal(value.code, "INVALID_CODE");
      },
    },
    {
      name: "save a valid profile",
      command: "save_settings",
      args: { settings: { ...defaults, printerName: "Office", paperWidthIn: 2, paperHeightIn: 1 } },
      resolves: (value) => {
        assert.deepEqual(Object.keys(value), ["settings", "printers", "recentJobs", "logoNote"]);
        assert.equal(value.settings.printerName, "Office");
      },
    },
    {
      name: "manual print",
      command: "print_manual_label",
      args: { code: "F24", requestId: uuid },
      resolves: (value) => {
        assert.equal(value.ok, true, value.message);
        assert.equal(value.status, "submitted");
        const keys = Object.keys(value);
        const order = ["ok", "jobId", "status", "code", "message"];
        assert.deepEqual(keys, order.filter((k) => keys.includes(k)));
      },
    },
    {
      name: "test label",
      command: "print_test_label",
      args: {},
      resolves: (value) => assert.equal(typeof value, "string"),
    },
    {
      name: "diagnostics",
      command: "export_diagnostics",
      args: {},
      resolves: (value) => {
        assert.equal(typeof value, "string");
        assert.ok(value.startsWith(app.home), value);
        assert.ok(existsSync(value), value);
      },
    },
  ];
  for (const c of cases) {
    const answer = await app.invoke(c.command, c.args);
    if (c.rejects !== undefined) {
      assert.equal(answer.ok, false, `${c.name}: resolved with ${JSON.stringify(answer.value)}`);
      assert.equal(typeof answer.error, "string", c.name);
      if (c.rejects instanceof RegExp) assert.match(answer.error, c.rejects, c.name);
      else assert.equal(answer.error, c.rejects, c.name);
    } else {
      assert.ok(answer.ok, `${c.name}: rejected with ${answer.error}`);
      c.resolves(answer.value);
    }
    await c.afterwards?.();
  }
  const jobs = (await state()).recentJobs.map((j) => j.code);
  assert.ok(jobs.includes("F24") && jobs.includes("A1"), JSON.stringify(jobs));
});

test("a manual print that waits does not hold up the other commands", async () => {
  // Another process holds the operations lock, as a native host does while it prints: the
  // manual print has to wait for it.
  const dataDir = join(app.home, ".local", "share", "pellora");
  mkdirSync(dataDir, { recursive: true });
  // -o: the lock stays with flock itself, so ending flock releases it.
  const holder = spawn("flock", ["-o", join(dataDir, "operations.lock"), "sleep", "120"], {
    stdio: "ignore",
  });
  try {
    await new Promise((r) => setTimeout(r, 500));
    await app.page.evaluate((requestId) => {
      window.__manual = { settled: false };
      window.__PELLORA__.invoke("print_manual_label", { code: "G7", requestId }).then(
        (value) => Object.assign(window.__manual, { settled: true, value }),
        (error) => Object.assign(window.__manual, { settled: true, error }),
      );
    }, randomUUID());

    // Were the print run where the page's calls are answered, this call would wait for the
    // lock too; the race turns that hang into a failure.
    const answer = await Promise.race([
      app.invoke("get_app_state", {}),
      new Promise((r) => setTimeout(() => r({ ok: false, error: "no answer within 30 s" }), 30000)),
    ]);
    assert.ok(answer.ok, answer.error);
    assert.equal(await app.page.evaluate(() => window.__manual.settled), false,
      "the manual print should still be waiting for the lock");
  } finally {
    holder.kill("SIGTERM");
  }
  await app.page.waitForFunction(() => window.__manual.settled, { timeout: 60000 });
  const manual = await app.page.evaluate(() => window.__manual);
  assert.equal(manual.error, undefined);
  assert.equal(manual.value.ok, true, manual.value.message);
});

test("the page's policy refuses scripts and images from another origin", async () => {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.end(req.url.endsWith(".js") ? "window.__foreign = true;" : "");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  try {
    const cases = [
      { tag: "script", url: `${origin}/payload.js`, directive: /^script-src/ },
      { tag: "img", url: `${origin}/pixel.png`, directive: /^img-src$/ },
    ];
    for (const c of cases) {
      const outcome = await app.page.evaluate(
        (tag, url, from) =>
          new Promise((resolve) => {
            let violation = null;
            document.addEventListener("securitypolicyviolation", (e) => {
              if (e.blockedURI.startsWith(from)) violation = e.effectiveDirective;
            }, { once: true });
            const element = document.createElement(tag);
            element.onload = () => resolve({ loaded: true, violation });
            element.onerror = () => setTimeout(() => resolve({ loaded: false, violation }), 100);
            element.src = url;
            document.body.append(element);
          }),
        c.tag,
        c.url,
        origin,
      );
      assert.equal(outcome.loaded, false, c.tag);
      assert.match(outcome.violation ?? "(no violation reported)", c.directive, c.tag);
    }
    assert.equal(await app.page.evaluate(() => window.__foreign), undefined);
    assert.deepEqual(requests, [], "nothing reached the other origin");
  } finally {
    server.close();
  }
});

test("Quit from the tray ends the program with status 0 while the window is shown", async () => {
  assert.ok((await app.window()).visible);
  await app.chooseTrayItem("quit");
  const { code, signal } = await app.waitForExit(30000);
  assert.equal(signal, null);
  assert.equal(code, 0);
});
