"""The print system's side of the seeds: a private cupsd (as the tests start it) and what its
queues answer over IPP, for make_seeds.py.

ipp_seeds() sets up the label queues a seller would have on Debian (the distribution's Brother
QL and DYMO LabelWriter drivers, CUPS's sample Zebra driver, the tests' own DYMO driver file, a
raw queue, and two driverless queues in front of an lprint printer application) and keeps each
queue's answer to the Get-Printer-Attributes request the program sends, byte for byte. A driver
queue's seed also comes with its PPD in front ("*PPD-Adobe..." up to the record separator),
which the program reads for the margins of custom sizes when the answer leaves them out.
"""

import contextlib
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time

RS = b"\x1e"

CUPSD_CONF = """LogLevel warn
Listen {socket}
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
"""

# What the program asks a queue: its health (printer/spooler.cpp) and the fit check's
# attributes (printer/fit_check.cpp).
REQUESTED = ["printer-state", "printer-state-reasons", "printer-state-message",
             "printer-is-accepting-jobs", "media-supported", "media-size-supported",
             "media-col-database", "media-bottom-margin-supported", "media-left-margin-supported",
             "media-right-margin-supported", "media-top-margin-supported",
             "printer-resolution-supported", "printer-make-and-model"]


def wait_for(ready, what, seconds=20):
    deadline = time.time() + seconds
    while not ready():
        if time.time() > deadline:
            raise RuntimeError(what + " did not start")
        time.sleep(0.05)


def connects(address, family=socket.AF_UNIX):
    try:
        with socket.socket(family) as s:
            s.connect(address)
        return True
    except OSError:
        return False


@contextlib.contextmanager
def private_cupsd():
    """A cupsd on a Unix socket in a fresh folder, with a backend "capture" that swallows jobs;
    yields (root, environment for lp/lpadmin)."""
    root = tempfile.mkdtemp(prefix="pellora-seeds-cups-")
    os.chmod(root, 0o711)
    sock = os.path.join(root, "cups.sock")
    for sub in ("etc", "bin/backend", "cache", "state", "spool", "tmp", "log"):
        os.makedirs(os.path.join(root, sub))
    for sub in ("filter", "daemon", "cgi-bin", "notifier", "monitor", "driver"):
        os.symlink(os.path.join("/usr/lib/cups", sub), os.path.join(root, "bin", sub))
    with open(os.path.join(root, "bin/backend/capture"), "w") as f:
        f.write("#!/bin/sh\n[ $# -eq 0 ] && exit 0\ncat > /dev/null\nexit 0\n")
    os.chmod(os.path.join(root, "bin/backend/capture"), 0o700)
    shutil.copy("/usr/lib/cups/backend/ipp", os.path.join(root, "bin/backend/ipp"))
    os.chmod(os.path.join(root, "bin/backend/ipp"), 0o700)
    with open(os.path.join(root, "etc/cupsd.conf"), "w") as f:
        f.write(CUPSD_CONF.format(socket=sock))
    with open(os.path.join(root, "etc/cups-files.conf"), "w") as f:
        f.write("".join(f"{k} {os.path.join(root, v)}\n" for k, v in (
            ("ServerRoot", "etc"), ("ServerBin", "bin"), ("CacheDir", "cache"),
            ("StateDir", "state"), ("RequestRoot", "spool"), ("TempDir", "tmp"),
            ("ErrorLog", "log/error_log"), ("AccessLog", "log/access_log"),
            ("PageLog", "log/page_log"), ("Printcap", "printcap"))))
    env = dict(os.environ, CUPS_SERVER=sock, LC_ALL="C", LC_MESSAGES="C")
    cupsd = subprocess.Popen(["/usr/sbin/cupsd", "-f", "-c", os.path.join(root, "etc/cupsd.conf"),
                              "-s", os.path.join(root, "etc/cups-files.conf")])
    try:
        wait_for(lambda: connects(sock), "cupsd")
        yield root, env
    finally:
        cupsd.terminate()
        cupsd.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


@contextlib.contextmanager
def lprint_server(printers):
    """lprint 1.1 with its state, spool and log in a fresh folder, on a free port, in a mount
    namespace with a /run of its own (root's lprint keeps its socket at /run/lprint.sock).
    `printers` maps names to lprint driver names; each prints to a file. Yields the port."""
    root = tempfile.mkdtemp(prefix="pellora-seeds-lprint-")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ, HOME=root, TMPDIR=root, SNAP_DATA=root, XDG_DATA_HOME=root)
    script = ("mount --make-rprivate / && mount -t tmpfs tmpfs /run && exec lprint server "
              f"-o server-port={port} -o spool-directory={root} -o log-file={root}/log "
              "-o log-level=info -o server-options=no-web-interface,no-tls")
    server = subprocess.Popen(["unshare", "-m", "sh", "-c", script], env=env)
    try:
        wait_for(lambda: connects(("127.0.0.1", port), socket.AF_INET), "lprint")
        for name, driver in printers.items():
            os.makedirs(os.path.join(root, name))
            subprocess.run(["nsenter", "-t", str(server.pid), "-m", "--", "lprint", "add", "-d",
                            name, "-m", driver, "-v", f"file://{root}/{name}"],
                           env=env, check=True, capture_output=True, timeout=30)
        yield port
    finally:
        server.terminate()
        server.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


def ipp_attribute(tag, name, value):
    value = value.encode() if isinstance(value, str) else value
    return (struct.pack(">BH", tag, len(name)) + name.encode() + struct.pack(">H", len(value))
            + value)


def get_printer_attributes(sock, queue):
    """The scheduler's answer to the program's Get-Printer-Attributes, as it travels."""
    body = struct.pack(">BBHI", 2, 0, 0x000B, 1) + b"\x01"
    body += ipp_attribute(0x47, "attributes-charset", "utf-8")
    body += ipp_attribute(0x48, "attributes-natural-language", "en")
    body += ipp_attribute(0x45, "printer-uri", "ipp://localhost/printers/" + queue)
    body += ipp_attribute(0x42, "requesting-user-name", "seller")
    body += ipp_attribute(0x44, "requested-attributes", REQUESTED[0])
    for name in REQUESTED[1:]:
        body += ipp_attribute(0x44, "", name)
    body += b"\x03"
    return http(sock, "POST", "/printers/" + queue, body, "application/ipp")


def http(sock, method, path, body=b"", content_type=None):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(30)
        s.connect(sock)
        head = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
        if content_type:
            head += f"Content-Type: {content_type}\r\n"
        head += f"Content-Length: {len(body)}\r\n\r\n"
        s.sendall(head.encode() + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    header, _, payload = data.partition(b"\r\n\r\n")
    if b"Transfer-Encoding: chunked" in header:
        plain = b""
        while payload:
            size, _, rest = payload.partition(b"\r\n")
            n = int(size, 16)
            if n == 0:
                break
            plain += rest[:n]
            payload = rest[n + 2:]
        payload = plain
    if not header.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"{method} {path}: {header[:80]!r}")
    return payload


# The lines of a PPD that say what sizes and margins its driver takes; the rest (every size's
# PostScript, the options) would make a seed of hundreds of kilobytes.
PPD_KEYS = (b"*PPD-Adobe", b"*ModelName", b"*NickName", b"*HWMargins", b"*VariablePaperSize",
            b"*MaxMediaWidth", b"*ParamCustomPageSize", b"*cupsFilter", b"*DefaultPageSize",
            b"*DefaultResolution")


def ppd_digest(ppd):
    return b"".join(line for line in ppd.splitlines(keepends=True) if line.startswith(PPD_KEYS))


# Queue name, model (lpadmin -m) or PPD file, lpadmin options.
DRIVER_QUEUES = [
    ("brother_ql800", "ptouch:0/ppd/ptouch-driver/Brother-QL-800-ptouch-ql.ppd", []),
    ("brother_ql570", "ptouch:0/ppd/ptouch-driver/Brother-QL-570-ptouch-ql.ppd", []),
    ("dymo_lw450", "dymo:0/cups/model/lw450.ppd", ["-o", "Resolution=300dpi"]),
    ("dymo_lw4xl", "dymo:0/cups/model/lw4xl.ppd", []),
    ("zebra_zpl", "drv:///sample.drv/zebra.ppd", ["-o", "Resolution=203dpi"]),
]
LPRINT_PRINTERS = {"dymo_450": "dymo_lw-450", "zebra_2inch": "zpl_2inch-203dpi-dt"}


def ipp_seeds(write, drv_file):
    """Writes fuzz/seeds/ipp_answer/printer_*.ipp (answers) and ppd_*.bin (PPD + answer)."""
    with private_cupsd() as (root, env), lprint_server(LPRINT_PRINTERS) as port:
        sock = env["CUPS_SERVER"]

        def lpadmin(*args):
            subprocess.run(["/usr/sbin/lpadmin", *args], env=env, check=True,
                           capture_output=True, timeout=60)

        subprocess.run(["ppdc", "-d", os.path.join(root, "ppdc"), drv_file], check=True,
                       capture_output=True, timeout=60)
        queues = DRIVER_QUEUES + [
            ("dymo_labels_drv", os.path.join(root, "ppdc", "dymo-labels.ppd"), [])]
        for name, model, options in queues:
            lpadmin("-p", name, "-E", "-v", "capture:/" + name,
                    "-P" if model.startswith("/") else "-m", model, *options)
            ppd = ppd_digest(http(sock, "GET", f"/printers/{name}.ppd"))
            write("ipp_answer", f"ppd_{name}.bin", ppd + RS + get_printer_attributes(sock, name))
        lpadmin("-p", "raw", "-E", "-v", "capture:/raw")
        write("ipp_answer", "printer_raw.ipp", get_printer_attributes(sock, "raw"))
        for name in LPRINT_PRINTERS:
            queue = "lprint_" + name
            lpadmin("-p", queue, "-E", "-v", f"ipp://localhost:{port}/ipp/print/{name}", "-m",
                    "everywhere")
            # The scheduler takes a moment to load the description lpadmin made.
            wait_for(lambda: b"IPP Everywhere" in get_printer_attributes(sock, queue), queue)
            write("ipp_answer", f"printer_{queue}.ipp", get_printer_attributes(sock, queue))
    answer_seeds(write)


def nested_collections(depth):
    """A Get-Printer-Attributes answer whose one attribute nests `depth` collections."""
    def value(tag, name, data):
        return bytes([tag]) + struct.pack(">H", len(name)) + name + struct.pack(">H", len(data)) + data
    out = b"\x02\x00\x00\x00\x00\x00\x00\x01\x01"
    out += value(0x47, b"attributes-charset", b"utf-8")
    out += value(0x48, b"attributes-natural-language", b"en")
    out += b"\x04" + value(0x34, b"media-col-database", b"")
    for _ in range(depth - 1):
        out += value(0x4A, b"", b"media-size") + value(0x34, b"", b"")
    out += value(0x37, b"", b"") * depth
    return out + b"\x03"


def answer_seeds(write):
    """Writes fuzz/seeds/ipp_answer/printer_nested_collections.ipp: an answer nesting deeper
    than the outline check lets through, as a misbehaving print server sends it."""
    write("ipp_answer", "printer_nested_collections.ipp", nested_collections(1000))
