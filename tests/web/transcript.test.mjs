// The transcript pane: finals and partials by speaker, gap markers and their wording, the Re-answer
// button and what it sends, the records saved through the native bridge, and the screen trailer.
// Messages go through the page's dispatcher as the socket would hand them over.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud, pauseClockSoon } from './helpers/hud.mjs';
import { passBootCheck } from './helpers/session.mjs';

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

// Records what the page sends, as the socket would carry it.
const RECORD_SENT = `
  window.__sent = [];
  const realSend = sendCtrl;
  window.sendCtrl = (m) => { window.__sent.push(JSON.parse(JSON.stringify(m))); return realSend(m); };
`;

async function page(opts = {}) {
  // The pane shows in the HUD (by default only the transcript panel shows the transcript).
  const p = await hud.open({ bridge: true, storage: { 'hud-speed': 'fast', 'hud-transcript-surface': 'both' }, offline: true, ...opts });
  await pauseClockSoon(p);
  await passBootCheck(p);
  await p.evaluate(RECORD_SENT);
  return p;
}

const feed = (p, ...msgs) => p.evaluate((list) => { for (const m of list) handleMessage(typeof m === 'string' ? m : JSON.stringify(m)); }, msgs);
const final = (...segs) => ({ type: 'transcript', isFinal: true, segments: segs.map(([speaker, text]) => ({ speaker, text })) });
const partial = (speaker, text) => ({ type: 'transcript', isFinal: false, segments: [{ speaker, text }] });

// The entries as the companion window reads them.
const entries = (p) => p.evaluate(() => [...transcriptPane.querySelectorAll(':scope > .transcript-entry')].map((e) => ({
  speaker: e.dataset.speaker ?? null, who: e.querySelector('.who')?.textContent ?? null,
  ts: (e.querySelector('.ts')?.textContent ?? '').replace(/\d\d:\d\d/, 'HH:MM') || null, text: e.querySelector('.txt').textContent,
  interim: e.classList.contains('interim'), reanswerable: !!e.querySelector('.reanswer-btn'),
  cls: ['buyer', 'rep', 'other', 'transcript-gap'].find((c) => e.classList.contains(c)), closed: e.dataset.closed === '1',
})));

const entry = (speaker, text, extra = {}) => ({
  speaker: String(speaker), who: speaker === 1 ? 'INT' : speaker === 0 ? 'ME' : 'SPK' + speaker, ts: ' · HH:MM', text,
  interim: false, reanswerable: false, cls: speaker === 1 ? 'buyer' : speaker === 0 ? 'rep' : 'other', closed: false, ...extra,
});
const gap = (text) => ({ speaker: null, who: null, ts: null, text, interim: false, reanswerable: false, cls: 'transcript-gap', closed: true });

test('finals by speaker: one turn merges, another speaker starts a new entry; labels and classes', async () => {
  const p = await page();
  await feed(p, final([1, 'How do you']), final([1, 'shard a database?']));
  assert.deepEqual(await entries(p), [entry(1, 'How do you shard a database?')]);
  assert.equal(await p.evaluate(() => !!transcriptPane.querySelector('.pane-empty')), false, 'placeholder gone');
  await feed(p, final([0, 'By tenant.']), final([1, 'Why?']), final([7, 'Someone else']));
  assert.deepEqual(await entries(p), [entry(7, 'Someone else'), entry(1, 'Why?', { closed: true }),
    entry(0, 'By tenant.', { closed: true }), entry(1, 'How do you shard a database?', { closed: true })]);
});

test('partials: one live entry, replaced by another speaker\'s, removed by the finals', async () => {
  const p = await page();
  await feed(p, partial(1, 'how do'), partial(1, 'how do you'));
  assert.deepEqual(await entries(p), [entry(1, 'how do you', { ts: ' · live', interim: true })]);
  await feed(p, partial(0, 'I would'));
  assert.deepEqual(await entries(p), [entry(0, 'I would', { ts: ' · live', interim: true })]);
  await feed(p, final([0, 'I would shard.']));
  assert.deepEqual(await entries(p), [entry(0, 'I would shard.')]);
  assert.equal(await p.evaluate(() => transcriptPane.querySelectorAll('[data-interim="1"]').length), 0);
});

test('gap markers: wording, one marker per gap, the engine\'s measured gap replaces the generic one, none before speech', async () => {
  const p = await page();
  await feed(p, { type: 'asr_gap', gap_ms: 412 });
  assert.deepEqual(await entries(p), [], 'nothing said yet: nothing to interrupt');
  await feed(p, final([1, 'first half']));
  await p.evaluate(() => transcriptGapMarker('connection dropped — anything said here was not captured'));
  await feed(p, { type: 'asr_gap', gap_ms: 412 });
  assert.deepEqual(await entries(p), [gap('412ms of speech was not captured — ASR reconnected'), entry(1, 'first half', { closed: true })]);
  await feed(p, final([1, 'second half']), partial(0, 'um'), { type: 'asr_gap', gap_ms: 1530, lane: 'sm' });
  assert.deepEqual(await entries(p), [gap('1.5s of speech was not captured — sm reconnected'), entry(1, 'second half', { closed: true }),
    gap('412ms of speech was not captured — ASR reconnected'), entry(1, 'first half', { closed: true })], 'the partial cut by the gap is gone');
  await p.evaluate(() => transcriptGapMarker());
  assert.equal((await entries(p)).length, 4, 'a marker on top takes no second one');
  assert.deepEqual(await p.evaluate(() => logBuffer.filter((e) => e.text.startsWith('asr gap')).map((e) => e.text)),
    ['asr gap 412ms  frames=?', 'asr gap 412ms  frames=?', 'asr gap 1530ms sm frames=?']);
});

// A new line pushes every older one down in the frame that also paints the answer's first text:
// each line and marker is a compositing layer of its own, so the compositor moves them instead of
// the pane painting them again.
test('lines and gap markers are layers of their own, moved rather than painted again by a new line on top', async () => {
  const p = await page();
  await feed(p, final([1, 'first']), { type: 'asr_gap', gap_ms: 412 }, final([0, 'second']), partial(1, 'third'));
  const layers = await p.evaluate(() => [...transcriptPane.children].map((e) => [e.className, getComputedStyle(e).willChange]));
  assert.deepEqual(layers, [['transcript-entry buyer interim', 'transform'], ['transcript-entry rep', 'transform'],
    ['transcript-entry transcript-gap', 'transform'], ['transcript-entry buyer', 'transform']]);
});

test('a reader scrolled down the pane is not moved by new entries; one near the top follows', async () => {
  const p = await page();
  await feed(p, ...Array.from({ length: 40 }, (_, i) => final([i % 2, 'line ' + i + ' '.repeat(3) + 'x'.repeat(60)])));
  const moved = await p.evaluate(() => {
    transcriptPane.scrollTop = 300;
    handleMessage(JSON.stringify({ type: 'transcript', isFinal: true, segments: [{ speaker: 1, text: 'new' }] }));
    const away = transcriptPane.scrollTop;
    transcriptPane.scrollTop = 30;
    handleMessage(JSON.stringify({ type: 'transcript', isFinal: true, segments: [{ speaker: 0, text: 'newer' }] }));
    return { away, near: transcriptPane.scrollTop };
  });
  assert.ok(moved.away >= 300, `kept the reader's place: ${moved.away}`);
  assert.equal(moved.near, 0);
});

test('without the pane: finals go to the answer stream as text, partials and gaps are dropped', async () => {
  const p = await page({ setup: `new MutationObserver((_, o) => { const el = document.getElementById('transcriptPane');
    if (el) { el.remove(); o.disconnect(); } }).observe(document, { childList: true, subtree: true });` });
  await feed(p, partial(1, 'live'), final([1, '<b>Who</b> are you?']), { type: 'asr_gap', gap_ms: 10 },
    { type: 'ai_start', prompt: 'p' }, { type: 'ai_done', latencyMs: 5 });
  const r = await p.evaluate(() => ({
    blocks: [...stream.children].map((b) => b.className.replace(/ (fresh|aged-\d)/g, '') + '|' + b.textContent),
    log: logBuffer.filter((e) => e.level === 'reanswer').map((e) => e.text),
  }));
  // the answer turn removed the transcript block from the stream
  assert.deepEqual(r.blocks, ['block response|❯ p5ms']);
  assert.deepEqual(r.log, ['attach: no transcriptPane']);
  const fallback = await p.evaluate(() => { transcriptBlock('<img src=x>', 2); return stream.firstElementChild.outerHTML; });
  assert.equal(fallback, '<div class="block transcript other fresh"><span class="who">SPK2</span> &lt;img src=x&gt;</div>');
});

const CARD_ANSWER = [
  { type: 'ai_start', prompt: 'How do you shard?', turnId: 1 },
  { type: 'ai_ttft', ttftMs: 300, engine: 'fast' },
  { type: 'ai_card', idx: 0, card: { type: 'story', a: 'First.' } },
  { type: 'ai_card', idx: 1, card: { type: 'code', a: 'Second.', code: { src: 'x = 1' } } },
  { type: 'ai_card', idx: 2, card: { type: 'story', a: 'Third.' } },
  { type: 'ai_done', latencyMs: 2100, topic: 'Sharding — keys · ranges', cards_count: 3, engine: 'deck', cached: true, cosine: 0.93 },
];

test('the Re-answer button: on the newest interviewer entry, once, sending the question with the answer\'s hints', async () => {
  const p = await page();
  await feed(p, final([1, 'How do you shard?']), final([0, 'Let me think.']), ...CARD_ANSWER);
  assert.deepEqual((await entries(p)).map((e) => [e.text, e.reanswerable, e.closed]),
    [['Let me think.', false, false], ['How do you shard?', true, true]]);
  const stored = await p.evaluate(() => { const e = transcriptPane.querySelector('.buyer'); return [e.dataset.priorCardTypes, e.dataset.priorHadCode]; });
  assert.deepEqual(stored, ['story,code', '1']);
  // a second answer with no new interviewer speech: refused and logged
  await feed(p, { type: 'ai_start', prompt: 'again' }, { type: 'ai_done' });
  assert.equal(await p.evaluate(() => transcriptPane.querySelectorAll('.reanswer-btn').length), 1);

  await p.click('.reanswer-btn');
  await p.clock.runFor(1500);
  await p.click('.transcript-entry.buyer .txt');
  await p.clock.runFor(500);
  await p.click('.reanswer-btn'); // within 1200 ms of the last: one action shown twice stays one answer
  const r = await p.evaluate(() => ({ sent: window.__sent.filter((m) => m.type === 're_answer'), log: logBuffer.filter((e) => e.level === 'reanswer').map((e) => e.text) }));
  const msg = { type: 're_answer', question: 'How do you shard?', hints: { prior_card_types: ['story', 'code'], include_code: true } };
  assert.deepEqual(r.sent, [msg, msg, msg]);
  const hints = '"hints":{"prior_card_types":["story","code"],"include_code":true}';
  assert.deepEqual(r.log.map((t) => t.replace(/"btnRect":\{[^}]*\}/, '"btnRect":{…}').replace(/"ms_since":\d+/, '"ms_since":N')), [
    'attached to INT entry {"text":"How do you shard?","btnRect":{…}}',
    'attach: already attached to last INT',
    'pointerdown seen', 'mousedown seen',
    `handler fired → sending re_answer {"via":"click","q_len":17,${hints}}`,
    `entry-fallback click → sending re_answer {"q_len":17,${hints}}`,
    'pointerdown seen', 'mousedown seen',
    `handler fired → sending re_answer {"via":"click","q_len":17,${hints}}`,
    'duplicate suppressed (two surfaces, one question) {"ms_since":N}',
  ]);
  // without a prior answer's marks the message carries no hints at all
  const q = await p.evaluate(() => {
    transcriptBlock('Plain question?', 1);
    attachReanswerBtn('', false);
    window.__sent = [];
    transcriptPane.querySelector('.reanswer-btn').click();
    return window.__sent;
  });
  assert.deepEqual(q, [{ type: 're_answer', question: 'Plain question?' }]);
  assert.equal(await p.evaluate(() => logBuffer.filter((e) => e.text.startsWith('attach: no INT entry')).length), 0);
});

test('an answer that ends while the interviewer is still speaking belongs to their finished line, not the live one', async () => {
  const p = await page();
  await feed(p, final([1, 'How do you shard?']), { type: 'ai_start', prompt: 'How do you shard?' }, { type: 'ai_delta', text: 'By key.' },
    partial(1, 'And what about'), { type: 'ai_done', latencyMs: 900 });
  assert.deepEqual(await entries(p), [entry(1, 'And what about', { ts: ' · live', interim: true }),
    entry(1, 'How do you shard?', { reanswerable: true, closed: true })]);
  const turn = await p.evaluate(() => JSON.parse(window.__bridge.calls.find((c) => c.cmd === 'persist_turn').args.turnJson));
  assert.equal(turn.question, 'How do you shard?');
  // the follow-up is a question of its own; the answered one keeps its button
  await feed(p, final([1, 'And what about replicas?']));
  assert.deepEqual(await entries(p), [entry(1, 'And what about replicas?'), entry(1, 'How do you shard?', { reanswerable: true, closed: true })]);
});

test('turn and transcript records: keys in order, cards or raw text, the turn engine, finals only', async () => {
  const p = await page();
  await feed(p, final([1, 'How do you shard?']), partial(0, 'thinking'), final([0, '   ']), final([2, 'Aside']), ...CARD_ANSWER);
  await feed(p, { type: 'ai_start', prompt: 'And replicas?' }, { type: 'ai_delta', text: 'Use **two**.' }, { type: 'ai_done', latencyMs: 0 });
  const r = await p.evaluate(() => ({
    turns: window.__bridge.calls.filter((c) => c.cmd === 'persist_turn').map((c) => c.args),
    lines: window.__bridge.calls.filter((c) => c.cmd === 'persist_transcript').map((c) => c.args),
  }));
  const sessionId = r.turns[0].sessionId;
  assert.match(sessionId, /^hud-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d$/);
  assert.ok(r.turns.concat(r.lines).every((a) => a.sessionId === sessionId), 'one id for the page');
  const turns = r.turns.map((a) => JSON.parse(a.turnJson));
  assert.deepEqual(turns.map((t) => Object.keys(t)), Array(2).fill(['ts', 'question', 'topic', 'cards_count', 'cards', 'raw',
    'latency_ms', 'prior_card_types', 'prior_had_code', 'engine', 'cached', 'cosine']));
  const { ts, ...first } = turns[0];
  assert.equal(typeof ts, 'number');
  assert.deepEqual(first, { question: 'How do you shard?', topic: 'Sharding — keys · ranges', cards_count: 3,
    cards: [{ type: 'story', text: 'First.' }, { type: 'code', text: 'Second.\nx = 1' }, { type: 'story', text: 'Third.' }],
    raw: null, latency_ms: 2100, prior_card_types: 'story,code', prior_had_code: true, engine: 'deck', cached: true, cosine: 0.93 });
  const { ts: ts2, ...second } = turns[1];
  assert.deepEqual(second, { question: 'How do you shard?', topic: null, cards_count: 0, cards: null, raw: 'Use two.',
    latency_ms: null, prior_card_types: null, prior_had_code: false, engine: null, cached: false, cosine: null });
  assert.deepEqual(r.lines.map((a) => { const { ts: t, ...l } = JSON.parse(a.lineJson); return l; }),
    [{ speaker: 'interviewer', text: 'How do you shard?' }, { speaker: 'other', text: 'Aside' }]);
});

test('a persist failure is only logged; the answer renders regardless', async () => {
  const p = await page();
  await p.evaluate(() => { window.__bridge.fail('persist_turn', 'disk full'); window.__bridge.fail('persist_transcript', 'disk full'); });
  await feed(p, final([1, 'Why?']), { type: 'ai_start', prompt: 'Why?' }, { type: 'ai_delta', text: 'Because.' }, { type: 'ai_done' });
  await p.clock.runFor(10);
  const r = await p.evaluate(() => ({ text: stream.firstElementChild.querySelector('.body').textContent,
    warn: logBuffer.filter((e) => e.level === 'warn').map((e) => e.text) }));
  assert.deepEqual(r, { text: 'Because.', warn: ['persist_transcript failed disk full', 'persist_turn failed disk full'] });
});

test('the screen trailer becomes the answer\'s header, names the turn, and stays out of later text', async () => {
  const p = await page();
  await feed(p, final([1, 'What does the screen show?']), { type: 'ai_start', prompt: 'screen', mode: 'vision' },
    { type: 'ai_delta', text: 'Reverse the list in place.\n\n⟦screen⟧ LeetCode 206\n⟦read⟧ a linked-list problem\n' },
    { type: 'ai_done', latencyMs: 1500 });
  const read = () => p.evaluate(() => {
    const b = stream.firstElementChild;
    return { children: [...b.children].map((c) => c.classList[0]), head: b.querySelector('.screen-head')?.innerText ?? null,
      body: b.querySelector('.body').textContent, active: b.classList.contains('active'),
      // the glance reader's anchors: one before each paragraph, none left behind by the lifted lines
      bodyElements: [...b.querySelector('.body').children].map((c) => c.className || c.tagName) };
  });
  assert.deepEqual(await read(), { children: ['from-screen', 'screen-head', 'body', 'prompt', 'skim-here', 'meta'],
    head: 'LeetCode 206\na linked-list problem', body: 'Reverse the list in place.', active: false,
    bodyElements: ['skim-anchor', 'DIV'] });
  const topic = await p.evaluate(() => JSON.parse(window.__bridge.calls.find((c) => c.cmd === 'persist_turn').args.turnJson));
  assert.equal(topic.topic, 'LeetCode 206');
  assert.equal(topic.raw, 'Reverse the list in place.');
  // later text extends the finished answer: the header stays, the marks do not come back
  await feed(p, { type: 'token', text: '\n\nAlso mind the head pointer.' });
  await p.clock.runFor(200);
  assert.deepEqual(await read(), { children: ['from-screen', 'screen-head', 'body', 'prompt', 'skim-here', 'meta'], head: 'LeetCode 206\na linked-list problem',
    body: 'Reverse the list in place.\nAlso mind the head pointer.', active: false,
    bodyElements: ['skim-anchor', 'DIV', 'skim-anchor', 'DIV'] });
  // a from-screen badge keeps its place above the header
  const order = await p.evaluate(() => {
    const b = newBlock('response', 'q');
    const badge = document.createElement('div');
    badge.className = 'from-screen';
    b.insertBefore(badge, b.firstChild);
    appendToken('x\n\n⟦read⟧ only a read line\n');
    flushHeldText();
    return [applyScreenTrailer(b), [...b.children].map((c) => c.className)];
  });
  assert.deepEqual(order, [{ title: null, read: 'only a read line' }, ['from-screen', 'screen-head', 'body', 'prompt', 'skim-here']]);
  assert.equal(await p.evaluate(() => applyScreenTrailer(newBlock('response'))), null);
});
