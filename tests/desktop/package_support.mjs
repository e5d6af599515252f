// The Debian package on this machine, for the checks that install it (install.test.mjs,
// upgrade.test.mjs): making it from a build, dpkg and its state, and the browser's framing for
// talking to an installed host.

import assert from "node:assert/strict";
import { execFile, spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

const execFileP = promisify(execFile);
export const CPACK = process.env.PELLORA_CPACK ?? "cpack";

// Makes the build's .deb in a new temporary folder; gives { folder, path }.
export async function makeDeb(build) {
  const folder = mkdtempSync(join(tmpdir(), "pellora-deb-"));
  await execFileP(CPACK, ["-G", "DEB", "-B", folder, "--config", join(build, "CPackConfig.cmake")], {
    maxBuffer: 1 << 24,
  });
  const deb = readdirSync(folder).find((f) => f.endsWith(".deb"));
  assert.ok(deb, `no .deb in ${readdirSync(folder)}`);
  return { folder, path: join(folder, deb) };
}

// dpkg's status of the package ("install ok installed", ...); empty when dpkg knows nothing.
export function packageState() {
  const r = spawnSync("dpkg-query", ["-W", "-f=${Status}", "pellora"], { encoding: "utf8" });
  return r.status === 0 ? r.stdout : "";
}
export const packageGone = () => /^(|.* not-installed)$/.test(packageState());

// Why a check that installs the package cannot run here, or false.
export function whyNoPackageCheck() {
  if (process.env.PELLORA_SANITIZE !== "0") return "the package is checked from the release build";
  if (process.getuid() !== 0) return "installing a package needs root";
  if (!packageGone()) {
    return "a pellora package is installed on this machine; this check would replace it";
  }
  return false;
}

export async function dpkg(args) {
  const { stdout, stderr } = await execFileP("dpkg", args, { maxBuffer: 1 << 24, timeout: 120000 });
  return stdout + stderr;
}

export const frame = (value) => {
  const body = Buffer.from(JSON.stringify(value));
  const header = Buffer.alloc(4);
  header.writeUInt32LE(body.length);
  return Buffer.concat([header, body]);
};

export function replies(bytes) {
  const out = [];
  for (let at = 0; at < bytes.length;) {
    const length = bytes.readUInt32LE(at);
    out.push(JSON.parse(bytes.subarray(at + 4, at + 4 + length).toString()));
    at += 4 + length;
  }
  return out;
}
