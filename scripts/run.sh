#!/usr/bin/env bash
# Runs the launcher against local stand-ins for its hosts: sets up, builds,
# makes a throw-away certificate authority, starts the file host and the game
# host on loopback, writes the matching options.ini into a demo folder and runs
# the launcher there — in a window when a display exists, otherwise headless,
# writing screenshots and saying where they are.
#
#   scripts/run.sh            build and run the demo
#   DEMO_DIR=/tmp/demo scripts/run.sh     use another demo folder
#   DEMO_SECONDS=8 scripts/run.sh         how long a headless run lasts
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target MorvathLauncher brisk_launch_ext launcher_data_file

build="$root/build/default"
program_dir="$build/src/runner"
demo="${DEMO_DIR:-$build/demo}"
seconds="${DEMO_SECONDS:-6}"
rm -rf "$demo"
mkdir -p "$demo/work" "$demo/hosts"

# The hosts use Debian's Python, whose packages setup.sh installs.
py=/usr/bin/python3
[ -x "$py" ] || py=python3

# Certificates for localhost and 127.0.0.1, and the hosts' content.
bash tools/hosts/make_ca.sh "$demo/ca" >/dev/null
"$py" tools/hosts/make_demo_content.py "$demo/hosts/files"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Starts a host that prints "listening PORT"; sets $port.
start_host() {
  local log="$1"
  shift
  "$@" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    if grep -q '^listening ' "$log"; then
      port="$(sed -n 's/^listening //p' "$log" | head -1)"
      return 0
    fi
    sleep 0.1
  done
  echo "run: a host did not start; see $log" >&2
  exit 1
}

start_host "$demo/hosts/file_host.log" "$py" tools/hosts/file_host.py \
  --root "$demo/hosts/files" --host 127.0.0.1 --port 0 --cert "$demo/ca/server.pem" --key "$demo/ca/server.key"
file_port="$port"
start_host "$demo/hosts/game_host.log" "$py" tools/hosts/game_host.py \
  --host 127.0.0.1 --port 0 --cert "$demo/ca/server.pem" --key "$demo/ca/server.key" --players 42
game_port="$port"

# The program, its extension and its data file, with the options beside the data file.
cp "$program_dir/MorvathLauncher" "$program_dir/brisk_launch_ext.so" "$program_dir/data.win" "$demo/work/"
cat >"$demo/work/options.ini" <<INI
[Launcher]
FileHost=https://localhost:$file_port
ReleaseURL=https://localhost:$file_port/releases/download/Latest/latest.zip
WebSite=https://localhost:$file_port/
GameHost=localhost
GamePort=$game_port
TrustCA=$demo/ca/ca.pem
INI

echo "run: file host on https://localhost:$file_port, game host on wss://localhost:$game_port"
cd "$demo/work"
# The launcher makes the OpenGL device first (in a window as headless) and
# falls back to the software device, logging which it uses and why;
# VDK_GPU=software or -software asks for the software device.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: starting the launcher in a window in $demo/work"
  ./MorvathLauncher -game "$demo/work/data.win" 2>&1 | tee "$demo/launcher.log" || true
else
  frames="$demo/frames"
  mkdir -p "$frames"
  echo "run: no display; running headless for $seconds s"
  VDK_FRAME_DIR="$frames" timeout "$seconds" ./MorvathLauncher -game "$demo/work/data.win" \
    >"$demo/launcher.log" 2>&1 || true
  # A frame is written under a temporary name and renamed when whole, so the
  # last frame_NNNNNN.png is complete even when the time-out cut a write short.
  last="$(ls "$frames" 2>/dev/null | grep -E '^frame_[0-9]+\.png$' | sort | tail -1 || true)"
  if [ -n "$last" ]; then
    grep -m1 '^Graphics: using' "$demo/launcher.log" | sed 's/^/run: /' || true
    cp "$frames/$last" "$demo/screenshot.png"
    echo "run: screenshot written to $demo/screenshot.png (all frames in $frames)"
  else
    echo "run: the launcher presented no frame; its log is $demo/launcher.log" >&2
    exit 1
  fi
fi
