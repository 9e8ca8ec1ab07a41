// The daemon and engine event bridges: every payload the native side emits on "sidecar-event" and
// "zarn-sidecar-event", delivered through the app's event API as text, and what the page does
// with it: logs, banners, the session state, what it hands to the engine and to other features.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud } from './helpers/hud.mjs';
import { sessionPage } from './helpers/session.mjs';

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

// The features a bridge hands on to, recorded by name.
const RECORDED = `window.__handed = [];
  for (const name of ['captureReport', 'noteAudioMetrics', 'runSystemCheck', 'appPageUrl']) {
    window[name] = (...args) => { window.__handed.push([name, ...JSON.parse(JSON.stringify(args))]); };
  }`;

async function observe(p, since) {
  return p.evaluate((n) => {
    const bar = byId('billingBanner');
    return {
      log: logBuffer.slice(n).filter((e) => !/^(status → |session: )/.test(e.text) && e.level !== 'trace' && e.level !== 'ws')
        .map((e) => e.level + ' ' + e.text),
      state: shared.sessionState,
      banner: bar.hidden ? null : [bannerReason(), bar.dataset.severity, byId('billingText').textContent, byId('billingCta').textContent],
      handed: window.__handed,
      errors: shared.sessionSummary.errors.map((e) => e.kind + ':' + (e.reason ?? '')),
      sent: window.__sent,
    };
  }, since);
}

const BLANK = { log: [], state: 'idle', banner: null, handed: [], errors: [] };
const LIVE = 'live';
const SYS = (ch1) => ({ type: 'audio_state', ch0: { muted: true, capture: 'ok', rms: 0 }, ch1 });
const MUTED_BANNER = ['sys_audio_muted', 'warn', 'System audio is PAUSED — the interviewer is not being transcribed.', 'Resume'];
const SILENT_BANNER = ['sys_audio_silent', 'warn', 'System audio isn\'t reaching the app — the interviewer won\'t be transcribed. Check that the call\'s audio plays through your default playback device.', 'Dismiss'];

// [name, setup payloads (or 'live' for a live session), payloads, what changes from BLANK]
const DAEMON = [
  ['ready', [], [{ type: 'ready', version: '0.1.0' }], { log: ['sc sidecar ready'] }],
  ['ready hides the audio_dead banner', [{ type: 'sidecar_permanently_dead', reason: 'too_many_fast_exits' }], [{ type: 'ready' }],
    { log: ['sc sidecar ready'], handed: [['captureReport', 'audio_dead']], errors: ['audio_dead:too_many_fast_exits'] }],
  ['sidecar_state active', [], [{ type: 'sidecar_state', state: 'active' }], { state: 'auto', log: ['sc session state → active'] }],
  ['sidecar_state idle while idle: nothing but its log line', [], [{ type: 'sidecar_state', state: 'idle' }], { log: ['sc session state → idle'] }],
  ['audio_status with a rate', [], [{ type: 'audio_status', state: 'started', sample_rate: 48000 }], { log: ['sc audio started 48000Hz'] }],
  ['audio_status starving: logged, no banner', [LIVE], [{ type: 'audio_status', state: 'mixer_starving', short: 'sys' }],
    { state: 'auto', log: ['sc audio mixer_starving '] }],
  ['audio_metrics handed to the summary', [], [{ type: 'audio_metrics', dropped_frames: 3 }],
    { handed: [['noteAudioMetrics', { type: 'audio_metrics', dropped_frames: 3 }]] }],
  ['zarn_ws_status', [], [{ type: 'zarn_ws_status', state: 'connected', url: 'ws://x?token=***' }], { log: ['sc zarn_ws connected'] }],
  ['transcript', [], [{ type: 'transcript', final: true, chars: 42 }, { type: 'transcript', final: false, chars: 3 }],
    { log: ['sc transcript final 42ch', 'sc transcript interim 3ch'] }],
  ['gaze_toggle', [], [{ type: 'gaze_toggle', enabled: true, changed: false }], { log: ['sc gaze toggle → on noop'] }],
  ['error: the daemon\'s or the spawn\'s, as text', [], [{ type: 'error', component: 'sidecar_spawn', message: '<img src=x onerror=alert(1)>' }],
    { log: ['error sidecar[sidecar_spawn] <img src=x onerror=alert(1)>'] }],
  ['sidecar_exit', [], [{ type: 'sidecar_exit', code: -1 }], { log: ['warn sidecar exit code=-1'] }],
  ['permanently dead, never started', [], [{ type: 'sidecar_permanently_dead', reason: 'too_many_spawn_fails' }],
    { log: ['error audio daemon dead too_many_spawn_fails'], handed: [['captureReport', 'audio_dead']], errors: ['audio_dead:too_many_spawn_fails'],
      banner: ['audio_dead', 'err', 'Audio engine could not start — no microphone or system audio will be captured. Restart the app; if it persists, reinstall.', 'Support'] }],
  ['permanently dead after crashes', [], [{ type: 'sidecar_permanently_dead', reason: 'too_many_fast_exits' }],
    { log: ['error audio daemon dead too_many_fast_exits'], handed: [['captureReport', 'audio_dead']], errors: ['audio_dead:too_many_fast_exits'],
      banner: ['audio_dead', 'err', 'Audio engine crashed repeatedly — no audio is being captured. Restart the app.', 'Support'] }],
  ['daemon_log_batch: WARN and ERROR in capitals are warnings', [],
    [{ type: 'daemon_log_batch', lines: ['WARN mic slow', 'a warning in lower case', 'x ERROR y'] }, { type: 'daemon_log_batch', lines: 'nope' }],
    { log: ['warn WARN mic slow', 'daemon a warning in lower case', 'warn x ERROR y'] }],
  ['shutdown', [], [{ type: 'shutdown' }], { log: ['sc sidecar shutdown'] }],
  ['any other type is logged whole', [], [{ type: 'pong' }, { kind: 'x' }], { log: ['sc pong {"type":"pong"}', 'sc ? {"kind":"x"}'] }],
  ['a payload that is not JSON is logged raw', [], ['{'], { log: ['sc raw {'] }],
  ['audio_state: relayed to the engine unchanged; no banner while idle', [], [SYS({ muted: false, capture: 'no_render_stream', rms: 0 })],
    { sent: [{ type: 'audio_state', ch0: { muted: true, capture: 'ok', rms: 0 }, ch1: { muted: false, capture: 'no_render_stream', rms: 0 } }] }],
  ['audio_state live, system audio paused: the Resume banner', [LIVE], [SYS({ muted: true, capture: 'ok', rms: 0 })],
    { state: 'auto', banner: MUTED_BANNER }],
  ['audio_state live, system audio not fed: the silent banner', [LIVE], [SYS({ muted: false, capture: 'no_render_stream', rms: 0 })],
    { state: 'auto', banner: SILENT_BANNER }],
  ['audio_state live, microphone-only capture never warns', [LIVE], [SYS({ muted: false, capture: 'disabled', rms: 0 })], { state: 'auto' }],
  ['audio_state live, captured again: both banners go', [LIVE, SYS({ muted: true, capture: 'ok' })], [SYS({ muted: false, capture: 'ok', rms: 0 })],
    { state: 'auto' }],
];

const ENGINE = [
  ['ready re-runs the check when the preflight has not passed', [], [{ type: 'zarn_sidecar_ready' }],
    { log: ['saas zarn-sidecar up', 'syscheck zarn_sidecar_ready: re-running checks'], handed: [['runSystemCheck']] }],
  ['ready hides the sidecar_dead banner', [{ type: 'zarn_sidecar_permanently_dead', reason: 'x' }], [{ type: 'zarn_sidecar_ready' }],
    { log: ['saas zarn-sidecar up', 'syscheck zarn_sidecar_ready: re-running checks'], handed: [['captureReport', 'sidecar_dead'], ['runSystemCheck']],
      errors: ['sidecar_dead:x'] }],
  ['unhealthy', [], [{ type: 'zarn_sidecar_unhealthy', reason: 'timeout' }], { log: ['warn zarn-sidecar healthcheck timeout'] }],
  ['exit', [], [{ type: 'zarn_sidecar_exit', code: 1 }], { log: ['warn zarn-sidecar exit code=1'] }],
  ['permanently dead', [], [{ type: 'zarn_sidecar_permanently_dead', reason: 'too_many_fast_exits' }],
    { log: ['error zarn-sidecar dead too_many_fast_exits'], handed: [['captureReport', 'sidecar_dead']], errors: ['sidecar_dead:too_many_fast_exits'],
      banner: ['sidecar_dead', 'err', 'Velmora ran into a problem and couldn\'t recover — please restart the app.', 'Support'] }],
  ['error', [], [{ type: 'error', component: 'zarn_sidecar_spawn', message: 'bun missing' }, { type: 'error', message: 'm' }],
    { log: ['error zarn-sidecar[zarn_sidecar_spawn] bun missing', 'error zarn-sidecar[?] m'] }],
  ['log batch at the stream\'s level', [], [{ type: 'zarn_daemon_log_batch', stream: 'err', lines: ['boom', 'ERROR x'] },
    { type: 'zarn_daemon_log_batch', lines: ['no stream'] }, { type: 'zarn_daemon_log_batch', stream: 'out' }],
    { log: ['zarn-err boom', 'zarn-err ERROR x', 'zarn-? no stream'] }],
  ['any other type', [], [{ type: 'zarn_sidecar_other', a: 1 }], { log: ['saas zarn_sidecar_other {"type":"zarn_sidecar_other","a":1}'] }],
  ['not JSON', [], ['not json'], { log: ['saas raw zarn-sidecar not json'] }],
];

// A display socket that is open and records what the page sends.
const OPEN_SOCKET = `window.__sent = [];
  window.WebSocket = class { constructor() { this.readyState = 1; setTimeout(() => this.onopen && this.onopen(), 0); }
    send(t) { window.__sent.push(JSON.parse(t)); } close() {} };
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });`;

async function runTable(rows, fire) {
  for (const [name, setup, payloads, changes] of rows) {
    const p = await sessionPage(hud, { setup: RECORDED + OPEN_SOCKET });
    // the page's own preflight and reporter replaced the recorders at load; here the check has not passed
    await p.evaluate(RECORDED + '; shared.syscheckPassed = false;');
    await p.evaluate(() => { window.__sent.length = 0; });
    for (const s of setup) await (s === LIVE ? p.daemon({ type: 'sidecar_state', state: 'active' }) : fire(p, s));
    const since = await p.evaluate(() => { window.__handed = window.__handed.filter((h) => h[0] === 'captureReport'); window.__sent.length = 0; return logBuffer.length; });
    for (const payload of payloads) await fire(p, payload);
    const got = await observe(p, since);
    // the daemon's own mute commands and status reads are the session's, not the bridge's
    if ('sent' in changes) got.sent = got.sent.filter((m) => m.type === 'audio_state');
    else delete got.sent;
    got.log = got.log.filter((l) => !/^(evt |warn daemon mute|warn ctrl dropped)/.test(l));
    assert.deepEqual(got, { ...BLANK, ...changes }, name);
    await p.close();
  }
}

test('the daemon bridge, payload by payload', async () => {
  await runTable(DAEMON, (p, payload) => p.daemon(payload));
});

test('the engine bridge, payload by payload', async () => {
  await runTable(ENGINE, (p, payload) => p.engineProcess(payload));
});

test('the Resume banner un-mutes the system audio for the engine and the daemon', async () => {
  const p = await sessionPage(hud, { setup: OPEN_SOCKET });
  await p.daemon({ type: 'sidecar_state', state: 'active' });
  await p.daemon(SYS({ muted: true, capture: 'ok', rms: 0 }));
  await p.evaluate(() => { window.__sent.length = 0; window.__bridge.calls.length = 0; });
  await p.click('#billingCta');
  await p.settle();
  const r = await p.evaluate(() => ({ sent: window.__sent, daemon: window.__bridge.calls.filter((c) => c.cmd === 'sidecar_control').map((c) => c.args),
    sys: byId('sysBtn').classList.contains('hot'), banner: byId('billingBanner').hidden }));
  assert.deepEqual(r, { sent: [{ type: 'mute', channel: 1, value: false }], daemon: [{ payload: { cmd: 'mute', channel: 1, on: false } }],
    sys: true, banner: true });
});

test('the listeners are registered once, and not at all without the app\'s event API', async () => {
  const p = await sessionPage(hud);
  await p.evaluate(() => Promise.all([attachSidecarListener(), attachZarnSidecarListener(), attachZarnSidecarListener()]));
  const listens = await p.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'plugin:event|listen').map((c) => c.args.event).sort());
  // the window features listen for the pill and the panel's re-answer requests; the preflight, the
  // sign-in ladder and the sign-in screen for their own, beside the two bridges: once each
  assert.deepEqual(listens, ['auth-changed', 'auth-changed', 'auth-changed', 'auth-error', 'auth-expired', 'click-through-disabled',
    'deep-link-received', 'hud://reanswer-request', 'kb-synced', 'kb-tier-failed', 'kb-up-to-date', 'sidecar-event',
    'syscheck-phase', 'token-refreshed', 'token-refreshed', 'zarn-sidecar-event']);
  const plain = await hud.open({ offline: true });
  assert.deepEqual(await plain.evaluate(() => logBuffer.filter((e) => e.level === 'error').map((e) => e.text)), []);
  assert.deepEqual(plain.errors, []);
});
