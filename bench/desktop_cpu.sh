#!/usr/bin/env bash
# The desktop's CPU while it follows a show: the real desktop program with its window open under
# Xvfb (trayer as the tray), a private cupsd with a capture queue, and 300 labels printed through
# one native host as the browser's extension sends them. The CPU time of the desktop process
# (and, beside it, of its web engine's processes) is read from /proc:
#   burst        from the first label until CUPS has printed all and the window has caught up;
#   idle shown   the next minute, the window open and nothing printing (goal: about 0);
#   idle hidden  a minute with the window closed to the tray (goal: 0).
# The native host's own CPU for the same 300 labels is printed beside the burst as its reference.
#
#   bench/desktop_cpu.sh [build folder]    (default build/, the release preset; as root: cupsd)
#   LABELS=300 IDLE_SECONDS=60 bench/desktop_cpu.sh build   (SHOW_TREE=1: list the processes counted)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
labels=${LABELS:-300}
idle_seconds=${IDLE_SECONDS:-60}

for program in pellora native-frame tests/pellora_page_cups_server tests/pellora_x_close_window; do
  if [ ! -x "$build/$program" ]; then
    echo "desktop_cpu: $build/$program is missing; build it first (cmake --build --preset release)" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/pellora-desktop-cpu.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ticks=$(getconf CLK_TCK)

# CPU seconds (user + system) used so far by a process, and by it with all its descendants.
cpu_of() {
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.2f\n", ($12 + $13) / t }' "/proc/$1/stat"
}
tree_of() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do tree_of "$child"; done
}
cpu_of_tree() {
  local pid
  for pid in $(tree_of "$1"); do
    cpu_of "$pid" 2>/dev/null || true
  done | awk '{ sum += $1 } END { printf "%.2f\n", sum }'
}
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
wait_for() {
  local what=$1 seconds=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "desktop_cpu: timed out waiting for $what" >&2
      exit 1
    fi
    sleep 0.2
  done
}

# The display and the tray.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
pids+=($!)
read -r -t 20 display <"$work/display"
export DISPLAY=":$display"
# No session bus: Qt's tray is then trayer's XEmbed one, and nothing starts a bus of its own.
export DBUS_SESSION_BUS_ADDRESS=disabled:
trayer --edge top --align right --widthtype request --height 32 --SetDockType false \
  --SetPartialStrut false >/dev/null 2>&1 &
pids+=($!)

# The private scheduler with one capture queue.
coproc CUPS { "$build/tests/pellora_page_cups_server" --default=Office Office; }
pids+=("$CUPS_PID")
read -r -t 60 ready socket <&"${CUPS[0]}"
[ "$ready" = ready ] || { echo "desktop_cpu: the CUPS helper did not start" >&2; exit 1; }
cups() {
  echo "$1" >&"${CUPS[1]}"
  read -r -t 30 answer <&"${CUPS[0]}"
  echo "${answer#ok }"
}

export HOME="$work/home" CUPS_SERVER="$socket"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/run"
unset XDG_DATA_HOME XDG_CONFIG_HOME WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

settings='{"printerName":"Office","paperWidthIn":2.0,"paperHeightIn":1.0,"dpi":203,"offsetXMm":0.0,"offsetYMm":0.0,"scalePercent":100.0,"logoData":null,"paused":false,"prefixes":["A"]}'
"$build/native-frame" "{\"type\":\"save_setup\",\"version\":1,\"settings\":$settings}" |
  "$build/pellora" --native-host | "$build/native-frame" --read >/dev/null

"$build/pellora" 2>"$work/desktop.err" &
desktop=$!
pids+=("$desktop")
window_shown() {
  local id
  id=$(xwininfo -root -children 2>/dev/null | awk '/"Pellora Setup"/ { print $1; exit }')
  [ -n "$id" ] && xwininfo -id "$id" | grep -q IsViewable
}
wait_for "the setup window" 60 window_shown
# The web engine settles after the first paint: the page's first checks and the preview.
sleep 10

start_cpu=$(cpu_of "$desktop")
start_tree=$(cpu_of_tree "$desktop")
started=$(date +%s.%N)
for n in $(seq 1 "$labels"); do
  printf '{"type":"print_random_label","version":1,"job":{"jobId":"S1:A%d","showId":"S1","listingId":"L%d","groupPrefix":"A","sequence":"%d","code":"A%d","detectedAt":"2026-01-01T00:00:00Z"}}\n' \
    "$n" "$n" "$n" "$n"
done >"$work/frames.txt"
TIMEFORMAT='%U %S'
host_cpu=$( { time "$build/native-frame" <"$work/frames.txt" | "$build/pellora" --native-host |
  "$build/native-frame" --read >"$work/answers.txt"; } 2>&1 | awk '{ printf "%.2f", $1 + $2 }')
submitted=$(grep -c '"status":"submitted"' "$work/answers.txt" || true)
all_printed() { [ "$(cups jobs)" -ge "$labels" ]; }
wait_for "CUPS to print $labels labels" 600 all_printed
# The window's checks come every second or two: give it time to see the last label printed.
sleep 5
ended=$(date +%s.%N)
burst_cpu=$(calc "$(cpu_of "$desktop") - $start_cpu")
burst_tree=$(calc "$(cpu_of_tree "$desktop") - $start_tree")
burst_seconds=$(calc "$ended - $started")

idle_start=$(cpu_of "$desktop")
idle_tree_start=$(cpu_of_tree "$desktop")
sleep "$idle_seconds"
idle_cpu=$(calc "$(cpu_of "$desktop") - $idle_start")
idle_tree=$(calc "$(cpu_of_tree "$desktop") - $idle_tree_start")

window=$(xwininfo -root -children | awk '/"Pellora Setup"/ { print $1; exit }')
"$build/tests/pellora_x_close_window" "$((window))"
hidden() { ! window_shown; }
wait_for "the window to hide" 15 hidden
sleep 3
hidden_start=$(cpu_of "$desktop")
hidden_tree_start=$(cpu_of_tree "$desktop")
sleep "$idle_seconds"
hidden_cpu=$(calc "$(cpu_of "$desktop") - $hidden_start")
hidden_tree=$(calc "$(cpu_of_tree "$desktop") - $hidden_tree_start")

percent() { calc "100 * $1 / $2"; }
if [ -n "${SHOW_TREE:-}" ]; then for pid in $(tree_of "$desktop"); do echo "$pid $(cat /proc/$pid/comm) $(cpu_of $pid)"; done; fi
echo "labels submitted: $submitted of $labels, all printed by CUPS in ${burst_seconds%.*} s"
printf '%-12s %14s %14s %22s\n' "" "desktop CPU s" "% of a core" "with web engine CPU s"
printf '%-12s %14s %14s %22s\n' burst "$burst_cpu" "$(percent "$burst_cpu" "$burst_seconds")" "$burst_tree"
printf '%-12s %14s %14s %22s\n' "idle shown" "$idle_cpu" "$(percent "$idle_cpu" "$idle_seconds")" "$idle_tree"
printf '%-12s %14s %14s %22s\n' "idle hidden" "$hidden_cpu" "$(percent "$hidden_cpu" "$idle_seconds")" "$hidden_tree"
echo "reference: the native host used $host_cpu CPU s to print the same $labels labels"
if [ "$submitted" -ne "$labels" ]; then
  echo "desktop_cpu: only $submitted of $labels labels were submitted" >&2
  exit 1
fi
