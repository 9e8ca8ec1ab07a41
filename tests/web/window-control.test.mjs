// Window control of the HUD page with the bridge stub: hot keys and the developer-tool lock-down,
// capture stealth, dragging and resizing, click-through and its hover poll under the fake clock,
// the drawn cursor, hide and quit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud, pauseClockSoon } from './helpers/hud.mjs';
import { WINDOW_SETUP, calls, logs } from './helpers/windows.mjs';
import { passBootCheck } from './helpers/session.mjs';

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

// The HUD with the bridge stub, its clock stopped until the test moves it.
async function hudPage(opts = {}) {
  const page = await hud.open({ bridge: true, setup: WINDOW_SETUP + (opts.setup || ''), storage: opts.storage || {} });
  await pauseClockSoon(page);
  // a ready machine: the preflight's overlay is gone before anything is clicked
  await passBootCheck(page);
  return page;
}

const stealthButton = (page) => page.evaluate(() => {
  const b = byId('stealthBtnProxy');
  return { state: b.dataset.state, text: b.textContent, active: b.classList.contains('active'), tip: b.dataset.tip,
    title: b.getAttribute('title') };
});

// What the page says about screen sharing: the stealth button's drawn tooltip, the stealth row's
// hint (its markup: the shortcut is a <code>), the sign-in tagline and the window picker's text.
const captureTexts = (page) => page.evaluate(() => ({
  tip: byId('stealthBtnProxy').dataset.tip,
  hint: byId('stealthRowHint').innerHTML,
  tagline: document.querySelector('.signin-tagline').textContent,
  picker: document.querySelector('.vision-picker-desc').textContent,
}));

// How the desktop answers set_capturable: whether screen capture still sees the HUD.
const HIDES = "window.__bridge.reply('set_capturable', (a) => a.capturable);";
const NEVER_HIDES = "window.__bridge.reply('set_capturable', true);";

const README = 'see “Hiding the HUD from screen sharing” in the README';
const PROMISED = {
  tip: 'Screen-capture stealth ON — hidden from screenshots and shares. Click or Ctrl+Shift+V to reveal.',
  hint: 'On (default) = Velmora is invisible to screen recording, screenshots, and screen share. Toggle only if you ' +
    'need to demo the HUD itself. Shortcut: <code>Ctrl+Shift+V</code>.',
  tagline: 'Your interview copilot — on screen, invisible to screenshare.',
  picker: 'One-time per session. Velmora quietly reads this window — automatically, or on Ctrl+Shift+V — and streams answers ' +
    'into the HUD. The HUD stays invisible to any screen share.',
};
const VISIBLE = {
  tip: 'Screen-capture stealth ON — but this desktop cannot hide the HUD: it is visible to screenshots and shares (' +
    README + '). Click or Ctrl+Shift+V to turn off.',
  hint: 'This desktop cannot hide Velmora from screen recording, screenshots, or screen share: the HUD is visible to ' +
    'them whether stealth is on or off (' + README + '). Shortcut: <code>Ctrl+Shift+V</code>.',
  tagline: 'Your interview copilot — on screen, and visible to screen sharing on this desktop (' + README + ').',
  picker: 'One-time per session. Velmora quietly reads this window — automatically, or on Ctrl+Shift+V — and streams answers ' +
    'into the HUD. On this desktop the HUD is visible to screen sharing (' + README + ').',
};

test('⌘⇧V and Ctrl+Shift+V toggle stealth for all windows; the button follows', async () => {
  const page = await hudPage({ setup: HIDES });
  // The page asks for the stealth it starts in, which tells it that this desktop carries it out.
  await page.waitForFunction(() => byId('stealthBtnProxy').dataset.tip.includes('hidden from'));
  assert.deepEqual(await stealthButton(page), { state: 'on', text: '👁 stealth on', active: true, title: null,
    tip: 'Screen-capture stealth ON — hidden from screenshots and shares. Click or Ctrl+Shift+V to reveal.' });
  await page.keyboard.press('Control+Shift+V');
  await page.keyboard.press('Meta+Shift+v');
  await page.keyboard.press('Control+Shift+V');
  assert.deepEqual(await calls(page, 'set_capturable'),
    [{ capturable: false }, { capturable: true }, { capturable: false }, { capturable: true }]);
  assert.deepEqual(await stealthButton(page), { state: 'off', text: '👁 stealth off', active: false, title: null,
    tip: 'Screen-capture stealth OFF — visible to screenshots and shares. Click or Ctrl+Shift+V to hide.' });
  const evt = await logs(page, 'evt');
  assert.deepEqual(evt.filter((t) => t.startsWith('capturable')), ['capturable=VISIBLE', 'capturable=STEALTH', 'capturable=VISIBLE']);
  // Twice more from the Settings button returns everything to stealth.
  await page.evaluate(() => { byId('stealthBtnProxy').click(); byId('stealthBtnProxy').click(); byId('stealthBtnProxy').click(); });
  await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.cmd === 'set_capturable').length === 7);
  assert.equal((await stealthButton(page)).text, '👁 stealth on');
});

test('the page promises invisibility to screen sharing only where the desktop confirmed it', async () => {
  // How the desktop answers the page's request for stealth at start: whether capture still sees the HUD.
  const cases = [
    ['a desktop that hides the HUD', { result: false }, PROMISED, []],
    ['X11: capture still sees the HUD', { result: true }, VISIBLE,
      ['capture exclusion is not in force on this desktop — the HUD is visible to screen sharing']],
    ['an answer that says nothing', { result: null }, VISIBLE,
      ['capture exclusion is not in force on this desktop — the HUD is visible to screen sharing']],
    ['a refused request', { error: 'no hud window' }, VISIBLE, ['stealth at start not confirmed no hud window']],
  ];
  for (const [name, answer, want, logged] of cases) {
    const page = await hudPage({ setup: 'window.__bridge.hold("set_capturable");' });
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'set_capturable'));
    assert.deepEqual(await captureTexts(page), VISIBLE, name + ': nothing is promised before the answer');
    await page.evaluate((a) => window.__bridge.release('set_capturable', a.result, a.error), answer);
    await page.waitForFunction(() => logBuffer.some((e) => e.level === 'stealth') || captureExclusion === true);
    assert.deepEqual(await captureTexts(page), want, name);
    assert.deepEqual(await logs(page, 'stealth'), logged, name);
    assert.deepEqual(await calls(page, 'set_capturable'), [{ capturable: false }], name);
  }

  // Where it cannot hide, the controls still switch the setting, and every state says what is true.
  const page = await hudPage({ setup: NEVER_HIDES });
  await page.waitForFunction(() => captureExclusion === false);
  await page.evaluate(() => byId('stealthBtnProxy').click());
  await page.waitForFunction(() => byId('stealthBtnProxy').dataset.state === 'off');
  assert.equal((await stealthButton(page)).tip, 'Screen-capture stealth OFF — visible to screenshots and shares, as on ' +
    'this desktop it is either way (' + README + '). Click or Ctrl+Shift+V to turn on.');
  await page.keyboard.press('Control+Shift+V');
  await page.waitForFunction(() => byId('stealthBtnProxy').dataset.state === 'on');
  assert.deepEqual(await captureTexts(page), VISIBLE);

  // Outside the app nothing is asked and nothing promised.
  const browser = await hud.open({ storage: {} });
  assert.deepEqual(await captureTexts(browser), VISIBLE);
  assert.deepEqual(browser.errors, []);
});

test('a refused stealth change leaves the state and the button as they were', async () => {
  const page = await hudPage();
  await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'set_capturable'));
  await page.evaluate(() => window.__bridge.fail('set_capturable', 'no hud window'));
  await page.keyboard.press('Control+Shift+V');
  await page.evaluate(() => byId('stealthBtnProxy').click());
  await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.cmd === 'set_capturable').length === 3);
  assert.equal((await stealthButton(page)).state, 'on');
  await page.evaluate(() => window.__bridge.reply('set_capturable', true));
  const r = await page.evaluate(() => hudSetCapturable(true));
  assert.equal(r, true);
  assert.deepEqual(await page.evaluate(() => hudSetCapturable(false).then(() => 'ok')), 'ok');
  assert.deepEqual(page.errors, []);
});

test('⌘⇧L dumps the logs; developer-tool keys and the context menu are swallowed', async () => {
  const page = await hudPage();
  // recorded in place of the page's own reporter
  await page.evaluate(() => { window.__dumps = 0; window.publishLogsDump = () => { window.__dumps++; }; });
  // Registered after the page's own listeners: it sees what they left of each key.
  await page.evaluate(() => {
    window.__seen = [];
    window.addEventListener('keydown', (e) => {
      if (!['Control', 'Shift', 'Meta', 'Alt'].includes(e.key)) window.__seen.push(e.key + (e.defaultPrevented ? '!' : ''));
    });
  });
  for (const k of ['Control+Shift+L', 'Meta+Shift+l']) await page.keyboard.press(k);
  for (const k of ['F12', 'Control+Shift+I', 'Meta+Shift+J', 'Control+Shift+C', 'Alt+Meta+I', 'Control+U', 'Meta+u'])
    await page.keyboard.press(k);
  await page.keyboard.press('a');
  const r = await page.evaluate(() => {
    const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    byId('stream').dispatchEvent(menu);
    return { dumps: window.__dumps, seen: window.__seen, menuPrevented: menu.defaultPrevented };
  });
  assert.equal(r.dumps, 2);
  // The locked keys never reach the page's own listeners; the dump keys arrive handled.
  assert.deepEqual(r.seen, ['L!', 'l!', 'a']);
  assert.equal(r.menuPrevented, true);
});

test('a press on the title bar drags the window, a press on its buttons does not; a failure is shown', async () => {
  const page = await hudPage();
  const box = await page.locator('#titlebar .spacer').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  await page.locator('#moveHandle').dispatchEvent('mousedown', { button: 0 });
  await page.locator('#startBtn').dispatchEvent('mousedown', { button: 0 });
  await page.locator('#titlebar .titlebar-logo').evaluate((el) => el.parentElement.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 2 })));
  assert.equal((await calls(page, 'plugin:window|start_dragging')).length, 2);
  assert.deepEqual((await logs(page, 'evt')).filter((t) => t.startsWith('drag')), ['drag via window.startDragging', 'drag via window.startDragging']);

  await page.evaluate(() => window.__bridge.fail('plugin:window|start_dragging', '<b>no</b> window manager'));
  await page.locator('#titlebar').dispatchEvent('mousedown', { button: 0 });
  await page.waitForFunction(() => byId('dragFailStrip') && !byId('dragFailStrip').hidden);
  const strip = await page.evaluate(() => ({ text: byId('dragFailStrip').textContent, children: byId('dragFailStrip').children.length }));
  assert.deepEqual(strip, { text: 'DRAG FAIL · <b>no</b> window manager', children: 0 });
  assert.ok((await logs(page, 'error')).includes('drag failed: <b>no</b> window manager'));
  await page.clock.runFor(5900);
  assert.equal(await page.evaluate(() => byId('dragFailStrip').hidden), false);
  await page.clock.runFor(200);
  assert.equal(await page.evaluate(() => byId('dragFailStrip').hidden), true);
});

test('resize handles and the grip start a resize drag in their direction, with the fallback command', async () => {
  const page = await hudPage();
  for (const sel of ['.rh-nw', '.rh-e', '.rh-s']) await page.locator(sel).dispatchEvent('mousedown', { button: 0 });
  await page.locator('#resizeGrip').dispatchEvent('mousedown', { button: 0 });
  await page.locator('.rh-n').dispatchEvent('mousedown', { button: 2 });
  assert.deepEqual(await calls(page, 'plugin:window|start_resize_dragging'),
    [{ direction: 'NorthWest' }, { direction: 'East' }, { direction: 'South' }, { direction: 'SouthEast' }]);
  assert.equal((await calls(page, 'plugin:window|start_dragging')).length, 0, 'a resize never starts a drag');
  const levels = await page.evaluate(() => logBuffer.map((e) => e.level + ' ' + e.text).filter((t) => t.startsWith('resize')));
  assert.deepEqual(levels.slice(0, 2), ['resize-init {"handles":8}', 'resize-md NorthWest']);
  assert.ok(levels.includes('resize-ok NorthWest'));

  // A window interface without a resize drag falls back to the shell's command under `value`.
  const bare = await hudPage({ setup: 'delete window.__SONAVOX__.window.startResizeDragging;' });
  await bare.evaluate(() => window.__bridge.fail('plugin:window|start_resize_dragging', 'refused'));
  await bare.locator('.rh-w').dispatchEvent('mousedown', { button: 0 });
  await bare.locator('#resizeGrip').dispatchEvent('mousedown', { button: 0 });
  assert.deepEqual(await calls(bare, 'plugin:window|start_resize_dragging'), [{ value: 'West' }, { value: 'SouthEast' }]);
  await bare.waitForFunction(() => logBuffer.some((e) => e.level === 'error' && e.text === 'resize failed refused'));
  assert.ok((await logs(bare, 'warn')).includes('startResizeDragging failed {"dir":"West","e":"refused"}'));
});

// ---- click-through ----

// A HUD page whose hover test sees the window at (1000, 500) physical, scale 2, and a chrome union
// of (0, 600)–(640, 669) CSS pixels.
async function clickThroughPage() {
  const page = await hudPage();
  await page.evaluate(() => {
    window.__win = { x: 1000, y: 500 };
    window.__sf = 2;
    window.__chrome = { left: 0, top: 600, right: 640, bottom: 669 };
    chromeUnion = () => window.__chrome;
    window.__bridge.reply('set_click_through', { after: null, before: null, enabled: false });
  });
  return page;
}

const setCalls = (page) => calls(page, 'set_click_through').then((c) => c.map((a) => a.enabled));
const cursorAt = (page, x, y) => page.evaluate(([cx, cy]) => window.__bridge.reply('cursor_position', [cx, cy]), [x, y]);
const tick = (page, n = 1) => page.clock.runFor(70 * n);

test('the hover test: 48 physical pixels of buffer at scale 2 decide between interactive and pass-through', async () => {
  const page = await clickThroughPage();
  await cursorAt(page, 1000, 1652); // 1652 ≥ 500 + 1200 − 48: over the chrome
  await page.click('#clickThroughBtn');
  await tick(page);
  assert.equal(await page.evaluate(() => byId('clickThroughBtn').dataset.state), 'on');
  assert.deepEqual(await setCalls(page), [false], 'interactive: one change, then nothing until a transition');
  await cursorAt(page, 1000, 1651);
  await tick(page);
  await tick(page, 3);
  assert.deepEqual(await setCalls(page), [false, true]);
  const transitions = (await logs(page, 'evt')).filter((t) => t.startsWith('click-through'));
  assert.equal(transitions[0].split(' {')[0], 'click-through enabled');
  assert.match(transitions.at(-1), /^click-through → pass-through \{"cursor":\[1000,1651\],"win":\{"x":1000,"y":500\},"sf":2,/);
  assert.match(transitions.at(-1), /"over":false,"native":\{"after":null,"before":null,"enabled":false\}\}$/);
});

test('every 28th tick re-sends the state; a refused change is retried on the next tick', async () => {
  const page = await clickThroughPage();
  await cursorAt(page, 0, 0);
  await page.click('#clickThroughBtn');
  await tick(page, 30);
  // The first tick (on turning on) and the forced 28th.
  assert.deepEqual(await setCalls(page), [true, true]);

  await page.evaluate(() => window.__bridge.fail('set_click_through', 'no input shape'));
  await cursorAt(page, 1000, 1652);
  await tick(page, 3);
  assert.deepEqual((await setCalls(page)).slice(2), [false, false, false], 'each tick retries');
  assert.equal((await logs(page, 'warn')).filter((t) => t === 'set_click_through failed — retrying next tick no input shape').length, 3);
  await page.evaluate(() => window.__bridge.reply('set_click_through', {}));
  await tick(page, 2);
  assert.deepEqual((await setCalls(page)).slice(5), [false], 'accepted once it went through');
});

test('with every chrome element hidden the HUD is forced interactive on every tick', async () => {
  const page = await hudPage();
  await page.evaluate(() => {
    window.__win = { x: 0, y: 0 };
    window.__sf = 1;
    for (const id of ['titlebar', 'quickControls', 'billingBanner']) byId(id).hidden = true;
  });
  await cursorAt(page, 5000, 5000);
  await page.evaluate(() => byId('clickThroughBtn').click());
  await tick(page, 3);
  assert.ok((await logs(page, 'warn')).includes('click-through: no visible chrome — hover test cannot match, forcing interactive'));
  assert.ok((await setCalls(page)).every((e) => e === false));

  // Chrome that disappears while the poll runs: every tick forces interactive.
  const later = await hudPage();
  await later.evaluate(() => { window.__sf = 1; });
  await cursorAt(later, 5000, 5000);
  await later.click('#clickThroughBtn');
  await tick(later);
  await later.evaluate(() => { for (const id of ['titlebar', 'quickControls', 'billingBanner']) byId(id).hidden = true; });
  const before = (await setCalls(later)).length;
  await tick(later, 4);
  assert.deepEqual((await setCalls(later)).slice(before), [false, false, false, false]);
  assert.ok((await logs(later, 'warn')).includes('click-through: no visible chrome — forcing interactive'));
});

test('a failing tick falls back to interactive, never to pass-through', async () => {
  const page = await clickThroughPage();
  await cursorAt(page, 0, 0);
  await page.click('#clickThroughBtn');
  await tick(page);
  assert.deepEqual(await setCalls(page), [true]);
  await page.evaluate(() => window.__bridge.fail('cursor_position', 'cursor_position: no pointer'));
  await tick(page, 2);
  assert.deepEqual(await setCalls(page), [true, false, false]);
  assert.ok((await logs(page, 'warn')).includes('click-through tick failed — falling back to interactive'));
});

test('turning click-through off stops the poll and closes the pill; the pill turning it off does too', async () => {
  const page = await clickThroughPage();
  await cursorAt(page, 0, 0);
  await page.click('#clickThroughBtn');
  await tick(page);
  await page.evaluate(() => byId('clickThroughBtn').click());
  await tick(page, 40);
  assert.deepEqual(await setCalls(page), [true], 'no tick after turning off');
  assert.equal((await calls(page, 'disable_click_through')).length, 1);
  assert.equal(await page.evaluate(() => byId('clickThroughBtn').dataset.state), 'off');

  // The pill: native code already let the clicks back in; the page stops its poll.
  await page.click('#clickThroughBtn');
  await tick(page);
  await page.evaluate(() => window.__bridge.fire('click-through-disabled', null));
  await tick(page, 40);
  assert.deepEqual(await setCalls(page), [true, true, false]);
  assert.ok((await logs(page, 'evt')).includes('click-through disabled by layer-toggle window'));
  // Already off: the event changes nothing.
  await page.evaluate(() => window.__bridge.fire('click-through-disabled', null));
  assert.equal((await setCalls(page)).length, 3);
});

test('a tick still waiting for the cursor when click-through ends never turns pass-through back on', async () => {
  const page = await clickThroughPage();
  await cursorAt(page, 0, 0);
  await page.evaluate(() => window.__held.hold('cursor_position'));
  await page.click('#clickThroughBtn');
  await page.evaluate(() => byId('clickThroughBtn').click());
  await page.evaluate(() => window.__held.release('cursor_position', [0, 0]));
  await tick(page, 5);
  assert.deepEqual(await setCalls(page), [], 'the stale tick applied nothing');
  assert.equal((await calls(page, 'disable_click_through')).length, 1);
});

test('the drawn cursor follows the pointer over the HUD and hides on leave, blur and click-through', async () => {
  const page = await clickThroughPage();
  // hidden, not only transparent, whenever it is not shown: the compositor skips a hidden layer
  const cursor = () => page.evaluate(() => {
    const c = byId('synthCursor');
    return { t: c.style.transform, o: c.style.opacity, shown: c.style.visibility || getComputedStyle(c).visibility };
  });
  assert.deepEqual(await cursor(), { t: '', o: '', shown: 'hidden' }, 'at rest');
  await page.mouse.move(120, 200);
  assert.deepEqual(await cursor(), { t: 'translate(120px, 200px)', o: '1', shown: 'visible' });
  await page.evaluate(() => byId('hud').dispatchEvent(new MouseEvent('mouseleave')));
  assert.deepEqual(await cursor(), { t: 'translate(120px, 200px)', o: '0', shown: 'hidden' });
  await page.mouse.move(130, 210);
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.deepEqual(await cursor(), { t: 'translate(130px, 210px)', o: '0', shown: 'hidden' });
  await cursorAt(page, 0, 0);
  await page.click('#clickThroughBtn');
  await page.mouse.move(140, 220);
  assert.deepEqual(await cursor(), { t: 'translate(140px, 220px)', o: '0', shown: 'hidden' });
});

test('hide leaves a way back, then hides every window; quit goes through the app', async () => {
  const page = await hudPage();
  await page.evaluate(() => window.__bridge.fail('set_desktop_restore', 'read-only desktop'));
  await page.click('#hideBtn');
  await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'hide_all_windows'));
  const order = await page.evaluate(() => window.__bridge.calls.map((c) => c.cmd).filter((c) => /restore|hide_all/.test(c)));
  assert.deepEqual(order, ['set_desktop_restore', 'hide_all_windows']);
  assert.deepEqual(await calls(page, 'set_desktop_restore'), [{ show: true }]);
  await page.evaluate(() => window.__bridge.fail('hide_all_windows', 'hud window missing'));
  await page.click('#hideBtn');
  await page.waitForFunction(() => logBuffer.some((e) => e.level === 'error' && e.text === 'hide failed hud window missing'));

  await page.click('#quitBtn');
  await page.evaluate(() => { byId('signInQuitBtn').click(); window.__bridge.fail('quit_app', 'gone'); byId('syscheckQuitBtn').click(); });
  await page.waitForFunction(() => logBuffer.some((e) => e.text === 'quit_app failed gone'));
  assert.equal((await calls(page, 'quit_app')).length, 3);
  assert.deepEqual((await logs(page, 'evt')).filter((t) => t.startsWith('quit')), ['quit from signInQuitBtn', 'quit from syscheckQuitBtn']);

  // In a plain browser nothing native is called and the page says why.
  const plain = await hud.open();
  await plain.click('#hideBtn');
  assert.ok((await logs(plain, 'warn')).includes('hide is not available outside the app'));
  assert.deepEqual(plain.errors, []);
});
