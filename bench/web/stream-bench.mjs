// Front-end stream figures in one headless-Chromium run (real clock):
//   node bench/web/stream-bench.mjs
// - main-thread CPU time per ai_delta-sized update and repaints per second at 30 and 80 deltas/s,
//   against a baseline run of the same timer schedule that renders nothing, in ROUNDS (default 3)
//   rounds, each ratio taken within its round; the wall-time figure is printed beside it;
// - paint latency p50 / p95 from a delta's arrival to the second animation frame after the repaint
//   that showed it (the frame after the pixels changed), from a run of its own in each round: the
//   probe's frame requests are frames the page would not draw, so they stay out of the CPU runs;
// - repaint cost at paragraph 100 against paragraph 1 (linear stream: close to 1x), from ROUNDS x 4
//   short runs at each taken in turn, a ratio per pair;
// - JS heap and DOM nodes after 250 answer turns (the stream keeps at most 200 blocks).
import fs from 'node:fs';
import { launchHud } from '../../tests/web/helpers/hud.mjs';

const hud = await launchHud();
const page = await hud.open();
const cdp = await hud.context.newCDPSession(page);
await cdp.send('Performance.enable');

async function metric(names) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return names.map((n) => m[n]);
}

// Installed after load: wraps the renderer to count repaints and, in a latency run, mark the deltas
// each one showed.
await page.evaluate(() => {
  window.__bench = { paints: 0, pending: [], lat: [], probe: false };
  const render = renderIncrementalStateful;
  window.renderIncrementalStateful = function (...args) {
    window.__bench.paints++;
    const shown = window.__bench.pending.splice(0);
    if (shown.length && window.__bench.probe) {
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const t = performance.now();
        for (const t0 of shown) window.__bench.lat.push(t - t0);
      }));
    }
    return render.apply(this, args);
  };
});

const ANSWER_WORDS = ('Start with the token bucket per key because it is simple and bursts well. ' +
  'Keep counters in Redis with a short expiry so every node agrees. Return 429 with Retry-After. ').split(/(?<= )/);

function deltaText(i) {
  // ~6 characters like an LLM token stream, with a paragraph break every 40 pieces.
  return i % 40 === 39 ? '\n\n' : ANSWER_WORDS[i % ANSWER_WORDS.length];
}

// The renderer main thread's CPU time over a run, from a trace: the thread time of its top-level
// tasks, in total and by the kind of work (so the figure barely moves with the machine's load,
// which stretches wall time but not CPU time).
const MAIN_WORK = { Layout: 'layout', UpdateLayoutTree: 'style', Paint: 'paint', PrePaint: 'paint', Layerize: 'paint',
  Commit: 'commit', FunctionCall: 'script', TimerFire: 'script', FireAnimationFrame: 'script', EvaluateScript: 'script' };
const TOP_TASKS = new Set(['RunTask', 'ThreadControllerImpl::RunTask']);

async function traced(body) {
  const events = [];
  const onData = (d) => events.push(...d.value);
  cdp.on('Tracing.dataCollected', onData);
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,toplevel', transferMode: 'ReportEvents' });
  const result = await body();
  await cdp.send('Tracing.end');
  await complete;
  cdp.off('Tracing.dataCollected', onData);
  // The page's main thread: the renderer main thread that ran this page's script.
  const names = new Map();
  for (const e of events) if (e.name === 'thread_name') names.set(`${e.pid}:${e.tid}`, e.args.name);
  const calls = new Map();
  for (const e of events) {
    const key = `${e.pid}:${e.tid}`;
    if (names.get(key) === 'CrRendererMain' && (e.name === 'TimerFire' || e.name === 'FunctionCall'))
      calls.set(key, (calls.get(key) || 0) + 1);
  }
  const main = [...calls.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
  // Each kind of work counts its own time only: a function call inside a timer, or a layout forced
  // by script, is taken out of the kind of work around it.
  const cpu = { total: 0, layout: 0, style: 0, paint: 0, commit: 0, script: 0, frames: 0 };
  const mine = events.filter((e) => `${e.pid}:${e.tid}` === main && e.ph === 'X' && e.tdur !== undefined)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const open = [];
  for (const e of mine) {
    while (open.length && open.at(-1).ts + open.at(-1).dur <= e.ts) open.pop();
    // one a frame of the page: the frames beside the repaints are what else asked for one
    if (e.name === 'Layerize') cpu.frames++;
    if (TOP_TASKS.has(e.name)) {
      if (!open.some((o) => TOP_TASKS.has(o.name))) cpu.total += e.tdur / 1000;
    } else if (MAIN_WORK[e.name]) {
      cpu[MAIN_WORK[e.name]] += e.tdur / 1000;
      const outer = open.findLast((o) => MAIN_WORK[o.name]);
      if (outer) cpu[MAIN_WORK[outer.name]] -= e.tdur / 1000;
    }
    open.push(e);
  }
  return { result, cpu };
}

async function streamRun(rate, seconds, render, probe = false) {
  const KEYS = ['TaskDuration', 'ScriptDuration', 'LayoutDuration', 'RecalcStyleDuration'];
  const before = await metric(KEYS);
  const { result: n, cpu } = await traced(() => page.evaluate(async ([r, secs, doRender, words, doProbe]) => {
    setSpeed('fast');
    clearStream();
    if (doRender) newBlock('response', 'bench');
    window.__bench.paints = 0;
    window.__bench.lat = [];
    window.__bench.pending = [];
    window.__bench.probe = doProbe;
    const total = Math.round(r * secs);
    let sent = 0;
    await new Promise((done) => {
      const tick = () => {
        const text = sent % 40 === 39 ? '\n\n' : words[sent % words.length];
        if (doRender) { window.__bench.pending.push(performance.now()); appendToken(text); }
        if (++sent >= total) return setTimeout(done, 300);
        // jitter so arrivals do not lock to the 60 Hz frame clock
        setTimeout(tick, (1000 / r) * (0.5 + Math.random()));
      };
      tick();
    });
    if (doRender) finishAnswer({});
    return total;
  }, [rate, seconds, render, ANSWER_WORDS, probe]));
  const after = await metric(KEYS);
  const [taskMs, scriptMs, layoutMs, styleMs] = after.map((v, i) => (v - before[i]) * 1000);
  const b = await page.evaluate(() => ({ paints: window.__bench.paints, lat: window.__bench.lat.slice() }));
  return { n, taskMs, scriptMs, layoutMs, styleMs, cpu, ...b };
}

const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const f = (x, d = 3) => Number(x).toFixed(d);
const SECONDS = 4;

const ROUNDS = Number(process.env.ROUNDS || 3);
const median = (xs) => pct(xs, 0.5);
const spread = (xs) => `${f(Math.min(...xs), 2)}-${f(Math.max(...xs), 2)}`;
const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

for (const rate of [30, 80]) {
  const cpuRatios = [], wallRatios = [], p95s = [];
  for (let round = 0; round < ROUNDS; round++) {
    const base = await streamRun(rate, SECONDS, false);
    const run = await streamRun(rate, SECONDS, true);
    const { lat } = await streamRun(rate, SECONDS, true, true);
    const c = run.cpu;
    cpuRatios.push(c.total / base.cpu.total);
    wallRatios.push(run.taskMs / base.taskMs);
    p95s.push(pct(lat, 0.95));
    console.log(`${rate} deltas/s, round ${round + 1} (load ${loadavg()}): main-thread CPU ${f(c.total / run.n)} ms per delta ` +
      `against ${f(base.cpu.total / base.n)} ms timer-only (${f(c.total / base.cpu.total, 2)}x; per delta layout ` +
      `${f(c.layout / run.n)}, style ${f(c.style / run.n)}, paint ${f(c.paint / run.n)}, commit ${f(c.commit / run.n)}, ` +
      `script ${f(c.script / run.n)} ms); wall ${f(run.taskMs / run.n)} against ${f(base.taskMs / base.n)} ms ` +
      `(${f(run.taskMs / base.taskMs, 2)}x); ${f(run.paints / SECONDS, 1)} repaints/s in ${f(c.frames / SECONDS, 1)} ` +
      `frames/s; paint latency ` +
      `p50 ${f(pct(lat, 0.5), 1)} ms, p95 ${f(pct(lat, 0.95), 1)} ms`);
  }
  console.log(`${rate} deltas/s over ${ROUNDS} rounds: main-thread CPU ratio median ${f(median(cpuRatios), 2)}x ` +
    `(${spread(cpuRatios)}), wall ratio median ${f(median(wallRatios), 2)}x (${spread(wallRatios)}), ` +
    `paint latency p95 median ${f(median(p95s), 1)} ms (${spread(p95s)}); goal <= 4x`);
}

// Repaint cost as the answer grows: the same small delta painted on top of 1 and of 100 paragraphs.
const cost = await page.evaluate((pairCount) => {
  const para = 'This paragraph carries about two hundred characters of answer text, with **bold** and `code` in it, ' +
    'so that each committed paragraph costs what a real one costs to render and lay out in the HUD.\n\n';
  const measure = (paragraphs) => {
    clearStream();
    newBlock('response', 'cost');
    // streamed in a repaint per paragraph, as an answer arrives, so the page holds what a long
    // streamed answer leaves, not what one render of the whole text makes
    for (let i = 0; i < paragraphs; i++) {
      appendToken(para);
      flushCoalesced(true);
    }
    const body = shared.currentBlock.querySelector('.body');
    void body.offsetHeight;
    const reps = 100;
    const t0 = performance.now();
    for (let i = 0; i < reps; i++) {
      appendToken(i % 20 === 19 ? '\n\n' : 'word ');
      flushCoalesced(true);
      void body.offsetHeight; // include the layout the repaint causes
    }
    return (performance.now() - t0) / reps;
  };
  // short runs at 1 and at 100 taken in turn, each pair giving one ratio, so that a burst of load
  // on the shared machine falls on both sides of one ratio rather than on one side of the figure
  measure(1);
  const pairs = [];
  for (let r = 0; r < pairCount; r++) pairs.push({ p1: measure(1), p100: measure(100) });
  return pairs;
}, ROUNDS * 4);
const costRatios = cost.map((c) => c.p100 / c.p1);
console.log(`repaint at paragraph 1: ${f(median(cost.map((c) => c.p1)))} ms, at paragraph 100: ` +
  `${f(median(cost.map((c) => c.p100)))} ms (medians over ${cost.length} pairs taken in turn); ratio median ` +
  `${f(median(costRatios), 2)}x, quartiles ${f(pct(costRatios, 0.25), 2)}-${f(pct(costRatios, 0.75), 2)}x; goal <= 1.3x`);

// Memory after many turns.
async function turns(n) {
  await page.evaluate((count) => {
    const answer = '### Plan\n- **One** point with some text.\n- **Two** more text here.\n\nA closing paragraph.\n';
    for (let t = 0; t < count; t++) {
      newBlock('response', 'question ' + t);
      for (let i = 0; i < answer.length; i += 6) { appendToken(answer.slice(i, i + 6)); flushCoalesced(true); }
      finishAnswer({ latencyMs: 1500 });
    }
  }, n);
  await cdp.send('HeapProfiler.collectGarbage');
  const [heap] = await metric(['JSHeapUsedSize']);
  const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
  const blocks = await page.evaluate(() => stream.children.length);
  return { heap, nodes, blocks };
}
await page.evaluate(() => clearStream());
await cdp.send('HeapProfiler.enable');
const m200 = await turns(200);
const m250 = await turns(50);
console.log(`after 200 turns: heap ${f(m200.heap / 1048576, 2)} MiB, ${m200.nodes} elements, ${m200.blocks} blocks; ` +
  `after 250 turns: heap ${f(m250.heap / 1048576, 2)} MiB, ${m250.nodes} elements, ${m250.blocks} blocks ` +
  `(heap ratio ${f(m250.heap / m200.heap, 2)}x, elements ratio ${f(m250.nodes / m200.nodes, 2)}x)`);

await hud.close();
