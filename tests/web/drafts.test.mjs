// Speculative drafts, the unanswered-question watchdog and superseded answers, under the fake clock,
// with messages going through the page's dispatcher as the socket hands them over.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud, WITHOUT_SKIM_ANCHORS, pauseClockSoon } from './helpers/hud.mjs';
import { RECORD_HOOKS, recordAgain, connectedPage } from './helpers/display.mjs';
import { startEngine, waitFor } from './helpers/engine.mjs';
import { passBootCheck } from './helpers/session.mjs';

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

async function page(opts = {}) {
  const p = await hud.open({ storage: { 'hud-speed': 'fast', ...(opts.storage || {}) }, setup: RECORD_HOOKS, offline: true });
  await p.evaluate(recordAgain(['captureReport']));
  await pauseClockSoon(p);
  await p.evaluate(WITHOUT_SKIM_ANCHORS);
  await p.evaluate(() => {
    window.__sent = [];
    const real = sendCtrl;
    window.sendCtrl = (m) => { window.__sent.push(m); return real(m); };
  });
  return p;
}

const feed = (p, ...msgs) => p.evaluate((list) => { for (const m of list) handleMessage(JSON.stringify(m)); }, msgs);
const blocks = (p) => p.evaluate(() => [...stream.children].map((b) => ({
  cls: [...b.classList].filter((c) => !/^(fresh|aged-\d)$/.test(c)).join(' '), text: b.textContent })));
const reports = (p) => p.evaluate(() => window.__hooks.filter((h) => h[0] === 'captureReport').map((h) => h[1]));
const logs = (p, prefix) => p.evaluate((x) => logBuffer.filter((e) => e.text.startsWith(x)).map((e) => e.level + ' ' + e.text), prefix);

test('drafts: one visible at a time, text painted at once, faded and removed 240 ms after cancel or a newer draft', async () => {
  const p = await page();
  await feed(p, { type: 'answer.draft.start', draftId: 'a', triggerText: 'how do you' },
    { type: 'answer.draft.token', draftId: 'a', delta: 'Start with ' }, { type: 'answer.draft.token', draftId: 'a', delta: '**keys**.' });
  assert.deepEqual(await blocks(p), [{ cls: 'block draft active', text: 'Drafting from partial…❯ how doStart with keys.'.replace('do', 'do you') }]);
  assert.equal(await p.evaluate(() => withoutSkimAnchors(stream.firstElementChild.querySelector('.body'))), '<div>Start with <strong>keys</strong>.</div>');
  await feed(p, { type: 'answer.draft.start', draftId: 'b', triggerText: 'how do you shard' },
    { type: 'answer.draft.token', draftId: 'a', delta: ' late' });
  assert.deepEqual((await blocks(p)).map((b) => b.cls), ['block draft active', 'block draft active fading']);
  assert.equal((await blocks(p))[1].text.endsWith('keys.'), true, 'text for the faded draft is ignored');
  await p.clock.runFor(239);
  assert.equal((await blocks(p)).length, 2);
  await p.clock.runFor(1);
  assert.deepEqual((await blocks(p)).map((b) => b.cls), ['block draft active']);
  await feed(p, { type: 'answer.draft.done', draftId: 'b' }, { type: 'answer.draft.cancel', draftId: 'zzz' });
  assert.deepEqual((await blocks(p)).map((b) => b.cls), ['block draft active'], 'done keeps it; an unknown id changes nothing');
  await feed(p, { type: 'answer.draft.cancel', draftId: 'b' }, { type: 'answer.draft.cancel', draftId: 'b' });
  await p.clock.runFor(240);
  assert.deepEqual(await blocks(p), []);
});

test('the real answer replaces every draft', async () => {
  const p = await page();
  await feed(p, { type: 'answer.draft.start', draftId: 'a', triggerText: 'q' }, { type: 'ai_start', prompt: 'q', turnId: 1 },
    { type: 'ai_delta', text: 'Real.' });
  await p.clock.runFor(240);
  assert.deepEqual(await blocks(p), [{ cls: 'block active response', text: 'Real.❯ q' }]);
});

test('which transcript lines look like questions', async () => {
  const p = await page();
  const rows = [['Can you explain sharding', true], ['ok?', false], ['We use queues.', false], ['  walk me through it', true],
    ['Is it fast ?  ', true], ['whatever you like', false], ['Tell me more about it', true], ['Describe', false], ['howdy partner', false]];
  assert.deepEqual(await p.evaluate((r) => r.map(([t]) => looksLikeQuestion(t)), rows), rows.map((r) => r[1]));
});

test('the watchdog: a question without an answer for 15 s captures one report per session; answer text disarms it', async () => {
  const p = await page();
  await feed(p, { type: 'transcript', isFinal: true, segments: [{ speaker: 1, text: 'Can you explain sharding?' }, { speaker: 1, text: 'ok.' }] });
  await p.clock.runFor(14999);
  assert.deepEqual(await reports(p), []);
  await p.clock.runFor(1);
  assert.deepEqual(await reports(p), ['question_no_turn']);
  assert.deepEqual(await logs(p, 'auto-report'), ['warn auto-report [question_no_turn] {"q":"Can you explain sharding?","waited_ms":15000}']);
  assert.equal(await p.evaluate(() => shared.sessionSummary.noTurn), 1);

  // answer text in time disarms it, from any path
  for (const answer of [{ type: 'ai_start', prompt: 'x' }, { type: 'ai_delta', text: 'y' }, { type: 'ai_delta', text: 'z', provisional: true, cardIdx: 0 }]) {
    await feed(p, { type: 'transcript', isFinal: true, segments: [{ speaker: 1, text: 'How does replication work?' }] });
    await p.clock.runFor(5000);
    await feed(p, answer);
    await p.clock.runFor(20000);
  }
  assert.equal(await p.evaluate(() => shared.sessionSummary.noTurn), 1);

  // a second unanswered question in the session only writes the suppressed line
  await feed(p, { type: 'transcript', isFinal: true, segments: [{ speaker: 1, text: 'Why would you pick Kafka?' }] });
  await p.clock.runFor(15000);
  assert.deepEqual(await reports(p), ['question_no_turn']);
  assert.deepEqual((await logs(p, 'auto-report')).at(-1),
    'evt auto-report [question_no_turn] suppressed — already sent this session {"q":"Why would you pick Kafka?","waited_ms":15000}');
});

test('the watchdog delay comes from storage once: "0" or a non-number switches it off, a number sets it', async () => {
  for (const [stored, fires] of [['0', null], ['abc', null], ['2000', 2000]]) {
    const p = await page({ storage: { 'hud-question-stall-ms': stored } });
    await feed(p, { type: 'transcript', isFinal: true, segments: [{ speaker: 1, text: 'What is a B-tree?' }] });
    await p.evaluate(() => localStorage.setItem('hud-question-stall-ms', '1')); // read once: later changes do not count
    await p.clock.runFor(1999);
    assert.deepEqual(await reports(p), [], stored);
    await p.clock.runFor(20000);
    assert.deepEqual(await reports(p), fires ? ['question_no_turn'] : [], stored);
    await p.close();
  }
});

const CUT_OFF = [{ type: 'ai_start', prompt: '[SPK1] How do you scale a frontend?' }, { type: 'ai_delta', text: 'Use a CDN' },
  { type: 'ai_cancelled' }, { type: 'ai_start', prompt: 'Tell me about queues' }];

test('superseded answers: a cut-off answer to another question shows the unanswered strip', async () => {
  const p = await page();
  await feed(p, ...CUT_OFF);
  const all = await blocks(p);
  assert.deepEqual(all.map((b) => b.cls), ['block active response', 'block response superseded-collapsed answer-unanswered']);
  const strip = await p.evaluate(() => { const s = stream.querySelector('.unanswered-strip'); return [s.innerHTML, s.textContent]; });
  assert.deepEqual(strip, ['<span class="unanswered-label">unanswered</span> how do you scale a frontend<button type="button" class="reanswer-btn">↻ ask again</button>',
    'unanswered how do you scale a frontend↻ ask again']);
  assert.deepEqual(await reports(p), ['question_unanswered']);
  assert.deepEqual(await logs(p, 'question dropped'), ['evt question dropped mid-answer {"q":"how do you scale a frontend"}']);
  assert.equal(await p.evaluate(() => shared.sessionSummary.unanswered), 1);
});

test('"ask again": a re-ask the closed socket dropped keeps the strip and says so; one that went out removes it', async () => {
  const engine = await startEngine();
  try {
    const p = await connectedPage(hud, engine, { storage: { 'hud-speed': 'fast' } });
    await p.clock.resume(); // one clock for the whole browser: the pages before this one paused it
    await p.deliver(CUT_OFF);
    await pauseClockSoon(p); // the page reconnects only when the test moves its clock
    await passBootCheck(p); // its overlay would take the clicks
    const strip = () => p.evaluate(() => ({ strip: stream.querySelector('.unanswered-strip')?.textContent ?? null,
      unanswered: stream.children[1].classList.contains('answer-unanswered') }));
    const reasks = async () => (await engine.received()).filter((m) => m.type === 're_answer');
    await engine.closeSockets();
    await waitFor('the socket to close', () => p.evaluate(() => !isSocketOpen()));
    await p.click('.unanswered-strip .reanswer-btn', { force: true });
    assert.deepEqual(await strip(), { strip: 'unanswered how do you scale a frontend↻ ask again could not be sent — try again', unanswered: true });

    await p.clock.runFor(1500); // the reconnection, and past the window in which one question counts once
    await waitFor('the socket to reopen', () => p.evaluate(() => isSocketOpen()));
    await p.click('.unanswered-strip .reanswer-btn', { force: true });
    await waitFor('the re-ask', async () => (await reasks()).length > 0);
    assert.deepEqual(await reasks(), [{ type: 're_answer', question: '[SPK1] How do you scale a frontend?' }]);
    assert.deepEqual(await strip(), { strip: null, unanswered: false });
    assert.deepEqual(await p.evaluate(() => logBuffer.filter((e) => /^(unanswered strip|ctrl dropped)/.test(e.text)).map((e) => e.text)),
      ['unanswered strip → re_answer {"q_len":35}', 'ctrl dropped (ws not open) {"type":"re_answer","question":"[SPK1] How do you scale a frontend?"}',
        'unanswered strip → re_answer {"q_len":35}']);
    await p.close();
  } finally {
    await engine.stop();
  }
});

test('superseded answers: the same question extended, an answer cut before its first word, a missing ai_done', async () => {
  const cases = [
    // [what happens before the next ai_start, its prompt, the old block's classes afterwards]
    ['same question, extended', [{ type: 'ai_start', prompt: 'How do you scale a frontend' }, { type: 'ai_delta', text: 'Use' }, { type: 'ai_cancelled' }],
      'how do you scale a frontend with a CDN', 'block response superseded-collapsed'],
    ['cut before any text', [{ type: 'ai_start', prompt: 'How do you scale a frontend' }, { type: 'ai_cancelled' }],
      'Tell me about queues', 'block response superseded-collapsed'],
    ['never ended, no ai_cancelled', [{ type: 'ai_start', prompt: 'How do you scale a frontend' }, { type: 'ai_delta', text: 'Use a' }],
      'Tell me about queues', 'block response superseded-collapsed answer-unanswered'],
    ['completed answers are never touched', [{ type: 'ai_start', prompt: 'How do you scale a frontend' }, { type: 'ai_delta', text: 'Use a' },
      { type: 'ai_done' }], 'Tell me about queues', 'block response'],
    ['ai_cancelled with no turn in flight', [{ type: 'ai_start', prompt: 'How' }, { type: 'ai_done' }, { type: 'ai_cancelled' }],
      'Tell me', 'block response'],
  ];
  for (const [name, before, next, want] of cases) {
    const p = await page();
    await feed(p, ...before);
    await p.clock.runFor(100);
    await feed(p, { type: 'ai_start', prompt: next });
    const got = await blocks(p);
    assert.equal(got[1].cls, want, name);
    assert.equal(got[0].cls, 'block active response', name);
    await p.close();
  }
});

test('text still queued when an answer is abandoned stays with that answer, never the next', async () => {
  for (const cut of [[{ type: 'ai_cancelled' }], []]) {
    const p = await page({ storage: { 'hud-speed': 'slow' } });
    await feed(p, { type: 'ai_start', prompt: 'first' }, { type: 'ai_delta', text: 'one ' }, { type: 'ai_delta', text: 'two ' },
      { type: 'ai_delta', text: 'three' }, ...cut, { type: 'ai_start', prompt: 'second' });
    await p.clock.runFor(2000);
    const got = await p.evaluate(() => [...stream.children].map((b) => b.querySelector('.body').textContent));
    assert.deepEqual(got, ['', 'one two three'], cut.length ? 'cancelled' : 'a new start without an end');
    await p.close();
  }
});

test('normalised questions for the containment check', async () => {
  const p = await page();
  const rows = [['[SPK1] How do you   scale? BUYER: it', 'how do you scale it'], ['INTERVIEWER:What’s up, me:OK', 'whats up ok'],
    ['[spk0] ünïcode_words 42!', 'ncode_words 42'], ['', '']];
  assert.deepEqual(await p.evaluate((r) => r.map(([s]) => normalizeQ(s)), rows), rows.map((r) => r[1]));
});
