#!/usr/bin/env bash
# Live-session CPU: the app's whole process tree (Sonavox, its web processes, sonavoxd, the engine
# stand-in) during a capture session in which nothing is said and nothing streams, against the bare
# window (baseline_webview) running the same equalizer animation (equalizer.html), alternating the
# two, LIVE_PAIRS pairs (default 2) of LIVE_S seconds (default 20). The app takes `make run`'s road
# (scripts/run-app without a display: signs in at the back-end stand-in, presses Start) and is
# measured once the session is live; the bare window paints where the app paints on this machine,
# and once more with WebKit's defaults. Both pages count their animation frames over the measured
# seconds (the HUD's through the road's inspector, the equalizer's posted to baseline_webview), and
# CPU follows the frames a window draws, which under load differ from one launch to the next: so
# beside total CPU the bench gives frames a second and CPU per frame drawn, and their ratio. Prints
# one RESULT line per figure and a summary.
#
#   bench/startup/live.sh                # build dir: $BUILD_DIR or build/ (Sonavox and baseline_webview built)
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$repo/build}
pairs=${LIVE_PAIRS:-2}
seconds=${LIVE_S:-20}
baseline=$build/bench/startup/baseline_webview
work=$(mktemp -d /tmp/live-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

app_live() {
  local home=$work/app-$1
  mkdir -p "$home"
  env -u DISPLAY HOME="$home" XDG_DATA_HOME="$home/.local/share" SONAVOX_SHOTS="$home/shots" \
    SONAVOX_ROAD_ARGS="--sentences=0 --live-cpu-s=$seconds" "$repo/scripts/run-app" "$build" >"$home/run.log" 2>&1 \
    || { echo "live: the app's run failed; its log: $home/run.log" >&2; cp -r "$home" /tmp/; exit 1; }
  grep -h '\[hud\] rendering' "$home/.local/share/com.sonavox.app/logs/hud.log" | head -1 >&2 || true
  node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1])).live_cpu; console.log(JSON.stringify(r))' \
    "$home/shots/road.json"
}

bare_live() {
  NO_AT_BRIDGE=1 GDK_BACKEND=x11 "$repo/scripts/desktop-env" --no-pulse --no-keyring -- \
    node "$repo/bench/proc/tree-cpu.mjs" --settle-s 5 --seconds "$seconds" --frames-trace baseline-trace.log -- \
    "$baseline" --page "$repo/bench/startup/equalizer.html" "$@" | grep '^{'
}

echo "live session: $pairs pairs of $seconds s, the app's tree against the bare window with the equalizer"
: >"$work/pairs.jsonl"
for ((i = 1; i <= pairs; i++)); do
  if ((i % 2)); then a=$(app_live "$i"); b=$(bare_live --rendering app); d=$(bare_live); \
  else b=$(bare_live --rendering app); d=$(bare_live); a=$(app_live "$i"); fi
  echo "{\"app\":$a,\"bare\":$b,\"bare_webkit\":$d}" >>"$work/pairs.jsonl"
done
node - "$work/pairs.jsonl" <<'NODE'
const rows = require('fs').readFileSync(process.argv[2], 'utf8').trim().split('\n').map((l) => JSON.parse(l));
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };
const by = (p) => p.processes.filter((x) => x.pct >= 0.5).map((x) => `${x.name} ${x.pct.toFixed(1)}`).join(', ');
// frames a second the page drew, and the tree's CPU per frame in ms (% of a core is 10 ms a second)
const fps = (p) => (p.frames && p.frames.seconds > 0 ? p.frames.count / p.frames.seconds : NaN);
const msPerFrame = (p) => (10 * p.pct) / fps(p);
const drawn = (p) => `${fps(p).toFixed(1)} frames/s, ${msPerFrame(p).toFixed(1)} ms a frame`;
rows.forEach((r, i) => {
  console.log(`  pair ${i + 1} (load ${r.app.load}): Sonavox tree ${r.app.pct.toFixed(1)} % of a core (${by(r.app)}; ${drawn(r.app)}); ` +
    `bare window ${r.bare.pct.toFixed(1)} % (${by(r.bare)}; ${drawn(r.bare)}); ` +
    `with WebKit's defaults ${r.bare_webkit.pct.toFixed(1)} % (${drawn(r.bare_webkit)})`);
});
const app = median(rows.map((r) => r.app.pct));
const bare = median(rows.map((r) => r.bare.pct));
const webkit = median(rows.map((r) => r.bare_webkit.pct));
const ratio = median(rows.map((r) => r.app.pct / r.bare.pct));
// the engine is an outside party; its stand-in (Bun) is the app's child here as the engine is
const withoutEngine = (p) => p.pct - p.processes.filter((x) => x.name === 'bun').reduce((s, x) => s + x.pct, 0);
const ratioOwn = median(rows.map((r) => withoutEngine(r.app) / r.bare.pct));
const appFps = median(rows.map((r) => fps(r.app)));
const bareFps = median(rows.map((r) => fps(r.bare)));
const perFrame = median(rows.map((r) => msPerFrame(r.app) / msPerFrame(r.bare)));
const perFrameWebkit = median(rows.map((r) => msPerFrame(r.app) / msPerFrame(r.bare_webkit)));
console.log(`  median: Sonavox ${app.toFixed(1)} %, bare window ${bare.toFixed(1)} % (WebKit's defaults ${webkit.toFixed(1)} %); ` +
  `ratio ${ratio.toFixed(2)}x (goal <= 1.5), against WebKit's defaults ${median(rows.map((r) => r.app.pct / r.bare_webkit.pct)).toFixed(2)}x`);
console.log(`  without the engine stand-in (an outside party's): ratio ${ratioOwn.toFixed(2)}x`);
console.log(`  frames drawn: Sonavox ${appFps.toFixed(1)} a second, bare window ${bareFps.toFixed(1)}; CPU per frame ` +
  `${median(rows.map((r) => msPerFrame(r.app))).toFixed(1)} ms against ${median(rows.map((r) => msPerFrame(r.bare))).toFixed(1)} ms, ` +
  `ratio ${perFrame.toFixed(2)}x (against WebKit's defaults ${perFrameWebkit.toFixed(2)}x)`);
if (rows.some((r) => !(fps(r.app) > 0 && fps(r.bare) > 0))) console.error('live: a window reported no frames; the per-frame figures are not numbers');
console.log(`RESULT live.app_cpu_pct ${app.toFixed(2)} %`);
console.log(`RESULT live.bare_cpu_pct ${bare.toFixed(2)} %`);
console.log(`RESULT live.cpu_ratio ${ratio.toFixed(3)} x`);
console.log(`RESULT live.cpu_ratio_without_engine ${ratioOwn.toFixed(3)} x`);
console.log(`RESULT live.app_frames_per_s ${appFps.toFixed(2)} /s`);
console.log(`RESULT live.bare_frames_per_s ${bareFps.toFixed(2)} /s`);
console.log(`RESULT live.cpu_per_frame_ratio ${perFrame.toFixed(3)} x`);
NODE
