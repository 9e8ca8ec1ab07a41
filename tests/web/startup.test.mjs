// Start-up: every feature file registers its step and the runner joined last runs them in file
// order; a feature that throws while starting is logged and skipped, and the others still start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchHud } from './helpers/hud.mjs';
import { WEB } from './helpers/server.mjs';

// What the page's own features do at start-up, read back: the console mirror and the click logger
// (log ring), the order class of the stream (answer stream), the stored reveal speed, and the scroll
// listener that tracks whether the reader follows the stream.
async function started(page) {
  return page.evaluate(async () => {
    console.log('mirror check');
    document.body.click();
    for (let i = 0; i < 30; i++) {
      const b = document.createElement('div');
      b.className = 'block';
      b.style.height = '100px';
      stream.appendChild(b);
    }
    stream.scrollTo({ top: 500, behavior: 'instant' });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return {
      mirror: logBuffer.some((e) => e.level === 'info' && e.text === 'mirror check'),
      clicks: logBuffer.some((e) => e.level === 'global-click'),
      reverse: stream.classList.contains('reverse'),
      speed: byId('speedBtn').textContent.trim(),
      following: userIsFollowing,
    };
  });
}

const ALL_STARTED = { mirror: true, clicks: true, reverse: true, speed: 'Med', following: false };
const STORAGE = { 'hud-speed': 'med', 'SVC_DEBUG_CLICKS': '1' };

test('every feature starts, in file order, and nothing is logged as failed', async () => {
  const order = "registerStartup('order probe', () => { window.__order = startupSteps.map((s) => s.name); });";
  const hud = await launchHud({ extraSources: { '98-probe.js': order } });
  try {
    const page = await hud.open({ storage: STORAGE });
    assert.deepEqual(await started(page), ALL_STARTED);
    const r = await page.evaluate(() => ({ order: window.__order,
      failures: logBuffer.filter((e) => e.text.startsWith('start-up of')).length }));
    assert.deepEqual(r.order, ['log ring', 'notice banner', 'answer stream', 'reveal speed', 'scroll follow', 'question watchdog',
      'display socket', 'session state', 'session controls', 'latency pill', 'screen vision',
      'window control', 'engine process bridge', 'display settings', 'transcript relay', 'sign-in ladder', 'glance reader',
      'glance marks', 'prepared-answer cards', 'preflight', 'sign-in screen', 'diagnostic reports',
      'first paint', 'engine connection', 'order probe']);
    assert.equal(r.failures, 0);
    assert.deepEqual(page.errors, []);
  } finally {
    await hud.close();
  }
});

test('a feature that throws at start-up is logged and skipped; the features after it still start', async () => {
  const broken = {
    // between the answer stream and the reveal speed, so features on both sides are checked
    '32-broken.js': "function brokenFeature() { return 1; }\n" +
      "registerStartup('broken feature', () => { throw new Error('cannot start'); });",
    '33-rejects.js': "registerStartup('async feature', async () => { await 0; throw new Error('later failure'); });",
  };
  const hud = await launchHud({ extraSources: broken });
  try {
    const page = await hud.open({ storage: STORAGE });
    assert.deepEqual(await started(page), ALL_STARTED);
    const r = await page.evaluate(() => ({
      failures: logBuffer.filter((e) => e.level === 'error' && e.text.startsWith('start-up of'))
        .map((e) => e.text.split('\n')[0]),
      // the broken feature's functions are still declared; only its start-up was skipped
      declared: typeof brokenFeature,
    }));
    assert.deepEqual(r.failures, [
      'start-up of broken feature failed; skipped Error: cannot start',
      'start-up of async feature failed; skipped Error: later failure',
    ]);
    assert.equal(r.declared, 'function');
    assert.deepEqual(page.errors, [], 'no uncaught page error');
  } finally {
    await hud.close();
  }
});

// Start-up is timed to the first frame after load, so the page reports that frame to native code
// exactly once, never before the load ends.
test('the first frame after load is reported once to the boot trace', async () => {
  const stamp = `window.addEventListener('load', () => { window.__loadedAt = performance.now(); });
    const invoke = window.__SONAVOX__.invoke;
    window.__SONAVOX__.invoke = (cmd, args) => {
      if (cmd === 'boot_trace' && args.detail === 'first paint') (window.__reports ||= []).push(performance.now());
      return invoke(cmd, args);
    };`;
  const hud = await launchHud();
  try {
    const page = await hud.open({ bridge: true, offline: true, setup: stamp });
    await page.waitForFunction(() => (window.__reports || []).length > 0, null, { timeout: 5000 });
    // a few more frames: a second report would show by now
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const r = await page.evaluate(() => ({ reports: window.__reports, loadedAt: window.__loadedAt }));
    assert.equal(r.reports.length, 1);
    assert.ok(r.reports[0] >= r.loadedAt, 'reported after the load event');
    const call = await page.evaluate(() => __bridge.calls.find((c) => c.cmd === 'boot_trace' && c.args.detail === 'first paint'));
    assert.deepEqual(call.args, { phase: 'paint', detail: 'first paint' });
  } finally {
    await hud.close();
  }
});

// The names one feature reaches another by, read from the page's own files: every
// callFeature('name'), which skips a name that is not a function on the global object, and every
// globalThis.name (the page's own flags, named with "__", aside). A misspelt name would do nothing.
function namesCalledByName() {
  const dir = path.join(WEB, 'src');
  const src = fs.readdirSync(dir).filter((f) => f.endsWith('.js')).map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('\n');
  const found = (re) => [...new Set([...src.matchAll(re)].map((m) => m[1]))];
  return { functions: found(/callFeature\('([A-Za-z_$][\w$]*)'/g),
    globals: found(/globalThis\.([A-Za-z_$][\w$]*)/g).filter((n) => !n.startsWith('__')) };
}

test('every feature the page calls by name is defined once the page has started', async () => {
  const names = namesCalledByName();
  assert.ok(names.functions.length > 40 && names.globals.length > 0, JSON.stringify(names));
  const hud = await launchHud();
  try {
    const page = await hud.open({ bridge: true, offline: true });
    const missing = await page.evaluate(({ functions, globals }) => [
      ...functions.filter((n) => typeof globalThis[n] !== 'function'),
      // a top-level let is a binding of the script, not a property of the global object
      ...globals.filter((n) => globalThis[n] === undefined && (0, eval)('typeof ' + n) === 'undefined'),
    ], names);
    assert.deepEqual(missing, []);
  } finally {
    await hud.close();
  }
});

// The HUD paints first: the companion transcript window (a second page to load) and the system
// check start after the first frame that follows the load, while the engine connection and the
// sign-in state, which the first screen shows, are asked for at once.
test('the companion window and the system check wait for the first painted frame', async () => {
  const stamp = `window.__at = {};
    window.addEventListener('load', () => requestAnimationFrame(() => { window.__at.frame = performance.now(); }));
    const invoke = window.__SONAVOX__.invoke;
    window.__SONAVOX__.invoke = (cmd, args) => {
      window.__at[cmd] ??= performance.now();
      return invoke(cmd, args);
    };`;
  const hud = await launchHud();
  try {
    const page = await hud.open({ bridge: true, offline: true, setup: stamp });
    await page.waitForFunction(() => window.__at.set_transcript_window && window.__at.run_system_check, null, { timeout: 5000 });
    const at = await page.evaluate(() => window.__at);
    assert.ok(at.frame !== undefined, 'a frame after the load');
    for (const cmd of ['set_transcript_window', 'run_system_check']) assert.ok(at[cmd] > at.frame, `${cmd} after the first frame`);
    for (const cmd of ['get_zarn_ws_url', 'get_auth_status']) assert.ok(at[cmd] < at.frame, `${cmd} before it`);
  } finally {
    await hud.close();
  }
});
