#!/usr/bin/env bash
# Native host cold start, side by side: `pellora --native-host` answering one get_status, and
# a bare C++ host (libstdc++ + SQLite) that reads one frame and answers. Our figure: pellora
# within 2x the bare host.
#
# Two runs:
#   fresh home  - every start finds an empty home folder (the very first connection: the
#                 program creates its data folder and database);
#   known home  - the database exists already (every later connection, the usual case).
# The work folder lives in BENCH_DIR (default /dev/shm when present), so the disk's sync latency
# does not drown the program's own start-up cost; point BENCH_DIR at a disk folder to include it.
#
#   bench/host_start.sh [release build folder]   (default: build-rel, configured if missing)
#   RUNS=300 BENCH_DIR=/tmp bench/host_start.sh build-rel
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-rel}
runs=${RUNS:-300}
bench_dir=${BENCH_DIR:-$([ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPELLORA_BUILD_DESKTOP=OFF -DPELLORA_BUILD_TESTS=OFF -DPELLORA_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target pellora pellora_bare_host >/dev/null

work=$(mktemp -d "$bench_dir/pellora-host-start.XXXXXX")
trap 'rm -rf "$work"' EXIT
# {"type":"get_status","version":1} is 33 bytes: header 21 00 00 00.
printf '\041\000\000\000{"type":"get_status","version":1}' >"$work/frame.bin"
pellora="HOME='$work/home' '$build/pellora' --native-host <'$work/frame.bin' >/dev/null"
bare="HOME='$work/home' '$build/bench/pellora_bare_host' <'$work/frame.bin' >/dev/null"

# Both must give the same answer, so a broken host cannot win the race.
expected='{"ok":true,"status":"ready","configured":false}'
for host in "$build/pellora --native-host" "$build/bench/pellora_bare_host"; do
  rm -rf "$work/home" && mkdir "$work/home"
  reply=$(HOME="$work/home" $host <"$work/frame.bin" | tail -c +5)
  if [ "$reply" != "$expected" ]; then
    echo "host_start: unexpected reply from $host: $reply" >&2
    exit 1
  fi
done

ratio() {
  python3 - "$1" "$2" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ours, bare = results["pellora"], results["bare"]
ratio = ours["mean"] / bare["mean"]
cpu = (ours["user"] + ours["system"]) / (bare["user"] + bare["system"])
print(f"{sys.argv[2]}: pellora {ours['mean'] * 1000:.2f} ms (median {ours['median'] * 1000:.2f}), "
      f"bare host {bare['mean'] * 1000:.2f} ms (median {bare['median'] * 1000:.2f}): "
      f"{ratio:.2f}x wall, {cpu:.2f}x CPU (goal <= 2x)")
sys.exit(0 if ratio <= 2.0 else 1)
PY
}

echo "work folder in $bench_dir"
status=0
hyperfine --warmup 10 --runs "$runs" --export-json "$work/fresh.json" \
  --prepare "rm -rf '$work/home' && mkdir '$work/home'" \
  -n pellora "$pellora" -n bare "$bare"
hyperfine --warmup 10 --runs "$runs" --export-json "$work/known.json" \
  -n pellora "$pellora" -n bare "$bare"
ratio "$work/fresh.json" "fresh home" || status=1
ratio "$work/known.json" "known home" || status=1
exit $status
