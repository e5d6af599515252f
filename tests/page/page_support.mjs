// What the setup page's tests stand on besides the desktop window itself: a private CUPS
// scheduler, a private system bus with BlueZ's paired devices, and image files made on the spot.

import { spawn, execFileSync } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync, inflateSync } from "node:zlib";

const BUILD_DIR = process.env.PELLORA_BUILD_DIR ?? "";

// A line-by-line conversation with a child process: each request waits for its answer line.
function lineChannel(child) {
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const early = [];
  lines.on("line", (line) => {
    const next = waiting.shift();
    if (next) next(line);
    else early.push(line);
  });
  return () =>
    new Promise((resolve, reject) => {
      if (early.length) return resolve(early.shift());
      const timer = setTimeout(() => reject(new Error("no answer within 30 s")), 30000);
      waiting.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
}

// The tests' private CUPS scheduler (tests/support/cups_fixture.hpp), run by a small helper
// program. `queues` are created in order; `defaultQueue` becomes the system default.
// `passwordQueues` (among `queues`) ask for a password; the scheduler is then reached over a
// loopback port (`server` is "localhost:PORT"), where lp has no other way to prove who it is.
export async function startCups({
  queues = ["Office"],
  defaultQueue = "Office",
  passwordQueues = [],
} = {}) {
  const program = join(BUILD_DIR, "tests", "pellora_page_cups_server");
  const args = [
    defaultQueue ? `--default=${defaultQueue}` : "--no-default",
    ...passwordQueues.map((queue) => `--password=${queue}`),
    ...queues,
  ];
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const nextLine = lineChannel(child);
  const first = await Promise.race([
    nextLine(),
    exited.then((code) => {
      throw new Error(`the CUPS helper ended with status ${code}`);
    }),
  ]);
  const match = /^ready (.+)$/.exec(first);
  if (!match) throw new Error(`unexpected first line from the CUPS helper: ${first}`);

  async function command(line) {
    child.stdin.write(line + "\n");
    const answer = await nextLine();
    if (!answer.startsWith("ok")) throw new Error(`CUPS helper: ${line}: ${answer}`);
    return answer.slice(2).trim();
  }

  return {
    server: match[1],
    reject: (queue) => command(`reject ${queue}`),
    accept: (queue) => command(`accept ${queue}`),
    addQueue: (queue) => command(`add ${queue}`),
    // A queue with a printer driver (`lpadmin -m model -o option...`).
    addDriverQueue: (queue, model, ...options) =>
      command(["driver", queue, model, ...options].join(" ")),
    // A driverless queue in front of a printer in lprint (tests/support/printer_application.hpp).
    addApplicationQueue: (queue, driver) => command(`lprint ${queue} ${driver}`),
    removeQueue: (queue) => command(`remove ${queue}`),
    // How the capture backend treats the jobs that start from now on.
    // pages: pages it reports printed; stateReasons: a printer-state-reasons change it reports
    // ("+media-empty-error"); exitStatus 4 stops the queue, 5 cancels the job.
    behave: ({ delayMs = 0, exitStatus = 0, pages = 0, stateReasons = "-" } = {}) =>
      command(`behaviour ${delayMs} ${exitStatus} ${pages} ${stateReasons}`),
    // A second scheduler with the capture queue `queue`, shared over ipp:// and reached from
    // this one through the forwarding queue `name`; stopShop() switches that computer off.
    shop: (queue, name) => command(`shop ${queue} ${name}`),
    stopShop: () => command("stop-shop"),
    pause: () => command("pause"),
    resume: () => command("resume"),
    finishedJobs: async () => Number(await command("jobs")),
    // The document bytes the printer received for the n-th finished job (from 1).
    jobDocument: async (n) => readFileSync(await command(`file ${n}`)),
    async waitForJobs(count, timeoutMs = 30000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const done = await this.finishedJobs();
        if (done >= count) return done;
        if (Date.now() > deadline) throw new Error(`${done} of ${count} CUPS jobs finished`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    async stop() {
      if (child.exitCode === null) {
        child.stdin.end();
        await exited;
      }
    },
  };
}

// A private D-Bus bus of `type` ("system" or "session") that anyone may use; gives its address
// and the way to end it.
async function startBus(type) {
  const folder = mkdtempSync(join(tmpdir(), "pellora-bus-"));
  const config = join(folder, "bus.conf");
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>${type}</type>
  <listen>unix:dir=${folder}</listen>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
`,
  );
  const bus = spawn("dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const address = (await lineChannel(bus)()).trim();
  return { address, folder, bus };
}

// A private session bus with nothing on it yet: { address, stop() }.
export async function startSessionBus() {
  const { address, folder, bus } = await startBus("session");
  return { address, stop: () => stopChildren([bus], folder) };
}

async function stopChildren(children, folder) {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) {
      const gone = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await gone;
    }
  }
  rmSync(folder, { recursive: true, force: true });
}

// Retries `attempt` until it stops throwing: a mock takes a moment to claim its name.
async function whenUp(attempt, what) {
  const deadline = Date.now() + 30000;
  for (;;) {
    try {
      return attempt();
    } catch (error) {
      if (Date.now() > deadline) throw new Error(`${what} did not start: ${error.stderr ?? error}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

// A private system bus on which python-dbusmock plays BlueZ with one adapter and the given
// paired devices ({ address, name }). Gives the value for DBUS_SYSTEM_BUS_ADDRESS.
export async function startBluez(devices) {
  const { address, folder, bus } = await startBus("system");
  const env = { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: address };
  const mock = spawn("/usr/bin/python3", ["-m", "dbusmock", "--template", "bluez5", "--system"], {
    env,
    stdio: ["ignore", "ignore", "ignore"],
  });

  const call = (method, ...args) =>
    execFileSync(
      "dbus-send",
      ["--system", "--print-reply", "--dest=org.bluez", "/org/bluez", `org.bluez.Mock.${method}`, ...args],
      { env, stdio: ["ignore", "ignore", "pipe"] },
    );
  await whenUp(() => call("AddAdapter", "string:hci0", "string:pellora-test"), "BlueZ mock");
  for (const { address: device, name } of devices) {
    call("AddDevice", "string:hci0", `string:${device}`, `string:${name}`);
    call("PairDevice", "string:hci0", `string:${device}`, "int32:1536");
  }

  return { address, stop: () => stopChildren([mock, bus], folder) };
}

// A private session bus with a desktop notification service on it (python-dbusmock's
// notification daemon), and dbus-monitor watching what it is sent. Gives the value for
// DBUS_SESSION_BUS_ADDRESS and notifies(): the Notify calls it received so far, each as
// { summary, body }.
export async function startNotificationService() {
  const { address, folder, bus } = await startBus("session");
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address };
  const mock = spawn("/usr/bin/python3", ["-m", "dbusmock", "--template", "notification_daemon"], {
    env,
    stdio: ["ignore", "ignore", "ignore"],
  });
  const hasOwner = () => {
    const out = execFileSync(
      "dbus-send",
      ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"],
      { env, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] },
    );
    if (!/boolean true/.test(out)) throw new Error("the notification service has no owner yet");
  };
  await whenUp(hasOwner, "the notification service");

  const monitor = spawn(
    "dbus-monitor",
    [
      "--address",
      address,
      "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
      "type='method_call',interface='org.freedesktop.Notifications',member='CloseNotification'",
    ],
    { stdio: ["ignore", "pipe", "ignore"] },
  );
  let said = "";
  monitor.stdout.setEncoding("utf8");
  monitor.stdout.on("data", (chunk) => (said += chunk));
  // dbus-monitor tells of its own arrival on the bus before anything else.
  await whenUp(() => {
    if (!said.includes("NameAcquired")) throw new Error("dbus-monitor is not watching yet");
  }, "dbus-monitor");

  return {
    address,
    notifies() {
      return said
        .split(/^(?=method call )/m)
        .filter((call) => /member=Notify\b/.test(call))
        .map((call) => {
          const strings = [...call.matchAll(/^ {3}string "(.*)"$/gm)].map((m) => m[1]);
          // app_name, app_icon, summary, body: the call's strings in order.
          return { summary: strings[2], body: strings[3] };
        });
    },
    // The numbers of the notices the program took down, in order.
    closes() {
      return said
        .split(/^(?=method call )/m)
        .filter((call) => /member=CloseNotification\b/.test(call))
        .map((call) => Number(/^ {3}uint32 (\d+)$/m.exec(call)?.[1]));
    },
    stop: () => stopChildren([monitor, mock, bus], folder),
  };
}

// --- PNG files made at test time --------------------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

const PNG_SIGNATURE = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);

// An RGBA PNG of width × height whose pixel colour is pixel(x, y) → [r, g, b, a].
// `totalBytes`, when given, pads the file with a private ancillary chunk (which decoders
// skip) so that it is exactly that long.
export function makePng(width, height, pixel, { totalBytes } = {}) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.writeUInt8(8, 8); // bit depth
  ihdr.writeUInt8(6, 9); // RGBA
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 4 + 1);
    for (let x = 0; x < width; x++) {
      const [r, g, b, a] = pixel(x, y);
      raw.set([r, g, b, a], row + 1 + x * 4);
    }
  }
  const head = Buffer.concat([PNG_SIGNATURE, chunk("IHDR", ihdr)]);
  const tail = Buffer.concat([chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
  if (totalBytes === undefined) return Buffer.concat([head, tail]);
  const padding = totalBytes - head.length - tail.length - 12;
  if (padding < 0) throw new Error(`a ${width}×${height} PNG does not fit in ${totalBytes} bytes`);
  return Buffer.concat([head, chunk("peLp", Buffer.alloc(padding)), tail]);
}

// Decodes an 8-bit grey, RGB or RGBA PNG (what the program and a canvas write) into
// { width, height, rgba(x, y) }.
export function readPng(bytes) {
  if (!bytes.subarray(0, 8).equals(PNG_SIGNATURE)) throw new Error("not a PNG");
  let offset = 8;
  let width = 0;
  let height = 0;
  let colourType = 0;
  const idat = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString("latin1", offset + 4, offset + 8);
    const data = bytes.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[12] !== 0) throw new Error("only 8-bit non-interlaced PNGs");
      colourType = data[9];
    } else if (type === "IDAT") {
      idat.push(data);
    }
    offset += 12 + length;
  }
  const channels = { 0: 1, 2: 3, 6: 4 }[colourType];
  if (!channels) throw new Error(`colour type ${colourType} not handled`);
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? pixels[y * stride + i - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      const upLeft = y > 0 && i >= channels ? pixels[(y - 1) * stride + i - channels] : 0;
      let predictor = 0;
      if (filter === 1) predictor = left;
      else if (filter === 2) predictor = up;
      else if (filter === 3) predictor = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const pa = Math.abs(p - left);
        const pb = Math.abs(p - up);
        const pc = Math.abs(p - upLeft);
        predictor = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      pixels[y * stride + i] = (line[i] + predictor) & 0xff;
    }
  }
  return {
    width,
    height,
    rgba(x, y) {
      const at = y * stride + x * channels;
      if (channels === 1) return [pixels[at], pixels[at], pixels[at], 255];
      return channels === 4
        ? [...pixels.subarray(at, at + 4)]
        : [...pixels.subarray(at, at + 3), 255];
    },
    // The first channel of every pixel, row by row: the grey values of a grey image.
    grey() {
      return Uint8Array.from({ length: width * height }, (_, i) => pixels[i * channels]);
    },
  };
}

export function pngFromDataUrl(dataUrl) {
  const prefix = "data:image/png;base64,";
  if (!dataUrl.startsWith(prefix)) throw new Error(`not a PNG data URL: ${dataUrl.slice(0, 40)}`);
  return readPng(Buffer.from(dataUrl.slice(prefix.length), "base64"));
}

// A scratch folder for fixture files, removed by the returned cleanup.
export function scratchFolder() {
  const folder = mkdtempSync(join(tmpdir(), "pellora-page-"));
  return { folder, remove: () => rmSync(folder, { recursive: true, force: true }) };
}
