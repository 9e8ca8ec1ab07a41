// Prepared-answer cards: "deck_hit" sent by the Bun stand-in on the real display socket, painted
// once per 30 s under the fake clock; beats followed from the user's own transcript by similarity
// and tail words, the debounce, Space to leave with "beat_manual_eject", and the beat settings
// read through read_env, tuned in Settings and reset.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud, pauseClockSoon } from './helpers/hud.mjs';
import { startEngine, waitFor } from './helpers/engine.mjs';
import { connectedPage } from './helpers/display.mjs';

let hud;
let engine;
before(async () => { [hud, engine] = await Promise.all([launchHud({ clock: true }), startEngine()]); });
after(async () => { await Promise.all([hud.close(), engine.stop()]); });

const CARD = {
  id: 'card-7',
  prompt_canonical: 'How do you keep a query fast?',
  beats: [
    { text: 'First I look at the query plan.', est_seconds: 3, kind: 'opener' },
    { text: 'Then the index must match the filter.', est_seconds: 2.5, kind: 'trust_boundary' },
    { text: 'Never trust the bad bean.', kind: 'specific' },
    { text: 'Close it out.', est_seconds: 0, kind: 'close' },
  ],
  simulated_specifics: [{ note: 'the 40 ms figure' }],
  full_answer_md: '# Query speed — indexes and plans\n\nCheck the **plan** with `EXPLAIN ANALYZE` first; Postgres shows where time goes.\n\n' +
    '- Add a covering index\n- Filter on IS NOT NULL columns with NOT IN lists\n\nKeep S3 exports off the hot path.',
};
const HIT = { type: 'deck_hit', card_id: 'card-7', cosine: 0.91, fired_on: 'interim_stable', card: CARD };
const me = (text, isFinal = false) => ({ type: 'transcript', isFinal, segments: [{ speaker: 1, text: 'not me' }, { speaker: 0, text }] });

// A page on the stand-in's socket. Paused, its clock moves only when the test says, and frames are
// handed to the dispatcher directly (the socket's delivery waits for frames that a paused clock
// never draws); what the page sends still goes over the socket.
async function deckPage({ storage = {}, setup = '', paused = false } = {}) {
  const page = await connectedPage(hud, engine, { storage: { 'hud-speed': 'fast', ...storage }, setup });
  // one clock for the whole browser: a page of an earlier test may have paused it
  if (paused) await pauseClockSoon(page);
  else await page.clock.resume();
  page.feed = (frames) => page.evaluate((fs) => { for (const f of fs) handleMessage(JSON.stringify(f)); }, frames);
  page.sentSince = async (start) => (await engine.received()).slice(start).filter((m) => /^beat_/.test(m.type));
  return page;
}

const answers = (page) => page.evaluate(() => [...stream.querySelectorAll(':scope > .block.response')].map((b) => ({
  deck: b.dataset.deckCard ?? null, active: b.classList.contains('active'),
  topic: [...b.querySelectorAll('.topic, .topic-keywords')].map((e) => e.textContent),
  cards: [...b.querySelectorAll('.raw-cards > .card')].map((c) => c.textContent),
})));

test('deck_hit paints the card once: the turn\'s empty block is filled; a repeat within 30 s only restarts the beats; 31 s later it paints again', async () => {
  const page = await deckPage();
  await page.deliver([{ type: 'ai_start', prompt: 'How do you keep a query fast?', turnId: 3 }, HIT]);
  const first = await answers(page);
  assert.equal(first.length, 1, 'the block ai_start opened was filled');
  assert.deepEqual(first[0], {
    deck: 'card-7', active: false,
    topic: ['Q1. Query speed', 'Keywords: EXPLAIN ANALYZE · IS NOT NULL · NOT IN · Postgres · S3'],
    cards: ['Check the plan with EXPLAIN ANALYZE first; Postgres shows where time goes.',
      'Add a covering indexFilter on IS NOT NULL columns with NOT IN lists', 'Keep S3 exports off the hot path.'],
  });
  // the user moves on a beat, then the engine's second hit (on the final transcript) with an ai_start between
  await page.deliver([me('First I look at the query plan.')]);
  assert.equal(await page.evaluate(() => beatState.beatIndex), 1);
  await page.clock.fastForward(2000);
  await page.deliver([{ type: 'ai_start', prompt: 'same question', turnId: 4 }]);
  assert.equal(await page.evaluate(() => beatState.card), null, 'a generated answer is coming: prepared-answer mode ends');
  await page.deliver([{ ...HIT, fired_on: 'final' }]);
  assert.deepEqual(await page.evaluate(() => [beatState.card?.id, beatState.beatIndex]), ['card-7', 0]);
  assert.equal((await answers(page)).filter((a) => a.deck).length, 1, 'painted once');
  assert.ok(await page.evaluate(() => logBuffer.some((e) => e.level === 'deck' && e.text === 'deck_hit card=card-7 (final) — already painted, ignoring duplicate')));

  await page.clock.fastForward(31000);
  await page.deliver([HIT]);
  const later = await answers(page);
  assert.equal(later.filter((a) => a.deck === 'card-7').length, 2, 'asked again after the window: painted again');
  assert.equal(later[0].topic[0], 'Q2. Query speed');
  assert.equal(await page.evaluate(() => shared.sessionSummary.answerChars), 2 * CARD.full_answer_md.length);
});

test('cards without beats are ignored; without an answer the beats are still followed; a continuation does not repeat the answer', async () => {
  const page = await deckPage();
  await page.deliver([{ type: 'deck_hit', card: { id: 'x', beats: [] } }, { type: 'deck_hit', card: 'str' }, { type: 'deck_hit' }]);
  assert.equal(await page.evaluate(() => [beatState.card, stream.children.length].join()), ',0');
  assert.equal(await page.evaluate(() => logBuffer.filter((e) => e.text.startsWith('deck_hit missing card.beats — ignoring')).length), 3);

  await page.deliver([{ type: 'deck_hit', card: { ...CARD, id: 'beats-only', full_answer_md: '   ' } }]);
  assert.deepEqual(await page.evaluate(() => [beatState.card.id, stream.children.length]), ['beats-only', 0]);

  await page.deliver([HIT, { type: 'ai_start', mode: 'continuation' }, { type: 'ai_delta', text: 'More after the card.' }]);
  const body = await page.evaluate(() => { flushHeldText(); return shared.currentBlock.querySelector('.body').textContent; });
  assert.equal(body.split('Keep S3 exports').length - 1, 1, 'the prepared answer shows once');
  assert.ok(body.endsWith('More after the card.'));
  assert.equal(await page.evaluate(() => beatState.card.id), 'card-7', 'a continuation keeps the card');
});

test('beat matching by table: similarity of word pairs and equal tail words', async () => {
  const page = await deckPage();
  const rows = [
    ['First I look at the query plan.', 'First I look at the query plan', 1],
    ['plan', 'Plan!', 1],
    ['plan', 'query', 0],
    ['a b c d', 'a b x d', 1 / 5],
    ['', 'anything', 0],
    ["don't stop-now", "DON'T stop-now", 1],
  ];
  const sims = await page.evaluate((rs) => rs.map(([a, b]) => beatSimilarity(beatTokens(a), beatTokens(b))), rows);
  assert.deepEqual(sims, rows.map((r) => r[2]));
  const tails = [
    ['we fixed the bean', 'it was the bad bean', 3, 1],
    ['and so the bad bean', 'it was the bad bean', 3, 3],
    ['bean', 'the bad bean', 3, 0],
    ['x the bad bean', 'the bad bean', 2, 2],
  ];
  const got = await page.evaluate((rs) => rs.map(([a, b, n]) => beatTailMatches(beatTokens(a), beatTokens(b), n)), tails);
  assert.deepEqual(got, tails.map((r) => r[3]));
});

test('own speech moves the beats: edit_sim, tail_words, the debounce, the last beat held; the overlay follows', async () => {
  const page = await deckPage({ storage: { 'hud-beat-overlay': '1' }, paused: true });
  const start = (await engine.received()).length;
  await page.feed([HIT]);
  await page.clock.runFor(50);
  const overlay = () => page.evaluate(() => ({
    shown: !byId('beatMode').hidden, body: document.body.classList.contains('beat-mode-on'), text: byId('beatText').textContent,
    cls: byId('beatText').className, kind: byId('beatKind').textContent, idx: byId('beatIndex').textContent,
    est: byId('beatEstSeconds').textContent, dots: [...byId('beatProgress').children].map((d) => d.className),
    badge: byId('beatSimulatedBadge').hidden ? null : byId('beatSimulatedLabel').textContent,
  }));
  assert.deepEqual(await overlay(), { shown: true, body: true, text: 'First I look at the query plan.', cls: 'beat-text beat-text-kind-opener',
    kind: 'opener', idx: '1/4', est: '~3s', dots: ['beat-dot active', 'beat-dot', 'beat-dot', 'beat-dot'], badge: 'simulated: the 40 ms figure' });

  await page.feed([me('first i look at the query plan', false)]);
  await page.clock.runFor(100);
  await page.feed([me('Then the index must match the filter.', true)]); // 100 ms later: inside the debounce
  assert.equal(await page.evaluate(() => beatState.beatIndex), 1);
  await page.clock.runFor(150);
  await page.feed([me('so yes, the index must match the filter')]); // similarity 5/8 ≥ 0.6
  await page.clock.runFor(300);
  await page.feed([me('and we shall not trust the bad bean')]); // tail: trust the bad bean ↔ the bad bean … 3 equal
  await page.clock.runFor(300);
  await page.feed([me('close it out')]);
  await page.clock.runFor(300);
  await page.feed([me('close it out')]); // the last beat stays
  await page.clock.runFor(50);
  assert.deepEqual(await overlay(), { shown: true, body: true, text: 'Close it out.', cls: 'beat-text beat-text-kind-close', kind: 'close',
    idx: '4/4', est: '', dots: ['beat-dot spoken', 'beat-dot spoken', 'beat-dot spoken', 'beat-dot active'], badge: 'simulated: the 40 ms figure' });
  await waitFor('three advances on the socket', async () => (await page.sentSince(start)).length >= 3);
  const sent = await page.sentSince(start);
  assert.deepEqual(sent.map(({ elapsed_since_deck_hit_ms: t, ...m }) => [m, typeof t]), [
    [{ type: 'beat_advance', card_id: 'card-7', beat_index: 1, matched_via: 'edit_sim', match_score: 1 }, 'number'],
    [{ type: 'beat_advance', card_id: 'card-7', beat_index: 2, matched_via: 'edit_sim', match_score: 0.625 }, 'number'],
    [{ type: 'beat_advance', card_id: 'card-7', beat_index: 3, matched_via: 'tail_words', match_score: 3 }, 'number'],
  ]);
  assert.deepEqual(Object.keys((await page.sentSince(start))[0]),
    ['type', 'card_id', 'beat_index', 'matched_via', 'match_score', 'elapsed_since_deck_hit_ms']);
});

test('Space with the overlay shown ejects with beat_manual_eject and the miss pill; without the overlay Space keeps its roles', async () => {
  const page = await deckPage({ storage: { 'hud-beat-overlay': '1' }, paused: true });
  const start = (await engine.received()).length;
  await page.evaluate(() => { window.__otherSpace = 0; document.addEventListener('keydown', (e) => { if (e.code === 'Space') window.__otherSpace++; }); });
  await page.feed([HIT]);
  await page.clock.runFor(1200);
  await page.keyboard.press('Space');
  const r = await page.evaluate(() => ({ card: beatState.card, shown: !byId('beatMode').hidden, body: document.body.classList.contains('beat-mode-on'),
    pill: byId('missModePill')?.textContent ?? null, other: window.__otherSpace }));
  assert.deepEqual(r, { card: null, shown: false, body: false, pill: '🎤 miss mode', other: 0 });
  await waitFor('the eject on the socket', async () => (await page.sentSince(start)).length === 1);
  const [eject] = await page.sentSince(start);
  assert.deepEqual(Object.keys(eject), ['type', 'card_id', 'beat_index_at_eject', 'elapsed_since_deck_hit_ms']);
  assert.deepEqual([eject.type, eject.card_id, eject.beat_index_at_eject], ['beat_manual_eject', 'card-7', 0]);
  assert.ok(eject.elapsed_since_deck_hit_ms >= 1200 && Number.isInteger(eject.elapsed_since_deck_hit_ms));
  await page.clock.runFor(3500 + 400 + 10);
  assert.equal(await page.evaluate(() => byId('missModePill')), null, 'the pill fades and goes');

  const plain = await deckPage();
  await plain.evaluate(() => { window.__otherSpace = 0; document.addEventListener('keydown', (e) => { if (e.code === 'Space') window.__otherSpace++; }); });
  await plain.deliver([HIT]);
  await plain.keyboard.press('Space');
  assert.deepEqual(await plain.evaluate(() => [beatState.card?.id, window.__otherSpace]), ['card-7', 1]);
});

test('beat settings: read through read_env, brought onto the sliders\' grid, tuned live, reset to what was read', async () => {
  // the settings are read at start-up: the reply is in place before the page loads
  const page = await deckPage({ setup: "window.__bridge.reply('read_env', '0.83 strict');" });
  await waitFor('the settings read', () => page.evaluate(() => logBuffer.some((e) => e.text.startsWith('beat env loaded: '))));
  const keys = (await page.calls('read_env')).map((a) => a.key).filter((k) => k.startsWith('SVC_BEAT_'));
  assert.deepEqual(keys, ['SVC_BEAT_EDIT_SIM_MIN', 'SVC_BEAT_TAIL_WORDS', 'SVC_BEAT_TAIL_MATCH_MIN', 'SVC_BEAT_ADVANCE_DEBOUNCE_MS', 'SVC_BEAT_MISS_PILL_MS']);
  // "0.83 strict": 0.83 for the similarity, 0 (leading integer) for the others, then each onto its slider
  const env = () => page.evaluate(() => ({ ...BEAT_ENV }));
  const labels = () => page.evaluate(() => ['beatEditSimLabel', 'beatTailWordsLabel', 'beatTailMatchLabel', 'beatDebounceLabel', 'beatMissPillLabel']
    .map((id) => byId(id).textContent));
  assert.deepEqual(await env(), { EDIT_SIM_MIN: 0.85, TAIL_WORDS: 2, TAIL_MATCH_MIN: 1, ADVANCE_DEBOUNCE_MS: 50, MISS_PILL_MS: 1500 });
  assert.deepEqual(await labels(), ['0.85', '2', '1', '50ms', '1500ms']);

  await page.evaluate(() => { byId('settingsPanel').hidden = false; byId('beatTuningDetails').open = true; });
  await page.locator('#beatTailWordsSlider').fill('5');
  await page.locator('#beatDebounceSlider').fill('400');
  assert.deepEqual(await env(), { EDIT_SIM_MIN: 0.85, TAIL_WORDS: 5, TAIL_MATCH_MIN: 1, ADVANCE_DEBOUNCE_MS: 400, MISS_PILL_MS: 1500 });
  assert.deepEqual((await labels()).slice(1, 4), ['5', '1', '400ms']);
  await page.click('#beatTuneResetBtn');
  assert.deepEqual(await env(), { EDIT_SIM_MIN: 0.85, TAIL_WORDS: 2, TAIL_MATCH_MIN: 1, ADVANCE_DEBOUNCE_MS: 50, MISS_PILL_MS: 1500 });
  assert.ok(await page.evaluate(() => logBuffer.some((e) => e.text.startsWith('beat tuner reset to boot: {"EDIT_SIM_MIN":0.85'))));
});
