// The session controls on a real display socket to the Bun engine stand-in, clicked and keyed as a
// person does: what the engine receives on every open, the settings panel's values stored,
// validated and sent, the mutes to the engine and the daemon, the Answer button, turbo and keys.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud } from './helpers/hud.mjs';
import { startEngine, waitFor } from './helpers/engine.mjs';
import { connectedPage } from './helpers/display.mjs';
import { bootCheckGone } from './helpers/session.mjs';

let hud;
let engine;
before(async () => { [hud, engine] = await Promise.all([launchHud(), startEngine()]); });
after(async () => { await Promise.all([hud.close(), engine.stop()]); });

// What the engine received from this page since `from`, without the daemon's relayed reports.
async function receivedSince(from) {
  return (await engine.received()).slice(from).filter((m) => m.type !== 'audio_state');
}

async function page(opts = {}) {
  const from = (await engine.received()).length;
  const p = await connectedPage(hud, engine, { hooks: false, ...opts });
  // the replay of the open is in before a test counts what it sends
  await waitFor('the replay', async () => (await receivedSince(from)).length >= 3);
  // a ready machine: the boot check's overlay has come and gone before a person clicks
  await bootCheckGone(p);
  p.live = () => p.evaluate(() => window.__bridge.fire('sidecar-event', '{"type":"sidecar_state","state":"active"}'));
  return p;
}

test('mode, language and the microphone mute are replayed in order on every open, and nothing else', async () => {
  const from = (await engine.received()).length;
  const p = await page({ storage: { 'hud-mode': 'kb', 'hud-lang': 'multi' } });
  assert.deepEqual(await receivedSince(from), [{ type: 'mode', value: 'kb' }, { type: 'lang', value: 'multi' },
    { type: 'mute', channel: 0, value: true }]);
  const again = (await engine.received()).length;
  await engine.closeSockets();
  await waitFor('the reopened socket\'s replay', async () => (await receivedSince(again)).length >= 3, 15000);
  assert.deepEqual(await receivedSince(again), [{ type: 'mode', value: 'kb' }, { type: 'lang', value: 'multi' },
    { type: 'mute', channel: 0, value: true }]);
  await p.close();
});

test('the settings panel: values stored, validated and sent; opened and closed as a person would', async () => {
  const p = await page({ storage: { 'hud-mode': 'bogus', 'hud-lang': 'fr-FR' } });
  const marked = () => p.evaluate(() => ({
    mode: [...document.querySelectorAll('#modeGroup .active')].map((b) => b.dataset.mode),
    lang: [...document.querySelectorAll('#langGroup .active')].map((b) => b.dataset.lang),
    stored: [localStorage.getItem('hud-mode'), localStorage.getItem('hud-lang')],
  }));
  assert.deepEqual(await marked(), { mode: ['interview'], lang: ['en-US'], stored: ['bogus', 'fr-FR'] }, 'invalid values give the defaults');
  const open = () => p.evaluate(() => !byId('settingsPanel').hidden);
  await p.click('#settingsBtn');
  assert.equal(await open(), true);
  const from = (await engine.received()).length;
  await p.click('#modeGroup [data-mode="general"]');
  await p.click('#langGroup [data-lang="en-IN"]');
  await waitFor('the two controls', async () => (await receivedSince(from)).length >= 2);
  assert.deepEqual(await receivedSince(from), [{ type: 'mode', value: 'general' }, { type: 'lang', value: 'en-IN' }]);
  assert.deepEqual(await marked(), { mode: ['general'], lang: ['en-IN'], stored: ['general', 'en-IN'] });

  await p.click('.settings-tab[data-tab="app"]');
  assert.deepEqual(await p.evaluate(() => [...document.querySelectorAll('.settings-pane')].filter((e) => !e.hidden).map((e) => e.dataset.pane)), ['app']);
  await p.evaluate(() => byId('stream').click());
  assert.equal(await open(), false, 'a click outside closes it');
  await p.keyboard.press('Control+Comma');
  assert.equal(await open(), true);
  await p.keyboard.press('Control+Comma');
  assert.equal(await open(), false);
  await p.click('#settingsBtn');
  await p.click('#settingsCloseBtn');
  assert.equal(await open(), false);

  // the stored choice comes back at the next load
  const next = await page({ storage: { 'hud-mode': 'general', 'hud-lang': 'en-IN' } });
  assert.deepEqual((await next.evaluate(() => [currentMode, currentLang])), ['general', 'en-IN']);
  await next.close();
  await p.close();
});

test('mutes: off-session disabled and M does nothing; in a session M and the buttons reach the engine and the daemon', async () => {
  const p = await page();
  const from = (await engine.received()).length;
  await p.keyboard.press('m');
  assert.equal(await p.evaluate(() => micMuted), true, 'M with no live session does nothing');
  assert.equal(await p.evaluate(() => byId('muteBtn').disabled && byId('sysBtn').disabled), true);
  await p.live();
  await p.keyboard.press('m');
  await p.click('#sysBtn');
  const banner = await p.evaluate(() => [bannerReason(), byId('billingCta').textContent]);
  assert.deepEqual(banner, ['sys_audio_muted', 'Resume']);
  await p.click('#billingCta');
  await waitFor('the mutes', async () => (await receivedSince(from)).length >= 5);
  assert.deepEqual(await receivedSince(from), [
    { type: 'mute', channel: 1, value: false }, { type: 'mute', channel: 0, value: true }, // the session's defaults
    { type: 'mute', channel: 0, value: false }, { type: 'mute', channel: 1, value: true }, { type: 'mute', channel: 1, value: false }]);
  const daemon = (await p.calls('sidecar_control')).map((a) => `${a.payload.channel}=${a.payload.on}`);
  assert.deepEqual(daemon, ['1=false', '0=true', '0=false', '1=true', '1=false']);
  const mic = await p.evaluate(() => ({ cls: byId('muteBtn').className, tip: byId('muteBtn').dataset.tip,
    slashed: byId('muteBtn').querySelector('.btn-icon').innerHTML.includes('M2 2l20 20'), banner: bannerReason() }));
  assert.deepEqual(mic, { cls: 'tb-btn hot', tip: 'Mic ON — your voice is captured/transcribed. Click to turn off (M).', slashed: false, banner: null });
  assert.match(await p.evaluate(() => logBuffer.map((e) => e.text).join('\n')), /daemon mute ch0=false \(user\)/);
  await p.close();
});

test('the system-audio pause warning and its Resume end with the session: nothing unmutes off a session', async () => {
  const p = await page();
  const ctrlSent = () => p.evaluate(() => logBuffer.filter((e) => e.text.startsWith('→ ctrl')).length);
  // Each row: what the user does after pausing the system audio, before the daemon reports the session idle.
  for (const [name, before] of [['the daemon ends the session', async () => {}],
    ['Resume pressed while the session stops', async () => { await p.click('#startBtn'); await p.click('#billingCta'); }]]) {
    await p.live();
    await p.click('#sysBtn');
    assert.equal(await p.evaluate(() => bannerReason()), 'sys_audio_muted', name);
    const [sent, daemon] = [await ctrlSent(), (await p.calls('sidecar_control')).length];
    await before();
    await p.evaluate(() => window.__bridge.fire('sidecar-event', '{"type":"sidecar_state","state":"idle"}'));
    const r = await p.evaluate(() => ({ state: shared.sessionState, banner: byId('billingBanner').hidden ? null : bannerReason(),
      sys: [byId('sysBtn').disabled, byId('sysBtn').className] }));
    assert.deepEqual(r, { state: 'idle', banner: null, sys: [true, 'tb-btn muted'] }, name);
    assert.equal(await ctrlSent(), sent, name + ': nothing sent to the engine');
    assert.deepEqual((await p.calls('sidecar_control')).slice(daemon).filter((a) => a.payload), [], name + ': no mute to the daemon');
  }
  await p.close();
});

test('a daemon that cannot be reached keeps the intent pending; a replay reaches it without touching the buttons', async () => {
  const p = await page({ setup: "window.__bridge.fail('sidecar_control', 'sidecar stdin unavailable (daemon not running?)');" });
  await p.live();
  await p.evaluate(() => applyDaemonMute(0, false, 'replay'));
  await waitFor('the warning', () => p.evaluate(() => logBuffer.some((e) => e.text.includes('(replay) did NOT reach'))));
  const r = await p.evaluate(() => logBuffer.filter((e) => e.text.startsWith('daemon mute')).map((e) => e.level + ' ' + e.text));
  assert.deepEqual(r.at(-1), 'warn daemon mute ch0=false (replay) did NOT reach the daemon — intent pending until it attaches sidecar stdin unavailable (daemon not running?)');
  assert.equal(await p.evaluate(() => micMuted), true);
  await p.close();
});

test('Answer: force_send while someone speaks, re_answer of the last question, else a flash and nothing sent', async () => {
  const p = await page();
  const from = (await engine.received()).length;
  // the flash lasts 600 ms, which a loaded machine can spend on one round trip: it is recorded
  // where it happens
  await p.evaluate(() => {
    window.__flashes = 0;
    const btn = byId('answerBtn');
    new MutationObserver(() => { if (btn.classList.contains('answer-empty')) window.__flashes++; })
      .observe(btn, { attributes: true, attributeFilter: ['class'] });
  });
  await p.click('#answerBtn');
  await waitFor('the flash', () => p.evaluate(() => window.__flashes > 0), 2000);
  await waitFor('the flash to end', () => p.evaluate(() => !byId('answerBtn').classList.contains('answer-empty')), 2000);
  await p.deliver([{ type: 'transcript', isFinal: true, segments: [{ speaker: 1, text: '  What is a B-tree?  ' }] }]);
  await p.click('#answerBtn');
  await p.deliver([{ type: 'transcript', isFinal: false, segments: [{ speaker: 1, text: 'and how' }] }]);
  await p.click('#answerBtn');
  await p.evaluate(() => document.activeElement.blur());
  // with the glance reader on, a bare Space pauses the reader instead; S turns it off
  if (await p.evaluate(() => typeof isSkimOn === 'function' && isSkimOn())) await p.keyboard.press('KeyS');
  await p.keyboard.press('Space');
  await waitFor('three sends', async () => (await receivedSince(from)).length >= 3);
  assert.deepEqual(await receivedSince(from), [{ type: 're_answer', question: 'What is a B-tree?' }, { type: 'force_send' }, { type: 'force_send' }]);
  await p.close();
});

test('turbo: the press asks, only the engine\'s answer changes the button; reset asks the engine', async () => {
  const p = await page();
  const from = (await engine.received()).length;
  await p.click('#settingsBtn');
  await p.click('#turboBtn');
  await waitFor('the turbo request', async () => (await receivedSince(from)).length >= 1);
  assert.deepEqual(await receivedSince(from), [{ type: 'turbo', value: true }]);
  const button = () => p.evaluate(() => ({ label: byId('turboBtn').querySelector('.btn-label')?.textContent ?? null,
    active: byId('turboBtn').classList.contains('active'), tip: byId('turboBtn').dataset.tip ?? null }));
  assert.deepEqual(await button(), { label: null, active: false, tip: null }, 'unchanged until the engine answers');
  await p.deliver([{ type: 'turbo_state', enabled: false, reason: '<b>quota</b> reached' }]);
  assert.deepEqual(await button(), { label: 'Off', active: false, tip: 'TURBO — <b>quota</b> reached' });
  await p.deliver([{ type: 'turbo_state', enabled: true }]);
  assert.equal((await button()).label, 'On');
  await p.click('.settings-tab[data-tab="app"]');
  await p.click('#resetBtnProxy');
  await waitFor('the reset', async () => (await receivedSince(from)).length >= 2);
  assert.deepEqual((await receivedSince(from)).at(-1), { type: 'reset_context' });
  await p.close();
});
