// The page at rest under Playwright's fake clock: its timers keep running at their periods, but a
// write that changes nothing must not touch the DOM (WebKit does rendering work for a rewritten
// text node even inside a hidden element). A MutationObserver over the whole page records every
// change while the clock runs through several periods of every timer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud, pauseClockSoon } from './helpers/hud.mjs';
import { waitFor } from './helpers/engine.mjs';

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

const WATCH_MUTATIONS = () => {
  const where = (n) => (!n ? 'detached' : n.nodeType === Node.TEXT_NODE ? where(n.parentNode) + ' text'
    : n.id || n.className || n.tagName);
  window.__mutations = [];
  const keep = (list) => {
    for (const m of list) {
      const now = m.type === 'attributes' ? m.target.getAttribute(m.attributeName)
        : m.type === 'characterData' ? m.target.data : null;
      window.__mutations.push({ type: m.type, where: where(m.target), attr: m.attributeName, old: m.oldValue, now });
    }
  };
  const observer = new MutationObserver(keep);
  observer.observe(document, { subtree: true, childList: true, attributes: true, attributeOldValue: true,
    characterData: true, characterDataOldValue: true });
  // the records not yet delivered, for a check made in the same task as the writes
  window.__takeMutations = () => keep(observer.takeRecords());
};

// Every timer callback that runs, with the name of the function that set its timer: the page's own
// record of what woke it. Installed before the page's script, over the fake clock's timers.
const RECORD_TIMER_TURNS = `
  window.__turns = [];
  for (const kind of ['setTimeout', 'setInterval']) {
    const set = window[kind];
    window[kind] = function (fn, ms, ...rest) {
      const by = (/^\\s*at (\\S+) /.exec(new Error().stack.split('\\n')[2] || '') || [])[1] || '?';
      if (typeof fn !== 'function') return set.call(window, fn, ms, ...rest);
      return set.call(window, function (...a) { window.__turns.push({ by, at: Date.now() }); return fn.apply(this, a); }, ms, ...rest);
    };
  }
`;

// Mutations that changed nothing, or replaced nodes where the page only had a value to change.
function idleWrites(mutations) {
  return mutations.filter((m) => m.type === 'childList' || m.old === m.now);
}

test('signed out with no engine: the status still reads "Connecting…" and "Disconnected" in turn, and nothing else is written', async () => {
  // The display socket never opens: each attempt is ended by its 3 s bound and retried.
  const page = await hud.open({ bridge: true, offline: true,
    setup: "window.__bridge.hold('get_zarn_ws_url');" + RECORD_TIMER_TURNS });
  await pauseClockSoon(page);
  await page.evaluate(() => window.__bridge.release('get_zarn_ws_url', 'ws://127.0.0.1:9/ws?role=display'));
  await waitFor('the first attempt', () => page.evaluate(() => window.__opened.length === 1));
  await page.clock.runFor(10000); // start-up work done, the back-off at its 5 s ceiling
  await page.evaluate(WATCH_MUTATIONS);
  const attemptsBefore = await page.evaluate(() => { window.__turns.length = 0; return window.__opened.length; });

  // 30 s: the vision tick (1 s), the re-mint drain (2 s), the glance step (2.4 s), the heartbeat and
  // the reconnection (5 s) and the attempt bound (3 s), each several times over.
  for (let i = 0; i < 30; i++) await page.clock.runFor(1000);

  const seen = await page.evaluate(() => ({
    mutations: window.__mutations,
    attempts: window.__opened.length,
    dot: statusDot.dataset.state,
    label: statusLabel.textContent,
    labelNodes: statusLabel.childNodes.length,
    wokenBy: [...new Set(window.__turns.map((t) => t.by))].sort(),
  }));
  assert.ok(seen.attempts - attemptsBefore >= 3, 'the page keeps retrying');
  // Only the socket's attempt bound and its reconnection wake the page: the vision tick, the re-mint
  // drain, the glance step and the engine heartbeat have nothing to do here and sleep.
  assert.deepEqual(seen.wokenBy, ['armConnectWatchdog', 'scheduleReconnect']);
  assert.deepEqual(idleWrites(seen.mutations), []);
  const shown = seen.mutations.filter((m) => m.where === 'statusLabel text').map((m) => m.now);
  assert.ok(shown.length >= 6, 'every attempt shows on the label');
  shown.forEach((text, i) => assert.equal(text, i % 2 === 0 ? shown[0] : shown[1]));
  assert.deepEqual(shown.slice(0, 2).sort(), ['Connecting…', 'Disconnected']);
  const dots = seen.mutations.filter((m) => m.where === 'statusDot').map((m) => m.now);
  assert.equal(dots.length, shown.length, 'the dot changes with the label');
  assert.equal(seen.dot, seen.label === 'Connecting…' ? 'reconnecting' : 'disconnected');
  assert.equal(seen.labelNodes, 1, 'the label keeps its one text node');
});

test('a status change still shows, from an empty label too, and the same status again writes nothing', async () => {
  const page = await hud.open({ bridge: true, offline: true });
  await page.evaluate(WATCH_MUTATIONS);
  const seen = await page.evaluate(() => {
    setStatus('disconnected', 'Disconnected');
    statusLabel.replaceChildren();
    window.__takeMutations();
    window.__mutations.length = 0;
    setStatus('connected', 'Ready');
    setStatus('connected', 'Ready');
    setStatus('mock', 'Mock stream');
    window.__takeMutations();
    return { mutations: window.__mutations.map((m) => [m.type, m.where, m.old]), dot: statusDot.dataset.state,
      label: statusLabel.textContent, log: logBuffer.filter((e) => e.text.startsWith('status → ')).slice(-3).map((e) => e.text) };
  });
  // each change with the value it replaced
  assert.deepEqual(seen.mutations, [
    ['attributes', 'statusDot', 'disconnected'],
    ['childList', 'statusLabel', null],
    ['attributes', 'statusDot', 'connected'],
    ['characterData', 'statusLabel text', 'Ready'],
  ]);
  assert.deepEqual({ dot: seen.dot, label: seen.label }, { dot: 'mock', label: 'Mock stream' });
  // the log still has every call: the state reaches people through it
  assert.deepEqual(seen.log, ['status → connected (Ready)', 'status → connected (Ready)', 'status → mock (Mock stream)']);
});

test('a sleeping timer keeps the phase of one that never stopped: woken between steps, it steps on its slot', async () => {
  const page = await hud.open({ offline: true });
  await pauseClockSoon(page);
  await page.evaluate(() => {
    const t0 = performance.now();
    window.__steps = [];
    window.__work = false;
    window.__ticker = restingTicker(1000, () => window.__steps.push(Math.round(performance.now() - t0)), () => window.__work);
  });
  const at = async (ms, act) => { await page.clock.runFor(ms); await page.evaluate(act); };
  await at(2300, () => { window.__work = true; __ticker.wake(); __ticker.wake(); }); // a second wake adds no step
  await at(2000, () => { window.__work = false; }); // stepped at 3000 and 4000; the step at 5000 finds no work
  await at(2600, () => __steps.push('awake ' + __ticker.awake)); // at 6900
  await at(0, () => { window.__work = true; __ticker.wake(); }); // the next slot is 7000
  await at(200, () => __ticker.restart(500)); // at 7100: a new phase, every 500 ms from now
  await at(1100, () => __ticker.stop());
  await page.clock.runFor(3000);
  assert.deepEqual(await page.evaluate(() => __steps), [3000, 4000, 5000, 'awake false', 7000, 7600, 8100]);
});
