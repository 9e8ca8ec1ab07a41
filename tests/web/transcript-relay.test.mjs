// The transcript panel's feed and the two companion pages, with the bridge stub: the HUD relays its
// pane at most once per frame and its opacity, replays the pane's own re-answer button for the
// panel, and switches the panel; transcript.html renders what it receives as text; layer-toggle.html
// turns click-through off. Hostile text goes through every field the panel renders.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud, pauseClockSoon } from './helpers/hud.mjs';
import { PAYLOADS } from './helpers/payloads.mjs';
import { calls, logs, openCompanion } from './helpers/windows.mjs';

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

// Pane entries as the transcript pane writes them: a final buyer line with its re-answer button, an
// interim rep line, a gap marker without speaker or header.
const PANE_FIXTURE = `
  window.paneEntry = function (speaker, cls, who, ts, text, opts = {}) {
    const e = document.createElement('div');
    e.className = 'transcript-entry ' + cls + (opts.interim ? ' interim' : '');
    if (speaker !== null) e.dataset.speaker = speaker;
    if (who !== null) {
      const hdr = document.createElement('div');
      hdr.className = 'hdr';
      const w = document.createElement('span'); w.className = 'who'; w.textContent = who;
      const t = document.createElement('span'); t.className = 'ts'; t.textContent = ts;
      hdr.append(w, t);
      e.appendChild(hdr);
    }
    const x = document.createElement('div'); x.className = 'txt'; x.textContent = text;
    e.appendChild(x);
    if (opts.button) {
      const b = document.createElement('button'); b.className = 'reanswer-btn';
      b.addEventListener('click', () => { window.__reanswered = (window.__reanswered || 0) + 1; });
      e.appendChild(b);
    }
    byId('transcriptPane').appendChild(e);
    return e;
  };`;

const emits = (page, event) => calls(page, 'plugin:event|emit').then((c) => c.filter((x) => x.event === event).map((x) => x.payload));

async function relayPage(storage = {}) {
  const page = await hud.open({ bridge: true, storage });
  await pauseClockSoon(page);
  await page.evaluate(PANE_FIXTURE);
  return page;
}

test('the pane is relayed in its shape, at most once per frame however often it changes', async () => {
  const page = await relayPage();
  const before = (await emits(page, 'hud://transcript')).length;
  await page.evaluate(() => {
    byId('transcriptPane').textContent = '';
    paneEntry('1', 'buyer', 'INT', ' · 09:00', 'Why this role?', { button: true });
    const live = paneEntry('0', 'rep', 'ME', ' · live', 'I', { interim: true });
    for (let i = 0; i < 30; i++) live.querySelector('.txt').textContent += ' word' + i;
    paneEntry(null, 'transcript-gap', null, null, 'connection dropped');
  });
  await page.clock.runFor(17);
  const sent = (await emits(page, 'hud://transcript')).slice(before);
  assert.equal(sent.length, 1, 'thirty changes in one frame are one emit');
  assert.deepEqual(sent[0].entries, [
    { speaker: '1', who: 'INT', ts: ' · 09:00', text: 'Why this role?', interim: false, reanswerable: true, cls: 'buyer', id: '' },
    { speaker: '0', who: 'ME', ts: ' · live', text: 'I' + Array.from({ length: 30 }, (_, i) => ' word' + i).join(''),
      interim: true, reanswerable: false, cls: 'rep', id: '' },
    { speaker: '', who: '', ts: '', text: 'connection dropped', interim: false, reanswerable: false, cls: 'other', id: '' },
  ]);
  await page.evaluate(() => { byId('transcriptPane').querySelector('.txt').textContent = 'changed'; });
  await page.clock.runFor(17);
  assert.equal((await emits(page, 'hud://transcript')).length - before, 2);
});

test('a re-answer request replays the pane button at that index, and only that', async () => {
  const page = await relayPage();
  await page.evaluate(() => {
    byId('transcriptPane').textContent = '';
    paneEntry('1', 'buyer', 'INT', '', 'Q2', { button: true });
    paneEntry('1', 'buyer', 'INT', '', 'Q1');
  });
  for (const index of [0, 1, 7, -1, 0.5, '0', null]) {
    await page.evaluate((i) => window.__bridge.fire('hud://reanswer-request', { index: i }), index);
  }
  await page.evaluate(() => window.__bridge.fire('hud://reanswer-request', null));
  assert.equal(await page.evaluate(() => window.__reanswered), 1);
  const lines = await logs(page, 'reanswer');
  assert.deepEqual(lines, ['panel request → replaying pane button {"i":0}',
    'panel request ignored: no button at index {"i":1,"n":2}', 'panel request ignored: no button at index {"i":7,"n":2}',
    'panel request ignored: no button at index {"i":-1,"n":2}', 'panel request ignored: no button at index {"i":0.5,"n":2}',
    'panel request ignored: no button at index {"i":"0","n":2}', 'panel request ignored: no button at index {"i":null,"n":2}',
    'panel request ignored: no button at index {"n":2}']);
});

test('the panel\'s re-answer fires the entry clicked, even when new speech moved it before the request arrived', async () => {
  const page = await relayPage();
  await page.evaluate(() => {
    byId('transcriptPane').textContent = '';
    transcriptBlock('How do you shard?', 1);
    attachReanswerBtn('', false);
    transcriptBlock('And replicas?', 1);
    attachReanswerBtn('', false);
    window.__sent = [];
    const real = sendCtrl;
    window.sendCtrl = (m) => { window.__sent.push(m); return real(m); };
  });
  await page.clock.runFor(17);
  const list = (await emits(page, 'hud://transcript')).at(-1);
  assert.deepEqual(list.entries.map((e) => [e.text, e.reanswerable, typeof e.id === 'string' && e.id !== '']),
    [['And replicas?', true, true], ['How do you shard?', true, true]]);
  assert.equal(new Set(list.entries.map((e) => e.id)).size, 2, 'an id of its own for each entry');

  // the reader asks again about the older question in the panel...
  const panel = await openCompanion(hud, 'transcript.html');
  await panel.evaluate((l) => window.__bridge.fire('hud://transcript', l), list);
  await panel.click('#list .entry:nth-child(2) button');
  const [request] = (await calls(panel, 'plugin:event|emit')).filter((x) => x.event === 'hud://reanswer-request').map((x) => x.payload);
  assert.deepEqual(request, { index: 1, id: list.entries[1].id });
  // ...and the user's own answer reaches the HUD's pane before the request does
  await page.evaluate(() => transcriptBlock('Let me think.', 0));
  await page.evaluate((r) => window.__bridge.fire('hud://reanswer-request', r), request);
  assert.deepEqual(await page.evaluate(() => window.__sent), [{ type: 're_answer', question: 'How do you shard?' }]);

  // an id the pane does not hold fires nothing, though its index now holds a button
  await page.evaluate(() => window.__bridge.fire('hud://reanswer-request', { index: 1, id: 'gone' }));
  assert.equal((await page.evaluate(() => window.__sent)).length, 1);
  assert.deepEqual((await logs(page, 'reanswer')).filter((l) => l.startsWith('panel request')).map((l) => l.replace(/"id":"[^"]*"/, '"id":ID')),
    ['panel request → replaying pane button {"i":1,"id":ID}', 'panel request ignored: no button at index {"i":1,"id":ID,"n":3}']);
  assert.deepEqual([page.errors, panel.errors], [[], []]);
});

test('the panel is shown at start unless switched off, and the relays follow its show', async () => {
  const page = await relayPage();
  assert.deepEqual(await calls(page, 'set_transcript_window'), [{ show: true }]);
  assert.equal(await page.evaluate(() => document.body.classList.contains('transcript-detached')), true);
  const evt = await logs(page, 'evt');
  assert.ok(evt.includes('transcript window → on') && evt.includes('transcript surface → window'));
  // 300 ms after the command answered, the transcript and the opacity go out again. The start's
  // own command waits for the page's first paint: its relay goes out first.
  await page.clock.runFor(400);
  const n = [(await emits(page, 'hud://transcript')).length, (await emits(page, 'hud://opacity')).length];
  await page.evaluate(() => setTranscriptWindow(true));
  await page.clock.runFor(290);
  assert.equal((await emits(page, 'hud://opacity')).length, n[1]);
  await page.clock.runFor(40);
  assert.deepEqual([(await emits(page, 'hud://transcript')).length, (await emits(page, 'hud://opacity')).length], [n[0] + 1, n[1] + 1]);
  assert.deepEqual((await emits(page, 'hud://opacity')).at(-1), { alpha: '0.35' });

  const off = await relayPage({ 'hud-transcript-window': '0', 'hud-transcript-surface': 'both' });
  assert.deepEqual(await calls(off, 'set_transcript_window'), []);
  assert.equal(await off.evaluate(() => document.body.classList.contains('transcript-detached')), false);

  await off.evaluate(() => window.__bridge.fail('set_transcript_window', 'stealth could not be applied: gone'));
  await off.evaluate(() => setTranscriptWindow(true));
  assert.ok((await logs(off, 'warn')).includes('transcript window failed (NOT shown) stealth could not be applied: gone'));
  assert.equal(await off.evaluate(() => localStorage.getItem('hud-transcript-window')), '1');
});

test('without a pane the relay says so and the page still starts', async () => {
  const page = await hud.open({ bridge: true, setup: `new MutationObserver(() => document.getElementById('transcriptPane')?.remove())
    .observe(document, { childList: true, subtree: true });` });
  assert.ok((await logs(page, 'warn')).includes('transcript relay: no pane to observe'));
  assert.deepEqual(page.errors, []);
});

// ---- transcript.html ----

const panelState = (page) => page.evaluate(() => ({
  entries: Array.from(document.querySelectorAll('#list > .entry')).map((e) => ({
    cls: e.className, who: e.querySelector('.who').textContent, ts: e.querySelector('.ts').textContent,
    text: e.querySelector('.txt').textContent, button: e.querySelector('button')?.textContent ?? null })),
  placeholder: document.querySelector('#list > .placeholder')?.textContent ?? null,
  alpha: document.documentElement.style.getPropertyValue('--panel-alpha'),
}));

test('transcript.html renders each list whole, in order, and asks for re-answers by index', async () => {
  const page = await openCompanion(hud, 'transcript.html');
  assert.deepEqual(await panelState(page), { entries: [], placeholder: 'Waiting for speech…', alpha: '' });
  await page.evaluate(() => window.__bridge.fire('hud://transcript', { entries: [
    { speaker: '1', who: 'INT', ts: ' · 09:00', text: 'Why us?', interim: false, reanswerable: true, cls: 'buyer' },
    { speaker: '0', who: 'ME', ts: ' · live', text: 'Because', interim: true, reanswerable: false, cls: 'rep' },
    { who: 'SPK2', text: 'hm', cls: 'not a class' },
  ] }));
  assert.deepEqual((await panelState(page)).entries, [
    { cls: 'entry buyer', who: 'INT', ts: ' · 09:00', text: 'Why us?', button: '↻ Re-answer' },
    { cls: 'entry rep interim', who: 'ME', ts: ' · live', text: 'Because', button: null },
    { cls: 'entry other', who: 'SPK2', ts: '', text: 'hm', button: null },
  ]);
  await page.click('#list .entry button');
  assert.equal(await page.evaluate(() => document.querySelector('#list .entry button').disabled), true);
  assert.deepEqual(await calls(page, 'plugin:event|emit'), [{ event: 'hud://reanswer-request', payload: { index: 0 } }]);
  // The next list renders the button enabled again.
  await page.evaluate(() => window.__bridge.fire('hud://transcript', { entries: [{ who: 'INT', text: 'Why us?', reanswerable: true, cls: 'buyer' }] }));
  assert.equal(await page.evaluate(() => document.querySelector('#list .entry button').disabled), false);
  for (const empty of [{ entries: [] }, {}, null, { entries: 'x' }]) {
    await page.evaluate((p) => window.__bridge.fire('hud://transcript', p), empty);
    assert.equal((await panelState(page)).placeholder, 'Waiting for speech…', JSON.stringify(empty));
  }
  assert.deepEqual(page.errors, []);
});

test('transcript.html keeps the reader at the top only when they were near it', async () => {
  const page = await openCompanion(hud, 'transcript.html');
  const many = (n) => ({ entries: Array.from({ length: n }, (_, i) => ({ who: 'INT', text: 'line ' + i + ' '.repeat(40) + 'x'.repeat(60), cls: 'buyer' })) });
  const scrolled = (to, n) => page.evaluate(([t, payload]) => {
    const list = document.getElementById('list');
    list.scrollTop = t;
    window.__bridge.fire('hud://transcript', payload);
    return list.scrollTop;
  }, [to, many(n)]);
  await page.evaluate((p) => window.__bridge.fire('hud://transcript', p), many(80));
  assert.equal(await scrolled(40, 81), 0, '40 px from the top snaps back');
  assert.ok((await scrolled(300, 82)) > 40, 'a reader further down stays where they are');
});

test('transcript.html takes the HUD opacity between 0 and 1 and ignores anything else', async () => {
  const page = await openCompanion(hud, 'transcript.html');
  const rows = [['0.50', '0.5'], [1, '1'], ['1.01', '1'], [-0.1, '1'], ['abc', '1'], [null, '1'], ['', '1'], ['0', '0']];
  for (const [alpha, want] of rows) {
    await page.evaluate((a) => window.__bridge.fire('hud://opacity', { alpha: a }), alpha);
    assert.equal((await panelState(page)).alpha, want, JSON.stringify(alpha));
  }
});

test('transcript.html without event access says which permission is missing', async () => {
  const page = await openCompanion(hud, 'transcript.html', { bridge: false });
  const text = await page.evaluate(() => document.getElementById('list').textContent);
  assert.match(text, /no event access/);
  assert.match(text, /"transcript"/);
  assert.deepEqual(page.errors, []);
});

// ---- layer-toggle.html ----

test('layer-toggle.html turns click-through off on a click, Enter or Space', async () => {
  for (const act of [(p) => p.click('#pill'), (p) => p.focus('#pill').then(() => p.keyboard.press('Enter')),
    (p) => p.focus('#pill').then(() => p.keyboard.press(' '))]) {
    const page = await openCompanion(hud, 'layer-toggle.html');
    const pill = await page.evaluate(() => ({ role: document.getElementById('pill').getAttribute('role'), tab: document.getElementById('pill').tabIndex,
      name: document.getElementById('pill').getAttribute('aria-label'), label: document.getElementById('label').textContent }));
    assert.deepEqual(pill, { role: 'button', tab: 0, name: 'Click-through is on. Click to turn it off.', label: 'Layer ON' });
    await act(page);
    assert.equal(await page.evaluate(() => document.getElementById('label').textContent), 'Layer OFF');
    assert.equal((await calls(page, 'disable_click_through')).length, 1);
  }
  const failing = await openCompanion(hud, 'layer-toggle.html', { setup: "window.__bridge.fail('disable_click_through', 'no hud window');" });
  await failing.click('#pill');
  await failing.waitForFunction(() => document.getElementById('label').textContent === 'Failed — run unstick script');
  const plain = await openCompanion(hud, 'layer-toggle.html', { bridge: false });
  await plain.click('#pill');
  assert.equal(await plain.evaluate(() => document.getElementById('label').textContent), 'Layer ON', 'without the bridge nothing happens');
  assert.deepEqual(plain.errors, []);
});

// ---- hostile text ----

test('hostile text through every field of the panel stays text, and the relay carries it unchanged', async () => {
  const panel = await openCompanion(hud, 'transcript.html');
  const relay = await relayPage();
  for (const p of PAYLOADS) {
    const entry = { speaker: p, who: p, ts: p, text: p, interim: true, reanswerable: true, cls: p };
    const r = await panel.evaluate((e) => {
      window.__bridge.fire('hud://transcript', { entries: [e] });
      const list = document.getElementById('list');
      const tags = Array.from(list.querySelectorAll('*')).map((el) => el.tagName);
      const attrs = Array.from(list.querySelectorAll('*')).flatMap((el) => Array.from(el.attributes).map((a) => a.name));
      const node = list.querySelector('.entry');
      return { tags: [...new Set(tags)].sort(), attrs: [...new Set(attrs)].sort(), cls: node.className,
        text: [node.querySelector('.who').textContent, node.querySelector('.ts').textContent, node.querySelector('.txt').textContent] };
    }, entry);
    assert.deepEqual(r, { tags: ['BUTTON', 'DIV', 'SPAN'], attrs: ['class', 'type'], cls: 'entry other interim', text: [p, p, p] }, p);

    await relay.evaluate((text) => {
      byId('transcriptPane').textContent = '';
      const e = paneEntry(text, 'buyer', text, text, text);
      e.classList.add('x'); // a class the relay does not pass on
    }, p);
    await relay.clock.runFor(17);
    const sent = (await emits(relay, 'hud://transcript')).at(-1).entries[0];
    assert.deepEqual([sent.speaker, sent.who, sent.ts, sent.text, sent.cls], [p, p, p, p, 'buyer'], p);
  }
  await panel.waitForTimeout(200);
  assert.equal(await panel.evaluate(() => window.__pwned), undefined);
  assert.equal(await relay.evaluate(() => window.__pwned), undefined);
  assert.deepEqual([panel.errors, relay.errors], [[], []]);
});
