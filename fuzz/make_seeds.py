#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/seeds/ from real sources: the messages the tests send,
logos made by ImageMagick, the listing of a private cupsd with several queues, manifests and P21
job streams written by the program's own tools, and the hostile inputs of the logo and request
fixes. Run it again after a format changes; the files it writes are committed.

  fuzz/make_seeds.py [BUILD_DIR]     BUILD_DIR holds pellora, p21-emulator, render-label
                                     (default: build/, as scripts/run builds it)
"""

import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zlib

from printer_seeds import ipp_seeds, private_cupsd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEEDS = os.path.join(ROOT, "fuzz", "seeds")
# Inputs that abort inside a library whose faults the program contains in a helper process;
# only the replay programs (which go through the helper) run them.
CONTAINED = os.path.join("..", "seeds-contained", "logo")
RS = b"\x1e"  # separates the pieces of one input (see fuzz_check.hpp)


def write(target, name, data):
    folder = os.path.join(SEEDS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def frame(body):
    if isinstance(body, str):
        body = body.encode()
    return struct.pack("<I", len(body)) + body


# --- messages -----------------------------------------------------------------------------

SETTINGS = {"printerName": "Office", "paperWidthIn": 2.0, "paperHeightIn": 1.0, "dpi": 203,
            "offsetXMm": 0.5, "offsetYMm": -0.5, "scalePercent": 100.0, "logoData": None,
            "paused": False, "prefixes": ["A", "B", "C", "D", "E", "F", "G"]}


def settings(**changes):
    value = dict(SETTINGS)
    value.update(changes)
    return value


def job(job_id="show-1:listing-7:F24", code="F24", prefix="F", sequence="24",
        detected="2025-03-01T18:04:05.123456+00:00"):
    return {"jobId": job_id, "showId": "show-1", "listingId": "listing-7", "groupPrefix": prefix,
            "sequence": sequence, "code": code, "detectedAt": detected}


def request(kind, **fields):
    value = {"type": kind, "version": 1}
    value.update(fields)
    return compact(value)


REQUEST_ID = "6f1c2a3e-8b9d-4c7e-9f10-2a3b4c5d6e7f"

MESSAGES = {
    "get_status": request("get_status"),
    "get_setup": request("get_setup"),
    "save_setup": request("save_setup", settings=SETTINGS),
    "save_setup_4x2_300": request("save_setup", settings=settings(
        paperWidthIn=4.0, paperHeightIn=2.0, dpi=300, scalePercent=85.5)),
    "save_setup_40x14mm_p21": request("save_setup", settings=settings(
        printerName="p21:00:11:22:33:44:55", paperWidthIn=1.5748031, paperHeightIn=0.5511811)),
    "print_random_label": request("print_random_label", job=job()),
    "print_manual_label": request("print_manual_label", code="f # 24", requestId=REQUEST_ID),
    "reprint_last": request("reprint_last"),
    "set_paused": request("set_paused", paused=True),
    "set_prefixes": request("set_prefixes", prefixes=["f", " b", "ｃ", "", "AB"]),
    "open_settings": request("open_settings"),
    "version_2": '{"type":"get_status","version":2}',
    "unknown_type": '{"type":"get_everything","version":1}',
    "repeated_key": '{"type":"get_status","type":"get_status","version":1}',
    "lone_surrogate": '{"type":"get_status","version":1,"x":"\\ud800"}',
    "trailing_bytes": '{"type":"get_status","version":1} x',
    "two_documents": '{"type":"get_status","version":1}{"type":"get_status","version":1}',
    "deep_unknown": '{"type":"get_status","version":1,"x":' + "[" * 600 + "]" * 600 + "}",
    # Hostile inputs of the request fixes: a printer name cut at a NUL would name another
    # queue; control characters can never name one.
    "printer_name_nul": request("save_setup", settings=settings(printerName="La\u0000bel\n\u0007x")),
    "printer_name_empty": request("save_setup", settings=settings(printerName="")),
    "settings_out_of_range": request("save_setup", settings=settings(
        dpi=301, scalePercent=1e9, offsetXMm=-1e30)),
    "manual_code_too_long": request("print_manual_label", code="F1234567890123",
                                    requestId=REQUEST_ID),
    "manual_bad_request_id": request("print_manual_label", code="F24", requestId="u"),
    "job_code_mismatch": request("print_random_label", job=job(code="G24")),
}


def message_seeds():
    for name, text in MESSAGES.items():
        write("json_message", name + ".json", text)
    write("json_message", "settings.json", compact(SETTINGS))
    write("json_message", "job.json", compact(job()))
    write("json_message", "setup_answer.json", compact(
        {"ok": True, "setup": {"printers": [{"displayName": "Office", "isDefault": True,
                                             "name": "Office"}], "recentJobs": [],
                               "settings": SETTINGS}}))


def frame_seeds():
    for name, text in MESSAGES.items():
        write("native_frame", name + ".bin", frame(text))
    save, status = frame(MESSAGES["save_setup"]), frame(MESSAGES["get_status"])
    printed = frame(MESSAGES["print_random_label"])
    # A seller's session: set up, print, the same job again (duplicate), reprint, pause, print.
    write("native_frame", "session.bin", save + printed + printed + frame(MESSAGES["reprint_last"])
          + frame(MESSAGES["set_paused"]) + frame(request("print_random_label", job=job(
              "show-1:listing-8:F25", "F25", "F", "25"))) + frame(MESSAGES["get_setup"]))
    write("native_frame", "manual_session.bin", save + frame(MESSAGES["print_manual_label"])
          + frame(MESSAGES["set_prefixes"]) + frame(request(
              "print_random_label", job=job("s:B3", "B3", "B", "3"))))
    write("native_frame", "length_zero.bin", struct.pack("<I", 0))
    write("native_frame", "truncated_header.bin", b"\x10\x00")
    write("native_frame", "truncated_body.bin", struct.pack("<I", 40) + b'{"type":"get_status"')
    # 1 MiB + 1 announced: refused, then the body drained (here it ends early).
    write("native_frame", "length_over_limit.bin", status + struct.pack("<I", 1048577) + b"{" * 64)
    write("native_frame", "not_json.bin", frame(b"\xff\xfe{]") + status)
    # A job whose text fields could never fit in a setup answer, and the code with 349,319
    # digits that once took minutes to render (its record is refused the same way).
    write("native_frame", "detected_at_300000.bin", save + frame(request(
        "print_random_label", job=job(detected="2025-03-01T18:04:05" + "9" * 300000))))
    digits = "7" * 349319
    write("native_frame", "code_349319_digits.bin", save + frame(request(
        "print_random_label", job=job("s:F" + digits, "F" + digits, "F", digits))))
    write("native_frame", "printer_name_nul.bin", frame(MESSAGES["printer_name_nul"]) + status)


def settings_seeds():
    write("settings", "profile.json", compact(SETTINGS))
    write("settings", "profile_none.json", compact(settings(printerName=None)))
    write("settings", "profile_p21.json", compact(settings(
        printerName="p21:00:11:22:33:44:55", paperWidthIn=1.5748031, paperHeightIn=0.5511811)))
    write("settings", "profile_logo.json", compact(settings(logoData=png_url(gray_png(4, 3)))))
    write("settings", "profile_limits.json", compact(settings(
        offsetXMm=-10.0, offsetYMm=10.0, scalePercent=200.0, dpi=300, prefixes=[])))
    # A stored profile that no longer reads, and names no queue can have.
    write("settings", "printer_name_number.json", '{"printerName":1}')
    write("settings", "printer_name_control.json", compact(settings(printerName="La\u0000bel\n")))
    write("settings", "missing_keys.json", '{"printerName":null,"dpi":203}')
    write("settings", "float_forms.json", compact(settings()).replace("2.0", "2e0").replace(
        "100.0", "1.00e2"))


# --- logos --------------------------------------------------------------------------------

def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def gray_png(width, height, interlace=0, value=None):
    rows = b"".join(b"\x00" + bytes(((x * 7 + y * 13) & 0xFF) if value is None else value
                                    for x in range(width)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, interlace))
            + png_chunk(b"IDAT", zlib.compress(rows, 9)) + png_chunk(b"IEND", b""))


def png_url(data):
    return "data:image/png;base64," + base64.b64encode(data).decode()


def data_url(media, data, encoding="base64"):
    if encoding == "base64":
        return "data:" + media + ";base64," + base64.b64encode(data).decode()
    return "data:" + media + "," + urllib.parse.quote(data, safe="")


def magick(*args):
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "out." + args[-1])
        subprocess.run(["convert", *args[:-1], out], check=True)
        with open(out, "rb") as f:
            return f.read()


def jpeg_with_repeated_scans(data, scans):
    """Repeats the last scan (with its entropy-coded data) until the file has `scans` scans."""
    last_sos = data.rfind(b"\xff\xda")
    end = data.rfind(b"\xff\xd9")
    count = data.count(b"\xff\xda")
    return data[:end] + data[last_sos:end] * max(0, scans - count) + data[end:]


def jpeg_claiming(data, width, height):
    """The same scans under a frame header that claims another size."""
    for marker in (b"\xff\xc2", b"\xff\xc0"):
        at = data.find(marker)
        if at >= 0:
            return data[:at + 5] + struct.pack(">HH", height, width) + data[at + 9:]
    raise ValueError("no frame header")


SVG_NS = "xmlns='http://www.w3.org/2000/svg'"

SVGS = {
    "shapes": f"<svg {SVG_NS} width='64' height='32'><rect x='2' y='2' width='28' height='28' "
              "fill='#333'/><circle cx='48' cy='16' r='12' fill='none' stroke='black' "
              "stroke-width='3'/></svg>",
    "viewbox_only": f"<svg {SVG_NS} viewBox='0 0 120 40'><path d='M0 40 L60 0 L120 40 Z'/></svg>",
    "percent_size": f"<svg {SVG_NS} width='50%' height='100%' viewBox='0 0 80 20'>"
                    "<ellipse cx='40' cy='10' rx='38' ry='8'/></svg>",
    "mm_units": f"<svg {SVG_NS} width='40mm' height='14mm'><rect width='20mm' height='7mm'/></svg>",
    "gradient_text": f"<svg {SVG_NS} width='96' height='48'><defs><linearGradient id='g'>"
                     "<stop offset='0' stop-color='#000'/><stop offset='1' stop-color='#fff'/>"
                     "</linearGradient></defs><rect width='96' height='48' fill='url(#g)'/>"
                     "<text x='4' y='30' font-family='Arial' font-size='20'>Logo</text></svg>",
    "blur_filter": f"<svg {SVG_NS} width='40' height='40'><filter id='f'><feGaussianBlur "
                   "stdDeviation='2'/></filter><rect x='8' y='8' width='24' height='24' "
                   "filter='url(#f)'/></svg>",
    "use_and_pattern": f"<svg {SVG_NS} xmlns:xlink='http://www.w3.org/1999/xlink' width='60' "
                       "height='30'><defs><pattern id='p' width='6' height='6' "
                       "patternUnits='userSpaceOnUse'><circle cx='3' cy='3' r='2'/></pattern>"
                       "<g id='s'><rect width='20' height='20' fill='url(#p)'/></g></defs>"
                       "<use xlink:href='#s'/><use xlink:href='#s' x='30'/></svg>",
    "huge_8192": f"<svg {SVG_NS} width='8192' height='8192'><rect width='8192' height='4096'/>"
                 "</svg>",
    # Refused before the library sees it: its filters assert on an empty viewport.
    "height_zero_filter": f"<svg {SVG_NS} width='10' height='0'><filter id='f'><feGaussianBlur "
                          "stdDeviation='1'/></filter><rect width='10' height='10' "
                          "filter='url(#f)'/></svg>",
    "negative_width": f"<svg {SVG_NS} width='-4' height='10'><rect width='1' height='1'/></svg>",
    "external_reference": f"<svg {SVG_NS} xmlns:xlink='http://www.w3.org/1999/xlink' width='10' "
                          "height='10'><image xlink:href='file:///etc/passwd' width='10' "
                          "height='10'/></svg>",
}

# Aborts inside the library. The helper's process limits contain it in the program; drawn in
# the fuzzing process it would stop every campaign, so it is replayed through the helper only.
CONTAINED_SVGS = {
    "convolve_order_21": f"<svg {SVG_NS} width='10' height='10'><filter id='f'>"
                         "<feConvolveMatrix order='21' kernelMatrix='" + " ".join(["1"] * 441)
                         + "'/></filter><rect width='10' height='10' filter='url(#f)'/></svg>",
    # 2.4 KB of 40 levels, each drawing the one below twice: the helper runs out of its CPU
    # time. Given to the window's page as it was, it killed the web engine's page process.
    "use_fan_out": f"<svg {SVG_NS} width='64' height='64'><defs><rect id='a0' width='1' "
                   "height='1'/>" + "".join(f"<g id='a{i}'><use href='#a{i - 1}'/><use "
                                            f"href='#a{i - 1}' x='1'/></g>" for i in range(1, 41))
                   + "</defs><use href='#a40'/></svg>",
    # Each <use> draws the one before it, 2,000 deep: the library's recursion overflows the
    # helper's stack.
    "use_chain_2000": f"<svg {SVG_NS} width='64' height='64'><defs><rect id='a0' width='1' "
                      "height='1'/>" + "".join(f"<use id='a{i}' href='#a{i - 1}'/>"
                                               for i in range(1, 2001))
                      + "</defs><use href='#a2000'/></svg>",
}


def logo_seeds():
    write("logo", "png_gray.url", png_url(gray_png(48, 24)))
    write("logo", "png_gray_interlaced.url", png_url(gray_png(33, 17, interlace=1)))
    write("logo", "png_gray_percent.url", data_url("image/png", gray_png(8, 4), "percent"))
    kinds = {
        "png_rgba": ["-size", "40x20", "gradient:red-blue", "-alpha", "set", "-channel", "A",
                     "-evaluate", "set", "60%", "+channel", "png"],
        "png_palette": ["-size", "32x32", "pattern:checkerboard", "-colors", "4",
                        "PNG8:png"],
        "png_16bit": ["-size", "24x12", "gradient:white-black", "-depth", "16", "png"],
        "png_gray_alpha": ["-size", "20x20", "xc:gray50", "-alpha", "set", "-channel", "A",
                           "-fx", "i/w", "+channel", "-colorspace", "Gray", "png"],
        "jpeg_color": ["-size", "64x32", "plasma:fractal", "-seed", "7", "-quality", "80",
                       "jpg"],
        "jpeg_gray": ["-size", "40x40", "gradient:black-white", "-colorspace", "Gray", "jpg"],
        "jpeg_progressive": ["-size", "48x24", "gradient:yellow-navy", "-interlace", "JPEG",
                             "jpg"],
        "jpeg_cmyk": ["-size", "16x16", "xc:orange", "-colorspace", "CMYK", "jpg"],
        "jpeg_subsampled_odd": ["-size", "37x19", "gradient:green-white", "-sampling-factor",
                                "2x2", "jpg"],
    }
    for name, args in kinds.items():
        data = magick(*args[:-1], args[-1].split(":")[-1] if ":" in args[-1] else args[-1])
        media = "image/png" if args[-1].endswith("png") else "image/jpeg"
        write("logo", name + ".url", data_url(media, data))
    for name, svg in SVGS.items():
        write("logo", "svg_" + name + ".url", data_url("image/svg+xml", svg.encode()))
    write("logo", "svg_shapes_percent.url",
          data_url("image/svg+xml", SVGS["shapes"].encode(), "percent"))
    for name, svg in CONTAINED_SVGS.items():
        write(CONTAINED, "svg_" + name + ".url", data_url("image/svg+xml", svg.encode()))

    # Hostile sizes: a progressive JPEG of 100 scans (refused above 64), one claiming 8192 x
    # 8192 over the same few scans, and an 8192 x 8192 PNG (decoded row by row, reduced).
    progressive = magick("-size", "2048x2048", "xc:white", "-interlace", "JPEG", "-quality",
                         "50", "jpg")
    many = jpeg_with_repeated_scans(progressive, 100)
    write("logo", "jpeg_2048_progressive_100_scans.url", data_url("image/jpeg", many))
    write("logo", "jpeg_8192_progressive_100_scans.url",
          data_url("image/jpeg", jpeg_claiming(many, 8192, 8192)))
    write("logo", "jpeg_8193_claimed.url",
          data_url("image/jpeg", jpeg_claiming(progressive, 8193, 16)))
    write("logo", "png_8192.url", png_url(gray_png(8192, 8192, value=255)))
    # Text chunks before the image data, each 7.7 KB inflating to 7.9 MB: never inflated.
    plain = gray_png(48, 24)
    text = png_chunk(b"zTXt", b"Comment\x00\x00" + zlib.compress(b"A" * 7_900_000, 9))
    write("logo", "png_ztxt_before_idat.url", png_url(plain[:33] + text * 4 + plain[33:]))
    # Not quite a data URL, or not quite Base64.
    write("logo", "base64_unpadded.url", "data:image/png;base64," +
          base64.b64encode(gray_png(3, 3)).decode().rstrip("="))
    write("logo", "percent_bad_escape.url", "data:image/svg+xml,%3Csvg%ZZ")
    write("logo", "percent_plus_hex.url", "data:image/svg+xml,%+3%3Csvg/%3E")
    write("logo", "no_comma.url", "data:image/png;base64")
    write("logo", "other_media.url", "data:image/gif;base64,R0lGODlhAQABAAAAACw=")


# --- printer commands -------------------------------------------------------------------

def cups_seeds():
    """lpstat's and lp's own output from a private cupsd with several queues."""
    with private_cupsd() as (root, env):
        def run(*args, check=True):
            done = subprocess.run(list(args), env=env, capture_output=True, timeout=30)
            if check and done.returncode != 0:
                raise RuntimeError(f"{args}: {done.stderr.decode()}")
            return done

        empty = run("/usr/bin/lpstat", "-p", check=False)
        write("cups_output", "empty_cups.txt", empty.stdout + RS + empty.stderr)
        for queue in ("Office", "Label_Writer", "Zebra-ZD421", "Warehouse.2"):
            run("/usr/sbin/lpadmin", "-p", queue, "-E", "-v", "capture:/" + queue)
        run("/usr/sbin/lpadmin", "-d", "Office")
        run("/usr/sbin/cupsdisable", "Warehouse.2")
        listing = run("/usr/bin/lpstat", "-p").stdout
        default = run("/usr/bin/lpstat", "-d").stdout
        label = os.path.join(root, "label.png")
        with open(label, "wb") as f:
            f.write(gray_png(16, 8))
        submitted = run("/usr/bin/lp", "-d", "Office", "-o", "media=Custom.2x1in", "--",
                        label).stdout
        write("cups_output", "four_queues.txt", listing + RS + default + RS + submitted)
        run("/usr/sbin/lpadmin", "-x", "Office")
        nodefault = run("/usr/bin/lpstat", "-d").stdout
        write("cups_output", "no_default.txt", run("/usr/bin/lpstat", "-p").stdout + RS
              + nodefault)
        failed = run("/usr/bin/lp", "-d", "Nowhere", "--", label, check=False)
        write("cups_output", "lp_unknown_queue.txt", b"" + RS + b"" + RS + failed.stdout
              + failed.stderr)
    # What other locales and odd spoolers print.
    write("cups_output", "german.txt", "Drucker Office ist im Leerlauf.  Aktiviert seit Mo\n"
          + RS.decode() + "Standardziel des Systems: Office\n")
    write("cups_output", "crlf_tabs_utf8.txt", b"printer \tB\xc3\xbcro is idle.\r\nprinter "
          b"\xff\xfebad is idle.\nprinter\nprinters x\r\rprinter x\r\n" + RS
          + b"system default destination: \xe3\x80\x80B\xc3\xbcro \t\n" + RS + b"\r\n  \n")
    write("cups_output", "invalid_default.txt", b"printer A is idle\n" + RS
          + b"system default destination: A\xff\n")


# --- registration, P21 ----------------------------------------------------------------

def manifest_seeds(build):
    program = os.path.join(build, "pellora")
    with tempfile.TemporaryDirectory() as home:
        os.makedirs(os.path.join(home, ".config", "chromium"))
        env = dict(os.environ, HOME=home)
        env.pop("XDG_CONFIG_HOME", None)
        subprocess.run([program, "--register-host"], env=env, check=True, capture_output=True,
                       timeout=30)
        for browser, name in (("google-chrome", "chrome"), ("chromium", "chromium")):
            with open(os.path.join(home, ".config", browser, "NativeMessagingHosts",
                                   "com.pellora.host.json"), "rb") as f:
                text = f.read()
            write("manifest", name + ".json", text)
    # The one the fuzz target's executable would own, and near misses.
    ours = {"allowed_origins": ["chrome-extension://mdkhjaplcoebnfigokcalhpmdjbenfia/"],
            "description": "Pellora local print helper", "name": "com.pellora.host",
            "path": "/opt/pellora/bin/pellora", "type": "stdio"}
    write("manifest", "ours.json", json.dumps(ours, indent=2))
    write("manifest", "other_copy.json", json.dumps(dict(ours, path="/usr/bin/pellora")))
    write("manifest", "path_not_text.json", json.dumps(dict(ours, path=["/opt/pellora/bin/pellora"])))
    write("manifest", "repeated_path.json", '{"path":"/usr/bin/pellora","path":'
          '"/opt/pellora/bin/pellora"}')
    write("manifest", "not_object.json", '["/opt/pellora/bin/pellora"]')
    write("manifest", "truncated.json", json.dumps(ours)[:40])


def p21_seeds(build):
    replies = {"ready": b"\x00\r\n", "lid_open": b"\x01\r\n", "no_roll": b"\x04\r\n",
               "busy": b"\x20\r\n", "unknown": b"\x7f\r\n", "silent": b""}
    for first in ("ready", "lid_open", "busy", "silent"):
        for second in ("ready", "no_roll", "silent", "unknown"):
            if first != "ready" and second != "ready":
                continue
            write("p21_reply", f"{first}_then_{second}.bin", replies[first] + RS + replies[second])
    write("p21_reply", "long_reply.bin", b"\x00" + bytes(range(1, 40)) + RS + b"\x00\r\n")
    write("p21_reply", "bare_cr_lf.bin", b"\r\n" + RS + b"\x00")

    # Real job streams: render-label draws a 40 x 14 mm label, the emulator receives it as a
    # P21 would, status queries in front included.
    with tempfile.TemporaryDirectory() as folder:
        profile = compact(settings(printerName=None, paperWidthIn=1.5748031,
                                   paperHeightIn=0.5511811, offsetXMm=0.0, offsetYMm=0.0))
        path = subprocess.run([os.path.join(build, "render-label"), "F24", profile, folder],
                              check=True, capture_output=True, text=True).stdout.strip()
        sock = os.path.join(folder, "p21.sock")
        emulator = subprocess.Popen([os.path.join(build, "p21-emulator"), "--socket", sock,
                                     "--save", folder, "--connections", "1"])
        try:
            deadline = time.time() + 10
            while not os.path.exists(sock):
                if time.time() > deadline:
                    raise RuntimeError("the emulator did not start")
                time.sleep(0.02)
            subprocess.run([os.path.join(build, "p21-emulator"), "--socket", sock, "--send", path],
                           check=True, capture_output=True, timeout=30)
            emulator.wait(timeout=10)
        finally:
            if emulator.poll() is None:
                emulator.terminate()
                emulator.wait()
        with open(os.path.join(folder, "received-1.bin"), "rb") as f:
            stream = f.read()
    write("tspl_stream", "label_f24_with_query.bin", stream)
    alone = stream
    while alone.startswith(b"\x1b!o\r\n"):
        alone = alone[5:]
    write("tspl_stream", "label_f24.bin", alone)
    write("tspl_stream", "two_labels.bin", alone + alone)
    write("tspl_stream", "truncated.bin", stream[: len(stream) // 2])
    write("tspl_stream", "status_query_only.bin", stream[:5])


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    # Inputs a campaign found (found-*) stay; everything else is written afresh.
    for target in ("json_message", "native_frame", "settings", "logo", CONTAINED,
                   "cups_output", "manifest", "p21_reply", "tspl_stream"):
        folder = os.path.join(SEEDS, target)
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            if not name.startswith("found-"):
                os.remove(os.path.join(folder, name))
    message_seeds()
    frame_seeds()
    settings_seeds()
    logo_seeds()
    cups_seeds()
    manifest_seeds(build)
    p21_seeds(build)
    ipp_seeds(write, os.path.join(ROOT, "tests", "support", "dymo-labels.drv"))
    for target in sorted(os.listdir(SEEDS)):
        files = os.listdir(os.path.join(SEEDS, target))
        size = sum(os.path.getsize(os.path.join(SEEDS, target, f)) for f in files)
        print(f"{target}: {len(files)} seeds, {size} bytes")


if __name__ == "__main__":
    main()
