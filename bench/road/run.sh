#!/usr/bin/env bash
# The whole road's latency: spoken sentences through PulseAudio, sonavoxd, the engine stand-in and
# the display socket to the first painted answer text in the real app, as `make run` takes it
# (scripts/run-app without a display, under a fresh HOME); then, in the same run, the floor of the
# app's part: a bare WebKitGTK window answering texts from a WebSocket two frames after showing
# them (bench/road/floor.mjs); then one summary with the ratios and the goals (README.md).
#
#   bench/road/run.sh [sentences=20]     # build dir: $BUILD_DIR or build/ (make build builds both programs)
#   SHOTS_DIR=/tmp/shots bench/road/run.sh   # keeps the road's screenshots and its road.json there
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$repo/build}
sentences=${1:-20}
out=$(mktemp -d /tmp/road-bench.XXXXXX)
baseline=$build/bench/startup/baseline_webview
[[ -x $baseline ]] || { echo "road: no $baseline (make build)" >&2; exit 1; }

port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
token=road-bench-$RANDOM$RANDOM
mkdir -p "$out/home"
env -u DISPLAY HOME="$out/home" XDG_DATA_HOME="$out/home/.local/share" SONAVOX_SHOTS="$out/shots" \
  ZARN_BUN_PORT="$port" ZARN_WS_TOKEN="$token" STUB_TEST_ROUTES=1 \
  SONAVOX_ROAD_ARGS="--sentences=$sentences --engine=$port --engine-token=$token" \
  "$repo/scripts/run-app" "$build" || { echo "the run failed; its logs are in $out" >&2; exit 1; }
grep -h '\[hud\] rendering' "$out/home/.local/share/com.sonavox.app/logs/hud.log" || true

# The floor twice: painting where the app paints on this machine (the like-for-like floor, the
# goal's), and with WebKit's defaults.
floor() {
  NO_AT_BRIDGE=1 GDK_BACKEND=x11 "$repo/scripts/desktop-env" --no-pulse --no-keyring -- \
    node "$repo/bench/road/floor.mjs" "$baseline" "$sentences" "$@" | grep '^{' \
    || { echo "the floor run failed" >&2; exit 1; }
}
floor --rendering app >"$out/floor.json"
floor >"$out/floor-webkit.json"
node "$repo/bench/road/summary.mjs" "$out/shots/road.json" "$out/floor.json" "$out/floor-webkit.json"
if [[ -n ${SHOTS_DIR:-} ]]; then mkdir -p "$SHOTS_DIR" && cp -r "$out/shots/." "$SHOTS_DIR/"; fi
rm -rf "$out"
