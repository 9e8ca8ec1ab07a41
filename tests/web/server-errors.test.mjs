// The engine's failed turns sorted into classes, and the sign-in recovery ladder under the fake
// clock: which rung each entry takes, the one-minute window, and at most one rung per signed-in
// period however many signals one expiry sends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud } from './helpers/hud.mjs';
import { sessionPage, daemonCommands } from './helpers/session.mjs';

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

const RECORDED = `window.__handed = [];
  for (const name of ['captureReport', 'refreshAuthStatus']) {
    window[name] = (...args) => { window.__handed.push([name, ...args]); };
  }`;
const RUNGS = ['sign_out', 'sign_out_scoped', 'reset_device_identity'];

async function rungs(p) {
  return p.evaluate((names) => window.__bridge.calls.filter((c) => names.includes(c.cmd))
    .map((c) => (c.cmd === 'sign_out_scoped' ? 'sign_out_scoped ' + c.args.scope : c.cmd)), RUNGS);
}

// The user signs in again: the app's auth-changed, then a signed-in status.
async function signIn(p) {
  await p.evaluate(() => window.__bridge.fire('auth-changed', null));
  await p.settle();
}

test('classification: code before error, lower-cased; auth, transient and everything else', async () => {
  const p = await sessionPage(hud);
  const rows = [
    ['stt 401: {"error":"session_revoked","code":"Revoked"}', 'auth', 'revoked'],
    ['HTTP 429 {"code":"rate_limited"}', 'transient', 'rate_limited'],
    ['{"code":"admission_unavailable"}', 'transient', 'admission_unavailable'],
    ['{"code":"","error":"EXPIRED"}', 'auth', 'expired'],
    ['{"code":7,"error":"wrong_region"}', 'transient', 'wrong_region'],
    ['{"code":"quota_exceeded"}', 'unknown', 'quota_exceeded'],
    ['{"message":"no code"}', 'unknown', ''],
    ['upstream said no', 'unknown', ''],
    ['trailing {not json', 'unknown', ''],
    ['{"code":"unauthorized"} and then text', 'unknown', ''],
  ];
  const got = await p.evaluate((r) => r.map(([text]) => {
    const payload = parseAiErrorPayload(text);
    return [classifyServerError(payload), serverErrorCode(payload)];
  }), rows);
  assert.deepEqual(got, rows.map((r) => [r[1], r[2]]));
  assert.equal(await p.evaluate(() => parseAiErrorPayload(42)), null);
});

test('ai_error: auth signs out, transient and unknown end the answer and show nothing, schema errors say so in the answer', async () => {
  const rows = [
    ['revoked, the first of the minute', { type: 'ai_error', message: 'stt 401 {"error":"session_revoked","code":"Revoked"}' },
      { rungs: ['sign_out'], log: ['auth signed out revoked hit=1'], report: 'revoked', open: false }],
    ['rate limited', { type: 'ai_error', message: '{"code":"rate_limited"}' },
      { rungs: [], log: ['warn transient server error — retrying {"code":"rate_limited","message":"{\\"code\\":\\"rate_limited\\"}"}'], open: false }],
    ['no JSON', { type: 'ai_error', message: 'bad' },
      { rungs: [], log: ['warn unclassified server error — logged only {"code":"","message":"bad"}'], open: false }],
  ];
  for (const [name, msg, want] of rows) {
    const p = await sessionPage(hud, { setup: RECORDED });
    await p.evaluate(RECORDED);  // the page's own features replaced the recorders at load
    await p.engine({ type: 'ai_start', prompt: 'Q?' }, { type: 'ai_delta', text: 'partial' }, msg);
    await p.settle();
    const got = { rungs: await rungs(p), log: await p.logs('^(signed out|transient|unclassified)'),
      open: await p.evaluate(() => shared.currentBlock.classList.contains('active')) };
    const report = await p.evaluate(() => window.__handed.filter((h) => h[0] === 'captureReport').map((h) => h[1]));
    assert.deepEqual({ ...got, ...(want.report ? { report: report[0] } : {}) }, want, name);
    assert.equal(await p.banner(), null, name + ': nothing shown');
    await p.close();
  }
  // a schema violation with an open answer: the notice inside the answer, set as text
  const p = await sessionPage(hud);
  await p.engine({ type: 'ai_start', prompt: 'Q?' }, { type: 'ai_delta', text: 'partial' },
    { type: 'ai_error', reason: 'schema_violation', message: '{"code":"revoked"}' });
  const block = await p.evaluate(() => ({ body: shared.currentBlock.querySelector('.body').innerHTML, open: shared.currentBlock.classList.contains('active') }));
  assert.deepEqual(block, { open: false, body: '<div class="raw-cards"><p class="para gotcha"><span class="type">SCHEMA ERROR</span>' +
    '<span class="a">Model output failed schema validation twice. Try re-asking the question or use Re-answer.</span></p></div>' });
  assert.deepEqual(await rungs(p), [], 'the schema path does not classify');
  // with no open answer it is classified like any other: no JSON, unknown, nothing shown
  await p.engine({ type: 'ai_error', reason: 'schema_violation', message: 'no json here' });
  assert.equal(await p.evaluate(() => shared.currentBlock.querySelectorAll('.gotcha').length), 1);
  assert.deepEqual(await p.logs('^unclassified'), ['warn unclassified server error — logged only {"code":"","message":"no json here"}']);
});

test('the ladder: a sign-in that bounces back within the minute takes the next rung', async () => {
  const p = await sessionPage(hud, { replies: { get_auth_status: { authed: true } } });
  const enter = (reason) => p.evaluate((r) => enterSignInState(r), reason);
  await enter('revoked');
  for (const gap of [10000, 10000]) {
    await signIn(p);
    await p.clock.runFor(gap);
    await enter('expired');
  }
  assert.deepEqual(await rungs(p), ['sign_out', 'sign_out_scoped all', 'reset_device_identity']);
  // 70 s after the first entry it has aged out: three within the window again, hit 3 again
  await signIn(p);
  await p.clock.runFor(50000);
  await enter('expired');
  assert.deepEqual((await rungs(p)).at(-1), 'reset_device_identity');
  assert.deepEqual((await p.logs('auth-loop|signed out')).filter((l) => l.startsWith('warn')), [
    'warn auth-loop hit=2 — escalating: sign_out_scoped(all) to purge server-side session state',
    'warn auth-loop hit=3 — escalating: reset_device_identity (fresh device_id + scope=all)',
    'warn auth-loop hit=3 — escalating: reset_device_identity (fresh device_id + scope=all)']);

  const q = await sessionPage(hud, { replies: { get_auth_status: { authed: true } } });
  await q.evaluate(() => enterSignInState('expired'));
  await signIn(q);
  await q.clock.runFor(61000);
  await q.evaluate(() => enterSignInState('expired'));
  assert.deepEqual(await rungs(q), ['sign_out', 'sign_out'], 'two entries 61 s apart are both hit 1');

  // a sign-in whose status cannot be read still opens a new signed-in period
  const u = await sessionPage(hud, { setup: "window.__bridge.fail('get_auth_status', 'keychain read access_token: locked');" });
  await u.evaluate(() => enterSignInState('expired'));
  for (const gap of [10000, 10000]) {
    await signIn(u);
    await u.clock.runFor(gap);
    await u.evaluate(() => enterSignInState('expired'));
  }
  assert.deepEqual(await rungs(u), ['sign_out', 'sign_out_scoped all', 'reset_device_identity']);
  assert.equal((await u.logs('auth status unreadable')).length, 2);
});

test('one expiry, several signals: one rung, and a revoked status from the engine port only through the ladder', async () => {
  const p = await sessionPage(hud, { setup: RECORDED, replies: { get_auth_status: { authed: false } } });
  await p.evaluate(RECORDED);  // the page's own features replaced the recorders at load
  await p.engine({ type: 'ai_error', message: '401 {"code":"session_revoked"}' });
  await p.engine({ type: 'velmora_status', state: 'revoked' });
  await p.clock.runFor(1500);
  await p.evaluate(() => enterSignInState('session_expired')); // as the account's auth-expired listener calls it
  await p.evaluate(() => window.__bridge.fire('auth-changed', null)); // the sign-out's own event: still signed out
  await p.settle();
  await p.engine({ type: 'velmora_status', state: 'revoked' }, { type: 'velmora_status', state: 'session_expired' });
  assert.deepEqual(await rungs(p), ['sign_out']);
  assert.deepEqual(await p.logs('^signed out'), ['auth signed out session_revoked hit=1',
    'auth signed out revoked hit=1 again in this signed-in period — no new rung',
    'auth signed out session_expired hit=1 again in this signed-in period — no new rung',
    'auth signed out revoked hit=1 again in this signed-in period — no new rung',
    'auth signed out session_expired hit=1 again in this signed-in period — no new rung']);
  // every signal still shows the sign-in screen; the preflight and the sign-in screen read the status again on auth-changed
  assert.equal(await p.evaluate(() => window.__handed.filter((h) => h[0] === 'refreshAuthStatus').length), 7);
});

test('signed out during a live session: stop sent and idle at once; no banner; without the bridge no sign-out', async () => {
  const p = await sessionPage(hud, { setup: RECORDED });
  await p.evaluate(RECORDED);  // the page's own features replaced the recorders at load
  await p.click('#startBtn');
  await p.daemon({ type: 'sidecar_state', state: 'active' });
  await p.evaluate(() => showBillingBanner({ text: 'x', reason: 'sys_audio_muted' }));
  await p.evaluate(() => enterSignInState('expired'));
  const r = await p.evaluate(() => ({ state: shared.sessionState, passed: shared.syscheckPassed,
    errors: shared.sessionSummary.errors.map((e) => e.kind), reports: window.__handed.filter((h) => h[0] === 'captureReport').map((h) => h[1]) }));
  assert.deepEqual(r, { state: 'idle', passed: false, errors: ['auth:expired'], reports: ['session_expired'] });
  assert.deepEqual((await daemonCommands(p)).at(-1), 'stop');
  assert.equal(await p.banner(), null);

  const plain = await hud.open({ offline: true });
  await plain.evaluate(() => { shared.sessionState = 'auto'; enterSignInState('revoked'); });
  assert.equal(await plain.evaluate(() => shared.sessionState), 'idle');
  assert.deepEqual(plain.errors, []);
});
