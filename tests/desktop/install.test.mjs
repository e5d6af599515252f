// The installed program: `cmake --install` and the Debian package lay out the executable,
// its on-demand modules, the launcher entry and the icon where the program and the desktop
// look for them, and the installed copy really starts its window from there. From the release
// build (as root, on a machine without the package), the package itself is installed with
// plain `dpkg -i`, used by a seller's own account and removed again.

import assert from "node:assert/strict";
import { execFile, spawn, spawnSync } from "node:child_process";
import {
  chmodSync,
  chownSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";

import { startCups } from "../page/page_support.mjs";
import * as harness from "./harness.mjs";
import {
  dpkg,
  frame,
  makeDeb,
  packageGone,
  packageState,
  replies,
  whyNoPackageCheck,
} from "./package_support.mjs";

const execFileP = promisify(execFile);
const BUILD = harness.buildDir();
const CMAKE = process.env.PELLORA_CMAKE ?? "cmake";
const APP_ID = "com.pellora.desktop";

const INSTALLED = [
  "bin/pellora",
  "lib/pellora/libpellora-desktop.so",
  "lib/pellora/libpellora-print.so",
  "lib/pellora/libpellora-p21.so",
  "lib/pellora/pellora-svg-raster",
  `share/applications/${APP_ID}.desktop`,
  `share/icons/hicolor/512x512/apps/${APP_ID}.png`,
];

let prefix;
let debFolder;
let debBuilt;

// The .deb of this build, made once for the tests that need it.
function debPackage() {
  debBuilt ??= makeDeb(BUILD).then(({ folder, path }) => {
    debFolder = folder;
    return path;
  });
  return debBuilt;
}

before(async () => {
  prefix = mkdtempSync(join(tmpdir(), "pellora-prefix-"));
  await execFileP(CMAKE, ["--install", BUILD, "--prefix", prefix], { maxBuffer: 1 << 24 });
});

after(() => {
  rmSync(prefix, { recursive: true, force: true });
  if (debFolder) rmSync(debFolder, { recursive: true, force: true });
});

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

test("cpack makes a Debian package that needs the Qt runtime and the fonts", async () => {
  const path = await debPackage();
  const field = async (name) => (await execFileP("dpkg-deb", ["-f", path, name])).stdout.trim();

  assert.equal(await field("Package"), "pellora");
  // The build's own version, which names its commit (upgrade.test.mjs checks the form).
  const built = readFileSync(join(BUILD, "generated", "build_version.txt"), "utf8").trim();
  assert.equal(await field("Version"), built);
  const depends = (await field("Depends")).split(/,\s*/);
  for (const runtime of ["libqt6webenginewidgets6", "libqt6webchannel6", "libqt6webenginecore6-bin",
                         "qt6-qpa-plugins", "cups-client"]) {
    assert.ok(depends.some((d) => d.split(" ")[0] === runtime), `${runtime} in ${depends}`);
  }
  // Needed, not recommended: dpkg -i installs no recommendations, and without these every
  // print fails (the label face) and the manual-print card shows empty boxes (CJK).
  assert.ok(depends.includes("fonts-liberation | fonts-croscore"), `${depends}`);
  assert.ok(depends.includes("fonts-wqy-microhei | fonts-noto-cjk"), `${depends}`);

  const listing = (await execFileP("dpkg-deb", ["-c", path], { maxBuffer: 1 << 24 })).stdout;
  for (const file of INSTALLED) {
    assert.ok(listing.includes(` ./usr/${file}\n`), `./usr/${file} in the package`);
  }
});

// --- the package on this machine ---------------------------------------------------------

const PROGRAM = "/usr/bin/pellora";
const MANIFEST = ".config/google-chrome/NativeMessagingHosts/com.pellora.host.json";
const QUEUE = "Label_Capture";
const SETTINGS = {
  printerName: QUEUE, paperWidthIn: 2.0, paperHeightIn: 1.0, dpi: 203, offsetXMm: 0.0,
  offsetYMm: 0.0, scalePercent: 100.0, logoData: null, paused: false,
  prefixes: ["A", "B", "C", "D", "E", "F", "G"],
};
const JOB = {
  jobId: "S1:F24", showId: "S1", listingId: "L1", groupPrefix: "F", sequence: "24", code: "F24",
  detectedAt: "2026-01-01T00:00:00Z",
};

// A local account with a home folder of its own, as a seller has.
function addUser(base, tag) {
  const name = `pellora-${tag}-${process.pid}`;
  const home = join(base, tag);
  const made = spawnSync("useradd", ["--create-home", "--home-dir", home, "--user-group",
                                     "--shell", "/usr/sbin/nologin", name], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  const id = (flag) => Number(spawnSync("id", [flag, name], { encoding: "utf8" }).stdout.trim());
  return { name, home, uid: id("-u"), gid: id("-g") };
}

// Runs a program as `user`, with only HOME, PATH and `env` set; `input` goes to its stdin.
function runAs(user, argv, { input = Buffer.alloc(0), env = {} } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn("setpriv",
      [`--reuid=${user.uid}`, `--regid=${user.gid}`, "--clear-groups", ...argv],
      { env: { HOME: user.home, PATH: "/usr/bin:/bin", ...env }, stdio: ["pipe", "pipe", "pipe"] });
    const out = [];
    let stderr = "";
    child.stdout.on("data", (d) => out.push(d));
    child.stderr.on("data", (d) => (stderr += d));
    child.once("error", reject);
    const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
    child.once("close", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout: Buffer.concat(out), stderr });
    });
    child.stdin.end(input);
  });
}

test("the package installs with plain dpkg -i, serves a seller's account and leaves cleanly",
     { skip: whyNoPackageCheck() }, async () => {
  const deb = await debPackage();
  const cups = await startCups({ queues: [QUEUE], defaultQueue: null });
  // The seller's processes reach the private scheduler's socket through its folder.
  chmodSync(dirname(cups.server), 0o711);
  const homes = mkdtempSync(join(tmpdir(), "pellora-homes-"));
  chmodSync(homes, 0o755);
  const users = [];
  try {
    const seller = addUser(homes, "seller");
    users.push(seller);
    const other = addUser(homes, "other");
    users.push(other);

    const installed = await dpkg(["-i", deb]);
    assert.equal(packageState(), "install ok installed", installed);

    const registered = await runAs(seller, [PROGRAM, "--register-host"]);
    assert.deepEqual([registered.code, registered.stderr], [0, ""]);
    const manifest = JSON.parse(readFileSync(join(seller.home, MANIFEST), "utf8"));
    assert.equal(manifest.path, PROGRAM);

    // Another account whose browser still points at a build folder's copy.
    const elsewhere = join(other.home, MANIFEST);
    mkdirSync(dirname(elsewhere), { recursive: true });
    writeFileSync(elsewhere, JSON.stringify({ ...manifest, path: "/home/other/pellora/build/pellora" }));
    chownSync(elsewhere, other.uid, other.gid);

    const requests = Buffer.concat([
      frame({ type: "get_status", version: 1 }),
      frame({ type: "save_setup", version: 1, settings: SETTINGS }),
      frame({ type: "print_random_label", version: 1, job: JOB }),
    ]);
    const host = await runAs(seller, [PROGRAM, "chrome-extension://mdkhjaplcoebnfigokcalhpmdjbenfia/"],
                             { input: requests, env: { CUPS_SERVER: cups.server } });
    assert.deepEqual([host.code, host.stderr], [0, ""]);
    const [status, saved, printed] = replies(host.stdout);
    assert.deepEqual(status, { ok: true, status: "ready", configured: false });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    assert.equal(printed.status, "submitted", JSON.stringify(printed));
    assert.match(printed.message, new RegExp(`^request id is ${QUEUE}-\\d+ \\(1 file\\(s\\)\\)$`));
    await cups.waitForJobs(1);

    const files = (await dpkg(["-L", "pellora"])).split("\n").filter((f) => f.startsWith("/usr/"));
    await dpkg(["-r", "pellora"]);
    assert.ok(!existsSync(join(seller.home, MANIFEST)), "the seller's registration names the removed program");
    assert.ok(existsSync(elsewhere), "a registration of another copy stays");
    assert.deepEqual(files.filter((f) => f.includes("pellora") && existsSync(f)), []);

    await dpkg(["--purge", "pellora"]);
    assert.ok(packageGone(), packageState());
  } finally {
    if (!packageGone()) await dpkg(["--purge", "pellora"]).catch(() => {});
    for (const user of users) spawnSync("userdel", ["--remove", user.name]);
    rmSync(homes, { recursive: true, force: true });
    await cups.stop();
  }
});
