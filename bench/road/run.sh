#!/usr/bin/env bash
# The whole road's latency: spoken sentences through PulseAudio, sonavoxd, the engine stand-in and
# the display socket to the first painted answer text in the real app, as `make run` takes it
# (scripts/run-app without a display, under a fresh HOME), then one summary.
#
#   bench/road/run.sh [sentences=20]     # build dir: $BUILD_DIR or build/
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$repo/build}
sentences=${1:-20}
out=$(mktemp -d /tmp/road-bench.XXXXXX)

port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
token=road-bench-$RANDOM$RANDOM
mkdir -p "$out/home"
env -u DISPLAY HOME="$out/home" XDG_DATA_HOME="$out/home/.local/share" SONAVOX_SHOTS="$out/shots" \
  ZARN_BUN_PORT="$port" ZARN_WS_TOKEN="$token" STUB_TEST_ROUTES=1 \
  SONAVOX_ROAD_ARGS="--sentences=$sentences --engine=$port --engine-token=$token" \
  "$repo/scripts/run-app" "$build" || { echo "the run failed; its logs are in $out" >&2; exit 1; }
node "$repo/bench/road/summary.mjs" "$out/shots/road.json"
rm -rf "$out"
