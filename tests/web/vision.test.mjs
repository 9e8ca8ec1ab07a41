// Screen vision in the page: the decision to send a capture, the shrinking to 1280 px, the window
// picker as a person uses it (with a hostile window title), automatic capture on the page clock,
// escalation once, and the end of a watch when the window closes. The native commands come from the
// bridge stub; the display socket's send functions are recorded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud, pauseClockSoon } from './helpers/hud.mjs';
import { waitFor } from './helpers/engine.mjs';
import { bootCheckGone } from './helpers/session.mjs';

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

// Recorders for the socket's two send paths, and PNG captures drawn in the page: "split" is dark on
// the left and light on the right, "flipped" the other way round (their hashes differ in most bits).
const SETUP = `
  window.__png = (w, h, pattern) => new Promise((resolve) => {
    const c = document.createElement('canvas');
    c.width = w; c.height = h;
    const g = c.getContext('2d');
    g.fillStyle = pattern === 'flipped' ? '#f0f0f0' : '#101010';
    g.fillRect(0, 0, w / 2, h);
    g.fillStyle = pattern === 'flipped' ? '#101010' : '#f0f0f0';
    g.fillRect(w / 2, 0, w / 2, h);
    g.fillStyle = '#3070c0';
    g.fillRect(w / 4, h / 4, w / 8, h / 2);
    c.toBlob((b) => b.arrayBuffer().then((a) => resolve(Array.from(new Uint8Array(a)))), 'image/png');
  });
  window.__showing = async (w, h, pattern) => __bridge.reply('capture_window_png', await __png(w, h, pattern));
  window.__frames = [];
  window.__ctrl = [];
  window.__socketOpen = true;
`;
const RECORDERS = () => {
  window.sendVisionFrame = (bytes, meta) => {
    if (!window.__socketOpen) return false;
    window.__frames.push({ meta, length: bytes.length, bytes: Array.from(bytes.slice(0, 8)) });
    return true;
  };
  window.sendCtrl = (obj) => {
    if (!window.__socketOpen) return false;
    window.__ctrl.push(obj);
    return true;
  };
};

const WINDOWS = [
  { window_id: 7, app: 'Chromium', title: 'Two Sum - LeetCode' },
  { window_id: 9, app: 'Evil <b>App</b>', title: '<img src=x onerror="window.__pwned=1">' },
  { window_id: 11, app: '', title: '' },
];

async function openPage(setup = '') {
  const page = await hud.open({ bridge: true, setup: SETUP + setup });
  // the clock is the context's: a test before may have paused it
  await page.clock.resume();
  await page.evaluate(RECORDERS);
  await page.evaluate((w) => __bridge.reply('list_capture_windows', w), WINDOWS);
  // the Vision button works only in a live session
  await page.evaluate(() => { if (typeof setSessionState === 'function') setSessionState('manual'); __ctrl.length = 0; });
  // a ready machine: the boot check's overlay has come and gone before the picker is clicked
  await bootCheckGone(page);
  return page;
}

const visionLogs = (page) => page.evaluate(() => logBuffer.filter((e) => e.level === 'vision').map((e) => e.text));
const button = (page) => page.evaluate(() => ({ state: visionBtn.dataset.state,
  label: visionBtn.querySelector('.btn-label').textContent, tip: visionBtn.dataset.tip }));

// Waits (real time, bounded) until `n` captures have ended since the page loaded: each ends with
// exactly one of these log lines.
const CAPTURE_END = /^(SEND |skip |HOLD |capture failed|send dropped|no window picked)/;
async function captures(page, n) {
  for (let waited = 0; ; waited += 20) {
    const done = await page.evaluate((re) => logBuffer.filter((e) => e.level === 'vision' &&
      new RegExp(re).test(e.text)).length, CAPTURE_END.source);
    if (done >= n) return;
    if (waited > 15000) {
      const logs = await page.evaluate(() => logBuffer.map((e) => e.level + ': ' + e.text));
      throw new Error(`only ${done} of ${n} captures ended; the page's log:\n${logs.join('\n')}`);
    }
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function pickFirstWindow(page) {
  await page.keyboard.press('v');
  await page.locator('.vision-window-item').first().waitFor();
  await page.locator('.vision-window-item').first().click();
}

test('the decision table: unchanged, stale, held, big change', async () => {
  const page = await openPage();
  const cases = [
    // [d, ms since the last send (null: never sent), action, forced]
    [0, 60000, 'skip', undefined],    // identical: never forced, however stale
    [3, 10000, 'skip', undefined],    // small change, not stale yet
    [3, 20000, 'send', true],         // small change, stale: forced
    [3, null, 'send', true],          // nothing sent yet counts as very stale
    [9, 19999, 'skip', undefined],
    [10, 5000, 'hold', undefined],    // changed, but inside the 12 s gap
    [15, 11999, 'hold', undefined],
    [15, 12000, 'send', false],
    [22, 1000, 'send', false],        // a big change passes the gap
    [64, 0, 'send', false],
  ];
  const got = await page.evaluate((cs) => cs.map(([d, since]) => {
    const now = 1_000_000;
    return visionDecision(d, now, since === null ? 0 : now - since);
  }), cases);
  cases.forEach(([d, since, action, forced], i) => {
    assert.equal(got[i].action, action, `d=${d} since=${since}`);
    if (forced !== undefined) assert.equal(got[i].forced, forced, `d=${d} since=${since}`);
  });
  const hold = await page.evaluate(() => visionDecision(15, 100000, 95000));
  assert.deepEqual(hold, { action: 'hold', since: 5000, wait: 7000 });
  const noGap = await page.evaluate(() => visionDecision(15, 100000, 99000,
    { ...STEALTH_ENV, AUTO_MIN_GAP_MS: 0 }));
  assert.equal(noGap.action, 'send');
});

test('hashes: 16 hex digits, bit distance, and a 2560x1440 capture is sent as 1280x720', async () => {
  const page = await openPage();
  const r = await page.evaluate(async () => {
    const big = new Uint8Array(await __png(2560, 1440, 'split'));
    const small = new Uint8Array(await __png(800, 600, 'split'));
    const flipped = new Uint8Array(await __png(800, 600, 'flipped'));
    const a = await downscaleAndHash(big);
    const b = await downscaleAndHash(small);
    const c = await downscaleAndHash(flipped);
    const decoded = await createImageBitmap(new Blob([a.bytes], { type: 'image/png' }));
    return {
      big: [a.w, a.h, decoded.width, decoded.height], small: [b.w, b.h], sameBytes: b.bytes === small,
      hex: hashHex(a.hash), same: hashDistance(a.hash, b.hash), flipped: hashDistance(b.hash, c.hash),
      pad: hashHex(5n), dist: hashDistance(0xffn, 0x0fn),
    };
  });
  assert.deepEqual(r.big, [1280, 720, 1280, 720]);
  assert.deepEqual(r.small, [800, 600]);
  assert.equal(r.sameBytes, true, 'an image within 1280 px goes out as it came');
  assert.match(r.hex, /^[0-9a-f]{16}$/);
  assert.ok(r.same <= 2, `the same picture at two sizes hashes alike (distance ${r.same})`);
  assert.ok(r.flipped >= 22, `a flipped picture is a big change (distance ${r.flipped})`);
  assert.equal(r.pad, '0000000000000005');
  assert.equal(r.dist, 4);
});

test('the picker lists windows as text; picking sends a first frame at once and starts watching', async () => {
  const page = await openPage();
  await page.evaluate(() => __showing(1600, 900, 'split'));
  await page.keyboard.press('v');
  await page.locator('.vision-window-item').first().waitFor();
  const listed = await page.evaluate(() => ({
    status: visionPickerStatus.textContent,
    items: [...visionWindowList.children].map((e) => [e.className,
      e.querySelector('.vision-window-app').textContent, e.querySelector('.vision-window-title').textContent]),
    injected: visionWindowList.querySelectorAll('img, b').length,
  }));
  assert.equal(listed.status, '3 windows');
  assert.deepEqual(listed.items, [
    ['vision-window-item', 'Chromium', 'Two Sum - LeetCode'],
    ['vision-window-item', 'Evil <b>App</b>', '<img src=x onerror="window.__pwned=1">'],
    ['vision-window-item', '—', '(untitled)'],
  ]);
  assert.equal(listed.injected, 0, 'window titles and app names never become markup');

  await page.locator('.vision-window-item').nth(1).click();
  await captures(page, 1);
  const after = await page.evaluate(() => ({ frames: __frames, pwned: window.__pwned, open: !visionPickerPanel.hidden,
    captures: __bridge.calls.filter((c) => c.cmd === 'capture_window_png').map((c) => c.args) }));
  assert.equal(after.open, false, 'the picker closes on a pick');
  assert.equal(after.pwned, undefined);
  assert.deepEqual(after.captures, [{ windowId: 9 }]);
  assert.equal(after.frames.length, 1);
  const { meta } = after.frames[0];
  assert.equal(meta.mode, 'manual');
  assert.equal(meta.diff, null);
  assert.equal(meta.forced, false);
  assert.equal(meta.skipped_since, 0);
  assert.deepEqual([meta.w, meta.h], [1280, 720]);
  assert.match(meta.hash, /^[0-9a-f]{16}$/);
  assert.deepEqual(after.frames[0].bytes, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const b = await button(page);
  assert.equal(b.state, 'reading');
  assert.equal(b.label, 'Evil <b>App</b> · working…');
  // the page's clock runs on: a loaded machine may read the tip seconds after the frame went out
  assert.match(b.tip, /^Watching: <img src=x onerror="window\.__pwned=1">\nLast frame sent: \d+s ago\nSent: 1/);
  const logs = await visionLogs(page);
  assert.ok(logs.includes('picked window 9 — Evil <b>App</b> · <img src=x onerror="window.__pwned=1">'));
  assert.ok(logs.includes('auto-mode ON interval=5000ms threshold=10'));

  // The entry of the watched window is marked on the next opening.
  await page.keyboard.press('v');
  await page.locator('.vision-window-item.selected').waitFor();
  assert.equal(await page.evaluate(() => visionWindowList.querySelector('.selected .vision-window-app').textContent),
    'Evil <b>App</b>');
  await page.mouse.click(20, 600);  // a click elsewhere closes it
  assert.equal(await page.evaluate(() => visionPickerPanel.hidden), true);
});

test('automatic capture: an unchanged screen is never sent, a big change is, the working state ends', async () => {
  const page = await openPage();
  await page.evaluate(() => __showing(640, 480, 'split'));
  await pickFirstWindow(page);
  await captures(page, 1);
  assert.equal(await page.evaluate(() => __frames.length), 1);

  // Four ticks of the same picture, 25 s after the send: skipped every time.
  for (let i = 0; i < 5; i++) {
    await page.clock.runFor(5000);
    await captures(page, 2 + i);
  }
  let state = await page.evaluate(() => ({ frames: __frames.length, skipped: stealthState.skippedCount,
    since: stealthState.skippedSinceSend, awaiting: stealthState.awaitingAnswer }));
  assert.equal(state.frames, 1);
  assert.equal(state.skipped, 5);
  assert.equal(state.since, 5);
  assert.equal(state.awaiting, false, 'the working state ended 15 s after the send');
  let logs = await visionLogs(page);
  assert.ok(logs.includes('no answer within 15000ms of a sent frame'));
  assert.ok(logs.some((l) => /^skip diff=0<10 stale=2\d{4}ms hash=[0-9a-f]{16} cap=\d+ms$/.test(l)), logs.join('\n'));

  // The screen changes a lot: the next tick sends it, carrying the count of held-back frames.
  await page.evaluate(() => __showing(640, 480, 'flipped'));
  await page.clock.runFor(5000);
  await captures(page, 7);
  const frames = await page.evaluate(() => __frames.map((f) => f.meta));
  assert.equal(frames.length, 2);
  assert.equal(frames[1].mode, 'auto');
  assert.ok(frames[1].diff >= 22);
  assert.equal(frames[1].skipped_since, 5);
  logs = await visionLogs(page);
  assert.ok(logs.some((l) => /^SEND auto 640x480 \d+B hash=[0-9a-f]{16} diff=\d+ cap=\d+ms send=\d+ms$/.test(l)));

  // With the socket closed nothing counts as sent and the last sent hash stays the reference.
  await page.evaluate(() => { window.__socketOpen = false; return __showing(640, 480, 'split'); });
  await page.clock.runFor(5000);
  await captures(page, 8);
  state = await page.evaluate(() => ({ frames: __frames.length, sent: stealthState.sentCount }));
  assert.deepEqual(state, { frames: 2, sent: 2 });
  assert.ok((await visionLogs(page)).includes('send dropped (ws not open)'));

  // The button stops the watch; the pick stays.
  await page.locator('#visionBtn').click();
  const b = await button(page);
  assert.equal(b.state, 'picked');
  assert.equal(b.label, 'Vision');
  assert.equal(b.tip, 'Stopped. Last pick: Chromium — Two Sum - LeetCode\nClick to pick a window.  Ctrl+Shift+V captures the last pick now.');
  assert.ok((await visionLogs(page)).includes('auto-mode OFF sent=2 skipped=5'));
});

test('while watching, the 1 s tick rewrites the tip as its seconds change and leaves the unchanged label alone', async () => {
  const page = await openPage();
  await page.evaluate(() => __showing(640, 480, 'split'));
  await pickFirstWindow(page);
  await captures(page, 1);
  await page.clock.runFor(500);
  const label = await page.evaluate(() => {
    window.__buttonWrites = [];
    new MutationObserver((list) => {
      for (const m of list) {
        window.__buttonWrites.push({ type: m.type, attr: m.attributeName, changed: m.type === 'childList' ||
          m.oldValue !== (m.type === 'attributes' ? m.target.getAttribute(m.attributeName) : m.target.data) });
      }
    }).observe(visionBtn, { subtree: true, childList: true, attributes: true, attributeOldValue: true,
      characterData: true, characterDataOldValue: true });
    return visionBtn.querySelector('.btn-label').textContent;
  });
  // three ticks before the next automatic capture (every 5 s)
  for (let i = 0; i < 3; i++) {
    await page.clock.runFor(1000);
    await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  }
  const writes = await page.evaluate(() => window.__buttonWrites);
  assert.deepEqual(writes.filter((w) => w.type !== 'attributes'), [], 'the label text is not rewritten');
  assert.deepEqual(writes.filter((w) => !w.changed), [], 'no attribute is written with its own value');
  assert.ok(writes.filter((w) => w.attr === 'data-tip').length >= 3, 'the tip follows the seconds since the frame');
  assert.equal((await button(page)).label, label);
});

test('escalation: once per 1.5 s, never without a frame, and the harder button names its own frame', async () => {
  const page = await openPage();
  assert.equal(await page.evaluate(() => escalateLastFrame()), false);
  assert.ok((await visionLogs(page)).includes('escalate ignored — no frame has been sent this session'));

  await page.evaluate(() => __showing(640, 480, 'split'));
  await pickFirstWindow(page);
  await captures(page, 1);
  const sentTs = await page.evaluate(() => __frames[0].meta.ts);

  // An answer from the screen opens: badge and harder button on top of the block.
  await page.evaluate(() => {
    const block = document.createElement('div');
    block.className = 'block active response';
    block.innerHTML = '<div class="body">x</div>';
    stream.appendChild(block);
    shared.currentBlock = block;
    markBlockFromScreen({ escalated: false, imageTs: 1234 });
  });
  let r = await page.evaluate(() => ({ first: shared.currentBlock.firstChild.className,
    badge: shared.currentBlock.querySelector('.from-screen span').textContent,
    harder: shared.currentBlock.querySelector('.escalate-btn').textContent,
    tip: shared.currentBlock.querySelector('.escalate-btn').dataset.tip,
    awaiting: stealthState.awaitingAnswer }));
  assert.deepEqual(r, { first: 'from-screen', badge: 'from screen', harder: '⤴ harder',
    tip: 'Re-answer this screen with the solver model (Ctrl+Shift+E)', awaiting: false });
  assert.equal((await button(page)).state, 'answered');

  await page.keyboard.press('Control+Shift+E');
  await page.locator('.escalate-btn').click();  // inside the 1.5 s window: refused
  r = await page.evaluate(() => ({ ctrl: __ctrl, text: document.querySelector('.escalate-btn').textContent }));
  assert.deepEqual(r.ctrl, [{ type: 'vision_escalate', ts: sentTs }]);
  assert.equal(r.text, '⤴ harder');
  assert.ok((await visionLogs(page)).includes('escalate suppressed (duplicate inside dedupe window)'));

  await page.clock.runFor(1600);
  await page.locator('.escalate-btn').click();
  r = await page.evaluate(() => ({ ctrl: __ctrl, text: document.querySelector('.escalate-btn').textContent,
    disabled: document.querySelector('.escalate-btn').disabled }));
  assert.deepEqual(r.ctrl[1], { type: 'vision_escalate', ts: 1234 });
  assert.equal(r.text, '⤴ escalated');
  assert.equal(r.disabled, true);
  assert.ok((await visionLogs(page)).includes('escalate → solver lane (frame ts=1234)'));

  // A solver answer has nothing above it.
  await page.evaluate(() => markBlockFromScreen({ escalated: true, imageTs: 1234 }));
  assert.equal(await page.evaluate(() => shared.currentBlock.querySelector('.from-screen span').textContent),
    'from screen · solver');
  assert.equal(await page.evaluate(() => shared.currentBlock.firstChild.querySelectorAll('.escalate-btn').length), 0);
});

test('capture failures: a vanished window ends the watch; permission and time-out failures only log', async () => {
  const cases = [
    { error: 'Window 7 not found — it was probably closed or moved to another Space. Re-pick a window.', ends: true },
    { error: "SCK didn't respond in 5s — permission prompt may be waiting for you.", ends: false },
    { error: 'Screen Recording permission denied. Grant it in System Settings → Privacy & Security.', ends: false },
  ];
  for (const { error, ends } of cases) {
    const page = await openPage();
    await page.evaluate(() => __showing(640, 480, 'split'));
    await pickFirstWindow(page);
    await captures(page, 1);
    await page.evaluate((e) => __bridge.fail('capture_window_png', e), error);
    await page.clock.runFor(5000);
    await captures(page, 2);
    const r = await page.evaluate(() => ({ picked: stealthState.pickedWindow && stealthState.pickedWindow.window_id,
      active: stealthState.active }));
    assert.deepEqual(r, ends ? { picked: null, active: false } : { picked: 7, active: true }, error);
    assert.equal((await button(page)).state, ends ? 'off' : 'reading', error);  // still awaiting the first answer
    assert.ok((await visionLogs(page)).includes('capture failed: ' + error));
    await page.close();
  }
});

test('a late capture of the window picked before is dropped: it neither ends the new watch nor becomes its first frame', async () => {
  const GONE = 'Window 7 not found — it was probably closed or moved to another Space. Re-pick a window.';
  for (const late of ['fails', 'succeeds']) {
    const page = await openPage();
    // each capture waits until the test answers it, window by window
    await page.evaluate(() => {
      window.__pending = {};
      const invoke = window.__SONAVOX__.invoke;
      window.__SONAVOX__.invoke = (cmd, args) => {
        if (cmd !== 'capture_window_png') return invoke(cmd, args);
        return new Promise((resolve, reject) => { window.__pending[args.windowId] = { resolve, reject }; });
      };
    });
    const pick = async (nth, id) => {
      await page.keyboard.press('v');
      await page.locator('.vision-window-item').nth(nth).click();
      await waitFor(`the capture of window ${id}`, () => page.evaluate((w) => !!window.__pending[w], id));
    };
    await pick(0, 7);
    await pick(1, 9);
    if (late === 'fails') await page.evaluate((e) => window.__pending[7].reject(e), GONE);
    else await page.evaluate(async () => window.__pending[7].resolve(await __png(640, 480, 'flipped')));
    // every capture ends with one of these lines, a dropped one included
    const ended = async () => (await visionLogs(page)).filter((l) => CAPTURE_END.test(l) || / dropped — /.test(l)).length;
    await waitFor('the late capture to end', async () => (await ended()) === 1);
    await page.evaluate(async () => window.__pending[9].resolve(await __png(640, 480, 'split')));
    await waitFor('the capture of window 9 to end', async () => (await ended()) === 2);
    const r = await page.evaluate(() => ({ picked: stealthState.pickedWindow && stealthState.pickedWindow.window_id,
      active: stealthState.active,
      frames: __frames.map((f) => [f.meta.mode, f.meta.diff, f.meta.hash]), reference: hashHex(stealthState.lastHash) }));
    assert.equal(r.picked, 9, late);
    assert.equal(r.active, true, late);
    assert.equal(r.frames.length, 1, `${late}: only the picked window's capture is sent`);
    assert.deepEqual(r.frames[0].slice(0, 2), ['manual', null], late);
    assert.equal(r.reference, r.frames[0][2], `${late}: the reference hash is the picked window's`);
    await page.close();
  }
});

test('a frame sent while no window is watched still stops waiting for its answer 15 s after it was sent', async () => {
  const page = await openPage();
  await page.evaluate(() => __showing(640, 480, 'split'));
  await pickFirstWindow(page);
  await captures(page, 1);
  await page.locator('#visionBtn').click(); // stops the watch; the pick stays
  await page.clock.runFor(20000); // the first frame's wait is over: nothing is awaited now
  await page.keyboard.press('Control+Shift+V');
  await captures(page, 2);
  await pauseClockSoon(page);
  const timedOut = () => page.evaluate(() => ({ awaiting: stealthState.awaitingAnswer,
    lines: logBuffer.filter((e) => e.text === 'no answer within 15000ms of a sent frame').length }));
  const left = await page.evaluate(() => stealthState.lastSentAt + 15000 - Date.now());
  await page.clock.runFor(left);
  assert.deepEqual(await timedOut(), { awaiting: true, lines: 1 }, 'still waiting 15 s after the send');
  await page.clock.runFor(1000);
  assert.deepEqual(await timedOut(), { awaiting: false, lines: 2 }, 'the tick of the next second ends the wait');
  assert.equal(await page.evaluate(() => stealthState.active), false);
});

test('Ctrl+Shift+V: with a pick it captures the front-most window and keeps the chord; without, it passes on', async () => {
  const page = await openPage();
  await page.evaluate(() => {
    window.__toggles = 0;
    window.addEventListener('keydown', (e) => { if (e.ctrlKey && e.shiftKey && e.key.toLowerCase() === 'v') window.__toggles++; });
  });
  await page.keyboard.press('Control+Shift+V');
  assert.equal(await page.evaluate(() => window.__toggles), 1);
  assert.ok((await visionLogs(page)).includes('manual hotkey: no window picked'));

  await page.evaluate(() => __showing(640, 480, 'split'));
  await page.keyboard.press('v');
  await page.locator('.vision-window-item').nth(2).click();
  await captures(page, 1);
  await page.keyboard.press('Control+Shift+V');
  await captures(page, 2);
  const r = await page.evaluate(() => ({ toggles: window.__toggles, picked: stealthState.pickedWindow,
    modes: __frames.map((f) => f.meta.mode) }));
  assert.equal(r.toggles, 1, 'the capture-visibility toggle did not fire');
  assert.deepEqual(r.picked, { window_id: 7, app: 'Chromium', title: 'Two Sum - LeetCode' });
  assert.deepEqual(r.modes, ['manual', 'manual']);
});

test('the list fails or is empty: the picker says so', async () => {
  const page = await openPage();
  await page.evaluate(() => __bridge.reply('list_capture_windows', []));
  await page.locator('#visionBtn').evaluate((b) => { b.disabled = false; });
  await page.locator('#visionBtn').click();
  await page.locator('.vision-window-empty').waitFor();
  assert.equal(await page.evaluate(() => visionPickerStatus.textContent), '0 windows');
  // the page runs on Linux here, where X11 asks for no permission to list windows
  assert.equal(await page.evaluate(() => document.querySelector('.vision-window-empty').textContent),
    'No windows found. Only X11 windows can be watched (on Wayland, those of X11 programs).');
  await page.evaluate(() => __bridge.fail('list_capture_windows', 'SCK error: code=0 cannot connect'));
  await page.locator('#visionPickerRefreshBtn').click();
  await page.locator('#visionPickerStatus', { hasText: 'Failed to enumerate windows' }).waitFor();
  assert.equal(await page.evaluate(() => visionPickerStatus.textContent), 'Failed to enumerate windows');
  assert.equal(await page.evaluate(() => visionWindowList.querySelectorAll('.vision-window-empty').length), 1,
    'the list is left as it was');
  await page.locator('#visionPickerCloseBtn').click();
  assert.equal(await page.evaluate(() => visionPickerPanel.hidden), true);

  const agent = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)';
  const onMac = await openPage(`Object.defineProperty(navigator, 'userAgent', { get: () => ${JSON.stringify(agent)} });`);
  await onMac.evaluate(() => __bridge.reply('list_capture_windows', []));
  await onMac.locator('#visionBtn').evaluate((b) => { b.disabled = false; });
  await onMac.locator('#visionBtn').click();
  await onMac.locator('.vision-window-empty').waitFor();
  assert.equal(await onMac.evaluate(() => document.querySelector('.vision-window-empty').textContent),
    'No windows found. Grant Screen Recording in System Settings.');
});
