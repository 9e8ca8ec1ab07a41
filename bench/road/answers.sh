#!/usr/bin/env bash
# The app's part of the road in a few seconds an answer: `make run`'s road up to a live session,
# then answers put straight into the HUD page (bench/road/answers.mjs) instead of spoken sentences,
# each timed from its first text to the second animation frame after it; in rounds on an emptied
# stream, first the HUD as it is, then with each style sheet given added to the page. Prints one
# line per round.
#
#   bench/road/answers.sh [answers=16] [STYLESHEET...]   # build dir: $BUILD_DIR or build/
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$repo/build}
count=${1:-16}
shift || true
sheets=$(IFS=,; for f in "$@"; do printf ',%s' "$(realpath "$f")"; done)
out=$(mktemp -d /tmp/road-answers.XXXXXX)
mkdir -p "$out/home"
env -u DISPLAY HOME="$out/home" XDG_DATA_HOME="$out/home/.local/share" SONAVOX_SHOTS="$out/shots" \
  SONAVOX_ROAD_ARGS="--sentences=0 --answers=$count$sheets" \
  "$repo/scripts/run-app" "$build" >"$out/run.log" 2>&1 || { echo "the run failed; its logs are in $out" >&2; exit 1; }
grep -o 'answers: {.*' "$out/run.log"
rm -rf "$out"
