// The sign-in screen as a person meets it, under the fake clock with the bridge stub: the waiting
// hints, the copy-link row, the time-out, the failure notice, the error text, the device label,
// the answers to the app's account and knowledge-base events, and hostile text shown as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud } from './helpers/hud.mjs';
import { sessionPage } from './helpers/session.mjs';

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

const LOGIN = 'http://127.0.0.1:5555/login?redirect=x&state=s1';
const SIGNED_OUT = { authed: false, user_id: null, device_id: 'hud-0123456789abcdef', expires_at: null };
const SIGNED_IN = { authed: true, user_id: 'u1', device_id: 'hud-0123456789abcdef', expires_at: 1900000000 };

async function signedOutPage(extra = {}) {
  const p = await sessionPage(hud, {
    replies: { get_auth_status: SIGNED_OUT, sign_in: { login_url: LOGIN, browser_opened: true }, ...extra.replies },
    setup: extra.setup || '',
  });
  await p.settle();
  return p;
}

function card(p) {
  return p.evaluate(() => {
    const row = byId('signInCopyLinkRow');
    return {
      state: document.querySelector('.signin-card').dataset.signinState,
      hint: byId('signInWaitingHint').textContent,
      copy: byId('signInWaitingCopy').textContent,
      row: row.hidden ? null : byId('signInLinkInput').value,
      pill: !byId('signInSupportPill').hidden,
      error: byId('signInErrorHint').textContent,
      screen: getComputedStyle(byId('signInScreen')).display !== 'none',
    };
  });
}

async function click(p, id) {
  await p.click('#' + id);
  await p.settle();
}

test('waiting: hints by elapsed time, the link after 5 s, the 5-minute time-out cancels the flow', async () => {
  const p = await signedOutPage();
  assert.equal((await card(p)).screen, true);
  assert.deepEqual(await p.evaluate(() => document.body.className.match(/velmora-signed-\w+/g)), ['velmora-signed-out']);
  await click(p, 'signInBtn');
  assert.deepEqual(await p.calls('cancel_sign_in'), [{}], 'a pending flow is cleared before a new one');
  let c = await card(p);
  assert.equal(c.state, 'waiting');
  assert.equal(c.copy, 'Opened your browser. Sign in, then come back here.');
  assert.equal(c.row, null);

  const at = [[4900, 'Waiting for browser callback…', null], [14000, 'Waiting for browser callback…', LOGIN],
    [15000, 'Still waiting… 15s', LOGIN], [59000, 'Still waiting… 59s', LOGIN], [75000, 'Still waiting… 1m 15s', LOGIN]];
  let now = 0;
  for (const [ms, hint, row] of at) {
    await p.clock.runFor(ms - now);
    now = ms;
    c = await card(p);
    assert.equal(c.hint, hint, `${ms} ms`);
    assert.equal(c.row, row, `${ms} ms`);
  }
  await p.clock.runFor(300000 - now - 1);
  assert.equal((await card(p)).state, 'waiting');
  await p.clock.runFor(1);
  await p.settle();
  c = await card(p);
  assert.equal(c.state, 'timeout');
  assert.equal(c.row, null, 'the dead link is gone');
  assert.equal((await p.calls('cancel_sign_in')).length, 2, 'a late callback cannot complete the timed-out flow');
  assert.deepEqual(await p.logs('timed out|failed sign-in'), ['auth failed sign-in attempt (timeout) — 1 in last 10min',
    'auth sign-in timed out (5min)']);
  await click(p, 'signInRetryBtn');
  assert.equal((await card(p)).state, 'waiting');
  assert.equal((await p.calls('sign_in')).length, 2);
});

test('the copy-link row: at once when no browser opened, on return of a slow sign_in', async () => {
  const p = await signedOutPage({ replies: { sign_in: { login_url: LOGIN, browser_opened: false } } });
  await click(p, 'signInBtn');
  let c = await card(p);
  assert.equal(c.copy, "Couldn't open your browser.");
  assert.equal(c.row, LOGIN);

  const slow = await signedOutPage({ setup: "window.__bridge.hold('sign_in');" });
  await click(slow, 'signInBtn');
  await slow.clock.runFor(6000);
  assert.equal((await card(slow)).row, null, 'no link is known yet');
  await slow.evaluate((url) => window.__bridge.release('sign_in', { login_url: url, browser_opened: true }), LOGIN);
  await slow.settle();
  c = await card(slow);
  assert.equal(c.row, LOGIN);
  assert.equal(c.copy, 'Opened your browser. Sign in, then come back here.');
});

test('copy button: the clipboard, else the field left selected; the label returns after 2 s', async () => {
  const cases = [
    ['ok', "navigator.clipboard.writeText = (t) => { window.__copied = t; return Promise.resolve(); };", 'Copied ✓', 'ok'],
    ['refused', "navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));" +
      "document.execCommand = () => false;", 'Select & copy', 'FAILED — left selected for manual copy'],
  ];
  for (const [name, setup, label, logged] of cases) {
    const p = await signedOutPage({ replies: { sign_in: { login_url: LOGIN, browser_opened: false } }, setup });
    await click(p, 'signInBtn');
    await click(p, 'signInCopyLinkBtn');
    const r = await p.evaluate(() => ({ label: byId('signInCopyLinkBtn').textContent, copied: window.__copied,
      selected: document.activeElement === byId('signInLinkInput') && byId('signInLinkInput').selectionEnd > 0 }));
    assert.equal(r.label, label, name);
    if (name === 'ok') assert.equal(r.copied, LOGIN);
    else assert.equal(r.selected, true, 'the link is left selected for a manual copy');
    assert.deepEqual(await p.logs('link copy'), ['auth sign-in link copy ' + logged]);
    await p.clock.runFor(2000);
    assert.equal(await p.evaluate(() => byId('signInCopyLinkBtn').textContent), 'Copy', name);
  }
});

test('three failures in 10 minutes bring up the notice; a new attempt hides it until it fails too', async () => {
  const p = await signedOutPage();
  for (let i = 0; i < 2; i++) {
    await click(p, 'signInBtn');
    await click(p, 'signInCancelBtn');
  }
  assert.equal((await card(p)).pill, false);
  // an old failure leaves the window
  await p.clock.runFor(600000);
  await click(p, 'signInBtn');
  await click(p, 'signInCancelBtn');
  assert.equal((await card(p)).pill, false, 'only one failure is younger than 10 minutes');
  for (let i = 0; i < 2; i++) {
    await click(p, 'signInBtn');
    await click(p, 'signInCancelBtn');
  }
  let c = await card(p);
  assert.equal(c.state, 'idle');
  assert.equal(c.pill, true);
  await click(p, 'signInBtn');
  assert.equal((await card(p)).pill, false, 'a fresh attempt hides the notice');
  await p.evaluate(() => window.__bridge.fire('auth-error', 'x'.repeat(200)));
  await p.settle();
  c = await card(p);
  assert.equal(c.state, 'error');
  assert.equal(c.pill, true);
  assert.equal(c.error, 'x'.repeat(137) + '…');
  // the notice's links open the status page and the support page
  await click(p, 'signInStatusLink');
  await click(p, 'signInSupportLink');
  assert.deepEqual((await p.calls('plugin:opener|open_url')).map((a) => a.url),
    ['https://status.sonavox.invalid', 'https://app.sonavox.invalid/support']);
});

test('error texts: sign_in rejections and every auth-error payload form', async () => {
  const p = await signedOutPage({ replies: { sign_in: undefined } });
  await p.evaluate(() => window.__bridge.fail('sign_in', 'bad app url: relative URL without a base'));
  await click(p, 'signInBtn');
  assert.equal((await card(p)).error, 'bad app url: relative URL without a base');
  await p.evaluate(() => window.__bridge.fail('sign_in', { code: 1 }));
  await click(p, 'signInErrorRetryBtn');
  assert.equal((await card(p)).error, 'Could not launch browser. Try again.');
  const payloads = [
    [{ message: 'Cannot reach Velmora — check your connection.', reason: 'network_unreachable' },
      'Cannot reach Velmora — check your connection.'],
    [{ reason: 'x' }, '{"reason":"x"}'],
    [null, '"unknown"'],
    ['', 'Please try again.'],
  ];
  for (const [payload, shown] of payloads) {
    await p.evaluate((v) => window.__bridge.fire('auth-error', v), payload);
    await p.settle();
    assert.equal((await card(p)).error, shown, JSON.stringify(payload));
  }
});

test('signing in: signed-in look, idle card, velmora-authed, a sync request, restart only after a first sync', async () => {
  const p = await signedOutPage({ setup: "window.addEventListener('velmora-authed', () => { window.__authed = (window.__authed || 0) + 1; });" });
  await click(p, 'signInBtn');
  await p.evaluate((s) => window.__bridge.reply('get_auth_status', s), SIGNED_IN);
  await p.evaluate(() => window.__bridge.fire('auth-changed', null));
  await p.settle();
  const c = await card(p);
  assert.equal(c.state, 'idle');
  assert.equal(c.screen, false);
  assert.deepEqual(await p.evaluate(() => document.body.className.match(/velmora-signed-\w+/g)), ['velmora-signed-in']);
  assert.equal(await p.evaluate(() => window.__authed), 1);
  const emits = async () => (await p.calls('plugin:event|emit')).filter((a) => a.event === 'kb-should-sync').length;
  assert.equal(await emits(), 1);
  assert.deepEqual(await p.calls('restart_zarn_sidecar'), [], 'the engine starts with the fresh environment anyway');

  // the first sync of the page only marks; later ones reload the engine's index in place
  await p.evaluate(() => window.__bridge.reply('zarn_reload_kb', { ok: true, reloads: 1 }));
  await p.evaluate(() => window.__bridge.fire('kb-synced', 'v1'));
  await p.settle();
  assert.deepEqual(await p.calls('zarn_reload_kb'), []);
  await p.evaluate(() => window.__bridge.fire('kb-synced', 'v2'));
  await p.settle();
  assert.equal((await p.calls('zarn_reload_kb')).length, 1);
  assert.deepEqual(await p.logs('^kb '), ['saas kb synced version=v1', 'saas kb synced version=v2',
    'saas kb hot-reloaded {"ok":true,"reloads":1}']);
  await p.evaluate(() => window.__bridge.fire('auth-changed', null));
  await p.settle();
  assert.equal((await p.calls('restart_zarn_sidecar')).length, 1, 'after a first sync a new sign-in restarts the engine');
  assert.equal(await emits(), 2);
  await p.evaluate(() => window.__bridge.fire('token-refreshed', null));
  await p.settle();
  assert.equal((await p.calls('restart_zarn_sidecar')).length, 2);
});

test('auth-expired: a capped session shows the screen without signing out; a wiped one enters the ladder', async () => {
  const p = await sessionPage(hud, { replies: { get_auth_status: SIGNED_IN } });
  await p.settle();
  await p.evaluate((s) => window.__bridge.reply('get_auth_status', s), SIGNED_OUT);
  await p.evaluate(() => window.__bridge.fire('auth-expired', { reason: 'session_cap_elapsed', status: 401, wiped: false }));
  await p.settle();
  assert.equal((await card(p)).screen, true);
  assert.deepEqual(await p.calls('sign_out'), []);
  assert.deepEqual(await p.logs('^signed out'), []);

  const q = await sessionPage(hud, { replies: { get_auth_status: SIGNED_IN } });
  await q.settle();
  await q.evaluate((s) => window.__bridge.reply('get_auth_status', s), SIGNED_OUT);
  await q.evaluate(() => window.__bridge.fire('auth-expired', { reason: 'session_expired', status: 403, wiped: true }));
  await q.settle();
  assert.equal((await card(q)).screen, true);
  assert.equal((await q.calls('sign_out')).length, 1, 'the first rung of the recovery ladder');
  assert.deepEqual(await q.logs('^signed out'), ['auth signed out session_expired hit=1']);
});

test('device label, the status read failing open, and the knowledge-base failure log', async () => {
  const cases = [
    [{ ...SIGNED_OUT, device_id: 'hud-0123456789abcdef' }, 'Velmora · abcdef', 'Velmora · abcdef', 'hud-0123456789abcdef'],
    [{ ...SIGNED_OUT, device_id: '' }, 'Velmora · ?', 'Velmora', ''],
    [{ ...SIGNED_OUT, device_id: 'abc' }, 'Velmora · abc', 'Velmora · abc', 'abc'],
  ];
  for (const [status, screen, footer, tip] of cases) {
    const p = await sessionPage(hud, { replies: { get_auth_status: status } });
    await p.settle();
    const r = await p.evaluate(() => ({ screen: byId('signInDeviceId').textContent, footer: byId('accountDeviceId').textContent,
      tips: [byId('signInDeviceId').dataset.tip, byId('accountDeviceId').dataset.tip], native: byId('signInDeviceId').title }));
    assert.deepEqual(r, { screen, footer, tips: [tip, tip], native: '' }, JSON.stringify(status));
  }
  const p = await sessionPage(hud, { setup: "window.__bridge.fail('get_auth_status', 'keychain read access_token: locked');" });
  await p.settle();
  assert.equal((await card(p)).screen, false, 'a keychain error never locks the person out of the HUD');
  assert.deepEqual(await p.logs('get_auth_status'), ['error get_auth_status failed keychain read access_token: locked']);
  await p.evaluate(() => window.__bridge.fire('kb-tier-failed', { tier: 'common', writable: false, dir: '/kb/_common', error: 'download …' }));
  assert.deepEqual(await p.logs('tier FAILED'), ['error kb common tier FAILED (dir NOT writable) dir=/kb/_common download …']);
});

test('sign out, sign out everywhere (confirmed only) and the web app pages', async () => {
  const p = await sessionPage(hud, { replies: { get_auth_status: SIGNED_IN },
    setup: 'window.__confirms = []; window.confirm = (t) => { window.__confirms.push(t); return window.__confirms.length > 1; };' });
  await p.settle();
  await p.evaluate(() => { for (const id of ['signOutBtn', 'signOutAllBtn', 'signOutAllBtn', 'managePrefsBtn', 'hintPrivacy', 'hintTerms']) byId(id).click(); });
  await p.settle();
  assert.equal((await p.calls('sign_out')).length, 1);
  assert.deepEqual(await p.calls('sign_out_scoped'), [{ scope: 'all' }], 'the first confirmation was declined');
  assert.equal((await p.evaluate(() => window.__confirms))[0], 'Sign out of every device on your Velmora account?\n\n' +
    "This ends all active sessions immediately — you'll need to sign in again everywhere.");
  assert.deepEqual((await p.calls('plugin:opener|open_url')).map((a) => a.url), ['https://app.sonavox.invalid/settings',
    'https://app.sonavox.invalid/privacy', 'https://app.sonavox.invalid/terms']);
});

test('hostile text from the app and the service lands as text in every field', async () => {
  const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
  const p = await signedOutPage({ replies: { get_auth_status: { ...SIGNED_OUT, device_id: evil, user_id: evil },
    sign_in: { login_url: evil, browser_opened: false } } });
  await click(p, 'signInBtn');
  await p.evaluate((v) => {
    window.__bridge.fire('kb-tier-failed', { tier: v, dir: v, error: v, writable: v });
    window.__bridge.fire('kb-synced', v);
    window.__bridge.fire('deep-link-received', v);
    window.__bridge.fire('auth-error', { message: v });
  }, evil);
  await p.settle();
  const r = await p.evaluate(() => ({
    pwned: window.__pwned, images: document.querySelectorAll('#signInScreen img:not(.signin-logo), #signInScreen script').length,
    device: byId('signInDeviceId').textContent, footer: byId('accountDeviceId').textContent, error: byId('signInErrorHint').textContent,
  }));
  assert.equal(r.pwned, undefined);
  assert.equal(r.images, 0);
  assert.equal(r.device, 'Velmora · cript>');
  assert.equal(r.footer, 'Velmora · cript>');
  assert.equal(r.error, evil);
});
