// Display settings of the HUD page with the bridge stub: values at start from storage (valid,
// invalid, absent), the sliders with their rounding and clamps, paint speed, the Dock preference,
// the first-launch snap under the camera, camera auto-scaling, clearing and the pane divider.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud, pauseClockSoon } from './helpers/hud.mjs';
import { calls, logs } from './helpers/windows.mjs';
import { passBootCheck } from './helpers/session.mjs';

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

async function settingsPage(storage = {}, setup = '') {
  const page = await hud.open({ bridge: true, storage, setup });
  await pauseClockSoon(page);
  // a ready machine: the preflight's overlay is gone before anything is clicked
  await passBootCheck(page);
  return page;
}

const look = (page) => page.evaluate(() => {
  const h = byId('hud').style;
  const stored = (k) => localStorage.getItem(k);
  return {
    alpha: h.getPropertyValue('--hud-bg-alpha'), opacity: byId('opacityLabel').textContent,
    transparent: document.body.classList.contains('hud-transparent'),
    fontScale: document.documentElement.style.getPropertyValue('--hud-font-scale'),
    distance: byId('distanceLabel').textContent, distanceSlider: byId('distanceSlider').value,
    skimScale: h.getPropertyValue('--skim-scale'), skimHeight: h.getPropertyValue('--skim-height'),
    weight: h.getPropertyValue('--hud-text-weight'),
    labels: [byId('skimSizeLabel').textContent, byId('skimHeightLabel').textContent, byId('textWeightLabel').textContent],
    stored: [stored('hud-skim-size'), stored('hud-skim-height'), stored('hud-text-weight'), stored('hud-opacity')],
  };
});

test('start-up values: defaults, stored values, and stored values out of range', async () => {
  const cases = [
    // 35 % is below 40 %: the light text gets its halo from the start.
    ['empty storage', {}, { alpha: '0.35', opacity: '35%', transparent: true, fontScale: '1.3', distance: '65 cm',
      distanceSlider: '65', skimScale: '1.00', skimHeight: '140px', weight: '600',
      labels: ['100%', '140px', '600'], stored: ['100', '140', '600', '35'] }],
    ['stored values', { 'hud-opacity': '0', 'hud-distance-cm': '50', 'hud-skim-size': '150', 'hud-skim-height': '60',
      'hud-text-weight': '800' },
    { alpha: '0.00', opacity: '0%', transparent: true, fontScale: '1', distance: '50 cm', distanceSlider: '50',
      skimScale: '1.50', skimHeight: '60px', weight: '800', labels: ['150%', '60px', '800'],
      stored: ['150', '60', '800', '0'] }],
    ['out of range', { 'hud-opacity': '101', 'hud-distance-cm': '90', 'hud-skim-size': '60', 'hud-text-weight': 'bold' },
      { alpha: '0.35', opacity: '35%', transparent: true, fontScale: '1.3', distance: '65 cm', distanceSlider: '65',
        skimScale: '1.00', skimHeight: '140px', weight: '600', labels: ['100%', '140px', '600'],
        stored: ['100', '140', '600', '35'] }],
  ];
  for (const [name, storage, want] of cases) {
    const page = await settingsPage(storage);
    assert.deepEqual(await look(page), want, name);
  }
});

test('sliders round to their step, clamp to their range and are stored', async () => {
  const page = await settingsPage();
  const set = (id, v) => page.evaluate(([i, x]) => {
    const el = byId(i);
    el.min = '-1000'; el.max = '1000'; el.step = 'any'; // a value the page must still validate
    el.value = String(x);
    el.dispatchEvent(new Event('input'));
    return { value: el.value, stored: null };
  }, [id, v]);
  const rows = [
    ['skimSizeSlider', 104, 'hud-skim-size', '100', '--skim-scale', '1.00'],
    ['skimSizeSlider', 500, 'hud-skim-size', '180', '--skim-scale', '1.80'],
    ['skimHeightSlider', 35, 'hud-skim-height', '40', '--skim-height', '40px'],
    ['textWeightSlider', 575, 'hud-text-weight', '600', '--hud-text-weight', '600'],
    ['textWeightSlider', 260, 'hud-text-weight', '300', '--hud-text-weight', '300'],
    ['opacitySlider', 37, 'hud-opacity', '37', '--hud-bg-alpha', '0.37'],
    ['opacitySlider', -20, 'hud-opacity', '0', '--hud-bg-alpha', '0.00'],
    ['distanceSlider', 83, 'hud-distance-cm', '80', null, null],
  ];
  for (const [id, v, key, stored, prop, css] of rows) {
    await set(id, v);
    const got = await page.evaluate(([k, p]) => ({ stored: localStorage.getItem(k),
      css: p ? byId('hud').style.getPropertyValue(p) : null }), [key, prop]);
    assert.deepEqual(got, { stored, css }, `${id} ${v}`);
  }
  const opacity = await calls(page, 'plugin:event|emit');
  assert.deepEqual(opacity.filter((c) => c.event === 'hud://opacity').map((c) => c.payload.alpha).slice(-2), ['0.37', '0.00']);
});

test('the speed button cycles fast, medium, slow', async () => {
  const page = await settingsPage({ 'hud-speed': 'slow' });
  const seen = [];
  for (let i = 0; i < 4; i++) {
    await page.click('#speedBtn');
    seen.push(await page.evaluate(() => [byId('speedBtn').textContent.trim(), localStorage.getItem('hud-speed')]));
  }
  assert.deepEqual(seen, [['Fast', 'fast'], ['Med', 'med'], ['Slow', 'slow'], ['Fast', 'fast']]);
});

test('the Dock preference is applied at start when stored, toggled by its button, and failures are logged', async () => {
  const stored = await settingsPage({ 'hud-dock': '1' });
  await stored.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'toggle_dock_icon'));
  assert.deepEqual(await calls(stored, 'toggle_dock_icon'), [{ show: true }]);
  assert.deepEqual(await stored.evaluate(() => [byId('dockBtn').textContent, byId('dockBtn').classList.contains('active')]), ['Visible', true]);
  assert.ok((await logs(stored, 'evt')).includes('dock icon → visible'));
  await stored.evaluate(() => window.__bridge.fail('toggle_dock_icon', 'refused'));
  await stored.evaluate(() => byId('dockBtn').click());
  await stored.waitForFunction(() => logBuffer.some((e) => e.text === 'toggle_dock_icon failed refused'));
  assert.deepEqual(await stored.evaluate(() => [byId('dockBtn').textContent, localStorage.getItem('hud-dock')]), ['Hidden', '0']);

  const fresh = await settingsPage();
  assert.deepEqual(await calls(fresh, 'toggle_dock_icon'), [], 'the app starts without one; nothing to apply');
  assert.equal(await fresh.evaluate(() => byId('dockBtn').textContent), 'Hidden');
});

test('on Windows and Linux the Dock row speaks of the taskbar', async () => {
  const cases = [
    ['Mozilla/5.0 (Windows NT 10.0)',
      ['Show in taskbar', 'Off = Velmora stays out of sight. On = shows like a normal app you can Alt-Tab to.']],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15',
      ['Show in taskbar', 'Off = Velmora stays off the taskbar and the window switcher. On = listed there like a normal ' +
        'app you can Alt-Tab to.']],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)',
      ['Show in Dock', 'Off = Velmora stays out of sight. On = shows like a normal app you can ⌘-Tab to.']],
  ];
  for (const [agent, want] of cases) {
    const page = await settingsPage({}, `Object.defineProperty(navigator, 'userAgent', { get: () => ${JSON.stringify(agent)} });`);
    assert.deepEqual(await page.evaluate(() => [byId('dockRowLabel').textContent, byId('dockRowHint').textContent]), want,
      agent);
  }
});

// The key handlers take Ctrl wherever they take ⌘: a shortcut hint names the keys of the keyboard
// in front of the person, in the page's tool tips and in the settings' <code> keys.
test('shortcut hints name the keys of this desktop: ⌘ on a Mac, Ctrl elsewhere', async () => {
  const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
  const cases = [
    [linux, { settings: 'Settings (Ctrl+,)', codes: ['Ctrl+Shift+V', 'Ctrl+Shift+L'],
      escalate: 'Re-answer this screen with the solver model (Ctrl+Shift+E)' }],
    ['Mozilla/5.0 (Windows NT 10.0)', { settings: 'Settings (Ctrl+,)', codes: ['Ctrl+Shift+V', 'Ctrl+Shift+L'],
      escalate: 'Re-answer this screen with the solver model (Ctrl+Shift+E)' }],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)',
      { settings: 'Settings (⌘,)', codes: ['⌘⇧V', '⇧⌘L'], escalate: 'Re-answer this screen with the solver model (⌘⇧E)' }],
  ];
  for (const [agent, want] of cases) {
    const page = await settingsPage({}, `Object.defineProperty(navigator, 'userAgent', { get: () => ${JSON.stringify(agent)} });`);
    const got = await page.evaluate(() => ({
      settings: byId('settingsBtn').dataset.tip,
      codes: [...document.querySelectorAll('#settingsPanel code')].map((c) => c.textContent).filter((t) => /⌘|Ctrl/.test(t)),
      escalate: escalateButton(1).dataset.tip,
    }));
    assert.deepEqual(got, want, agent);
  }
});

// The remove-my-data dialogs and the settings texts are read on a Linux desktop: a person there
// has no Mac, no Dock and no Trash to drag the app to.
test('on Linux the settings and the remove-my-data dialogs name this computer, not a Mac', async () => {
  const agent = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
  const page = await settingsPage({}, `Object.defineProperty(navigator, 'userAgent', { get: () => ${JSON.stringify(agent)} });
    window.__dialogs = [];
    window.confirm = (t) => { window.__dialogs.push(t); return true; };
    window.alert = (t) => { window.__dialogs.push(t); };`);
  await page.evaluate(() => byId('removeDataBtn').click());
  await page.waitForFunction(() => window.__dialogs.length === 2, null, { timeout: 5000 });
  const dialogs = await page.evaluate(() => window.__dialogs);
  assert.match(dialogs[0], /^Remove ALL Velmora data from this computer\?/);
  assert.match(dialogs[1], /Now delete Velmora's folder to finish uninstalling\./);
  const settings = await page.evaluate(() => byId('settingsPanel').textContent);
  for (const text of [...dialogs, settings]) assert.doesNotMatch(text, /\bMac\b|Trash|\bDock\b/);
});

test('the first launch snaps the HUD under the camera once, 400 ms after start', async () => {
  // The delay the snap is scheduled with, read where the page schedules it.
  const page = await settingsPage({}, `window.__snapDelays = [];
    const timeout = window.setTimeout;
    window.setTimeout = (fn, ms, ...rest) => { if (fn && fn.name === 'snapUnderCamera') window.__snapDelays.push(ms);
      return timeout(fn, ms, ...rest); };
    window.__bridge.reply('align_hud_to_eyeline', [436, 8]);`);
  await page.clock.runFor(2000);
  await page.waitForFunction(() => localStorage.getItem('hud-eyeline-aligned') === '1');
  assert.deepEqual(await page.evaluate(() => window.__snapDelays), [400]);
  assert.equal((await calls(page, 'align_hud_to_eyeline')).length, 1);
  assert.ok((await logs(page, 'evt')).includes('HUD aligned to eyeline @ 436,8'));

  const snapped = await settingsPage({ 'hud-eyeline-aligned': '1' });
  await snapped.clock.runFor(1000);
  assert.equal((await calls(snapped, 'align_hud_to_eyeline')).length, 0, 'after that the shell keeps the position');
  await snapped.evaluate(() => window.__bridge.fail('align_hud_to_eyeline', 'no primary monitor'));
  await snapped.click('#alignEyelineBtn', { force: true }).catch(() => snapped.evaluate(() => byId('alignEyelineBtn').click()));
  await snapped.waitForFunction(() => logBuffer.some((e) => e.level === 'warn' && e.text.startsWith('align_hud_to_eyeline failed')));
});

test('camera auto-scaling: readings in the band scale the text, others and errors do not', async () => {
  const page = await settingsPage({ 'hud-distance-cm': '60' });
  const state = () => page.evaluate(() => ({ scale: document.documentElement.style.getPropertyValue('--hud-font-scale'),
    label: byId('distanceLabel').textContent, slider: byId('distanceSlider').value, badge: byId('autoDistanceBadge').textContent,
    stored: localStorage.getItem('hud-distance-cm'), btn: byId('autoDistanceBtn').textContent }));
  await page.evaluate(() => window.__bridge.reply('measure_viewing_distance_cm', 72.4));
  await page.evaluate(() => byId('autoDistanceBtn').click());
  await page.waitForFunction(() => byId('autoDistanceBadge').textContent === 'auto: 72cm');
  // The slider keeps its step of 5; the text scale is the reading itself.
  assert.deepEqual({ ...(await state()), scale: Number((await state()).scale) },
    { scale: 72.4 / 50, label: '72 cm', slider: '70', badge: 'auto: 72cm', stored: '60', btn: '🎥 auto-scale on' });

  const rows = [
    [{ result: 35 }, 'auto: 72cm'], // out of the band: nothing changes
    [{ error: 'no_face: nobody in frame' }, 'auto: no face'],
    [{ error: 'camera: no_pupils' }, 'auto: eyes hidden'],
    [{ error: 'out_of_band 95cm' }, 'auto: …'],
    [{ error: 'camera busy' }, 'auto: —'],
  ];
  for (const [reply, badge] of rows) {
    await page.evaluate((r) => ('error' in r ? window.__bridge.fail('measure_viewing_distance_cm', r.error)
      : window.__bridge.reply('measure_viewing_distance_cm', r.result)), reply);
    const n = (await calls(page, 'measure_viewing_distance_cm')).length;
    await page.clock.runFor(5000);
    await page.waitForFunction((c) => window.__bridge.calls.filter((x) => x.cmd === 'measure_viewing_distance_cm').length === c + 1, n);
    await page.waitForFunction((b) => byId('autoDistanceBadge').textContent === b, badge);
    assert.equal(Number((await state()).scale), 72.4 / 50, JSON.stringify(reply));
  }

  // During a live session the camera is never opened.
  await page.evaluate(() => { shared.sessionState = 'auto'; });
  const before = (await calls(page, 'measure_viewing_distance_cm')).length;
  await page.clock.runFor(15000);
  assert.equal((await calls(page, 'measure_viewing_distance_cm')).length, before);

  // Moving the slider switches auto-scaling off first, then stores the manual distance.
  await page.evaluate(() => { const s = byId('distanceSlider'); s.value = '45'; s.dispatchEvent(new Event('input')); });
  assert.deepEqual(await state(), { scale: '0.9', label: '45 cm', slider: '45', badge: '', stored: '45', btn: '🎥 auto-scale off' });
  assert.equal(await page.evaluate(() => localStorage.getItem('hud-auto-distance')), '0');
});

test('auto-scaling stored on starts measuring at once', async () => {
  const page = await settingsPage({ 'hud-auto-distance': '1' });
  await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'measure_viewing_distance_cm'));
  assert.equal(await page.evaluate(() => byId('autoDistanceBtn').classList.contains('active')), true);
});

test('the divider drags the pane split between 15 % and 85 % and stores it', async () => {
  const page = await settingsPage({ 'hud-transcript-surface': 'both', 'hud-pane-split': '30%' });
  const split = () => page.evaluate(() => byId('contentSplit').style.getPropertyValue('--pane-split'));
  assert.equal(await split(), '30.0%');
  const divider = await page.locator('#contentDivider').boundingBox();
  const y = divider.y + divider.height / 2;
  await page.mouse.move(divider.x + 2, y);
  await page.mouse.down();
  assert.equal(await page.evaluate(() => byId('contentDivider').classList.contains('dragging')), true);
  await page.mouse.move(-500, y);
  assert.equal(await split(), '15.0%');
  await page.mouse.move(5000, y);
  assert.equal(await split(), '85.0%');
  await page.mouse.up();
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('hud-pane-split'),
    byId('contentDivider').classList.contains('dragging'), document.body.style.userSelect]), ['85.0%', false, '']);
  await page.mouse.move(100, y);
  assert.equal(await split(), '85.0%', 'no drag after the button is released');
});

test('clearing the window empties the answers and resets the glance reader, not the session', async () => {
  const page = await settingsPage();
  const answer = (prefix) => page.evaluate((p) => {
    newBlock('response', p + '?');
    appendToken(Array.from({ length: 20 }, (_, i) => p + i).join(' '));
    flushCoalesced(true);
  }, prefix);
  const reader = () => page.evaluate(() => ({ strip: byId('skim').textContent, pinned: byId('skim').classList.contains('pinned'),
    latest: byId('latestBtn').hidden ? null : byId('latestBtn').textContent }));
  const clear = async () => {
    await page.click('#settingsBtn');
    await page.click('.settings-tab[data-tab="reading"]');
    await page.click('#clearStreamBtn');
    await page.click('#settingsCloseBtn');
  };
  await page.evaluate(() => { shared.sessionState = 'manual'; });

  // an answer pinned from its here-button
  await answer('a');
  await page.locator('#stream .skim-here').click();
  assert.deepEqual(await reader(), { strip: 'a0 a1 a2 a3 a4 a5', pinned: true, latest: '⤴ latest' });
  await clear();
  let r = await page.evaluate(() => ({ blocks: byId('stream').children.length, block: shared.currentBlock,
    raw: shared.currentBlockRaw, session: shared.sessionState }));
  assert.deepEqual(r, { blocks: 0, block: null, raw: '', session: 'manual' });
  assert.deepEqual(await reader(), { strip: '', pinned: false, latest: '⤴ latest' }, 'the pin and its words are gone');

  // an answer held while another is read: clearing lets it go with the blocks
  await answer('b');
  await page.clock.runFor(2400);
  assert.equal((await reader()).strip, 'b0 b1 b2 b3 b4 b5');
  await answer('c');
  assert.equal((await reader()).latest, '⤴ new answer');
  await clear();
  assert.deepEqual(await reader(), { strip: '', pinned: false, latest: null });
  await answer('d');
  await page.clock.runFor(2400);
  assert.deepEqual(await reader(), { strip: 'd0 d1 d2 d3 d4 d5', pinned: false, latest: null });
  assert.equal((await logs(page, 'evt')).filter((l) => l === 'stream cleared').length, 2);
});
