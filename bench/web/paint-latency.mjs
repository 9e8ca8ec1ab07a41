// Paint latency of streamed answer text, end to end: from the moment the engine stand-in (real Bun)
// sends an "ai_delta" on the display socket to the second animation frame after the repaint that
// shows it (the frame after the pixels changed), at 30 and 80 deltas per second with jittered
// timing, at the fast reveal speed (the slower ones pace text on purpose). Run inside a desktop:
//   scripts/desktop-env -- node bench/web/paint-latency.mjs [BUILD_DIR]
// - headless Chromium: the page served from web/ with the stand-in's address;
// - the real app's WebKitGTK: Sonavox from BUILD_DIR (default build/), signed out so it launches no
//   engine of its own, pointed at the same stand-in, read through WebKit's inspector.
// Each line gives p50 and p95 in milliseconds and in display frames (the page's own frame period,
// measured in the same run). WebKitGTK's page clock ticks in whole milliseconds.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchHud } from '../../tests/web/helpers/hud.mjs';
import { startEngine, freePort, waitFor } from '../../tests/web/helpers/engine.mjs';
import { REPO } from '../../tests/web/helpers/server.mjs';
import { connectPage, until } from '../../tests/e2e/helpers/webkit_inspector.mjs';

const SECONDS = 8;
const RATES = [30, 80];

// Installed in the page after load: the arrival of each delta, and for each repaint of stream text
// the deltas it showed, stamped on the epoch clock two animation frames later.
const PROBE = `(() => {
  const probe = window.__paint = { arrived: [], painted: [], frames: [] };
  let pending = [];
  const clock = () => performance.timeOrigin + performance.now();
  const handle = handleMessage;
  window.handleMessage = (raw) => {
    if (typeof raw === 'string' && raw.includes('"ai_delta"')) pending.push(probe.arrived.push(clock()) - 1);
    return handle(raw);
  };
  const render = renderIncrementalStateful;
  window.renderIncrementalStateful = function (...args) {
    const shown = pending;
    pending = [];
    if (shown.length) requestAnimationFrame(() => requestAnimationFrame(() => {
      const t = clock();
      for (const k of shown) probe.painted[k] = t;
    }));
    return render.apply(this, args);
  };
  setSpeed('fast');
  return true;
})()`;

// The page's frame period: the median gap between 120 animation frames.
const FRAME_PERIOD = `new Promise((done) => {
  const ts = [];
  const tick = (t) => { ts.push(t); if (ts.length < 121) requestAnimationFrame(tick); else done(ts.slice(1).map((x, i) => x - ts[i]).sort((a, b) => a - b)[60]); };
  requestAnimationFrame(tick);
})`;

const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const WORDS = 'Start with the token bucket per key because it is simple and bursts well. Keep counters in Redis. '.split(/(?<= )/);

// One run: an answer turn of rate × seconds deltas with gaps of 0.5 to 1.5 times the mean.
async function run(engine, evaluate, rate, seconds = SECONDS) {
  const n = rate * seconds;
  await evaluate('(clearStream(), window.__paint.arrived = [], window.__paint.painted = [], true)');
  await engine.push([{ type: 'ai_start', prompt: 'bench ' + rate, turnId: rate }]);
  const base = (await engine.state()).pushed_at.length;
  const frames = Array.from({ length: n }, (_, i) => ({ type: 'ai_delta', text: i % 40 === 39 ? '\n\n' : WORDS[i % WORDS.length] }));
  const gaps = frames.map(() => (1000 / rate) * (0.5 + Math.random()));
  await engine.push([...frames, { type: 'ai_done', latencyMs: 1 }], gaps);
  const probe = await until('every delta painted', async () => {
    const p = await evaluate('({ arrived: window.__paint.arrived.length, painted: window.__paint.painted.filter(Number.isFinite).length })');
    return p.painted >= n ? p : null;
  }, seconds * 1000 + 20000);
  const { arrived, painted } = await evaluate('({ arrived: window.__paint.arrived, painted: window.__paint.painted })');
  const sent = (await engine.state()).pushed_at.slice(base, base + n);
  const lat = painted.slice(0, n).map((t, k) => t - sent[k]);
  const socket = arrived.slice(0, n).map((t, k) => t - sent[k]);
  return { n: probe.painted, p50: pct(lat, 0.5), p95: pct(lat, 0.95), socketP50: pct(socket, 0.5), socketP95: pct(socket, 0.95) };
}

function report(where, rate, r, frameMs) {
  const f = (x) => x.toFixed(1);
  console.log(`${where}, ${rate} deltas/s: paint latency p50 ${f(r.p50)} ms, p95 ${f(r.p95)} ms ` +
    `(${f(r.p50 / frameMs)} and ${f(r.p95 / frameMs)} frames of ${f(frameMs)} ms; ${r.n} deltas); of which socket to ` +
    `dispatcher p50 ${f(r.socketP50)} ms, p95 ${f(r.socketP95)} ms`);
}

async function chromium(engine) {
  const hud = await launchHud();
  try {
    const page = await hud.open({ query: '?ws=' + encodeURIComponent(engine.url) });
    await waitFor('the display socket', () => page.evaluate(() => isSocketOpen()));
    const evaluate = (expr) => page.evaluate(expr);
    await evaluate(PROBE);
    const frameMs = await evaluate(FRAME_PERIOD);
    await run(engine, evaluate, 30, 2); // warm-up: compiled code and a laid-out page before measuring
    for (const rate of RATES) report('Chromium', rate, await run(engine, evaluate, rate), frameMs);
  } finally {
    await hud.close();
  }
}

async function webkit(engine, build) {
  const exe = path.join(build, 'app/src/sonavox_lib/Sonavox');
  if (!fs.existsSync(exe) || !process.env.DISPLAY) {
    console.log(`WebKitGTK: skipped (needs ${exe} and a display: run under scripts/desktop-env)`);
    return;
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'sonavox-bench-'));
  const inspector = await freePort();
  const app = spawn(exe, [], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'), ZARN_BUN_PORT: String(engine.port), ZARN_WS_TOKEN: engine.token,
      SONAVOX_RESOURCE_DIR: path.join(home, 'no-resources'), WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspector}`,
      NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11' },
    stdio: 'ignore',
  });
  try {
    const page = await connectPage(inspector);
    await until('the display socket', () => page.evaluate("typeof isSocketOpen === 'function' && isSocketOpen()"), 60000);
    await page.evaluate(PROBE);
    const frameMs = await until('the frame period', async () => {
      await page.evaluate(`(${FRAME_PERIOD}.then((ms) => { window.__frameMs = ms; }), true)`);
      return until('the frames', () => page.evaluate('window.__frameMs'), 10000);
    });
    await run(engine, page.evaluate, 30, 2);
    for (const rate of RATES) report('WebKitGTK (real app)', rate, await run(engine, page.evaluate, rate), frameMs);
    page.close();
  } finally {
    app.kill('SIGTERM');
    await new Promise((r) => app.once('exit', r));
    fs.rmSync(home, { recursive: true, force: true });
  }
}

const engine = await startEngine({ port: await freePort() });
try {
  await chromium(engine);
  await webkit(engine, path.resolve(process.argv[2] || path.join(REPO, 'build')));
} finally {
  await engine.stop();
}
