// Front-end stream figures in one headless-Chromium run (real clock):
//   node bench/web/stream-bench.mjs
// - main-thread time per ai_delta-sized update and repaints per second at 30 and 80 deltas/s,
//   against a baseline run of the same timer schedule that renders nothing;
// - paint latency p50 / p95 from a delta's arrival to the second animation frame after the repaint
//   that showed it (the frame after the pixels changed);
// - repaint cost at paragraph 100 against paragraph 1 (linear stream: close to 1x);
// - JS heap and DOM nodes after 250 answer turns (the stream keeps at most 200 blocks).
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

// Installed after load: wraps the renderer to count repaints and mark the deltas each one showed.
await page.evaluate(() => {
  window.__bench = { paints: 0, pending: [], lat: [] };
  const render = renderIncrementalStateful;
  window.renderIncrementalStateful = function (...args) {
    window.__bench.paints++;
    const shown = window.__bench.pending.splice(0);
    if (shown.length) {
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

async function streamRun(rate, seconds, render) {
  const KEYS = ['TaskDuration', 'ScriptDuration', 'LayoutDuration', 'RecalcStyleDuration'];
  const before = await metric(KEYS);
  const n = await page.evaluate(async ([r, secs, doRender, words]) => {
    setSpeed('fast');
    clearStream();
    if (doRender) newBlock('response', 'bench');
    window.__bench.paints = 0;
    window.__bench.lat = [];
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
  }, [rate, seconds, render, ANSWER_WORDS]);
  const after = await metric(KEYS);
  const [taskMs, scriptMs, layoutMs, styleMs] = after.map((v, i) => (v - before[i]) * 1000);
  const b = await page.evaluate(() => ({ paints: window.__bench.paints, lat: window.__bench.lat.slice() }));
  return { n, taskMs, scriptMs, layoutMs, styleMs, ...b };
}

const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const f = (x, d = 3) => Number(x).toFixed(d);
const SECONDS = 4;

for (const rate of [30, 80]) {
  const base = await streamRun(rate, SECONDS, false);
  const run = await streamRun(rate, SECONDS, true);
  const perDelta = (run.taskMs - base.taskMs) / run.n;
  console.log(`${rate} deltas/s: main thread ${f(perDelta)} ms per delta (render run ${f(run.taskMs / run.n)} ms, ` +
    `timer-only baseline ${f(base.taskMs / base.n)} ms; ratio ${f(run.taskMs / base.taskMs, 2)}x; per delta script ` +
    `${f(run.scriptMs / run.n)} ms, layout ${f(run.layoutMs / run.n)} ms, style ${f(run.styleMs / run.n)} ms); ` +
    `${f(run.paints / SECONDS, 1)} repaints/s; paint latency p50 ${f(pct(run.lat, 0.5), 1)} ms, p95 ${f(pct(run.lat, 0.95), 1)} ms`);
}

// Repaint cost as the answer grows: the same small delta painted on top of 1 and of 100 paragraphs.
const cost = await page.evaluate(() => {
  const para = 'This paragraph carries about two hundred characters of answer text, with **bold** and `code` in it, ' +
    'so that each committed paragraph costs what a real one costs to render and lay out in the HUD.\n\n';
  const measure = (paragraphs) => {
    clearStream();
    newBlock('response', 'cost');
    appendToken(para.repeat(paragraphs));
    flushCoalesced(true);
    const body = shared.currentBlock.querySelector('.body');
    void body.offsetHeight;
    const reps = 200;
    const t0 = performance.now();
    for (let i = 0; i < reps; i++) {
      appendToken(i % 20 === 19 ? '\n\n' : 'word ');
      flushCoalesced(true);
      void body.offsetHeight; // include the layout the repaint causes
    }
    return (performance.now() - t0) / reps;
  };
  measure(1);
  const p1 = measure(1);
  const p100 = measure(100);
  return { p1, p100 };
});
console.log(`repaint at paragraph 1: ${f(cost.p1)} ms, at paragraph 100: ${f(cost.p100)} ms (ratio ${f(cost.p100 / cost.p1, 2)}x)`);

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
