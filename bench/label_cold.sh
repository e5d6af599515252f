#!/usr/bin/env bash
# Cold rendering: a fresh process per label (start-up, font lookup, decoding, drawing, PNG),
# as each native-host process meets it. Uses a release build folder.
#   bench/label_cold.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
tool="$build/render-label"
[ -x "$tool" ] || { echo "label_cold.sh: $tool is missing; build the render-label target" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The same logo as the warm benchmark's size class: a 300 x 200 RGBA PNG.
python3 - "$work/settings.json" <<'PY'
import base64, json, math, struct, sys, zlib
w, h = 300, 200
rows = []
for y in range(h):
    row = bytearray(b"\0")
    for x in range(w):
        r = math.hypot((x - 150) / 140, (y - 100) / 90)
        a = int(max(0.0, min(1.0, (1 - r) * 40)) * 255)
        row += bytes((x * 255 // w, y * 255 // h, 90, a))
    rows.append(bytes(row))
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))
settings = {"printerName": None, "paperWidthIn": 2.0, "paperHeightIn": 1.0, "dpi": 203,
            "offsetXMm": 0.0, "offsetYMm": 0.0, "scalePercent": 100.0,
            "logoData": "data:image/png;base64," + base64.b64encode(png).decode(),
            "paused": False, "prefixes": ["A"]}
open(sys.argv[1], "w").write(json.dumps(settings))
PY

# fc-match alone is the floor: a fresh process that only loads fontconfig's configuration
# and answers one query, which every cold label pays first.
hyperfine --warmup 5 --runs 60 -N \
  --prepare "rm -rf $work/labels" \
  "$tool F24 $work/settings.json $work/labels" \
  "fc-match Arial:bold"
