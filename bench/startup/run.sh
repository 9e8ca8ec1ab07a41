#!/usr/bin/env bash
# Builds (if needed) and runs the start-up, bridge and asset-serving benchmarks of the desktop app,
# then prints one summary table. The GUI programs run inside a private desktop (scripts/desktop-env).
#
#   bench/startup/run.sh                 # build dir: $BUILD_DIR or build/
#   RUNS=21 CALLS=5000 bench/startup/run.sh
#   SKIP_BUILD=1 bench/startup/run.sh    # measure the programs already built
#   IDLE_ONLY=1 RUNS=1 RESOURCE_RUNS=5 VERBOSE=1 bench/startup/run.sh
#                                        # only the start-up bench's PSS and idle CPU (by thread
#                                        # with VERBOSE=1), against the bare window painting where
#                                        # the app paints
#   STARTUP_ONLY=1 RUNS=21 bench/startup/run.sh
#                                        # only the first-paint pairs (no resource pairs unless
#                                        # RESOURCE_RUNS is set), to compare two builds back to back
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$repo/build}
runs=${RUNS:-15}
calls=${CALLS:-2000}
out=$(mktemp -d /tmp/startup-run.XXXXXX)
trap 'rm -rf "$out"' EXIT

if [[ -z ${SKIP_BUILD:-} ]]; then
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$repo" -B "$build" -G Ninja >/dev/null
  fi
  cmake --build "$build" --target Sonavox baseline_webview startup_bench bridge_bench serve_bench
fi

bin=$build/bench/startup
resource_args=(--resource-runs "${RESOURCE_RUNS:-3}" --verbose "${VERBOSE:-0}")
if [[ -n ${IDLE_ONLY:-} ]]; then
  echo "== PSS and idle CPU, signed out ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg))"
  "$repo/scripts/desktop-env" -- "$bin/startup_bench" --app "$build/app/src/sonavox_lib/Sonavox" \
    --baseline "$bin/baseline_webview" --baseline-arg --rendering --baseline-arg app --runs "$runs" "${resource_args[@]}" |
    grep -v '^\['
  echo "== load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi
if [[ -n ${STARTUP_ONLY:-} ]]; then
  echo "== first paint, the bare window painting where the app paints ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg))"
  "$repo/scripts/desktop-env" -- "$bin/startup_bench" --app "$build/app/src/sonavox_lib/Sonavox" \
    --baseline "$bin/baseline_webview" --baseline-arg --rendering --baseline-arg app --runs "$runs" \
    --resource-runs "${RESOURCE_RUNS:-0}" | grep -v '^\['
  echo "== load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi
echo
echo "== serving the script from the Brotli table"
"$bin/serve_bench" --benchmark_min_time=1 --benchmark_out="$out/serve.json" --benchmark_out_format=json

# The bare window twice: painting where the app paints on this machine (the like-for-like floor,
# the goals'), and with WebKit's defaults (the figures before the app chose where to paint).
echo
echo "== cold start, the bare window painting where the app paints"
"$repo/scripts/desktop-env" -- "$bin/startup_bench" --app "$build/app/src/sonavox_lib/Sonavox" \
  --baseline "$bin/baseline_webview" --baseline-arg --rendering --baseline-arg app --runs "$runs" | tee "$out/startup.txt"
echo
echo "== cold start, the bare window with WebKit's defaults"
"$repo/scripts/desktop-env" -- "$bin/startup_bench" --app "$build/app/src/sonavox_lib/Sonavox" \
  --baseline "$bin/baseline_webview" --runs "$runs" | sed 's/^RESULT startup\./RESULT webkit./' | tee "$out/webkit.txt"

echo
echo "== live session"
BUILD_DIR=$build "$repo/bench/startup/live.sh" | tee "$out/live.txt"

echo
echo "== bridge round trip"
"$repo/scripts/desktop-env" -- "$bin/bridge_bench" --calls "$calls" 2> >(grep -v '^\[' >&2) | tee "$out/bridge.txt"

result() { awk -v key="$1" '$1 == "RESULT" && $2 == key { print $3 }' "$out"/*.txt; }
serve() { jq -r --arg name "$1" --arg field "$2" '.benchmarks[] | select(.name == $name) | .[$field]' "$out/serve.json"; }
per_request_ms() { serve "$1" real_time; }
mb_per_s() { awk -v b="$(serve "$1" bytes_per_second)" 'BEGIN { printf "%.0f", b / 1e6 }'; }

echo
echo "== summary ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-58s %12s %12s  %s\n' "figure" "median/p50" "p90/p99" "goal"
printf '%-58s %12.2f %12.2f  %s\n' "start-up: first paint Sonavox / baseline, wall (x)" \
  "$(result startup.ratio_painted_wall_p50)" "$(result startup.ratio_painted_wall_p90)" "<= 1.5"
printf '%-58s %12.2f %12.2f  %s\n' "start-up: first paint, median / largest of the pairs (x)" \
  "$(result startup.ratio_painted_pairs_p50)" "$(result startup.ratio_painted_pairs_max)" "<= 1.5 / < 2"
printf '%-58s %12.2f %12.2f  %s\n' "  against WebKit's defaults (x)" \
  "$(result webkit.ratio_painted_wall_p50)" "$(result webkit.ratio_painted_wall_p90)" ""
printf '%-58s %12.1f %12s  %s\n' "start-up: Sonavox first paint, wall from exec (ms)" \
  "$(result startup.app_painted_wall_p50)" "" ""
printf '%-58s %12.1f %12s  %s\n' "start-up: baseline first paint, wall from exec (ms)" \
  "$(result startup.baseline_painted_wall_p50)" "" ""
printf '%-58s %12.2f %12s  %s\n' "resources: PSS Sonavox / baseline tree (x)" "$(result startup.pss_ratio_p50)" "" "<= 1.6"
printf '%-58s %12.2f %12s  %s\n' "  against WebKit's defaults (x)" "$(result webkit.pss_ratio_p50)" "" ""
printf '%-58s %12.2f %12s  %s\n' "resources: idle CPU Sonavox / baseline tree (x)" \
  "$(result startup.idle_cpu_ratio_p50)" "" "<= 2"
printf '%-58s %12.2f %12s  %s\n' "  against WebKit's defaults (x)" "$(result webkit.idle_cpu_ratio_p50)" "" ""
printf '%-58s %12.2f %12s  %s\n' "live session: CPU Sonavox tree / bare window, equalizer (x)" \
  "$(result live.cpu_ratio)" "" "<= 1.5"
printf '%-58s %12.2f %12s  %s\n' "  without the engine stand-in (x)" "$(result live.cpu_ratio_without_engine)" "" ""
printf '%-58s %12.2f %12s  %s\n' "live session: CPU per frame drawn, Sonavox / bare window (x)" \
  "$(result live.cpu_per_frame_ratio)" "" ""
printf '%-58s %12.1f %12s  %s\n' "  frames drawn a second, Sonavox" "$(result live.app_frames_per_s)" "" ""
printf '%-58s %12.1f %12s  %s\n' "  frames drawn a second, bare window" "$(result live.bare_frames_per_s)" "" ""
printf '%-58s %12.2f %12.2f  %s\n' "start-up: RETURNED / baseline load-finished, wall (x)" \
  "$(result startup.ratio_vs_loaded_wall_p50)" "$(result startup.ratio_vs_loaded_wall_p90)" "<= 1.5"
printf '%-58s %12.2f %12.2f  %s\n' "start-up: RETURNED / baseline shown, wall (x)" \
  "$(result startup.ratio_vs_shown_wall_p50)" "$(result startup.ratio_vs_shown_wall_p90)" ""
printf '%-58s %12.1f %12.1f  %s\n' "start-up: Sonavox RETURNED, boot trace (ms)" \
  "$(result startup.app_returned_own_p50)" "$(result startup.app_returned_own_p90)" ""
printf '%-58s %12.1f %12.1f  %s\n' "start-up: Sonavox RETURNED, wall from exec (ms)" \
  "$(result startup.app_returned_wall_p50)" "$(result startup.app_returned_wall_p90)" ""
printf '%-58s %12.1f %12.1f  %s\n' "start-up: baseline load-finished, wall from exec (ms)" \
  "$(result startup.baseline_loaded_wall_p50)" "$(result startup.baseline_loaded_wall_p90)" ""
printf '%-58s %12.1f %12.1f  %s\n' "bridge: round trip page -> native -> page (us)" \
  "$(result bridge.round_trip_p50)" "$(result bridge.round_trip_p99)" "p50 < 1000"
printf '%-58s %12.1f %12.1f  %s\n' "bridge: native, message -> reply sent (us)" \
  "$(result bridge.native_p50)" "$(result bridge.native_p99)" ""
printf '%-58s %12.1f %12s  %s\n' "bridge: wall time / calls (us)" "$(result bridge.wall_per_call)" "" ""
printf '%-58s %12.3f %12s  %s\n' "serve 400 KB script, per request (ms)" "$(per_request_ms BM_ServeSynthetic)" "" "< 5"
printf '%-58s %12s %12s  %s\n' "serve 400 KB script, throughput (MB/s)" "$(mb_per_s BM_ServeSynthetic)" "" ""
printf '%-58s %12.3f %12s  %s\n' "serve embedded main.js, per request (ms)" "$(per_request_ms BM_ServeEmbeddedMainJs)" "" ""
printf '%-58s %12.2f %12s  %s\n' "serve / one-shot decode of the same bytes (x)" \
  "$(awk -v a="$(per_request_ms BM_ServeSynthetic)" -v b="$(per_request_ms BM_DecodeOneShot)" 'BEGIN { print a / b }')" "" ""
