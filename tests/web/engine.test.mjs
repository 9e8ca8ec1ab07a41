// The notice banner, the engine's hello, the token re-mint and the bootstrap of the engine
// connection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud, pauseClockSoon } from './helpers/hud.mjs';
import { RECORD_HOOKS, recordAgain } from './helpers/display.mjs';
import { waitFor } from './helpers/engine.mjs';
import { passBootCheck } from './helpers/session.mjs';

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

async function page({ setup = '', storage = {}, bridge = true, query = '' } = {}) {
  const p = await hud.open({ bridge, storage, query, offline: true, setup: RECORD_HOOKS + setup });
  await p.evaluate(recordAgain(['captureReport', 'refreshAuthStatus']));
  await pauseClockSoon(p);
  if (bridge) await passBootCheck(p);
  // features the page defines replaced their recorders at load
  await p.evaluate(RECORD_HOOKS);
  return p;
}

const banner = (p) => p.evaluate(() => {
  const bar = byId('billingBanner');
  return bar.hidden ? null : { severity: bar.dataset.severity, text: byId('billingText').textContent, cta: byId('billingCta').textContent,
    reason: bannerReason() };
});
const logs = (p, re) => p.evaluate((src) => logBuffer.filter((e) => new RegExp(src).test(e.text)).map((e) => e.level + ' ' + e.text), re);
const calls = (p, cmd) => p.evaluate((c) => window.__bridge.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

test('the banner: one at a time, hidden by its own reason only, by its close button, with "Open" by default', async () => {
  const p = await page();
  await p.evaluate(() => showBillingBanner({ text: 'No transcript', reason: 'asr_starved' }));
  assert.deepEqual(await banner(p), { severity: 'warn', text: 'No transcript', cta: 'Open', reason: 'asr_starved' });
  await p.evaluate(() => hideBillingBannerIfReason('sys_audio_muted'));
  assert.equal((await banner(p)).reason, 'asr_starved');
  await p.evaluate(() => showBillingBanner({ text: 'Paused', cta: 'Resume', severity: 'err', reason: 'sys_audio_muted',
    onClick: () => { window.__resumed = true; } }));
  assert.deepEqual(await banner(p), { severity: 'err', text: 'Paused', cta: 'Resume', reason: 'sys_audio_muted' });
  await p.click('#billingCta');
  assert.equal(await p.evaluate(() => window.__resumed), true);
  await p.evaluate(() => hideBillingBannerIfReason('asr_starved'));
  assert.notEqual(await banner(p), null, 'the replaced banner\'s reason no longer hides anything');
  await p.click('#billingClose');
  assert.equal(await banner(p), null);
  assert.equal(await p.evaluate(() => bannerReason()), null);
});

test('the banner\'s address opens only when it is https, through the opener or the page\'s fallback', async () => {
  for (const withOpener of [true, false]) {
    const p = await page({ setup: withOpener ? '' : 'window.open = (u) => { window.__hooks.push(["window.open", u]); };' });
    const opened = await p.evaluate(async (opener) => {
      // without the sign-in feature the page has no opener of its own
      window.openExternal = opener ? (u) => window.__hooks.push(['openExternal', u]) : undefined;
      const out = [];
      for (const url of ['https://status.velmora.example/x?y=1', 'http://status.velmora.example/', 'javascript:alert(1)',
        'file:///etc/passwd', 'sonavox://auth-callback?code=1', ' https://spaced.example', 'not a url']) {
        window.__hooks.length = 0;
        showBillingBanner({ text: 'Disabled', cta: 'Details', url, reason: 'app_disabled' });
        byId('billingCta').click();
        out.push([url, window.__hooks.map((h) => h[0] + ' ' + h[1])]);
      }
      return out;
    }, withOpener);
    const how = withOpener ? 'openExternal' : 'window.open';
    assert.deepEqual(opened, [
      ['https://status.velmora.example/x?y=1', [`${how} https://status.velmora.example/x?y=1`]],
      ['http://status.velmora.example/', []], ['javascript:alert(1)', []], ['file:///etc/passwd', []],
      ['sonavox://auth-callback?code=1', []], [' https://spaced.example', [`${how}  https://spaced.example`]], ['not a url', []],
    ]);
    assert.equal((await logs(p, '^banner address refused')).length, 5);
  }
});

test('the banner without an action or address opens the web app\'s support page, when the page knows the web app', async () => {
  const p = await page();
  const r = await p.evaluate(() => {
    window.openExternal = (u) => window.__hooks.push(['openExternal', u]);
    window.appPageUrl = undefined;  // a page that does not know the web app
    showBillingBanner({ text: 'Velmora is temporarily unavailable — please try again later.', reason: 'app_disabled', severity: 'err' });
    byId('billingCta').click();
    window.appPageUrl = (path) => 'https://app.velmora.example' + path;
    byId('billingCta').click();
    return window.__hooks.filter((h) => h[0] === 'openExternal');
  });
  assert.deepEqual(r, [['openExternal', 'https://app.velmora.example/support']]);
  assert.deepEqual(await logs(p, '^banner: no page'), ['warn banner: no page to open']);
});

test('hello: the protocol check, the restart offer, the version skew line', async () => {
  const p = await page({ setup: "window.__bridge.reply('get_app_version', '0.1.0');" });
  await waitFor('the bootstrap', () => p.evaluate(() => shared.hudAppVersion === '0.1.0'));
  const hello = (m) => p.evaluate((x) => handleMessage(JSON.stringify({ type: 'hello', role: 'display', ...x })), m);
  await hello({ server_version: '0.1.0', proto: 2 });
  assert.deepEqual(await banner(p), { severity: 'err', text: 'The Velmora engine is a different version — please update or restart the app.',
    cta: 'Restart', reason: 'proto_mismatch' });
  await p.click('#billingCta');
  assert.equal((await calls(p, 'restart_zarn_sidecar')).length, 1);
  await hello({ server_version: '0.1.1', proto: 1 });
  assert.notEqual(await banner(p), null, 'a skewed version leaves the banner as it is');
  await hello({ server_version: '0.1.0' });
  assert.equal(await banner(p), null, 'no proto counts as 1');
  assert.deepEqual(await logs(p, '^(zarn hello|proto mismatch|version skew)'), [
    'evt zarn hello server=0.1.0 proto=2 role=display', 'error proto mismatch hud=1 zc=2',
    'evt zarn hello server=0.1.1 proto=1 role=display', 'warn version skew (non-fatal) hud=0.1.0 zc=0.1.1',
    'evt zarn hello server=0.1.0 proto=1 role=display']);
});

test('token re-mint: waits for the turn in flight, runs once within 2 s of its end, logs no reply body', async () => {
  const p = await page({ setup: "window.__bridge.reply('zarn_swap_token', { ok: true, device_token: 'jwt-SECRET' });" });
  const send = (...msgs) => p.evaluate((list) => { for (const m of list) handleMessage(JSON.stringify(m)); }, msgs);
  await send({ type: 'ai_start', prompt: 'q', turnId: 1 }, { type: 'token_expiring', seconds_left: 90 },
    { type: 'token_expiring', seconds_left: 80, expired: false });
  await p.clock.runFor(10000);
  assert.equal((await calls(p, 'zarn_swap_token')).length, 0, 'a live answer is never disturbed');
  await send({ type: 'ai_done', latencyMs: 900 });
  await p.clock.runFor(2000);
  assert.equal((await calls(p, 'zarn_swap_token')).length, 1);
  await p.clock.runFor(10000);
  assert.equal((await calls(p, 'zarn_swap_token')).length, 1, 'one swap for the two warnings');
  assert.deepEqual(await logs(p, '^token'), ['warn token_expiring seconds_left=90 expired=false',
    'warn token_expiring seconds_left=80 expired=false', 'evt token re-mint → hot-swap (no restart)', 'evt token hot-swapped ok']);
  assert.equal(await p.evaluate(() => JSON.stringify(logBuffer).includes('SECRET')), false);
});

test('token re-mint: a failed swap restarts the engine and logs the status, never the body', async () => {
  const p = await page({ setup: `window.__bridge.fail('zarn_swap_token', 'token swap HTTP 401 Unauthorized: {"error":"bad","echo":"jwt-SECRET"}');
    window.__bridge.fail('restart_zarn_sidecar', 'engine not running');` });
  await p.evaluate(() => handleMessage(JSON.stringify({ type: 'token_expiring', seconds_left: 'soon', expired: true })));
  await p.clock.runFor(100);
  assert.equal((await calls(p, 'restart_zarn_sidecar')).length, 1);
  assert.deepEqual(await logs(p, '^(token|re-mint)'), ['warn token_expiring seconds_left=null expired=true',
    'evt token re-mint → hot-swap (no restart)', 'warn token hot-swap failed — falling back to restart token swap HTTP 401 Unauthorized',
    'warn re-mint restart failed engine not running']);
  assert.equal(await p.evaluate(() => JSON.stringify(logBuffer).includes('SECRET')), false);
});

test('bootstrap: native address with every token masked in the log, the daemon bridge before the socket, then connect', async () => {
  const p = await page({ setup: `
    window.__bridge.reply('get_zarn_ws_url', 'ws://localhost:4000/ws?role=display&token=first-secret&x=1&token=second-secret');
    window.__bridge.reply('get_app_version', '0.1.0');
    const listen = window.__SONAVOX__.event.listen;
    window.__SONAVOX__.event.listen = (name, handler) => name !== 'sidecar-event' ? listen(name, handler)
      : new Promise((resolve) => { window.__attach = () => resolve(listen(name, handler)); });` });
  await waitFor('the daemon bridge', () => p.evaluate(() => typeof window.__attach === 'function'));
  assert.deepEqual(await p.evaluate(() => window.__opened), [], 'no socket while the daemon bridge attaches');
  await p.evaluate(() => window.__attach());
  await waitFor('the socket', () => p.evaluate(() => window.__opened.length === 1));
  const r = await p.evaluate(() => ({ opened: window.__opened, version: shared.hudAppVersion,
    boot: logBuffer.filter((e) => e.level === 'trace' && e.text.startsWith('boot: ')).map((e) => e.text),
    address: logBuffer.filter((e) => e.text.startsWith('display address')).map((e) => e.text),
    leaked: JSON.stringify(logBuffer).includes('secret') }));
  assert.deepEqual(r, {
    opened: ['ws://localhost:4000/ws?role=display&token=first-secret&x=1&token=second-secret'], version: '0.1.0',
    boot: ['boot: main.js executed; session UI rendered', 'boot: awaiting get_zarn_ws_url', 'boot: get_zarn_ws_url RESOLVED',
      'boot: calling event.listen — first IPC call from the frontend', 'boot: sidecar event bridge attached'],
    address: ['display address ws://localhost:4000/ws?role=display&token=***&x=1&token=***'], leaked: false,
  });
  assert.deepEqual((await calls(p, 'boot_trace')).filter((a) => a.phase === 'boot').map((a) => a.detail), r.boot.map((t) => t.replace('boot: ', '')));
});

test('bootstrap: an empty address keeps the page\'s own; a failure keeps it and asks for no version', async () => {
  const own = 'ws://127.0.0.1:9/ws?role=display&token=t';
  for (const [setup, versionAsked] of [["window.__bridge.reply('get_zarn_ws_url', '');", true],
    ["window.__bridge.fail('get_zarn_ws_url', 'no engine module');", false]]) {
    const p = await page({ setup, query: '?ws=' + encodeURIComponent(own) });
    await waitFor('the socket', () => p.evaluate(() => window.__opened.length === 1));
    assert.deepEqual(await p.evaluate(() => window.__opened), [own]);
    assert.equal((await calls(p, 'get_app_version')).length, versionAsked ? 1 : 0);
    if (!versionAsked) assert.deepEqual(await logs(p, '^get_zarn_ws_url failed'), ['warn get_zarn_ws_url failed, using default no engine module']);
    await p.close();
  }
  const plain = await page({ bridge: false });
  await waitFor('the socket', () => plain.evaluate(() => window.__opened.length === 1));
  assert.deepEqual(await plain.evaluate(() => window.__opened), ['ws://localhost:3737/ws?role=display']);
});

test('snapToSignIn: clears the preflight flag, gates Start, hides the check screen and re-reads the auth status', async () => {
  const p = await page();
  const r = await p.evaluate(() => {
    shared.syscheckPassed = true;
    byId('systemCheckScreen').hidden = false;
    snapToSignIn();
    const start = byId('startBtn');
    return { passed: shared.syscheckPassed, hidden: byId('systemCheckScreen').hidden,
      start: [start.disabled, start.dataset.gated, start.dataset.tip],
      hooks: window.__hooks.filter((h) => h[0] === 'refreshAuthStatus'), signOuts: window.__bridge.calls.filter((c) => /sign_out/.test(c.cmd)).length };
  });
  assert.deepEqual(r, { passed: false, hidden: true, start: [true, '1', 'Signed out — please sign in.'], hooks: [['refreshAuthStatus']], signOuts: 0 });
});
