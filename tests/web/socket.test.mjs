// The display socket under Playwright's fake clock, against real sockets: the Bun engine stand-in,
// a port where nothing listens, and a listener that never completes the handshake. The page's
// timers move only when the test moves the clock; socket events arrive in real time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud, pauseClockSoon } from './helpers/hud.mjs';
import { startEngine, silentListener, freePort, waitFor } from './helpers/engine.mjs';

// Records every socket the page makes, with the page clock's time.
const RECORD_SOCKETS = `
  window.__sockets = [];
  const Real = window.WebSocket;
  window.WebSocket = class extends Real {
    constructor(...args) { super(...args); window.__sockets.push({ t: performance.now(), ws: this }); }
  };
`;

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

const OPEN = 1;
const CLOSED = 3;
const displayUrl = (port, token = 'display-test-token') => `ws://127.0.0.1:${port}/ws?role=display&token=${token}`;

// The page's bootstrap waits for the display address until the clock is paused, so the first
// attempt and every timer after it run on the test's clock.
async function pausedPage(url) {
  const page = await hud.open({ bridge: true, setup: RECORD_SOCKETS + "window.__bridge.hold('get_zarn_ws_url');" });
  await pauseClockSoon(page);
  await page.evaluate((u) => window.__bridge.release('get_zarn_ws_url', u), url);
  await waitFor('the first attempt', async () => (await attempts(page)).length === 1);
  return page;
}

const attempts = (page) => page.evaluate(() => window.__sockets.map((s) => s.t));
const lastState = (page) => page.evaluate(() => window.__sockets.at(-1).ws.readyState);
const waitState = (page, state) => waitFor(`socket state ${state}`, async () => (await lastState(page)) === state);
const restarts = (page) => page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'restart_zarn_sidecar').length);
const logged = (page, level, prefix) => page.evaluate(([l, p]) => logBuffer.filter((e) => e.level === l && e.text.startsWith(p))
  .map((e) => e.text), [level, prefix]);

test('a refused engine is retried after 500, 1000, 2000, 4000, 5000, 5000 ms; after an open a drop waits 500 ms again', async () => {
  const port = await freePort();
  const page = await pausedPage(displayUrl(port));
  await waitState(page, CLOSED);
  const gaps = [];
  for (const wait of [500, 1000, 2000, 4000, 5000, 5000]) {
    const before = (await attempts(page)).length;
    await page.clock.runFor(wait - 1);
    assert.equal((await attempts(page)).length, before, `no attempt before ${wait} ms`);
    await page.clock.runFor(1);
    const t = await attempts(page);
    assert.equal(t.length, before + 1);
    gaps.push(t.at(-1) - t.at(-2));
    await waitState(page, CLOSED);
  }
  assert.deepEqual(gaps, [500, 1000, 2000, 4000, 5000, 5000]);
  const labels = await logged(page, 'evt', 'status → ');
  // the idle session is rendered before the first connection
  assert.deepEqual(labels.slice(0, 5), ['status → disconnected (Idle)', 'status → reconnecting (Connecting…)', 'status → disconnected (Disconnected)',
    'status → reconnecting (Connecting…)', 'status → disconnected (Disconnected)']);

  const engine = await startEngine({ port });
  try {
    await page.clock.runFor(5000);
    await waitState(page, OPEN);
    assert.equal((await logged(page, 'evt', 'status → ')).at(-1), 'status → connected (Ready)');
    await engine.closeSockets();
    await waitState(page, CLOSED);
    const before = (await attempts(page)).length;
    await page.clock.runFor(499);
    assert.equal((await attempts(page)).length, before);
    await page.clock.runFor(1);
    assert.equal((await attempts(page)).length, before + 1, 'back to 500 ms after an open');
    await waitState(page, OPEN);
    // a session was started in this page meanwhile: the next open says "Connected"
    await page.evaluate(() => { shared.sessionEverStarted = true; });
    await engine.closeSockets();
    await waitState(page, CLOSED);
    await page.clock.runFor(500);
    await waitState(page, OPEN);
    assert.equal((await logged(page, 'evt', 'status → ')).at(-1), 'status → connected (Connected)');
  } finally {
    await engine.stop();
  }
  assert.deepEqual(page.errors, []);
});

test('an attempt still connecting after 3 s is aborted and retried; one that opened in time is left alone', async () => {
  const silent = await silentListener();
  try {
    const page = await pausedPage(`ws://127.0.0.1:${silent.port}/ws`);
    await waitFor('the handshake to start', () => silent.accepted() === 1);
    await page.clock.runFor(2999);
    assert.deepEqual(await logged(page, 'warn', 'ws connect'), []);
    await page.clock.runFor(1);
    assert.deepEqual(await logged(page, 'warn', 'ws connect'), ['ws connect stalled >3000ms — aborting attempt, retrying']);
    assert.equal(await lastState(page), CLOSED);
    assert.equal((await logged(page, 'evt', 'status → ')).at(-1), 'status → disconnected (Disconnected)');
    // the aborted attempt's own close event schedules nothing: exactly one attempt follows, after 500 ms
    await page.clock.runFor(499);
    assert.equal((await attempts(page)).length, 1);
    await page.clock.runFor(1);
    assert.equal((await attempts(page)).length, 2);
    await page.clock.runFor(3000 + 1000 + 3000 + 2000);
    assert.equal((await attempts(page)).length, 4, 'bound, 1000 ms, bound, 2000 ms');
  } finally {
    await silent.close();
  }

  const engine = await startEngine();
  try {
    const page = await pausedPage(engine.url);
    await waitState(page, OPEN);
    await page.clock.runFor(10000);
    assert.equal(await lastState(page), OPEN);
    assert.deepEqual(await logged(page, 'warn', 'ws connect'), []);
    assert.equal((await attempts(page)).length, 1);
  } finally {
    await engine.stop();
  }
});

test('the heartbeat restarts the engine exactly once per stuck turn, never between turns or while idle', async () => {
  const engine = await startEngine();
  try {
    const page = await pausedPage(engine.url);
    await waitState(page, OPEN);
    const handled = async (n) => waitFor(`${n} messages`, () => page.evaluate((k) => window.__handled >= k, n));
    await page.evaluate(() => {
      window.__handled = 0;
      const inner = handleMessage;
      window.handleMessage = (raw) => { window.__handled++; return inner(raw); };
      shared.sessionState = 'auto';
    });
    await engine.push([{ type: 'ai_start', prompt: 'q', turnId: 1 }]);
    await handled(1);
    await page.clock.runFor(29000);
    assert.equal(await restarts(page), 0, 'a turn silent for less than 30 s is left alone');
    await page.clock.runFor(6000);
    assert.equal(await restarts(page), 1);
    assert.match((await logged(page, 'warn', 'zc-heartbeat'))[0], /^zc-heartbeat: AI turn stuck 3\ds \(silent 3\ds\) — invoking restart_zarn_sidecar$/);
    await page.clock.runFor(120000);
    assert.equal(await restarts(page), 1, 'once per stuck turn');

    // a message clears the request, but the turn no longer counts as in flight
    await engine.push([{ type: 'ai_delta', text: 'late' }]);
    await handled(2);
    await page.clock.runFor(120000);
    assert.equal(await restarts(page), 1);

    // the next turn arms it again
    await engine.push([{ type: 'ai_start', prompt: 'q2', turnId: 2 }]);
    await handled(3);
    await page.clock.runFor(35000);
    assert.equal(await restarts(page), 2);

    // idle: a turn in flight is never judged
    await page.evaluate(() => { shared.sessionState = 'idle'; });
    await engine.push([{ type: 'ai_start', prompt: 'q3', turnId: 3 }]);
    await handled(4);
    await page.clock.runFor(3600000);
    assert.equal(await restarts(page), 2);

    // live, but no turn in flight: hours of silence are normal
    await engine.push([{ type: 'ai_done', latencyMs: 900 }]);
    await handled(5);
    await page.evaluate(() => { shared.sessionState = 'manual'; });
    await page.clock.runFor(3600000);
    assert.equal(await restarts(page), 2);
    assert.deepEqual(page.errors, []);
  } finally {
    await engine.stop();
  }
});

test('a cancelled answer ends its turn: the heartbeat leaves the engine alone until the next turn', async () => {
  const engine = await startEngine();
  try {
    const page = await pausedPage(engine.url);
    await waitState(page, OPEN);
    await page.evaluate(() => { shared.sessionState = 'auto'; });
    await engine.push([{ type: 'ai_start', prompt: 'q', turnId: 1 }, { type: 'ai_delta', text: 'half an ans' }, { type: 'ai_cancelled' }]);
    await waitFor('the cancel', () => page.evaluate(() => !!document.querySelector('#stream .superseded-collapsed')));
    await page.clock.runFor(120000);
    assert.equal(await restarts(page), 0, 'silence after a cancelled turn is normal');
    await engine.push([{ type: 'ai_start', prompt: 'q2', turnId: 2 }]);
    await waitFor('the next turn', () => page.evaluate(() => shared.aiTurnInFlight));
    await page.clock.runFor(35000);
    assert.equal(await restarts(page), 1, 'a new turn that hangs is still caught');
    assert.deepEqual(page.errors, []);
  } finally {
    await engine.stop();
  }
});

test('a drop during a live session marks one gap in the transcript and removes open drafts; an idle drop marks nothing', async () => {
  const engine = await startEngine();
  try {
    const page = await pausedPage(engine.url);
    await waitState(page, OPEN);
    const pane = () => page.evaluate(() => [...transcriptPane.children].map((e) => e.className + ':' + e.textContent));
    await engine.push([{ type: 'transcript', isFinal: true, segments: [{ speaker: 1, text: 'first words' }] }]);
    await waitFor('the entry', async () => (await pane()).length === 1);
    await engine.closeSockets();
    await waitState(page, CLOSED);
    assert.equal((await pane()).length, 1, 'idle: no marker');

    await page.clock.runFor(500);
    await waitState(page, OPEN);
    await page.evaluate(() => { shared.sessionState = 'auto'; });
    await engine.push([{ type: 'answer.draft.start', draftId: 'd1', triggerText: 'how do' }]);
    await waitFor('the draft', () => page.evaluate(() => !!stream.querySelector('.block.draft')));
    await engine.closeSockets();
    await waitState(page, CLOSED);
    assert.deepEqual(await pane(), ['transcript-entry transcript-gap:connection dropped — anything said here was not captured',
      'transcript-entry buyer:INT · ' + (await page.evaluate(() => clockText())) + 'first words']);
    assert.deepEqual(await logged(page, 'warn', 'display ws closed'), ['display ws closed mid-session — transcript gap marked']);
    assert.equal(await page.evaluate(() => stream.querySelector('.block.draft').classList.contains('fading')), true);
    await page.clock.runFor(240);
    assert.equal(await page.evaluate(() => stream.querySelectorAll('.block.draft').length), 0);

    // a second drop with the marker still on top adds no second marker
    await page.clock.runFor(1000);
    await waitState(page, OPEN);
    await engine.closeSockets();
    await waitState(page, CLOSED);
    assert.equal((await pane()).length, 2);
  } finally {
    await engine.stop();
  }
});

test('the mock stream closes the socket and keeps the page from reconnecting until it stops', async () => {
  const engine = await startEngine();
  try {
    const page = await pausedPage(engine.url);
    await waitState(page, OPEN);
    await page.evaluate(() => startMock());
    await waitState(page, CLOSED);
    assert.equal(await page.evaluate(() => shared.ws), null);
    await page.clock.runFor(20000);
    assert.equal((await attempts(page)).length, 1, 'no reconnect while the mock runs');
    await page.evaluate(() => stopMock());
    await waitState(page, OPEN);
    assert.equal((await attempts(page)).length, 2);
  } finally {
    await engine.stop();
  }
});
