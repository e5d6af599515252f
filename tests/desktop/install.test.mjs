// The installed program: `cmake --install` and the Debian package lay out the executable,
// its on-demand modules, the launcher entry and the icon where the program and the desktop
// look for them, and the installed copy really starts its window from there.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";

import * as harness from "./harness.mjs";

const execFileP = promisify(execFile);
const BUILD = harness.buildDir();
const CMAKE = process.env.PELLORA_CMAKE ?? "cmake";
const CPACK = process.env.PELLORA_CPACK ?? "cpack";
const APP_ID = "com.pellora.desktop";

const INSTALLED = [
  "bin/pellora",
  "lib/pellora/libpellora-desktop.so",
  "lib/pellora/pellora-svg-raster",
  `share/applications/${APP_ID}.desktop`,
  `share/icons/hicolor/512x512/apps/${APP_ID}.png`,
];

let prefix;

before(async () => {
  prefix = mkdtempSync(join(tmpdir(), "pellora-prefix-"));
  await execFileP(CMAKE, ["--install", BUILD, "--prefix", prefix], { maxBuffer: 1 << 24 });
});

after(() => rmSync(prefix, { recursive: true, force: true }));

test("cmake --install puts every part in its usual place", () => {
  const missing = INSTALLED.filter((path) => !existsSync(join(prefix, path)));
  assert.deepEqual(missing, [], "is cmake/PelloraInstall.cmake included by the build?");

  // The icon is the program's own 512 x 512 RGBA picture.
  const png = readFileSync(join(prefix, `share/icons/hicolor/512x512/apps/${APP_ID}.png`));
  assert.deepEqual(
    [png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]],
    [512, 512, 8, 6],
    "width, height, bit depth, colour type (RGBA)",
  );

  const entry = readFileSync(join(prefix, `share/applications/${APP_ID}.desktop`), "utf8");
  const keys = Object.fromEntries(
    entry.split("\n").filter((l) => l.includes("=")).map((l) => l.split(/=(.*)/s).slice(0, 2)),
  );
  assert.equal(keys.Type, "Application");
  assert.equal(keys.Name, "Pellora");
  assert.equal(keys.Icon, APP_ID, "the icon is found by the name it is installed under");
  assert.match(keys.Exec, /^pellora( |$)/);
});

test("the installed program loads its desktop module from the installed library folder", async () => {
  // With no display the module itself answers; a module that cannot be found would be
  // reported by the executable instead.
  const result = await harness.run([], {
    program: join(prefix, "bin/pellora"),
    env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined },
  });
  assert.equal(result.code, 101, result.stderr);
  assert.match(result.stderr, /^Pellora failed to start: no display is available/m);

  const app = await harness.launch({ program: join(prefix, "bin/pellora") });
  try {
    assert.equal(await app.page.title(), "Pellora Setup");
    const answer = await app.invoke("get_status", {});
    assert.deepEqual(answer, { ok: false, error: "Command get_status not found" });
    await app.chooseTrayItem("quit");
    assert.deepEqual(await app.waitForExit(30000), { code: 0, signal: null });
  } finally {
    await app.close();
  }
});

test("cpack makes a Debian package that needs the Qt runtime and recommends a CJK font", async () => {
  const out = mkdtempSync(join(tmpdir(), "pellora-deb-"));
  try {
    await execFileP(CPACK, ["-G", "DEB", "-B", out, "--config", join(BUILD, "CPackConfig.cmake")], {
      maxBuffer: 1 << 24,
    });
    const deb = readdirSync(out).find((f) => f.endsWith(".deb"));
    assert.ok(deb, `no .deb in ${readdirSync(out)}`);
    const path = join(out, deb);
    const field = async (name) =>
      (await execFileP("dpkg-deb", ["-f", path, name])).stdout.trim();

    assert.equal(await field("Package"), "pellora");
    assert.equal(await field("Version"), "0.2.0");
    const depends = (await field("Depends")).split(/,\s*/);
    for (const runtime of ["libqt6webenginewidgets6", "libqt6webchannel6", "libqt6webenginecore6-bin",
                           "qt6-qpa-plugins", "cups-client"]) {
      assert.ok(depends.some((d) => d.split(" ")[0] === runtime), `${runtime} in ${depends}`);
    }
    assert.match(await field("Recommends"), /fonts-wqy-microhei/);

    const listing = (await execFileP("dpkg-deb", ["-c", path], { maxBuffer: 1 << 24 })).stdout;
    for (const file of INSTALLED) {
      assert.ok(listing.includes(` ./usr/${file}\n`), `./usr/${file} in the package`);
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
