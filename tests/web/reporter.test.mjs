// Diagnostic reports in the page under the fake clock with the bridge stub: redaction, the report's
// header and layout, the page snapshot, audio drop accounting, the automatic reports and the
// pending flush after sign-in, the raw-content switch, and hostile text kept inert in the snapshot.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { launchHud } from './helpers/hud.mjs';
import { sessionPage } from './helpers/session.mjs';
import { silentListener, waitFor } from './helpers/engine.mjs';

let hud;
let health;
before(async () => {
  hud = await launchHud({ clock: true });
  // the engine's health answer on a port of its own, which the display address names
  health = http.createServer((req, res) => {
    res.writeHead(req.url === '/health' ? 200 : 404, { 'access-control-allow-origin': '*', 'content-type': 'application/json' });
    res.end(req.url === '/health' ? '{"ok":true,\n"port":"mine"}' : '');
  });
  await new Promise((r) => health.listen(0, '127.0.0.1', r));
});
after(async () => {
  await hud.close();
  await new Promise((r) => health.close(r));
});

const PATH = '/home/u/.local/share/com.sonavox.app/logs/report-manual-1700000000.log';
const SIGNED_IN = { authed: true, user_id: 'user-77', device_id: 'hud-0123456789abcdef', expires_at: 1900000000 };

async function reporterPage({ storage = {}, replies = {}, setup = '' } = {}) {
  const p = await sessionPage(hud, { storage, setup,
    replies: { get_auth_status: SIGNED_IN, publish_report: PATH, upload_report: 'uploaded (201 Created)', ...replies } });
  await p.settle();
  const port = health.address().port;
  await p.evaluate((u) => setWsUrl(u), `ws://127.0.0.1:${port}/ws?role=display&token=0123abcd`);
  // the page clock stands still; the health fetch is real network
  p.report = async (reason) => {
    await p.evaluate((r) => { window.__done = false; captureReport(r).then((x) => { window.__path = x; window.__done = true; }); }, reason);
    await waitFor('the ' + reason + ' report', () => p.evaluate(() => window.__done));
    const calls = await p.calls('publish_report');
    return calls.at(-1);
  };
  return p;
}

test('redaction: secrets always, personal data unless raw content is on', async () => {
  const p = await reporterPage();
  const rows = [
    ['ws://h/ws?role=display&token=abc123&x=1', 'ws://h/ws?role=display&token=***&x=1'],
    ['GET /cb?code=c0de-XYZ&state=n0nce', 'GET /cb?code=***&state=***'],
    ['url "http://x/?Token=t1" done', 'url "http://x/?Token=***" done'],
    ['{"access_token":"at_secret","refresh_token":"rt_s\\"x","code":"revoked","state":"active"}',
      '{"access_token":"***","refresh_token":"***","code":"revoked","state":"active"}'],
    ['Authorization: Bearer at_abc.def-ghi/jk==', 'Authorization: Bearer ***'],
    ['jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc', 'jwt ***JWT***'],
    ['device hud-0123abcd-89ef-cafe here', 'device hud-*** here'],
    ['dev dev_ABC123x and dev_short', 'dev dev_*** and dev_short'],
    ['encode=keep mode=keep', 'encode=keep mode=keep'],
    ['mail a.b+c@ex-ample.co.uk ssn 123-45-6789', 'mail a.b+c@ex-ample.co.uk ssn 123-45-6789'],
    // exit codes and error numbers are the clue of a crash report, never a secret
    ['zarn-sidecar exit code=137', 'zarn-sidecar exit code=137'],
    ['sidecar exit code=1; daemon error: sck stream died: code=-9', 'sidecar exit code=1; daemon error: sck stream died: code=-9'],
    ['login code=4f2Ab9 state=n0nce', 'login code=*** state=***'],
    ['http://127.0.0.1:41234/auth-callback?code=123456&state=789', 'http://127.0.0.1:41234/auth-callback?code=***&state=***'],
    // a sign-in callback's query item without a name, and its fragment, are masked whole
    ['deep-link sonavox://auth-callback?c0deXYZ&error=access_denied', 'deep-link sonavox://auth-callback?***&error=access_denied'],
    ['deep-link sonavox://auth-callback#code=c0de&state=n0nce end', 'deep-link sonavox://auth-callback#*** end'],
    ['{"code":"Xy7_k2PqLm9","state":"n0nce-A1"}', '{"code":"***","state":"***"}'],
    ['{"type":"hello","token":"0123456789abcdef0123456789abcdef"}', '{"type":"hello","token":"***"}'],
    ['GET /kb?api_key=sk_live_42&v=1 apikey=k9', 'GET /kb?api_key=***&v=1 apikey=***'],
    ['Authorization: Basic dXNlcjpwYXNzd29yZA==', 'Authorization: Basic ***'],
    ['authorization: basic dXNlcjpwYXNz', 'authorization: basic ***'],
    ['Basic checks passed', 'Basic checks passed'],
    ['authorization: bearer at_abc.def', 'authorization: bearer ***'],
  ];
  for (const [input, want] of rows) assert.equal(await p.evaluate((t) => redactSecrets(t), input), want, input);
  const pii = [
    ['mail a.b+c@ex-ample.co.uk ssn 123-45-6789', 'mail ***@*** ssn ***-**-****'],
    ['date 2026-01-05 time 09:00 id 1234-56-789', 'date 2026-01-05 time 09:00 id 1234-56-789'],
  ];
  for (const [input, want] of pii) assert.equal(await p.evaluate((t) => redactPii(t), input), want, input);
  assert.equal(await p.evaluate(() => redactBundle('token=x a@b.cd', true)), 'token=*** a@b.cd');
  assert.equal(await p.evaluate(() => redactBundle('token=x a@b.cd', false)), 'token=*** ***@***');
  assert.deepEqual(await p.evaluate(() => [redactSecrets(''), redactSecrets(null), redactSecrets(7)]), ['', null, 7]);
});

test('the report text: header lines in order, health from the configured port, the ring, redacted', async () => {
  const p = await reporterPage();
  await p.evaluate(() => {
    pushLog('info', 'sent Authorization: Bearer at_topsecret to a.person@example.com');
    pushLog('auth', 'callback code=abcdef&state=xyz');
  });
  const call = await p.report('manual');
  assert.equal(call.reason, 'manual');
  const lines = call.logContent.split('\n');
  assert.equal(lines[0], '# Velmora AI diagnostic report');
  assert.equal(lines[1], '# reason: manual');
  assert.match(lines[2], /^# generated: 2026-01-05T09:0\d:\d\d\.\d{3}Z$/);
  assert.match(lines[3], /^# entries: \d+$/);
  assert.equal(lines[4], `# ws_url: ws://127.0.0.1:${health.address().port}/ws?role=display&token=***`);
  assert.match(lines[5], /^# ua: .*Chrome/);
  assert.deepEqual(lines.slice(6, 8), ['#', '# ── live state snapshot ──']);
  const snapEnd = lines.indexOf('#', 8);
  const snapshot = JSON.parse(lines.slice(8, snapEnd).map((l) => l.slice(2)).join('\n'));
  assert.deepEqual(Object.keys(snapshot), ['reason', 'syscheckPassed', 'sessionState', 'sessionEverStarted', 'wsUrl', 'wsReady',
    'authStatus', 'mode', 'lang', 'startBtnDisabled', 'startBtnText', 'bodyClasses', 'session']);
  assert.deepEqual(snapshot.authStatus, { authed: true, expires_at: 1900000000 }, 'no user or device identifiers');
  assert.equal(snapshot.mode, 'interview');
  assert.equal(snapshot.lang, 'en-US');
  assert.deepEqual(lines.slice(snapEnd, snapEnd + 4), ['#', '# ── bun /health ──', '# 200 {"ok":true,', '# "port":"mine"}']);
  assert.deepEqual(lines.slice(snapEnd + 4, snapEnd + 6), ['#', '# ── latency trace window (n=0) ──']);
  assert.match(lines[snapEnd + 6], /^# rollup: \{/);
  assert.equal(lines[snapEnd + 7], '# turns:  []');
  const ring = lines.slice(snapEnd + 8);
  assert.ok(ring.some((l) => /^\[.+\] \[info\] sent Authorization: Bearer \*\*\* to \*\*\*@\*\*\*$/.test(l)), ring.join('\n'));
  assert.ok(ring.some((l) => l.endsWith('[auth] callback code=***&state=***')));
  assert.equal(call.logContent.endsWith('\n'), true);
  assert.ok(!call.logContent.includes('0123abcd') && !call.logContent.includes('hud-0123456789abcdef'));

  // written first, then uploaded without waiting, the snapshot named beside the log
  assert.deepEqual(await p.calls('upload_report'), [{ logPath: PATH, htmlPath: PATH.replace(/\.log$/, '.html'), reason: 'manual' }]);
  await p.settle();
  assert.deepEqual(await p.logs('report'), [`evt captured report [manual] → ${PATH}`,
    'evt report uploaded [manual] uploaded (201 Created)']);
});

test('an engine port that accepts and never answers holds the report back 3 s at most, and the report says so', async () => {
  const silent = await silentListener();
  try {
    const p = await reporterPage();
    await p.evaluate((u) => setWsUrl(u), `ws://127.0.0.1:${silent.port}/ws?role=display&token=0123abcd`);
    await p.evaluate(() => { window.__written = false; captureReport('syscheck_hang').then((x) => { window.__written = x; }); });
    await waitFor('the health request to reach the engine port', () => silent.accepted() > 0);
    await p.clock.runFor(2999);
    await p.settle();
    assert.deepEqual(await p.calls('publish_report'), [], 'still waiting for the engine within the bound');
    await p.clock.runFor(1);
    await waitFor('the report to be written', () => p.evaluate(() => window.__written !== false));
    const [call] = await p.calls('publish_report');
    const lines = call.logContent.split('\n');
    const at = lines.indexOf('# ── bun /health ──');
    assert.equal(lines[at + 1], '# unreachable: no answer within 3000ms');
    assert.equal(await p.evaluate(() => window.__written), PATH);
  } finally {
    await silent.close();
  }
});

test('raw content on: the whole auth status and personal data stay, secrets are still masked', async () => {
  const p = await reporterPage({ storage: { 'hud-report-raw': '1' } });
  await p.evaluate(() => pushLog('info', 'reach me at a.person@example.com with token=abc'));
  const call = await p.report('manual');
  assert.ok(call.logContent.includes('a.person@example.com with token=***'));
  assert.ok(call.logContent.includes('"user_id": "user-77"'));
  assert.ok(!call.logContent.includes('abc\n'));
});

test('the page snapshot: surfaces redacted, layout kept, styles inlined, no scripts, hostile text inert', async () => {
  const evil = '--><img src=x onerror="window.__pwned=1"></style><script>window.__pwned=2</script>';
  const p = await reporterPage();
  await p.engine({ type: 'transcript', text: 'my secret plan ' + evil, final: true, speaker: 'buyer' },
    { type: 'ai_start', turnId: 1 }, { type: 'ai_delta', text: 'answer text ' + evil }, { type: 'ai_done', turnId: 1 });
  const call = await p.report(evil);
  const html = call.htmlContent;
  assert.ok(html.startsWith('<!doctype html>\n<!--\n  Velmora AI DOM snapshot\n  reason: '));
  assert.ok(!html.includes('my secret plan') && !html.includes('answer text'));
  assert.ok(html.includes('[REDACTED — transcript/answer content; set localStorage hud-report-raw=1 to include]'));
  const parsed = await p.evaluate((h) => {
    const doc = new DOMParser().parseFromString(h, 'text/html');
    return {
      scripts: doc.querySelectorAll('script').length,
      images: doc.querySelectorAll('img[onerror]').length,
      styles: doc.querySelectorAll('style').length,
      styleInHead: !!doc.head.querySelector('style') && doc.head.querySelector('style').textContent.includes('.signin-screen'),
      buttons: ['startBtn', 'dumpLogsBtn', 'reportRawBtn'].every((id) => doc.getElementById(id)),
      links: doc.querySelectorAll('link[rel=stylesheet]').length,
      comment: doc.childNodes[1].nodeType === 8 ? doc.childNodes[1].data : null,
    };
  }, html);
  assert.equal(parsed.scripts, 0);
  assert.equal(parsed.images, 0, 'nothing in the reason reaches the markup');
  assert.equal(parsed.styles, 1);
  assert.equal(parsed.styleInHead, true);
  assert.equal(parsed.buttons, true);
  assert.equal(parsed.links, 0);
  assert.ok(parsed.comment.includes('reason: - -&gt;&lt;img'), parsed.comment);

  // with raw content the surfaces stay, and what the engine sent is still text in the markup
  const raw = await reporterPage({ storage: { 'hud-report-raw': '1' } });
  await raw.engine({ type: 'transcript', text: 'my plan ' + evil, final: true, speaker: 'buyer' });
  const rawCall = await raw.report('manual');
  const rawParsed = await raw.evaluate((h) => {
    const doc = new DOMParser().parseFromString(h, 'text/html');
    return { scripts: doc.querySelectorAll('script').length, images: doc.querySelectorAll('img[onerror]').length,
      text: doc.body.textContent.includes('my plan --><img src=x onerror="window.__pwned=1">') };
  }, rawCall.htmlContent);
  assert.deepEqual(rawParsed, { scripts: 0, images: 0, text: true });
  assert.equal(await raw.evaluate(() => window.__pwned), undefined);
});

test('a style rule holding a closing tag cannot end the inlined styles', async () => {
  const p = await reporterPage({ setup: `document.addEventListener('DOMContentLoaded', () => {
    const s = document.createElement('style'); s.textContent = '.x::after { content: "</style><img src=x onerror=window.__pwned=1>"; }';
    document.head.appendChild(s); });` });
  const call = await p.report('manual');
  const images = await p.evaluate((h) => new DOMParser().parseFromString(h, 'text/html').querySelectorAll('img[onerror]').length,
    call.htmlContent);
  assert.equal(images, 0);
});

test('audio drops: logged only when a counter grew, as error for a loss and warn for a flush', async () => {
  const p = await reporterPage();
  const metrics = (o) => ({ type: 'audio_metrics', dropped_frames: 0, mic_ring_drops: 0, sys_ring_drops: 0, mic_accum_drops: 0,
    sys_accum_drops: 0, stale_flushed: 0, ws_queue_depth: 2, ws_connect_count: 1, ...o });
  await p.daemon(metrics({ dropped_frames: 12 }), metrics({ dropped_frames: 12 }), metrics({ dropped_frames: 12, stale_flushed: 40 }),
    metrics({ dropped_frames: 10, stale_flushed: 40, ws_connect_count: 2 }));
  assert.deepEqual(await p.logs('^audio'), ['error audio drops {"dropped_frames":12}', 'warn audio drops {"stale_flushed":40}',
    'warn audio ws reconnected attempt=2']);
  const audio = await p.evaluate(() => shared.sessionSummary.audio);
  assert.deepEqual(audio.dropped, { dropped_frames: 12, stale_flushed: 40 });
  assert.equal(audio.totals.dropped_frames, 10);
  assert.equal(audio.heartbeats, 4);
  assert.equal(audio.wsConnectCount, 2);
  // a new session's first event counts whole again
  await p.evaluate(() => { shared.sessionSummary = newSessionSummary(); });
  await p.daemon(metrics({ dropped_frames: 12 }));
  assert.equal((await p.logs('^audio drops')).length, 3);
  const pct = await p.evaluate(() => [pct([800], 50), pct([800], 95), pct([], 50), pct([5, 1, 4, 2, 3], 50), pct([5, 1, 4, 2, 3], 95)]);
  assert.deepEqual(pct, [800, 800, null, 3, 5]);
});

test('sign-in: one "signin_ok" per installation, and a pending flush 4 s after every sign-in', async () => {
  const p = await reporterPage();
  const authed = () => p.evaluate(() => window.dispatchEvent(new Event('velmora-authed')));
  await authed();
  await p.clock.runFor(2499);
  assert.deepEqual(await p.calls('publish_report'), []);
  await p.clock.runFor(1);
  await p.settle();
  await p.clock.runFor(1500);
  await p.settle();
  assert.deepEqual((await p.calls('flush_pending_reports')).length, 1);
  // the report's health request is real network
  await waitFor('the signin_ok report', async () => (await p.calls('publish_report')).length > 0);
  assert.deepEqual((await p.calls('publish_report')).map((c) => c.reason), ['signin_ok']);
  assert.match(await p.evaluate(() => localStorage.getItem('vm-report-signin-sent')), /^\d+$/);

  await authed();
  await p.clock.runFor(4000);
  await p.settle();
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual((await p.calls('publish_report')).map((c) => c.reason), ['signin_ok'], 'once per installation');
  assert.equal((await p.calls('flush_pending_reports')).length, 2);
});

test('the first session with answers reports once per page load; a signed-out upload is only logged', async () => {
  const p = await reporterPage({ setup: "window.__bridge.fail('upload_report', 'not signed in — report saved locally only');" });
  await p.evaluate(() => { window.dispatchEvent(new Event('velmora-session-stopped')); window.dispatchEvent(new Event('velmora-session-stopped')); });
  // both events came at once: a second report would have been on its way with the first
  await waitFor('the first_session_ok upload', async () => (await p.logs('upload skipped')).length > 0);
  assert.deepEqual((await p.calls('publish_report')).map((c) => c.reason), ['first_session_ok']);
  assert.deepEqual(await p.logs('upload skipped'), ['warn report upload skipped [first_session_ok] not signed in — report saved locally only']);
});

test('by hand: Shift+Ctrl+L and the Settings button save a report and say so on Start for 1.5 s', async () => {
  const p = await reporterPage();
  const label = () => p.evaluate(() => byId('startBtn').querySelector('.btn-label').textContent);
  const before = await label();
  await p.keyboard.press('Shift+Control+KeyL');
  await waitFor('"Saved!" on Start', async () => (await label()) === 'Saved!');
  await p.clock.runFor(1500);
  assert.equal(await label(), before);
  await p.evaluate(() => byId('dumpLogsBtn').click());
  await waitFor('the second manual report', async () => (await p.calls('publish_report')).length >= 2);
  assert.deepEqual((await p.calls('publish_report')).map((c) => c.reason), ['manual', 'manual']);

  const failing = await reporterPage({ setup: "window.__bridge.fail('publish_report', 'write report log: Permission denied');" });
  const path = await failing.evaluate(() => publishLogsDump());
  assert.equal(path, undefined);
  assert.deepEqual(await failing.logs('captureReport'), ['error captureReport [manual] failed write report log: Permission denied']);
  assert.deepEqual(await failing.calls('upload_report'), []);
});

test('the raw-content switch paints from storage and flips on click', async () => {
  const cases = [[{}, ['redacted', 'false', false], ['raw content', 'true', true], '1'],
    [{ 'hud-report-raw': '1' }, ['raw content', 'true', true], ['redacted', 'false', false], '0']];
  for (const [storage, first, second, stored] of cases) {
    const p = await reporterPage({ storage });
    const look = () => p.evaluate(() => { const b = byId('reportRawBtn'); return [b.textContent, b.getAttribute('aria-pressed'), b.classList.contains('active')]; });
    assert.deepEqual(await look(), first);
    await p.evaluate(() => byId('reportRawBtn').click());
    assert.deepEqual(await look(), second);
    assert.equal(await p.evaluate(() => localStorage.getItem('hud-report-raw')), stored);
  }
});
