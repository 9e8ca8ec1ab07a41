// The session state machine and its timers under the fake clock: Start and Stop clicked as a person
// does, the daemon's acknowledgement through the app event, the 8 s time-out, the stopwatch and the
// idle auto-stop, the dead-transcription detector and its restart, the session-status poll with
// the remote disable and the version floor, and the preflight's gate on Start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud } from './helpers/hud.mjs';
import { sessionPage, sessionView, daemonCommands, IDLE_VIEW, LIVE_VIEW } from './helpers/session.mjs';

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

const ACTIVE = { type: 'sidecar_state', state: 'active' };
const IDLE = { type: 'sidecar_state', state: 'idle' };
const STARTING_VIEW = { ...IDLE_VIEW, state: 'starting', label: 'Starting…', button: 'disabled busy', status: 'reconnecting Starting…' };
const STOPPING_VIEW = { ...LIVE_VIEW, state: 'stopping', label: 'Stopping…', button: 'disabled busy', status: 'reconnecting Stopping…' };

async function live(p) {
  await p.click('#startBtn');
  await p.daemon(ACTIVE);
  await p.settle();
}

// Each row: steps ('click', 'daemon' events, 'engine' messages, 'run' ms) and the view, the
// daemon commands and the session log lines after them.
const TRANSITIONS = [
  ['Start: "starting", the start sent, the time-out armed', [['click']],
    { view: STARTING_VIEW, commands: ['start'], log: ['session: idle → starting'] }],
  ['the daemon\'s acknowledgement makes the session live with its capture defaults', [['click'], ['daemon', ACTIVE]],
    { view: LIVE_VIEW, commands: ['start', 'mute 1=false', 'mute 0=true'], log: ['session: idle → starting', 'session: starting → auto'] }],
  ['8 s without acknowledgement: back to Start through the path of an ending session', [['click'], ['run', 8000]],
    { view: IDLE_VIEW, commands: ['start'], log: ['session: idle → starting', 'sidecar start timed out — no ack in 8000ms', 'session: auto → idle'] }],
  ['7.999 s is still waiting', [['click'], ['run', 7999]], { view: STARTING_VIEW, commands: ['start'], log: ['session: idle → starting'] }],
  ['a refused start goes straight back to idle, with no session reset', [['click'],
    ['daemon', { type: 'error', component: 'audio', message: 'start failed: no microphone' }, IDLE], ['run', 8000]],
    { view: IDLE_VIEW, commands: ['start'], log: ['session: idle → starting', 'session: starting → idle'] }],
  ['Stop: "stopping", then idle on the daemon\'s word', [['click'], ['daemon', ACTIVE], ['click'], ['daemon', IDLE]],
    { view: IDLE_VIEW, commands: ['start', 'mute 1=false', 'mute 0=true', 'stop'],
      log: ['session: idle → starting', 'session: starting → auto', 'session: auto → stopping', 'session: stopping → idle'] }],
  ['a stop without acknowledgement times out to idle', [['click'], ['daemon', ACTIVE], ['click'], ['run', 8000]],
    { view: IDLE_VIEW, commands: ['start', 'mute 1=false', 'mute 0=true', 'stop'],
      log: ['session: idle → starting', 'session: starting → auto', 'session: auto → stopping', 'sidecar stop timed out — no ack in 8000ms', 'session: auto → idle'] }],
  ['"stopping" before its acknowledgement', [['click'], ['daemon', ACTIVE], ['click']],
    { view: STOPPING_VIEW, commands: ['start', 'mute 1=false', 'mute 0=true', 'stop'],
      log: ['session: idle → starting', 'session: starting → auto', 'session: auto → stopping'] }],
  ['the engine\'s manual mode inside a session', [['click'], ['daemon', ACTIVE], ['engine', { type: 'mode_auto_state', enabled: false }]],
    { view: { ...LIVE_VIEW, state: 'manual', status: 'mock Manual · Waiting' }, commands: ['start', 'mute 1=false', 'mute 0=true'],
      log: ['session: idle → starting', 'session: starting → auto', 'session: auto → manual'] }],
  ['mode_auto_state while idle changes nothing and unmutes nothing', [['engine', { type: 'mode_auto_state', enabled: true }]],
    { view: IDLE_VIEW, commands: [], log: ['mode_auto_state ignored while idle auto'] }],
  ['a repeated acknowledgement changes nothing', [['click'], ['daemon', ACTIVE, ACTIVE, IDLE, IDLE]],
    { view: IDLE_VIEW, commands: ['start', 'mute 1=false', 'mute 0=true'],
      log: ['session: idle → starting', 'session: starting → auto', 'session: auto → idle'] }],
  ['the daemon restarted mid-session ("ready", "idle") ends it', [['click'], ['daemon', ACTIVE, { type: 'sidecar_exit', code: -1 }, { type: 'ready', version: '1' }, IDLE]],
    { view: IDLE_VIEW, commands: ['start', 'mute 1=false', 'mute 0=true'],
      log: ['session: idle → starting', 'session: starting → auto', 'session: auto → idle'] }],
];

test('the transition table', async () => {
  for (const [name, steps, want] of TRANSITIONS) {
    const p = await sessionPage(hud);
    for (const [kind, ...args] of steps) {
      if (kind === 'click') await p.click('#startBtn');
      else if (kind === 'daemon') await p.daemon(...args);
      else if (kind === 'engine') await p.engine(...args);
      else if (kind === 'run') await p.clock.runFor(args[0]);
      await p.settle();
    }
    const got = { view: await sessionView(p), commands: await daemonCommands(p),
      log: (await p.logs('^(session: |sidecar (start|stop) timed|mode_auto_state)')).filter((l) => !l.startsWith('trace '))
        .map((l) => l.replace(/^\w+ /, '')) };
    assert.deepEqual(got, want, name);
    await p.close();
  }
});

// Without a GPU the HUD's compositor runs on the CPU for the whole of a live session: only the
// equalizer may move, and the glance strip at the top of the rounded panel is painted with the page
// rather than on a layer of its own, which made every frame of the window about three times dearer.
test('a live session with nothing said moves only the equalizer, and the glance strip is painted with the page', async () => {
  const p = await sessionPage(hud);
  await live(p);
  const got = await p.evaluate(() => {
    const strip = getComputedStyle(byId('skim'));
    return {
      // what moves for as long as the session lasts (transitions and a hovered tooltip end)
      moving: document.getAnimations().filter((a) => a.effect.getComputedTiming().iterations === Infinity)
        .map((a) => `${a.animationName} ${a.effect.target.closest('[id]').id}`),
      strip: { transform: strip.transform, willChange: strip.willChange },
    };
  });
  assert.deepEqual(got, { moving: Array(6).fill('hud-eq sysBtn'), strip: { transform: 'none', willChange: 'auto' } });
  await p.close();
});

test('a timed-out start shows "start failed — retry" before the idle rendering', async () => {
  const p = await sessionPage(hud);
  await p.click('#startBtn');
  await p.clock.runFor(8000);
  const statuses = (await p.logs('^status → ')).slice(-2);
  assert.deepEqual(statuses, ['evt status → disconnected (start failed — retry)', 'evt status → disconnected (Idle)']);
});

test('the stopwatch counts from the server\'s session start; the label ticks each second', async () => {
  const p = await sessionPage(hud);
  await p.evaluate(() => window.__bridge.reply('get_session_status', { session_active_since: new Date(Date.now() - 60000).toISOString() }));
  await p.evaluate(() => pollSessionStatus()); // as the poll after load does, so the status is known before Start
  await live(p);
  assert.match((await sessionView(p)).label, /^Stop · 1:0[01]$/);
  await p.clock.runFor(2000);
  assert.match((await sessionView(p)).label, /^Stop · 1:0[23]$/);
});

test('a new session counts from its own start, never from the server\'s start of the session before it', async () => {
  const p = await sessionPage(hud);
  // every poll of the first session, and the final one at its end, carry that session's start
  await p.evaluate(() => window.__bridge.reply('get_session_status', { session_active_since: new Date().toISOString() }));
  await live(p);
  await p.clock.runFor(60000);
  await p.click('#startBtn');
  await p.daemon(IDLE);
  await p.settle();
  await p.clock.runFor(600000);
  await live(p);
  assert.equal((await sessionView(p)).label, 'Stop · 0:00');
  await p.clock.runFor(3000);
  assert.equal((await sessionView(p)).label, 'Stop · 0:03');
});

test('idle auto-stop: a countdown in the last 30 s, input resets it, then the session is stopped', async () => {
  const p = await sessionPage(hud, { storage: { 'hud-idle-stop-ms': '60000' } });
  await live(p);
  await p.clock.runFor(29000);
  assert.equal((await sessionView(p)).label, 'Stop · 0:29');
  await p.clock.runFor(3000);
  assert.equal((await sessionView(p)).label, 'Stop · idle 0:28');
  await p.mouse.click(300, 300); // a person in the HUD
  await p.clock.runFor(1000);
  assert.equal((await sessionView(p)).label, 'Stop · 0:33');
  // a muted microphone in a loud room is no one at the HUD
  for (let i = 0; i < 30; i++) {
    await p.daemon({ type: 'audio_state', ch0: { muted: true, capture: 'ok', rms: 4000 }, ch1: { muted: false, capture: 'ok', rms: 3 } });
    await p.clock.runFor(2000);
  }
  const view = await sessionView(p);
  assert.equal(view.state, 'stopping');
  assert.deepEqual((await p.logs('idle auto-stop|stopped — ')), ['evt idle auto-stop — no speech, transcript or input for 1 min',
    'evt status → connected (stopped — 1 min idle)']);
  assert.equal((await daemonCommands(p)).at(-1), 'stop');
  assert.equal(await p.banner(), null, 'the muted microphone raised no dead-transcription warning');
});

test('the idle time and the detector\'s settings are read from storage', async () => {
  const rows = [[{}, [300000, 25000, 12]], [{ 'hud-idle-stop-ms': '0', 'hud-asr-starve-ms': '0', 'hud-idle-rms-floor': '40' }, [0, 0, 40]],
    [{ 'hud-idle-stop-ms': 'abc', 'hud-asr-starve-ms': '-1', 'hud-idle-rms-floor': '' }, [300000, 25000, 12]],
    [{ 'hud-idle-stop-ms': '-1', 'hud-asr-starve-ms': ' 9000 ' }, [300000, 9000, 12]]];
  for (const [storage, want] of rows) {
    const p = await sessionPage(hud, { storage });
    assert.deepEqual(await p.evaluate(() => [IDLE_STOP_MS, ASR_STARVE_MS, IDLE_RMS_FLOOR]), want, JSON.stringify(storage));
    await p.close();
  }
  const off = await sessionPage(hud, { storage: { 'hud-idle-stop-ms': '0' } });
  await live(off);
  await off.clock.runFor(600000);
  assert.equal((await sessionView(off)).state, 'auto', 'an idle time of 0 never stops the session');
});

test('dead transcription: loud audio and no transcript for 25 s warn once; a transcript clears it; its button restarts the lane', async () => {
  const p = await sessionPage(hud);
  await live(p);
  const loudSys = { type: 'audio_state', ch0: { muted: true, capture: 'ok', rms: 0 }, ch1: { muted: false, capture: 'ok', rms: 900 } };
  for (let i = 0; i < 12; i++) {
    await p.daemon(loudSys);
    await p.clock.runFor(2000);
  }
  assert.equal(await p.banner(), null, '24 s is within the grace period');
  await p.clock.runFor(1000);
  await p.daemon(loudSys, loudSys);
  assert.deepEqual(await p.banner(), { reason: 'asr_starved', severity: 'warn', cta: 'Restart listening',
    text: 'The interviewer\'s audio is coming through but nothing is being transcribed.' });
  assert.equal((await p.logs('STARVED')).length, 1);
  await p.engine({ type: 'transcript', isFinal: false, segments: [{ speaker: 1, text: 'so' }] });
  assert.equal(await p.banner(), null, 'any transcript clears it at once');

  await p.clock.runFor(26000);
  await p.daemon({ type: 'audio_state', ch0: { muted: false, capture: 'ok', rms: 300 }, ch1: { muted: false, capture: 'ok', rms: 0 } });
  assert.equal((await p.banner()).text, 'Your microphone is picking up sound but nothing is being transcribed.');
  const before = (await daemonCommands(p)).length;
  await p.click('#billingCta');
  await p.settle();
  assert.deepEqual((await daemonCommands(p)).slice(before), ['stop']);
  assert.equal(await p.banner(), null);
  await p.clock.runFor(1199);
  await p.settle();
  assert.deepEqual((await daemonCommands(p)).slice(before), ['stop']);
  await p.clock.runFor(1);
  await p.settle();
  assert.deepEqual((await daemonCommands(p)).slice(before), ['stop', 'start']);
});

test('"Restart listening" starts the lane again only when nothing else decided the session during its pause', async () => {
  const loudSys = { type: 'audio_state', ch0: { muted: true, capture: 'ok', rms: 0 }, ch1: { muted: false, capture: 'ok', rms: 900 } };
  const signOut = { type: 'velmora_status', state: 'session_expired' };
  // Each row: what happens in the 1.2 s between the restart's stop and its start, and the daemon's
  // commands from the click on "Restart listening".
  const rows = [
    ['nothing', async () => {}, ['stop', 'start']],
    ['the daemon confirmed the stop', (p) => p.daemon(IDLE), ['stop', 'start']],
    ['Stop pressed', (p) => p.click('#startBtn'), ['stop', 'stop']],
    ['signed out', (p) => p.engine(signOut), ['stop', 'stop']],
    ['signed out after the daemon confirmed the stop', async (p) => { await p.daemon(IDLE); await p.engine(signOut); }, ['stop']],
    ['a new session started after the daemon confirmed the stop', async (p) => { await p.daemon(IDLE); await p.click('#startBtn'); },
      ['stop', 'start']],
    // the click moved the idle deadline to 1 s after it: the ticker finds it passed 100 ms later
    ['the idle auto-stop', (p) => p.clock.runFor(1100), ['stop', 'stop']],
  ];
  for (const [name, during, want] of rows) {
    const p = await sessionPage(hud, { storage: { 'hud-asr-starve-ms': '500', 'hud-idle-stop-ms': name === 'the idle auto-stop' ? '1000' : '300000' } });
    await live(p);
    await p.clock.runFor(600);
    await p.daemon(loudSys); // also moves the idle deadline to 1.6 s after going live
    assert.equal((await p.banner())?.cta, 'Restart listening', name);
    await p.clock.runFor(300);
    const before = (await daemonCommands(p)).length;
    await p.click('#billingCta');
    await p.settle();
    await during(p);
    await p.settle();
    await p.clock.runFor(1300);
    await p.settle();
    assert.deepEqual((await daemonCommands(p)).slice(before).filter((c) => !c.startsWith('mute')), want, name);
    await p.close();
  }
});

test('the session status: remote disable and version floor block Start, never Stop', async () => {
  const cases = [
    ['below the floor', { min_supported_version: '1.4.0' }, '1.3.9',
      { reason: 'version_floor', severity: 'err', cta: 'Update', text: 'This version (1.3.9) is no longer supported — update to 1.4.0 or newer to continue.' }],
    ['a pre-release of the floor counts as equal', { min_supported_version: '1.4.0-beta' }, '1.4.0', null],
    ['two-piece versions', { min_supported_version: '2' }, '1.9.9', 'version_floor'],
    ['above the floor', { min_supported_version: '1.3.10' }, '1.4.0', null],
    ['disabled without a reason', { disabled: true }, '1.0.0',
      { reason: 'app_disabled', severity: 'err', cta: 'Open', text: 'Velmora is temporarily unavailable — please try again later.' }],
    ['disabled with a reason and an address', { disabled: { reason: 'Maintenance until 10:00', url: 'https://status.example/x' } }, '1.0.0',
      { reason: 'app_disabled', severity: 'err', cta: 'Details', text: 'Maintenance until 10:00' }],
    ['disabled false is not disabled', { disabled: false, min_supported_version: '0.1' }, '1.0.0', null],
  ];
  for (const [name, status, version, want] of cases) {
    const p = await sessionPage(hud, { replies: { get_zarn_ws_url: '', get_app_version: version, get_session_status: status } });
    await p.clock.runFor(500);
    await p.settle();
    const banner = await p.banner();
    assert.deepEqual(typeof want === 'string' ? banner?.reason : banner, want, name);
    await p.click('#startBtn');
    await p.settle();
    assert.deepEqual(await daemonCommands(p), want ? [] : ['start'], name + ': Start');
    if (want) assert.deepEqual(await p.logs('start blocked'), ['warn start blocked — version floor / app disabled']);
    await p.close();
  }

  // blocked while live: Stop still stops; a later good status lifts the block and hides the banner
  const p = await sessionPage(hud, { replies: { get_zarn_ws_url: '', get_app_version: '1.0.0', get_session_status: {} } });
  await live(p);
  await p.evaluate(() => window.__bridge.reply('get_session_status', { disabled: true }));
  await p.clock.runFor(30000);
  await p.settle();
  assert.equal((await p.banner()).reason, 'app_disabled');
  await p.click('#startBtn');
  await p.daemon(IDLE);
  assert.equal((await sessionView(p)).state, 'idle');
  await p.evaluate(() => window.__bridge.reply('get_session_status', { min_supported_version: '0.9' }));
  await p.evaluate(() => pollSessionStatus());
  await p.settle();
  assert.equal(await p.banner(), null);
  await p.click('#startBtn');
  assert.equal((await sessionView(p)).state, 'starting');
});

test('polls: after load, at go-live, every 30 s while live, once at the end; a failed poll only logs', async () => {
  const p = await sessionPage(hud, { setup: "window.__bridge.fail('get_session_status', 'get_session_status: not available in this build');" });
  const polls = async () => (await p.calls('get_session_status')).length;
  assert.equal(await polls(), 1, 'the poll after load (the clock moved 1 s to its pause)');
  await p.clock.runFor(60000);
  assert.equal(await polls(), 1, 'no polling while idle');
  await live(p);
  assert.equal(await polls(), 2);
  await p.clock.runFor(60000);
  assert.equal(await polls(), 4);
  await p.click('#startBtn');
  await p.daemon(IDLE);
  assert.equal(await polls(), 5);
  await p.clock.runFor(60000);
  assert.equal(await polls(), 5);
  assert.equal((await p.logs('session-status poll failed')).length, 5);
  assert.deepEqual(await sessionView(p), IDLE_VIEW);
});

test('re-rendering the session never lifts the preflight\'s gate on Start; Stop stays usable', async () => {
  const p = await sessionPage(hud);
  await live(p);
  await p.evaluate(() => setStartBtnGated(true, 'Running system check…'));
  await p.engine({ type: 'mode_auto_state', enabled: false }); // a re-render during the session
  assert.equal(await p.evaluate(() => byId('startBtn').disabled), false, 'Stop is never gated');
  await p.click('#startBtn');
  await p.daemon(IDLE);
  const r = await p.evaluate(() => ({ disabled: byId('startBtn').disabled, gated: byId('startBtn').dataset.gated, tip: byId('startBtn').dataset.tip }));
  assert.deepEqual(r, { disabled: true, gated: '1', tip: 'Running system check…' });
  assert.equal((await sessionView(p)).state, 'idle');
  // a start that times out renders idle again: still gated
  await p.evaluate(() => { setStartBtnGated(false); byId('startBtn').click(); setStartBtnGated(true, 'Blocked: Microphone'); });
  await p.clock.runFor(8000);
  assert.equal(await p.evaluate(() => byId('startBtn').disabled), true);
  await p.evaluate(() => setStartBtnGated(false));
  assert.equal(await p.evaluate(() => byId('startBtn').disabled), false);
});

test('velmora-session-stopped: once for a session with an answered turn, never for one without', async () => {
  const p = await sessionPage(hud);
  await p.evaluate(() => { window.__stopped = 0; window.addEventListener('velmora-session-stopped', () => { window.__stopped++; }); });
  await live(p);
  await p.click('#startBtn');
  await p.daemon(IDLE, IDLE);
  assert.equal(await p.evaluate(() => window.__stopped), 0);
  await live(p);
  await p.evaluate(() => { shared.sessionSummary.turnCount += 1; });
  await p.click('#startBtn');
  await p.daemon(IDLE, IDLE);
  const r = await p.evaluate(() => ({ stopped: window.__stopped, summary: [shared.sessionSummary.startedAt !== null, shared.sessionSummary.stoppedAt !== null] }));
  assert.deepEqual(r, { stopped: 1, summary: [true, true] });
});

test('formatMmSs', async () => {
  const p = await sessionPage(hud);
  const rows = [[0, '0:00'], [59.9, '0:59'], [60, '1:00'], [222, '3:42'], [3600, '60:00'], [-5, '0:00'], [NaN, '0:00'], [Infinity, '0:00']];
  assert.deepEqual(await p.evaluate((r) => r.map(([s]) => formatMmSs(s)), rows), rows.map((r) => r[1]));
});
