// The latency pill, the per-turn trace window and the paint acknowledgement: the pill's texts and
// classes by table, percentiles by table, the 50-turn window, and exactly one "paint_ack" per
// numbered turn as the Bun stand-in receives it over the real display socket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud } from './helpers/hud.mjs';
import { startEngine, waitFor } from './helpers/engine.mjs';
import { connectedPage } from './helpers/display.mjs';

let hud;
let engine;
before(async () => { [hud, engine] = await Promise.all([launchHud(), startEngine()]); });
after(async () => { await Promise.all([hud.close(), engine.stop()]); });

test('the pill: text from the total, colour from ttft and total, "…" on reset', async () => {
  const page = await hud.open({ offline: true });
  const rows = [
    [{ total: 1200 }, '—', ''],
    [{ total: 1500 }, '1.5s', ''],
    [{ total: 12345 }, '12.3s', ''],
    [{ ttft: 700, total: 2900 }, '2.9s', 'ok'],
    [{ ttft: 700, total: 3000 }, '3.0s', 'slow'],
    [{ ttft: 900 }, '—', 'slow'],
    [{ ttft: 500 }, '—', 'ok'],
  ];
  const got = await page.evaluate((rs) => rs.map(([patch]) => {
    resetLatency();
    renderLatency(patch);
    const pill = byId('latencyPill');
    return [pill.textContent, [...pill.classList].filter((c) => c !== 'lat-pill').join(' ')];
  }), rows);
  assert.deepEqual(got, rows.map(([, text, cls]) => [text, cls]));
  const reset = await page.evaluate(() => { renderLatency({ ttft: 100, total: 5000 }); resetLatency(); const p = byId('latencyPill'); return [p.textContent, p.className]; });
  assert.deepEqual(reset, ['…', 'lat-pill']);
});

test('percentile: no interpolation, no rounding, missing values dropped', async () => {
  const page = await hud.open({ offline: true });
  const rows = [
    [[10, 20, 30, 40], 50, 30], [[10, 20, 30, 40], 95, 40], [[], 50, null], [[null, 7.25, undefined], 95, 7.25],
    [[40, 10, 30, 20], 0, 10], [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 95, 10], [[5], 50, 5],
  ];
  const got = await page.evaluate((rs) => rs.map(([nums, p]) => percentile(nums, p)), rows);
  assert.deepEqual(got, rows.map((r) => r[2]));
});

// One turn through the dispatcher, as the engine's messages would drive it.
const TURN = `(i) => {
  handleMessage(JSON.stringify({ type: 'transcript', isFinal: true, dgLagMs: 100 + i, segments: [{ speaker: 1, text: 'q' + i }] }));
  handleMessage(JSON.stringify({ type: 'ai_start', prompt: 'question ' + i, triggerLatencyMs: 10 + i }));
  handleMessage(JSON.stringify({ type: 'ai_ttft', ttftMs: 200 + i, engine: 'fast' }));
  handleMessage(JSON.stringify({ type: 'ai_card', card: { a: 'card ' + i } }));
  handleMessage(JSON.stringify({ type: 'ai_done', latencyMs: 1000 + i }));
}`;

test('the trace window: dg carried into the next trace, 50 turns kept, rollup and tooltip', async () => {
  const page = await hud.open({ offline: true, storage: { 'hud-speed': 'fast' } });
  const first = await page.evaluate(() => byId('latencyPill').dataset.tip);
  assert.equal(first, 'Current (?): DG=—  trig=—  TTFT=—  total=—\nn=0');
  const r = await page.evaluate(async (turn) => {
    const one = eval(turn);
    for (let i = 1; i <= 51; i++) one(i);
    // every turn ended before the frame that showed its card: that frame still completes its trace
    await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
    const t = __hudTraces;
    return { n: t.window.length, firstId: t.window[0].server.trig, last: t.window.at(-1), rollup: t.rollup,
      tip: byId('latencyPill').dataset.tip, logs: logBuffer.filter((e) => e.level === 'trace' && e.text.startsWith('{')).length };
  }, TURN);
  assert.equal(r.n, 50);
  assert.equal(r.firstId, 12, 'the oldest turn (1) was dropped');
  assert.equal(r.logs, 51);
  assert.deepEqual(r.last.server, { dg: 151, trig: 61, ttft: 251, total: 1051, engine: 'fast', ttftBasis: 'unknown' });
  assert.equal(r.last.engine, 'fast');
  assert.equal(r.last.paint.tokens, 1);
  // a card paints on the card path: it marks the first delta and, a frame later, the first paint
  assert.equal(typeof r.last.client.deltaLagMs, 'number');
  assert.equal(typeof r.last.client.clientTotalMs, 'number');
  assert.equal(typeof r.last.client.firstPaintMs, 'number');
  // turns 2..51: dg 102..151; p50 at index 25 → 127, p95 at index 47 → 149
  assert.deepEqual(r.rollup.dg, { p50: 127, p95: 149 });
  assert.deepEqual(r.rollup.total, { p50: 1027, p95: 1049 });
  const lines = r.tip.split('\n');
  assert.equal(lines.length, 4);
  assert.equal(lines[0], 'Current (fast): DG=—  trig=61  TTFT=251  total=1051');
  assert.equal(lines[1], '── p50/p95 over last 50 turns ──');
  assert.match(lines[2], /^dg=127\/149  trig=37\/59  ttft=227\/249  total=1027\/1049$/);
  assert.match(lines[3], /^delta-lag=\d+\/\d+  first-paint=\d+\/\d+  paint-after-ttft=-?\d+\/-?\d+$/);
});

test('a turn on the card path gets its first paint; a turn that never ends is replaced, not summarised', async () => {
  const page = await hud.open({ offline: true, storage: { 'hud-speed': 'fast' } });
  const r = await page.evaluate(async () => {
    const send = (m) => handleMessage(JSON.stringify(m));
    send({ type: 'ai_start', prompt: 'never ends', turnId: 1 });
    send({ type: 'ai_start', prompt: 'card turn', turnId: 2 });
    send({ type: 'ai_card', card: { a: 'one' } });
    await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
    send({ type: 'ai_done', latencyMs: 900 });
    return __hudTraces.window;
  });
  assert.equal(r.length, 1);
  assert.equal(typeof r[0].client.firstPaintMs, 'number');
});

test('a first paint lands in its own turn, also when the next turn starts before the frame that shows it', async () => {
  const page = await hud.open({ offline: true, storage: { 'hud-speed': 'fast' } });
  const r = await page.evaluate(async () => {
    const send = (m) => handleMessage(JSON.stringify(m));
    const frames = () => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
    send({ type: 'ai_start', prompt: 'first', turnId: 1 });
    send({ type: 'ai_delta', text: 'One.' });
    send({ type: 'ai_done', latencyMs: 900 });
    send({ type: 'ai_start', prompt: 'second', turnId: 2 });
    await frames();
    send({ type: 'ai_delta', text: 'Two.' });
    await frames();
    send({ type: 'ai_done', latencyMs: 900 });
    return __hudTraces.window.map((s) => s.client.firstPaintMs);
  });
  assert.equal(r.length, 2);
  for (const ms of r) assert.ok(typeof ms === 'number' && ms >= 0, `first paint ${ms} ms after the first delta`);
});

test('exactly one paint_ack per numbered turn, after two frames, whatever the number of deltas; none without a number', async () => {
  const page = await connectedPage(hud, engine, { storage: { 'hud-speed': 'fast' } });
  const start = (await engine.received()).length;
  await page.deliver([{ type: 'ai_start', prompt: 'streamed', turnId: 41 }, { type: 'ai_delta', text: 'One ' },
    { type: 'ai_delta', text: 'two ' }, { type: 'ai_delta', text: 'three.' }]);
  await page.deliver([{ type: 'ai_delta', text: ' And more.' }, { type: 'ai_done', latencyMs: 1600 }]);
  await page.deliver([{ type: 'ai_start', prompt: 'cards', turnId: 42 }, { type: 'ai_delta', text: 'prov', provisional: true, cardIdx: 0 },
    { type: 'ai_card', idx: 0, card: { a: 'first card' } }, { type: 'ai_card', idx: 1, card: { a: 'second card' } }, { type: 'ai_done' }]);
  await page.deliver([{ type: 'ai_start', prompt: 'vision', mode: 'vision' }, { type: 'ai_delta', text: 'no number' }, { type: 'ai_done' },
    { type: 'ai_start', prompt: 'string id', turnId: '43' }, { type: 'ai_delta', text: 'still none' }, { type: 'ai_done' }]);
  const acks = async () => (await engine.received()).slice(start).filter((m) => m.type === 'paint_ack');
  await waitFor('two acknowledgements', async () => (await acks()).length >= 2);
  // a settle of a few frames: a late duplicate would arrive in it
  await page.evaluate(() => new Promise((r) => { let n = 6; const f = () => (--n ? requestAnimationFrame(f) : r()); requestAnimationFrame(f); }));
  assert.deepEqual(await acks(), [{ type: 'paint_ack', turnId: 41, via: 'delta-coalesced' }, { type: 'paint_ack', turnId: 42, via: 'card-prov' }]);
  // the stand-in sends to every open display socket: the next test's page must be the only one
  await page.close();
});

// A prepared answer paints the turn's answer without any streamed text.
const DECK_CARD = { id: 'deck-1', prompt_canonical: 'Why us?', full_answer_md: '# Why us\n\nBecause the team ships.\n\nAnd learns.',
  beats: [{ text: 'Because the team ships.', est_seconds: 2, kind: 'opener' }] };

test('a paint is acknowledged under its own turn: a prepared answer at once, never by text after its turn', async () => {
  const page = await connectedPage(hud, engine, { storage: { 'hud-speed': 'fast' } });
  const start = (await engine.received()).length;
  const acks = async () => (await engine.received()).slice(start).filter((m) => m.type === 'paint_ack');
  await page.deliver([{ type: 'ai_start', prompt: 'Why us?', turnId: 7 }, { type: 'deck_hit', card: DECK_CARD, cosine: 0.9 }]);
  await waitFor('the prepared answer\'s acknowledgement', async () => (await acks()).length >= 1);
  // text that continues the prepared answer, and a turn that ended with nothing painted followed by
  // stray text: neither is the first paint of a numbered turn
  await page.deliver([{ type: 'ai_start', mode: 'continuation' }, { type: 'ai_delta', text: 'More after the card.' },
    { type: 'ai_start', prompt: 'silent', turnId: 8 }, { type: 'ai_done', latencyMs: 400 }, { type: 'ai_delta', text: 'stray' }]);
  await page.evaluate(() => new Promise((r) => { let n = 6; const f = () => (--n ? requestAnimationFrame(f) : r()); requestAnimationFrame(f); }));
  assert.deepEqual(await acks(), [{ type: 'paint_ack', turnId: 7, via: 'card' }]);
});
