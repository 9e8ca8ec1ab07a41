// The HUD page as a user's web view loads it: its id contract, what is hidden at load, the first
// frame before the style sheet, stealth rules for tooltips and the cursor, and behaviour without
// the native bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launchHud } from './helpers/hud.mjs';
import { WEB } from './helpers/server.mjs';
import { sessionPage } from './helpers/session.mjs';

const IDS = `signInScreen signInQuitBtn signInBtn signInWaitingCopy signInWaitingHint signInCopyLinkRow
  signInLinkInput signInCopyLinkBtn signInCancelBtn signInRetryBtn signInErrorHint signInErrorRetryBtn
  signInSupportPill signInStatusLink signInSupportLink signInDeviceId
  systemCheckScreen syscheckQuitBtn syscheckSpinner syscheckHeading syscheckPhase syscheckError syscheckErrorTitle
  syscheckErrorMsg syscheckFix syscheckRetry
  hud synthCursor hudBody skim beatMode beatSimulatedBadge beatSimulatedLabel beatProgress beatText beatMeta
  beatKind beatEstSeconds beatIndex contentSplit transcriptPane contentDivider stream resizeGrip quickControls
  opacitySlider opacityLabel speedBtn billingBanner billingText billingCta billingClose titlebar
  startBtn sysBtn muteBtn visionBtn answerBtn statusDot statusLabel latencyPill settingsBtn clickThroughBtn
  moveHandle hideBtn quitBtn
  settingsPanel settingsCloseBtn accountDeviceId hintPrivacy hintTerms modeGroup langGroup turboGroup turboBtn
  beatTuningDetails beatEditSimSlider beatEditSimLabel beatTailWordsSlider beatTailWordsLabel beatTailMatchSlider
  beatTailMatchLabel beatDebounceSlider beatDebounceLabel beatMissPillSlider beatMissPillLabel beatTuneResetBtn
  answerOrderGroup reverseBtn skimGroup skimBtn loopBtn latestBtn skimSpeedGroup skimSpeedSlider skimSpeedLabel
  skimSizeSlider skimSizeLabel skimWordsSlider skimWordsLabel skimHeightSlider skimHeightLabel textWeightSlider
  textWeightLabel windowGroup clearStreamBtn positionGroup alignEyelineBtn autoDistanceBadge autoDistanceBtn
  distanceSlider distanceLabel managePrefsBtn signOutBtn signOutAllBtn resetBtnProxy stealthRowHint stealthBtnProxy
  dockRowLabel dockRowHint dockGroup dockBtn diagnosticsGroup dumpLogsBtn reportRawGroup reportRawBtn
  removeDataGroup removeDataBtn
  visionPickerPanel visionPickerCloseBtn visionWindowList visionPickerStatus visionPickerRefreshBtn`.split(/\s+/);

const HIDDEN_AT_LOAD = `#signInScreen #systemCheckScreen #syscheckError .signin-block-waiting .signin-block-timeout
  .signin-block-error #signInCopyLinkRow #signInSupportPill #beatMode #beatSimulatedBadge #billingBanner
  #settingsPanel [data-pane=reading] [data-pane=camera] [data-pane=account] [data-pane=app] #visionPickerPanel
  #statusDot #statusLabel #latencyPill #loopBtn #latestBtn`.split(/\s+/);

// The glance strip's markup hides it; the reader, on by default, shows it at start-up. The
// transcript pane shows when it is the transcript's surface too (its own window is the default).
const VISIBLE_AT_LOAD = `#hud .rh-n .rh-se #stream #skim #resizeGrip #quickControls #titlebar
  #startBtn #sysBtn #muteBtn #visionBtn #answerBtn #settingsBtn #clickThroughBtn #moveHandle #hideBtn #quitBtn`.split(/\s+/);

let hud;
before(async () => { hud = await launchHud(); });
after(async () => { await hud.close(); });

test('every id of the page contract exists exactly once', async () => {
  const page = await hud.open();
  const counts = await page.evaluate((ids) => ids.map((id) => [id, document.querySelectorAll('#' + id).length]), IDS);
  assert.deepEqual(counts.filter(([, n]) => n !== 1), []);
});

test('what is hidden and what is visible at load', async () => {
  const both = await hud.open({ storage: { 'hud-transcript-surface': 'both' } });
  assert.equal(await both.evaluate(() => getComputedStyle(document.querySelector('#transcriptPane .pane-empty')).display), 'block');
  const page = await hud.open();
  const shown = (sels) => page.evaluate((list) => list.map((s) => {
    const el = document.querySelector(s);
    return [s, !!el && el.getClientRects().length > 0 && getComputedStyle(el).display !== 'none'];
  }), sels);
  assert.deepEqual((await shown(HIDDEN_AT_LOAD)).filter(([, v]) => v), [], 'hidden at load');
  assert.deepEqual((await shown(VISIBLE_AT_LOAD)).filter(([, v]) => !v), [], 'visible at load');
  assert.equal(await page.evaluate(() => document.getElementById('stream').children.length), 0);
  assert.equal(await page.evaluate(() => document.querySelector('.signin-card').dataset.signinState), 'idle');
  assert.equal(await page.evaluate(() => document.querySelector('.settings-tab.active').dataset.tab), 'interview');
});

test('markup: one inline style before the sheet, main.js last, no inline or other script', () => {
  const html = fs.readFileSync(`${WEB}/index.html`, 'utf8');
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.equal(scripts.length, 1);
  assert.match(scripts[0][1], /src="main\.js"/);
  assert.equal(scripts[0][2].trim(), '');
  assert.match(html, /<script src="main\.js"><\/script>\s*<\/body>/);
  assert.equal([...html.matchAll(/<style\b/g)].length, 1);
  assert.ok(html.indexOf('<style') < html.indexOf('href="styles.css"'));
  assert.doesNotMatch(html, /\son[a-z]+=/i, 'no inline event handlers');
});

test('the first frame is a dark rounded panel before styles.css is parsed', async () => {
  const page = await hud.open({ blockCss: true });
  const look = await page.evaluate(() => {
    const b = getComputedStyle(document.body);
    return { bg: b.backgroundColor, radius: b.borderTopLeftRadius, overflow: b.overflow,
      root: getComputedStyle(document.documentElement).backgroundColor };
  });
  assert.deepEqual(look, { bg: 'rgb(15, 17, 22)', radius: '12px', overflow: 'hidden', root: 'rgba(0, 0, 0, 0)' });
});

test('stealth: no native tooltips, no system cursor over the HUD, tooltips drawn from data-tip', async () => {
  const page = await hud.open();
  // the Start button shows the boot check's tip until that check, which waits for the first frame,
  // has run
  await page.waitForFunction(() => document.getElementById('startBtn').dataset.gated === '', null, { timeout: 10000 });
  const r = await page.evaluate(() => ({
    titled: [...document.querySelectorAll('[title]')].map((e) => e.id || e.className),
    cursors: [...document.querySelectorAll('#hud, #hud *')].filter((e) => getComputedStyle(e).cursor !== 'none').length,
    tip: getComputedStyle(document.getElementById('startBtn'), '::after').content,
  }));
  assert.deepEqual(r.titled, []);
  assert.equal(r.cursors, 0);
  assert.equal(r.tip, '"Start / Stop the capture session (S)"');
});

test('the page stays dark whatever the system appearance', async () => {
  const page = await hud.open();
  await page.emulateMedia({ colorScheme: 'light' });
  await page.evaluate(() => {
    // as the sign-in screen shows itself: the signed-in look (taken at load) goes
    document.body.classList.replace('velmora-signed-in', 'velmora-signed-out') || document.body.classList.add('velmora-signed-out');
    document.getElementById('signInScreen').hidden = false;
  });
  const bg = await page.evaluate(() => ({
    hud: getComputedStyle(document.getElementById('hud')).backgroundColor,
    signin: getComputedStyle(document.getElementById('signInScreen')).backgroundColor,
  }));
  // signed out: the sign-in screen shows, dark; the HUD is not displayed
  assert.equal(bg.signin, 'rgb(14, 17, 22)');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('hud')).display), 'none');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('signInScreen')).display), 'flex');
});

test('opacity 0 makes the HUD surface transparent while the toolbar stays solid', async () => {
  const page = await hud.open();
  const r = await page.evaluate(() => {
    document.getElementById('hud').style.setProperty('--hud-bg-alpha', '0');
    document.body.classList.add('hud-transparent');
    return {
      hud: getComputedStyle(document.getElementById('hud')).backgroundColor,
      bar: getComputedStyle(document.getElementById('titlebar')).backgroundColor,
      barShadow: getComputedStyle(document.querySelector('#startBtn .btn-label')).textShadow,
      streamShadow: getComputedStyle(document.getElementById('stream')).textShadow,
    };
  });
  assert.equal(r.hud, 'rgba(15, 17, 22, 0)');
  assert.equal(r.bar, 'rgb(22, 24, 29)');
  assert.equal(r.barShadow, 'none');
  assert.notEqual(r.streamShadow, 'none');
});

// The stream fills the grid cell beside the transcript pane (or the whole row without it) and a long
// answer scrolls inside it: its box never follows its content, since it is laid out on its own.
test('the stream fills its cell of the content row and scrolls a long answer inside it', async () => {
  const cases = [
    { surface: 'window', pane: 'none' },
    { surface: 'both', pane: 'block' },
  ];
  for (const { surface, pane } of cases) {
    const page = await hud.open({ storage: { 'hud-transcript-surface': surface } });
    const r = await page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const split = box('contentSplit');
      const left = getComputedStyle(byId('transcriptPane')).display === 'none' ? split.left : box('contentDivider').right;
      const want = { left, right: split.right, top: split.top, bottom: split.bottom };
      const edges = (b) => ({ left: b.left, right: b.right, top: b.top, bottom: b.bottom });
      const empty = edges(box('stream'));
      setSpeed('fast');
      newBlock('response', 'a long answer');
      appendToken('A paragraph of the answer that wraps over more than one line of the stream.\n\n'.repeat(40));
      flushCoalesced(true);
      return { want, empty, full: edges(box('stream')), splitBefore: edges(split), splitAfter: edges(box('contentSplit')),
        scrolls: stream.scrollHeight > stream.clientHeight + 100,
        pane: getComputedStyle(byId('transcriptPane')).display };
    });
    assert.equal(r.pane, pane, surface);
    for (const [name, got] of [['empty', r.empty], ['full', r.full]]) {
      for (const edge of Object.keys(r.want)) {
        assert.ok(Math.abs(got[edge] - r.want[edge]) < 1, `${surface}, ${name} stream ${edge} ${got[edge]}, cell ${r.want[edge]}`);
      }
    }
    assert.deepEqual(r.splitAfter, r.splitBefore, `${surface}: the content row keeps its size`);
    assert.ok(r.scrolls, `${surface}: a long answer scrolls inside the stream`);
  }
});

// The toolbar as laid out: its rows (an item that starts left of the one before it opens a row),
// items painting over each other, the quit button's right edge, and the labels cut short.
const toolbarLayout = (page) => page.evaluate(() => {
  const items = [...document.querySelectorAll('#titlebar > :not([hidden])')].filter((e) => e.getClientRects().length);
  const boxes = items.map((e) => e.getBoundingClientRect());
  let overlaps = 0;
  for (let i = 0; i < boxes.length; i++) for (let j = i + 1; j < boxes.length; j++) {
    const a = boxes[i], b = boxes[j];
    if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) overlaps++;
  }
  const label = (id) => byId(id).querySelector('.btn-label');
  return {
    rows: 1 + boxes.filter((b, i) => i > 0 && b.left < boxes[i - 1].right - 0.5).length,
    overlaps,
    quitRight: byId('quitBtn').getBoundingClientRect().right,
    start: label('startBtn').textContent,
    cut: ['startBtn', 'sysBtn', 'muteBtn', 'visionBtn', 'answerBtn'].filter((id) => label(id).scrollWidth > label(id).clientWidth),
  };
});

test('a narrow window wraps the toolbar without overlapping labels', async () => {
  const page = await hud.open();
  await page.setViewportSize({ width: 300, height: 600 });
  const r = await toolbarLayout(page);
  const groups = await page.evaluate(() => [...document.querySelectorAll('.qc-slider')].map((e) => e.getBoundingClientRect().top));
  assert.equal(r.overlaps, 0);
  assert.ok(r.rows >= 2, 'toolbar wraps');
  assert.deepEqual(r.cut, [], 'every label whole');
  assert.ok(groups[1] > groups[0], 'quick-control groups stack');
});

// The HUD's sizes: as the app creates it, and as the first launch places it under the camera.
const HUD_DEFAULT_SIZES = [{ width: 736, height: 723 }, { width: 640, height: 734 }];

test('at the HUD\'s default sizes the toolbar is one row in every session state, with the widest labels', async () => {
  const clocked = await launchHud({ clock: true });
  try {
    const window = { window_id: 7, app: 'Google Chrome — Interview Notes and Coding Pad', title: 'Two Sum' };
    const p = await sessionPage(clocked, { storage: { 'hud-idle-stop-ms': '60000' }, replies: { list_capture_windows: [window] } });
    const seen = [];
    const check = async (state) => {
      for (const size of HUD_DEFAULT_SIZES) {
        await p.setViewportSize(size);
        const r = await toolbarLayout(p);
        seen.push(r.start);
        assert.equal(r.rows, 1, `${state} at ${size.width}px: ${JSON.stringify(r)}`);
        assert.equal(r.overlaps, 0, `${state} at ${size.width}px`);
        assert.ok(r.quitRight <= size.width, `${state} at ${size.width}px: quit at ${r.quitRight}`);
        assert.ok(!r.cut.includes('startBtn'), `${state} at ${size.width}px: the Start label is whole`);
      }
    };
    await check('idle');
    await p.click('#startBtn');
    await check('starting');
    await p.daemon({ type: 'sidecar_state', state: 'active' });
    await p.settle();
    await p.clock.runFor(7000);
    await check('live');
    await p.click('#sysBtn');
    await p.keyboard.press('v');
    await p.locator('.vision-window-item').first().click();
    await p.settle();
    await check('live, system audio paused, a window watched');
    await p.clock.runFor(35000);
    await check('the idle countdown');
    await p.click('#startBtn');
    await check('stopping');
    assert.deepEqual([...new Set(seen)].map((l) => l.replace(/\d/g, '0')),
      ['Start', 'Starting…', 'Stop · 0:00', 'Stop · idle 0:00', 'Stopping…']);
    assert.equal(await p.evaluate(() => byId('sysBtn').querySelector('.btn-label').textContent), 'Sys PAUSED');
    assert.match(await p.evaluate(() => byId('visionBtn').querySelector('.btn-label').textContent), /^Google Chrome — Interview Notes and Coding Pad · /);
  } finally {
    await clocked.close();
  }
});

test('without the native bridge the page loads cleanly and degrades', async () => {
  const page = await hud.open();
  const r = await page.evaluate(async () => {
    trace('boot', 'plain browser');
    let rejected = null;
    await invokeNative('boot_trace', {}).catch((e) => { rejected = e; });
    return { last: logBuffer.at(-1), rejected, hasBridge: hasNativeBridge() };
  });
  assert.deepEqual(page.errors, []);
  assert.equal(r.hasBridge, false);
  assert.equal(r.last.level, 'trace');
  assert.equal(r.last.text, 'boot: plain browser');
  assert.equal(r.rejected, 'native bridge unavailable');
});

test('a missing feature is skipped and a throwing one is logged, never propagated', async () => {
  const page = await hud.open();
  const r = await page.evaluate(() => {
    window.brokenFeature = () => { throw new Error('boom'); };
    const missing = callFeature('noSuchFeatureYet', 1);
    const broken = callFeature('brokenFeature');
    return { missing, broken, last: logBuffer.at(-1) };
  });
  assert.equal(r.missing, undefined);
  assert.equal(r.broken, undefined);
  assert.equal(r.last.level, 'error');
  assert.match(r.last.text, /^brokenFeature threw .*boom/);
});
