// The preflight screen under the fake clock with the bridge stub: the system check's results as the
// overlay and the Start button show them, the fixes, the Start guard, a check that hangs, the
// events that re-run it, and back-end texts that must stay text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud, pauseClockSoon } from './helpers/hud.mjs';
import { waitFor } from './helpers/engine.mjs';

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

const ok = (id, extra = {}) => ({ id, label: id, blocking: true, status: 'ok', message: '', action: { kind: 'none' }, elapsed_ms: 3, ...extra });
const fail = (id, label, message, action, extra = {}) => ({ id, label, blocking: true, status: 'fail', message, action, elapsed_ms: 9, ...extra });
const PASSING = [ok('auth'), ok('mic_tcc'), ok('screen_tcc'), ok('sys_audio', { status: 'skip', blocking: false }), ok('api_health'),
  ok('bun_sidecar'), ok('gemini'), ok('assemblyai', { status: 'warn', blocking: false, message: 'HTTP 503' }),
  ok('speechmatics', { blocking: false }), ok('deepgram', { blocking: false, status: 'skip' })];
const withItem = (item) => PASSING.map((r) => (r.id === item.id ? item : r));

// What a diagnostic report would be asked for, recorded.
const RECORDERS = `
  window.__reports = [];
  window.captureReport = (reason) => { window.__reports.push(reason); return Promise.resolve(null); };
`;

// The page at boot, its check held until the test answers it (release) or left to hang.
async function preflightPage({ setup = '', bridge = true } = {}) {
  const p = await hud.open({ bridge, offline: true, setup: RECORDERS + (bridge ? "window.__bridge.hold('run_system_check');" : '') + setup });
  await pauseClockSoon(p);
  // the page's own reporter replaced the recorder at load
  await p.evaluate(RECORDERS + 'authStatusCache = null;');
  p.runs = () => p.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'run_system_check').map((c) => c.args));
  p.calls = (cmd) => p.evaluate((c) => window.__bridge.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  p.settle = () => p.evaluate(async () => { for (let i = 0; i < 20; i++) await Promise.resolve(); });
  p.answer = async (results, error) => {
    await p.evaluate(([r, e]) => window.__bridge.release('run_system_check', r, e ?? undefined), [results, error ?? null]);
    await p.settle();
  };
  p.fire = async (event, payload) => { await p.evaluate(([e, v]) => window.__bridge.fire(e, v), [event, payload]); await p.settle(); };
  if (bridge) {
    await p.clock.runFor(400);
    await waitFor('the boot check', async () => (await p.runs()).length === 1);
  }
  return p;
}

// The overlay and Start as a person sees them.
function view(p) {
  return p.evaluate(() => {
    const btn = byId('startBtn');
    const box = byId('syscheckError');
    const fix = byId('syscheckFix');
    return {
      overlay: !byId('systemCheckScreen').hidden,
      state: document.querySelector('.syscheck-modal').dataset.state,
      heading: byId('syscheckHeading').textContent,
      phase: byId('syscheckPhase').textContent,
      error: box.hidden ? null : { title: byId('syscheckErrorTitle').textContent, message: byId('syscheckErrorMsg').textContent,
        fix: fix.hidden ? null : fix.textContent },
      start: { disabled: btn.disabled, gated: btn.dataset.gated, tip: btn.dataset.tip, title: btn.getAttribute('title') },
      passed: shared.syscheckPassed,
    };
  });
}

const START_OPEN = { disabled: false, gated: '', tip: 'Start / Stop the capture session (S)', title: null };

test('while the check runs: the overlay, the first phase and a gated Start with its tooltip in data-tip', async () => {
  const p = await preflightPage();
  assert.deepEqual(await view(p), { overlay: true, state: '', heading: 'Getting Velmora ready', phase: 'Verifying session…', error: null,
    start: { disabled: true, gated: '1', tip: 'Running system check…', title: null }, passed: false });
  assert.deepEqual(await p.runs(), [{ audioMode: 'stereo' }]);
  // every tooltip of the page is drawn from data-tip: no native one anywhere
  assert.equal(await p.evaluate(() => document.querySelectorAll('[title]').length), 0);
  // phases name themselves; "done" and unknown names change nothing
  for (const [phase, text] of [['permissions', 'Checking permissions…'], ['done', 'Checking permissions…'], ['bogus', 'Checking permissions…'],
    ['llm', 'Connecting AI models…']]) {
    await p.fire('syscheck-phase', phase);
    assert.equal((await view(p)).phase, text, phase);
  }
});

const OUTCOMES = [
  ['everything ok, warnings and skips pass', PASSING,
    { overlay: false, state: 'ok', heading: 'Ready', phase: 'All systems go', error: null, start: START_OPEN, passed: true },
    { panes: [], reports: [] }],
  ['a non-blocking failure passes', withItem(fail('assemblyai', 'STT', 'HTTP 500', { kind: 'retry' }, { blocking: false })),
    { overlay: false, state: 'ok', heading: 'Ready', phase: 'All systems go', error: null, start: START_OPEN, passed: true },
    { panes: [], reports: [] }],
  ['the first blocking failure shows, and its permission pane opens by itself', [ok('auth'),
    fail('mic_tcc', 'Microphone permission', 'No default input device (mic not connected?)', { kind: 'grant_macos_permission', pane: 'microphone' }),
    ok('screen_tcc'), fail('gemini', 'LLM (Gemini) reachable', 'HTTP 500', { kind: 'retry' })],
    { overlay: true, state: 'fail', heading: 'Can\'t start yet', phase: '',
      error: { title: 'Microphone permission', message: 'No default input device (mic not connected?)', fix: 'Grant permission' },
      start: { disabled: true, gated: '1', tip: 'Blocked: Microphone permission', title: null }, passed: false },
    { panes: [{ pane: 'microphone' }], reports: ['syscheck_fail'] }],
  ['an empty message and a retry action: a standard text, no fix button',
    withItem(fail('api_health', 'Backend reachable', '', { kind: 'retry' })),
    { overlay: true, state: 'fail', heading: 'Can\'t start yet', phase: '',
      error: { title: 'Backend reachable', message: 'Failed. Try again.', fix: null },
      start: { disabled: true, gated: '1', tip: 'Blocked: Backend reachable', title: null }, passed: false },
    { panes: [], reports: ['syscheck_fail'] }],
  ['the session blocks: the sign-in screen, no error box', [fail('auth', 'Signed in', 'Not signed in', { kind: 'sign_in' })],
    { overlay: false, state: '', heading: 'Getting Velmora ready', phase: 'Verifying session…', error: null,
      start: { disabled: true, gated: '1', tip: 'Signed out — please sign in.', title: null }, passed: false },
    { panes: [], reports: ['syscheck_fail'], status: { authed: false, user_id: null, device_id: 'hud-1', expires_at: null } }],
  ['a result list of another shape is a failed check', { not: 'a list' },
    { overlay: true, state: 'fail', heading: 'Can\'t start yet', phase: '',
      error: { title: 'System check failed', message: 'The system check gave no results.', fix: null },
      start: { disabled: true, gated: '1', tip: 'Running system check…', title: null }, passed: false },
    { panes: [], reports: [] }],
];

test('the pass and fail table', async () => {
  for (const [name, results, want, side] of OUTCOMES) {
    const p = await preflightPage();
    if (side.status) await p.evaluate((status) => window.__bridge.reply('get_auth_status', status), side.status);
    await p.answer(results);
    await p.clock.runFor(700);
    assert.deepEqual(await view(p), want, name);
    assert.deepEqual(await p.calls('open_macos_permission_pane'), side.panes, name);
    assert.deepEqual(await p.evaluate(() => window.__reports), side.reports, name);
    assert.equal(await p.evaluate(() => logBuffer.filter((e) => e.text.startsWith('sign_in')).length), 0, name + ': sign-in never starts by itself');
    await p.close();
  }
});

// A run stopped at the session: its item and the eight it skipped.
const SKIPPED = ['mic_tcc', 'screen_tcc', 'api_health', 'bun_sidecar', 'gemini', 'assemblyai', 'speechmatics', 'deepgram']
  .map((id) => ({ id, label: id, blocking: false, status: 'skip', message: 'Waiting on session', action: { kind: 'none' }, elapsed_ms: 0 }));
const SIGNED_IN = { authed: true, user_id: 'u-1', device_id: 'hud-1', expires_at: 1767610800 };
const KEYCHAIN_SLOW = 'Keychain didn\'t respond in 3s — will re-check when it wakes up.';

// The session item fails for more than a sign-out: a keychain that did not answer in time (a
// locked keyring's unlock prompt is enough), a back end that could not be asked. Every such state
// leaves a way on: the sign-in screen when the auth status reads signed out, else the overlay with
// the failure and its Retry, never a signed-in HUD with a dead Start.
const SESSION_FAILURES = [
  ['the keychain timed out while the status reads signed in', { reply: SIGNED_IN },
    fail('auth', 'Signed in', KEYCHAIN_SLOW, { kind: 'retry' }, { elapsed_ms: 0 }),
    { signedOut: false, error: { title: 'Signed in', message: KEYCHAIN_SLOW, fix: null }, tip: 'Blocked: Signed in' }],
  ['the back end could not be asked while the status reads signed in', { reply: SIGNED_IN },
    fail('auth', 'Signed in', 'Unexpected HTTP 500 Internal Server Error', { kind: 'retry' }),
    { signedOut: false, error: { title: 'Signed in', message: 'Unexpected HTTP 500 Internal Server Error', fix: null }, tip: 'Blocked: Signed in' }],
  ['no token read and the status read fails too', { fail: 'keychain read timed out' },
    fail('auth', 'Signed in', 'Not signed in (or Keychain locked) — click Sign In.', { kind: 'sign_in' }),
    { signedOut: false, error: { title: 'Signed in', message: 'Not signed in (or Keychain locked) — click Sign In.', fix: 'Sign in' },
      tip: 'Blocked: Signed in' }],
  ['the status reads signed out', { reply: { ...SIGNED_IN, authed: false } },
    fail('auth', 'Signed in', 'Not signed in (or Keychain locked) — click Sign In.', { kind: 'sign_in' }),
    { signedOut: true, error: null, tip: 'Signed out — please sign in.' }],
];

test('a failed session item shows the sign-in screen when signed out, else the overlay with its Retry', async () => {
  for (const [name, status, item, want] of SESSION_FAILURES) {
    const p = await preflightPage();
    await p.evaluate(([s]) => ('reply' in s ? window.__bridge.reply('get_auth_status', s.reply) : window.__bridge.fail('get_auth_status', s.fail)),
      [status]);
    await p.answer([item, ...SKIPPED]);
    await p.clock.runFor(700);
    const v = await view(p);
    const signedOut = await p.evaluate(() => document.body.classList.contains('velmora-signed-out') && !byId('signInScreen').hidden);
    assert.deepEqual({ signedOut, overlay: v.overlay, error: v.error, start: v.start, passed: v.passed },
      { signedOut: want.signedOut, overlay: !want.signedOut, error: want.error,
        start: { disabled: true, gated: '1', tip: want.tip, title: null }, passed: false }, name);
    assert.equal(await p.evaluate(() => logBuffer.filter((e) => e.text.startsWith('sign_in')).length), 0, name + ': sign-in never starts by itself');
    if (!want.signedOut) {
      // the way on: Retry runs the check again, and a pass opens Start
      await p.evaluate(() => window.__bridge.hold('run_system_check'));
      await p.click('#syscheckRetry');
      assert.equal((await p.runs()).length, 2, name);
      await p.answer(PASSING);
      await p.clock.runFor(700);
      assert.deepEqual((await view(p)).start, START_OPEN, name);
    }
    await p.close();
  }
});

// Two runs can pass within 700 ms of each other at boot: the engine's ready event starts one
// before the boot timer starts the other. Each pass's hide belongs to its own run: a later run cancels it.
test('a pass hides the overlay 700 ms later unless another run started: two quick passes, then a quick failure that stays', async () => {
  const p = await preflightPage();
  await p.answer(PASSING);
  await p.clock.runFor(300);
  await p.evaluate(() => { window.__bridge.hold('run_system_check'); runSystemCheck(); });
  await p.answer(PASSING);
  await p.clock.runFor(500);
  assert.deepEqual(await p.evaluate(() => [!byId('systemCheckScreen').hidden, document.querySelector('.syscheck-modal').dataset.state]),
    [true, 'ok'], 'the first pass hides nothing of the second run');
  await p.evaluate(() => { window.__bridge.hold('run_system_check'); runSystemCheck(); });
  const outage = 'Answer service is unreachable right now — this is upstream, not your setup.';
  await p.answer(withItem(fail('gemini', 'LLM (Gemini) reachable', outage, { kind: 'retry' })));
  await p.clock.runFor(2000);
  assert.deepEqual(await view(p), { overlay: true, state: 'fail', heading: 'Can\'t start yet', phase: '',
    error: { title: 'LLM (Gemini) reachable', message: outage, fix: null },
    start: { disabled: true, gated: '1', tip: 'Blocked: LLM (Gemini) reachable', title: null }, passed: false });
  // and a pass after that failure hides the overlay as always
  await p.evaluate(() => window.__bridge.hold('run_system_check'));
  await p.click('#syscheckRetry');
  await p.answer(PASSING);
  await p.clock.runFor(699);
  assert.equal((await view(p)).overlay, true, 'not before 700 ms');
  await p.clock.runFor(1);
  assert.equal((await view(p)).overlay, false);
});

test('a failing native call shows its text with Retry only; Retry runs the check again and can pass', async () => {
  const p = await preflightPage();
  await p.answer(undefined, 'keychain join: pool gone');
  assert.deepEqual((await view(p)).error, { title: 'System check failed', message: 'keychain join: pool gone', fix: null });
  await p.evaluate(() => window.__bridge.hold('run_system_check'));
  await p.click('#syscheckRetry');
  assert.equal((await p.runs()).length, 2);
  assert.equal((await view(p)).error, null, 'a new run hides the old error');
  await p.answer(PASSING);
  assert.equal((await view(p)).passed, true);
});

test('fix buttons: each kind runs its command; Restart re-runs the check 1.2 s after it', async () => {
  const FIXES = [
    [{ kind: 'sign_in' }, 'Sign in', 'sign_in', {}],
    [{ kind: 'grant_macos_permission', pane: 'screen_recording' }, 'Grant permission', 'open_macos_permission_pane', { pane: 'screen_recording' }],
    [{ kind: 'open_privacy_settings', uri: 'x-settings://privacy' }, 'Open settings', 'open_privacy_settings', { uri: 'x-settings://privacy' }],
    [{ kind: 'open_url', url: 'https://velmora.example/help' }, 'Open in browser', 'plugin:opener|open_url', { url: 'https://velmora.example/help' }],
    [{ kind: 'restart_sidecar' }, 'Restart', 'restart_zarn_sidecar', {}],
  ];
  for (const [action, text, cmd, args] of FIXES) {
    const p = await preflightPage();
    await p.answer(withItem(fail('bun_sidecar', 'Velmora engine', 'not responding', action)));
    assert.equal((await view(p)).error.fix, text);
    await p.evaluate(() => window.__bridge.hold('run_system_check'));
    await p.click('#syscheckFix');
    await p.settle();
    const sent = (await p.calls(cmd)).filter((a) => cmd !== 'open_macos_permission_pane' || a.pane === args.pane);
    assert.deepEqual(sent.at(-1), args, text);
    if (action.kind === 'restart_sidecar') {
      await p.clock.runFor(1199);
      assert.equal((await p.runs()).length, 1, 'not before 1.2 s');
      await p.clock.runFor(1);
      assert.equal((await p.runs()).length, 2, 'the check again after the restart');
    }
    await p.close();
  }
  // a new failure rewires the one button: one click, one command
  const p = await preflightPage();
  await p.answer(withItem(fail('bun_sidecar', 'Velmora engine', 'x', { kind: 'sign_in' })));
  await p.evaluate(() => window.__bridge.hold('run_system_check'));
  await p.click('#syscheckRetry');
  await p.answer(withItem(fail('mic_tcc', 'Microphone permission', 'y', { kind: 'grant_macos_permission', pane: 'microphone' })));
  await p.click('#syscheckFix');
  await p.settle();
  assert.equal((await p.calls('sign_in')).length, 0);
  assert.deepEqual(await p.calls('open_macos_permission_pane'), [{ pane: 'microphone' }, { pane: 'microphone' }]);
});

test('a Start click before a pass is swallowed and re-runs the check; a second one changes nothing; Stop is never swallowed', async () => {
  const p = await preflightPage();
  await p.answer(undefined, 'first run failed');
  // another screen took the overlay's place and lifted the gate while the check has not passed
  await p.evaluate(() => { window.__bridge.hold('run_system_check'); setStartBtnGated(false); byId('systemCheckScreen').hidden = true; });
  await p.click('#startBtn');
  assert.deepEqual(await p.calls('sidecar_control'), [], 'the session never heard the click');
  assert.equal((await p.runs()).length, 2);
  assert.equal(await p.evaluate(() => logBuffer.filter((e) => e.level === 'warn' && e.text ===
    '▶ start click SWALLOWED: syscheckPassed=false → re-running syscheck (click again after it passes)').length), 1);
  await p.evaluate(() => byId('startBtn').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true })));
  assert.equal((await p.runs()).length, 2, 'a click during the run joins it');
  await p.answer(PASSING);
  await p.clock.runFor(700);
  await p.click('#startBtn');
  assert.deepEqual(await p.calls('sidecar_control'), [{ cmd: 'start' }]);
  assert.equal(await p.evaluate(() => shared.sessionEverStarted), true);

  // live, then a later check finds the session revoked: Stop still reaches the session (the sign-in
  // screen now covers the HUD, so the click is dispatched on the button itself)
  await p.evaluate(() => window.__bridge.fire('sidecar-event', JSON.stringify({ type: 'sidecar_state', state: 'active' })));
  await p.evaluate(() => { window.__bridge.hold('run_system_check'); window.__bridge.reply('get_auth_status', { authed: false }); runSystemCheck(); });
  await p.answer([fail('auth', 'Signed in', 'revoked', { kind: 'sign_in' })]);
  assert.equal(await p.evaluate(() => shared.syscheckPassed), false);
  assert.equal(await p.evaluate(() => byId('startBtn').disabled), false, 'Stop is never gated');
  await p.evaluate(() => byId('startBtn').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true })));
  assert.deepEqual((await p.calls('sidecar_control')).filter((a) => a.cmd).map((a) => a.cmd), ['start', 'stop']);
  // back at idle the gate holds through every re-render
  await p.evaluate(() => window.__bridge.fire('sidecar-event', JSON.stringify({ type: 'sidecar_state', state: 'idle' })));
  await p.evaluate(() => renderSessionUi());
  assert.deepEqual((await view(p)).start, { disabled: true, gated: '1', tip: 'Signed out — please sign in.', title: null });
});

test('a check that hangs: counting from 10 s with the live phase, one report and the notice at 75 s, a late answer still used', async () => {
  // The boot check may start before the clock is paused, so the times below count from its start.
  const p = await preflightPage({ setup: `const invoke = window.__SONAVOX__.invoke;
    window.__SONAVOX__.invoke = (cmd, args) => { if (cmd === 'run_system_check') window.__checkAt = Date.now(); return invoke(cmd, args); };` });
  // the report is written when the test says so
  await p.evaluate(() => { window.captureReport = (reason) => { window.__reports.push(reason); return new Promise((r) => { window.__writeReport = r; }); }; });
  await p.fire('syscheck-phase', 'services');
  await p.clock.runFor(9000 - await p.evaluate(() => Date.now() - window.__checkAt));
  assert.equal((await view(p)).phase, 'Warming up services…');
  await p.clock.runFor(11000);
  assert.equal((await view(p)).phase, 'Warming up services… — 20s. First launch unpacks the engine (~300 MB); this is normal.');
  await p.clock.runFor(54000);
  assert.equal((await view(p)).error, null, 'still waiting at 74 s');
  await p.clock.runFor(1000);
  assert.deepEqual((await view(p)).error, { title: 'Startup is taking too long', message: 'The system check hasn\'t finished after 75s. ' +
    'Quit Velmora completely and reopen it — Retry cannot help while the check itself is stuck.', fix: null },
  'no report is promised before it is written');
  assert.deepEqual(await p.evaluate(() => window.__reports), ['syscheck_hang']);
  await p.evaluate(() => window.__writeReport('/home/u/.local/share/com.sonavox.app/logs/report-syscheck_hang-1.log'));
  await p.settle();
  assert.deepEqual((await view(p)).error, { title: 'Startup is taking too long', message: 'The system check hasn\'t finished after 75s. ' +
    'A diagnostic report was saved. Quit Velmora completely and reopen it — Retry cannot help while the check itself is stuck.', fix: null });
  assert.equal(await p.evaluate(() => logBuffer.filter((e) => e.level === 'error' && e.text === 'syscheck watchdog no result after 75s').length), 1);
  // Retry runs nothing while the stuck call is in flight; the watchdog says nothing more
  await p.click('#syscheckRetry');
  await p.clock.runFor(30000);
  assert.equal((await p.runs()).length, 1);
  assert.equal((await view(p)).error.title, 'Startup is taking too long');
  // the late answer is used, and its failure takes no second report
  await p.answer(withItem(fail('gemini', 'LLM (Gemini) reachable', 'upstream', { kind: 'retry' })));
  assert.equal((await view(p)).error.title, 'LLM (Gemini) reachable');
  assert.deepEqual(await p.evaluate(() => window.__reports), ['syscheck_hang']);
});

test('texts from the back end render as text, never as markup', async () => {
  const hostile = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
  const p = await preflightPage();
  await p.answer(withItem(fail('api_health', hostile, hostile, { kind: 'open_url', url: 'javascript:window.__pwned=2' })));
  const r = await p.evaluate(() => ({ title: byId('syscheckErrorTitle').textContent, message: byId('syscheckErrorMsg').textContent,
    tip: byId('startBtn').dataset.tip, markup: document.querySelectorAll('#systemCheckScreen img, #systemCheckScreen b').length }));
  assert.deepEqual(r, { title: hostile, message: hostile, tip: 'Blocked: ' + hostile, markup: 0 });
  await p.click('#syscheckFix');
  await p.settle();
  assert.deepEqual(await p.calls('plugin:opener|open_url'), [], 'only web addresses open');
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
});

test('events: a sign-in re-runs the check 400 ms later, a sign-out never; a fresh token re-runs a failed check at once', async () => {
  const p = await preflightPage();
  await p.answer([fail('auth', 'Signed in', 'Not signed in', { kind: 'sign_in' })]);
  await p.fire('auth-changed', null);
  await p.clock.runFor(1000);
  assert.equal((await p.runs()).length, 1, 'signed out: no re-run');
  await p.evaluate(() => { authStatusCache = { authed: true }; window.__bridge.reply('run_system_check', []); });
  await p.fire('auth-changed', null);
  await p.clock.runFor(399);
  assert.equal((await p.runs()).length, 1);
  await p.clock.runFor(1);
  await p.settle();
  assert.equal((await p.runs()).length, 2);
  assert.equal((await view(p)).passed, true);
  await p.fire('token-refreshed', null);
  assert.equal((await p.runs()).length, 2, 'passed: a refresh changes nothing');
  await p.evaluate(() => { shared.syscheckPassed = false; });
  await p.fire('token-refreshed', null);
  assert.equal((await p.runs()).length, 3);
});

test('without the command bridge the check counts as passed at once and the overlay never shows', async () => {
  const p = await preflightPage({ bridge: false });
  assert.deepEqual(await view(p), { overlay: false, state: undefined, heading: 'Getting Velmora ready', phase: 'Verifying session…', error: null,
    start: START_OPEN, passed: true });
});
