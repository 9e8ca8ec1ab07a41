#!/usr/bin/env bash
# Builds (if needed) and runs the screen-vision and viewing-distance benchmarks, then prints one
# summary with the ratios against the X11 tools measured in the same run.
#
#   bench/vision/run.sh                  # build dir: $BUILD_DIR or build/
#   SKIP_BUILD=1 bench/vision/run.sh     # measure the programs already built
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$repo/build}
out=$(mktemp -d /tmp/vision-run.XXXXXX)
trap 'rm -rf "$out"' EXIT

if [[ -z ${SKIP_BUILD:-} ]]; then
  [[ -f $build/CMakeCache.txt ]] || cmake -S "$repo" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target window_capture_bench measure_bench
fi

bin=$build/bench/vision
echo "== window list and capture (private Xvfb, 1280x720 window)"
"$bin/window_capture_bench" --benchmark_min_time=2 --benchmark_out="$out/capture.json" --benchmark_out_format=json
echo
echo "== viewing-distance measurement (1280x720 MJPEG frame of the face photo)"
"$bin/measure_bench" --benchmark_min_time=2 --benchmark_out="$out/measure.json" --benchmark_out_format=json

ms() { jq -r --arg name "$2" '.benchmarks[] | select(.name == $name) | .real_time' "$out/$1.json"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

list=$(ms capture BM_ListWindows/real_time)
capture=$(ms capture BM_ListAndCapturePng/real_time)
command=$(ms capture BM_CaptureCommand/real_time)
xwd=$(ms capture BM_Xwd/real_time)
import=$(ms capture BM_ImportPng/real_time)
echo
echo "== summary ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-62s %10s\n' "figure" "value"
printf '%-62s %10.2f\n' "window list, 21 windows (ms)" "$list"
printf '%-62s %10.2f\n' "list + capture + PNG, 1280x720 (ms)" "$capture"
printf '%-62s %10.2f\n' "capture_window_png command, JSON bytes (ms)" "$command"
printf '%-62s %10.2f\n' "xwd -id, same window (ms)" "$xwd"
printf '%-62s %10.2f\n' "import -window png:-, same window (ms)" "$import"
printf '%-62s %10s\n' "list + capture + PNG / xwd (x)" "$(ratio "$capture" "$xwd")"
printf '%-62s %10s\n' "list + capture + PNG / import (x)" "$(ratio "$capture" "$import")"
printf '%-62s %10s\n' "capture_window_png command / import (x)" "$(ratio "$command" "$import")"
printf '%-62s %10.2f\n' "MJPEG decode, 1280x720 (ms)" "$(ms measure BM_DecodeMjpeg)"
printf '%-62s %10.2f\n' "face measurement per frame, decoded (ms)" "$(ms measure BM_MeasureIpd)"
printf '%-62s %10.2f\n' "decode + face measurement per frame (ms)" "$(ms measure BM_MeasureFrame)"
printf '%-62s %10.2f\n' "whole measurement, scripted camera (ms)" "$(ms measure BM_MeasureCommand)"
