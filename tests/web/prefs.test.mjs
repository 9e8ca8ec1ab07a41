// Preferences in local storage: defaults for empty, throwing and invalid storage.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud } from './helpers/hud.mjs';

const DEFAULTS = {
  'hud-speed': 'slow', 'hud-question-stall-ms': 15000, 'SVC_DEBUG_CLICKS': false, 'hud-scroll-log-layout': false,
  'hud-report-raw': '0', 'vm-report-signin-sent': null, 'hud-idle-stop-ms': 300000, 'hud-asr-starve-ms': 25000,
  'hud-idle-rms-floor': 12, 'hud-mode': 'interview', 'hud-lang': 'en-US', 'hud-mic-muted': '1', 'hud-sys-muted': '0',
  'hud-reverse': '1', 'hud-skim-on': true, 'hud-skim-loop': true, 'hud-skim-hold': true, 'hud-skim-wpm': 150,
  'hud-skim-ms': null, 'hud-skim-window': 6, 'hud-skim-size': 100, 'hud-skim-height': 140, 'hud-text-weight': 600,
  'hud-opacity': 35, 'hud-distance-cm': 65, 'hud-auto-distance': false, 'hud-eyeline-aligned': false,
  'hud-dock': false, 'hud-pane-split': null, 'hud-transcript-window': '1', 'hud-transcript-surface': 'window',
  'hud-beat-overlay': false,
};

const STORED = [
  // key, stored text, value read
  ['hud-skim-window', '12', 6],
  ['hud-skim-window', '4', 4],
  ['hud-opacity', '0', 0],
  ['hud-opacity', '', 35],
  ['hud-opacity', '101', 35],
  ['hud-opacity', 'abc', 35],
  ['hud-speed', 'med', 'med'],
  ['hud-speed', 'turbo', 'slow'],
  ['hud-idle-stop-ms', '0', 0],
  ['hud-idle-stop-ms', '-5', 300000],
  ['hud-skim-on', '0', false],
  ['hud-skim-on', 'yes', true],
  ['hud-auto-distance', '1', true],
  ['hud-auto-distance', 'true', false],
  ['hud-pane-split', '40%', 40],
  ['hud-pane-split', '90%', null],
  ['hud-lang', 'fr-FR', 'en-US'],
  ['hud-skim-wpm', '59', 150],
];

let hud;
before(async () => { hud = await launchHud(); });
after(async () => { await hud.close(); });

async function readAll(page) {
  return page.evaluate((keys) => Object.fromEntries(keys.map((k) => [k, readPref(k)])), Object.keys(DEFAULTS));
}

test('every key of the table gives its default with empty storage', async () => {
  const page = await hud.open();
  // the page stores its idle mutes at load
  await page.evaluate(() => localStorage.clear());
  assert.deepEqual(await readAll(page), DEFAULTS);
});

test('storage that throws on every access gives the defaults and the page still comes up', async () => {
  const page = await hud.open({ storage: 'throws' });
  assert.deepEqual(await readAll(page), DEFAULTS);
  assert.deepEqual(page.errors, []);
  const r = await page.evaluate(() => {
    setSpeed('fast');
    return { stored: writePref('hud-speed', 'fast'), speed: speedMode, label: byId('speedBtn').textContent };
  });
  assert.deepEqual(r, { stored: false, speed: 'fast', label: 'Fast' }, 'a refused write keeps the in-memory value');
});

test('stored values are parsed, and invalid ones fall back to the default', async () => {
  const page = await hud.open();
  const rows = await page.evaluate((cases) => cases.map(([k, v]) => {
    localStorage.setItem(k, v);
    return readPref(k);
  }), STORED);
  assert.deepEqual(rows, STORED.map((c) => c[2]));
});

test('the reveal speed is restored at load and shown on its button', async () => {
  for (const [stored, want, label] of [['fast', 'fast', 'Fast'], ['med', 'med', 'Med'], ['bogus', 'slow', 'Slow']]) {
    const page = await hud.open({ storage: { 'hud-speed': stored } });
    const r = await page.evaluate(() => ({ mode: speedMode, label: byId('speedBtn').textContent, attr: byId('speedBtn').dataset.mode }));
    assert.deepEqual(r, { mode: want, label, attr: want }, `stored ${stored}`);
  }
});
