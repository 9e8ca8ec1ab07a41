// Blocks of the answer stream: structure, prompt headers, placement, ageing and the cap, scrolling,
// cards, provisional cards and topic headings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud, pauseClockSoon } from './helpers/hud.mjs';

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

// `oldestFirst` turns newest-on-top off, as the glance reader's order switch does.
async function pausedPage({ oldestFirst = false, ...opts } = {}) {
  const page = await hud.open(opts);
  if (oldestFirst) await page.evaluate(() => { shared.reverseFlow = false; applyFlowDirection(); });
  await pauseClockSoon(page);
  return page;
}

test('a block: body first, prompt header after, raw prompt kept', async () => {
  const page = await pausedPage();
  const r = await page.evaluate(() => {
    const a = newBlock('response', '[SPK1] what is X [SPK1] and Y');
    const b = newBlock('response', 'second');
    return {
      kinds: [a, b].map((x) => x.className.replace(/ (fresh|aged-\d)/g, '')),
      children: [...a.children].map((e) => e.className), q: a.dataset.q, current: shared.currentBlock === b,
    };
  });
  assert.deepEqual(r, { kinds: ['block response', 'block active response'], children: ['body', 'prompt', 'skim-here'],
    q: '[SPK1] what is X [SPK1] and Y', current: true });
});

test('prompt headers and block kinds', async () => {
  const page = await pausedPage();
  const cases = [
    ['[SPK1] what is X [SPK1] and Y', '❯ [INTERVIEWER] and Y'],
    ['  [spk0]   tell me about it  ', '❯ [ME] tell me about it'],
    ['[SPK1] [SPK1] repeated', '❯ [INTERVIEWER] repeated'],
    ['before [SPK1] only one', '❯ before [INTERVIEWER] only one'],
    ['plain question', '❯ plain question'],
    ['', null],
    ['   ', null],
  ];
  const got = await page.evaluate((rows) => rows.map(([p]) => newBlock('response', p).querySelector('.prompt')?.textContent ?? null), cases);
  assert.deepEqual(got, cases.map((c) => c[1]));
  const kinds = await page.evaluate(() => [['transcript', 'a prompt'], ['"><img src=x>', 'p'], [undefined, undefined]]
    .map(([k, p]) => newBlock(k, p)).map((b) => [b.className.replace(/ (active|fresh|aged-\d)/g, ''), !!b.querySelector('.prompt')]));
  assert.deepEqual(kinds, [['block transcript', false], ['block response', true], ['block response', false]]);
});

test('newest on top: the 201st block removes the oldest; ages run 1 to 4; fresh fades after 800 ms', async () => {
  const page = await pausedPage();
  const r = await page.evaluate(() => {
    for (let i = 0; i < 201; i++) newBlock('response', 'q' + i);
    const blocks = [...stream.children];
    const age = (b) => (b.className.match(/aged-\d/) || ['-'])[0];
    return { n: blocks.length, first: blocks[0].dataset.q, last: blocks.at(-1).dataset.q,
      ages: blocks.slice(0, 7).map(age), oldAges: new Set(blocks.slice(5).map(age)).size,
      freshBefore: blocks.filter((b) => b.classList.contains('fresh')).length };
  });
  assert.deepEqual(r, { n: 200, first: 'q200', last: 'q1', ages: ['-', 'aged-1', 'aged-2', 'aged-3', 'aged-4', 'aged-4', 'aged-4'],
    oldAges: 1, freshBefore: 200 });
  await page.clock.runFor(800);
  const fresh = await page.evaluate(() => [...stream.querySelectorAll('.fresh')].map((b) => b.dataset.q));
  assert.deepEqual(fresh, ['q200']);
});

test('oldest on top: blocks are appended, never aged or capped', async () => {
  const page = await pausedPage({ oldestFirst: true });
  const r = await page.evaluate(() => {
    for (let i = 0; i < 205; i++) newBlock('response', 'q' + i);
    return { n: stream.children.length, first: stream.firstElementChild.dataset.q,
      marked: stream.querySelectorAll('.fresh, .aged-1, .aged-2, .aged-3, .aged-4').length,
      reverseClass: stream.classList.contains('reverse') };
  });
  assert.deepEqual(r, { n: 205, first: 'q0', marked: 0, reverseClass: false });
});

// What a new answer's start and first text change in the older blocks, through the dispatcher as
// the engine's messages reach it: nothing in a block whose age stays, only classes in those whose
// age changes. No block is a compositing layer of its own, and the new answer's pulse fades its
// colours, not its opacity (an opacity animation is run as a layer): where the window is composited
// on the CPU, each layer with painted content costs every frame more than the rest of the window.
test('newest on top, a new answer: no block or pulse is a layer of its own; only blocks whose age changes are touched', async () => {
  const page = await pausedPage();
  const answer = (i) => page.evaluate((n) => {
    handleMessage(JSON.stringify({ type: 'ai_start', prompt: 'question ' + n }));
    handleMessage(JSON.stringify({ type: 'ai_delta', text: 'answer ' + n + ' in a few words\n\n' }));
  }, i);
  for (let i = 0; i < 7; i++) {
    await answer(i);
    await page.clock.runFor(50);
    await page.evaluate(() => handleMessage(JSON.stringify({ type: 'ai_done', latencyMs: 700 })));
  }
  await page.clock.runFor(1000);
  await page.evaluate(() => {
    window.__touched = [];
    new MutationObserver((records) => window.__touched.push(...records.map((m) => {
      const block = m.target === stream ? null : m.target.closest('#stream > .block');
      return { block, what: m.type === 'attributes' ? m.attributeName : m.type };
    }))).observe(stream, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await answer(7);
  await page.clock.runFor(50);
  const r = await page.evaluate(() => {
    const blocks = [...stream.children];
    const touched = blocks.map((b) => [...new Set(window.__touched.filter((t) => t.block === b).map((t) => t.what))].join());
    return {
      text: blocks[0].querySelector('.body').textContent.trim(),
      added: window.__touched.filter((t) => t.block === null).length,
      touched: touched.slice(1),
      layers: blocks.map((b) => getComputedStyle(b).willChange),
      opacity: blocks.map((b) => getComputedStyle(b).opacity),
      // the new answer's pulse (the one before it may not have ended yet)
      pulse: document.getAnimations().filter((a) => a.effect.pseudoElement === '::after')
        .map((a) => ({
          block: blocks.indexOf(a.effect.target),
          layer: getComputedStyle(a.effect.target, '::after').willChange,
          animates: [...new Set(a.effect.getKeyframes().flatMap((k) => Object.keys(k)))]
            .filter((p) => !['offset', 'computedOffset', 'easing', 'composite'].includes(p)).sort(),
          shows: getComputedStyle(a.effect.target, '::after').borderLeftColor !== 'rgba(0, 0, 0, 0)',
        })).filter((p) => p.block === 0),
    };
  });
  assert.deepEqual(r, {
    text: 'answer 7 in a few words',
    added: 1,
    touched: ['class', 'class', 'class', 'class', '', '', ''],
    layers: Array(8).fill('auto'),
    opacity: ['1', '0.68', '0.48', '0.34', '0.24', '0.24', '0.24', '0.24'],
    pulse: [{ block: 0, layer: 'auto', animates: ['backgroundColor', 'borderLeftColor'], shows: true }],
  });
});

async function fillTall(page, n) {
  await page.evaluate((count) => {
    for (let i = 0; i < count; i++) {
      newBlock('response', 'q' + i);
      appendToken('line\n\n'.repeat(8));
      finishAnswer({});
    }
  }, n);
  await page.clock.runFor(20);
}

test('scrolling: a reader far from the edge is not moved by new transcript blocks; a new answer is brought to the top', async () => {
  const page = await pausedPage({ oldestFirst: true });
  await fillTall(page, 12);
  const away = await page.evaluate(() => { stream.scrollTo({ top: 0, behavior: 'instant' }); updateFollowState(); return userIsFollowing; });
  assert.equal(away, false);
  await page.evaluate(() => newBlock('transcript'));
  await page.clock.runFor(5);
  assert.equal(await page.evaluate(() => stream.scrollTop), 0, 'transcript block leaves the viewport alone');
  await page.evaluate(() => { logBuffer.length = 0; newBlock('response', 'new one'); });
  await page.clock.runFor(5);
  const r = await page.evaluate(() => {
    // The newest block sits at the bottom: its top comes to the top of the column, or as close as
    // the column can scroll.
    const blockTop = stream.scrollTop + shared.currentBlock.getBoundingClientRect().top - stream.getBoundingClientRect().top;
    const want = Math.min(blockTop, stream.scrollHeight - stream.clientHeight);
    return { off: Math.abs(stream.scrollTop - want), moved: stream.scrollTop > 0, following: userIsFollowing,
      log: logBuffer.filter((e) => e.level === 'scroll').map((e) => e.text) };
  });
  assert.ok(r.off < 1 && r.moved, JSON.stringify(r));
  assert.equal(r.following, true);
  assert.deepEqual(r.log, ['answer→top {"blockCount":13,"reverse":false}']);
});

test('scrolling, newest on top: a new answer brings the column back to the top even for a reader far below', async () => {
  const page = await pausedPage();
  await fillTall(page, 12);
  await page.evaluate(() => { stream.scrollTo({ top: 900, behavior: 'instant' }); updateFollowState(); });
  await page.evaluate(() => newBlock('transcript'));
  await page.clock.runFor(5);
  const kept = await page.evaluate(() => stream.scrollTop);
  await page.evaluate(() => newBlock('response', 'newest'));
  await page.clock.runFor(5);
  const r = await page.evaluate(() => ({
    aligned: Math.abs(shared.currentBlock.getBoundingClientRect().top - stream.getBoundingClientRect().top) < 1,
    following: userIsFollowing, first: stream.firstElementChild === shared.currentBlock }));
  assert.ok(kept > 100, `a transcript block does not move a reader who looked away (${kept})`);
  assert.deepEqual(r, { aligned: true, following: true, first: true });
});

test('scrolling: layout numbers are logged only while hud-scroll-log-layout is 1', async () => {
  const page = await pausedPage({ storage: { 'hud-scroll-log-layout': '1' } });
  await page.evaluate(() => { newBlock('response', 'q'); });
  await page.clock.runFor(5);
  const text = await page.evaluate(() => logBuffer.filter((e) => e.level === 'scroll').at(-1).text);
  assert.match(text, /^answer→top \{"blockCount":1,"reverse":true,"scrollTop":\d+,"blockOffsetTop":\d+,"blockHeight":\d+,"streamHeight":\d+\}$/);
});

test('scrolling: streaming text never moves a reader who looked away', async () => {
  const page = await pausedPage();
  await fillTall(page, 12);
  await page.evaluate(() => { newBlock('response', 'live'); });
  await page.clock.runFor(5);
  await page.evaluate(() => { stream.scrollTo({ top: 400, behavior: 'instant' }); updateFollowState(); });
  for (let i = 0; i < 5; i++) {
    await page.evaluate(() => appendToken('more text\n\n'));
    await page.clock.runFor(100);
  }
  const r = await page.evaluate(() => ({ following: userIsFollowing, top: stream.scrollTop }));
  assert.equal(r.following, false);
  assert.ok(r.top > 300, `still away from the top: ${r.top}`);
});

test('clearing the stream forgets the block, its text and render state', async () => {
  const page = await pausedPage();
  const r = await page.evaluate(() => {
    newBlock('response');
    appendToken('some text\n\nmore');
    flushCoalesced(true);
    clearStream();
    const { committedLen, committedHTML, cleaned, cleanSrcLen, cleanInCode, fenceParity, target } = blockRenderState;
    return { children: stream.children.length, block: shared.currentBlock, raw: shared.currentBlockRaw,
      state: { committedLen, committedHTML, cleaned, cleanSrcLen, cleanInCode, fenceParity, target } };
  });
  assert.deepEqual(r, { children: 0, block: null, raw: '',
    state: { committedLen: 0, committedHTML: '', cleaned: '', cleanSrcLen: 0, cleanInCode: false, fenceParity: 0, target: null } });
});

test('text with no open block opens an answer block', async () => {
  const page = await pausedPage();
  await page.evaluate(() => appendToken('orphan text'));
  await page.clock.runFor(20);
  const r = await page.evaluate(() => ({ n: stream.children.length, cls: shared.currentBlock.className.replace(/ fresh/, ''), text: shared.currentBlock.textContent }));
  assert.deepEqual(r, { n: 1, cls: 'block active response', text: 'orphan text' });
});

// the glance reader's anchors between the cards are not cards
const cardsOf = (page) => page.evaluate(() => [...shared.currentBlock.querySelectorAll('.raw-cards > :not(.skim-anchor)')].map((e) => ({
  cls: e.className, text: e.textContent, style: e.getAttribute('style'), idx: e.dataset.idx ?? null,
})));

test('provisional cards are replaced by their final cards; leftovers are dropped when any card arrived', async () => {
  const page = await pausedPage();
  await page.evaluate(() => {
    newBlock('response', 'Q');
    appendToken('streamed prose first');
    flushCoalesced(true);
    for (const i of [0, 1, 2]) { paintProvisionalCard(shared.currentBlock, i, 'prov ' + i); paintProvisionalCard(shared.currentBlock, i, ' more'); }
    dropProvisionalCard(shared.currentBlock, 0);
    appendCardToBlock(shared.currentBlock, { type: 'story', a: 'Final zero' });
    dropProvisionalCard(shared.currentBlock, 1);
    appendCardToBlock(shared.currentBlock, { type: 'code', a: 'Final one', code: { src: 'x = 1' } });
  });
  const mid = await cardsOf(page);
  assert.deepEqual(mid.map((c) => [c.cls, c.text]), [
    ['card card-provisional', 'prov 2 more'], ['card', 'Final zero'], ['card', 'Final one\nx = 1']]);
  const r = await page.evaluate(() => {
    const block = shared.currentBlock;
    finishAnswer({ topic: 'Caching — keys · expiry · eviction', cards_count: 2 });
    return { types: [...block.querySelectorAll('.card')].map((c) => [c.dataset.type, c.dataset.hasCode ?? null]),
      prov: block.dataset.provPainted, prose: block.textContent.includes('streamed prose first') };
  });
  assert.deepEqual(r, { types: [['story', null], ['code', '1']], prov: '1', prose: false });
});

test('provisional cards whose cards never come become the final cards at full opacity', async () => {
  const page = await pausedPage();
  await page.evaluate(() => {
    newBlock('response');
    paintProvisionalCard(shared.currentBlock, 0, 'first text');
    paintProvisionalCard(shared.currentBlock, undefined, ' joined');
    paintProvisionalCard(shared.currentBlock, 1, 'second text');
    paintProvisionalCard(shared.currentBlock, 1, '');
    finishAnswer({});
  });
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#stream .block')[0].querySelectorAll('.raw-cards > :not(.skim-anchor)')]
    .map((e) => [e.className, e.textContent, e.getAttribute('style')])), [
    ['card', 'first text joined', 'margin: 14px 0px 0px;'],
    ['card', 'second text', 'margin: 14px 0px 0px;'],
  ]);
});

test('topic headings are numbered page-wide, one per block, with keywords', async () => {
  const page = await pausedPage();
  const r = await page.evaluate(() => {
    logBuffer.length = 0;
    const a = newBlock('response');
    appendCardToBlock(a, { a: 'x' });
    prependTopicToBlock(a, 'Caching — keys · expiry · eviction');
    prependTopicToBlock(a, 'Second topic — ignored');
    const b = newBlock('response');
    appendCardToBlock(b, { a: 'y' });
    prependTopicToBlock(b, 'Sharding – a · b · c · d · e');
    const c = newBlock('response');
    appendCardToBlock(c, { a: 'z' });
    prependTopicToBlock(c, 'No dash here');
    prependTopicToBlock(newBlock('response'), '');
    const head = (blk) => [...blk.querySelectorAll('.raw-cards > :not(.skim-anchor)')].slice(0, 2).map((e) => [e.tagName, e.className, e.textContent]);
    return { a: head(a), b: head(b), c: head(c), logs: logBuffer.filter((e) => e.level === 'cards').map((e) => e.text) };
  });
  assert.deepEqual(r.a, [['H1', 'topic', 'Q1. Caching'], ['DIV', 'topic-keywords', 'Keywords: keys · expiry · eviction']]);
  assert.deepEqual(r.b, [['H1', 'topic', 'Q2. Sharding'], ['DIV', 'topic-keywords', 'Keywords: a · b · c · d · e']]);
  assert.deepEqual(r.c, [['H1', 'topic', 'Q3. No dash here'], ['DIV', 'card', 'z']]);
  assert.deepEqual(r.logs, [
    'thin keyword strip {"q":1,"n":3,"hasDash":true,"mode":"strip","topic":"Caching — keys · expiry · eviction"}',
    'thin keyword strip {"q":3,"n":0,"hasDash":false,"mode":"no-dash","topic":"No dash here"}',
  ]);
});

test('an answer of streamed prose only gets no topic heading and keeps its prose', async () => {
  const page = await pausedPage();
  const r = await page.evaluate(() => {
    const block = newBlock('response');
    appendToken('Just prose.');
    finishAnswer({ topic: 'Topic — a · b', latencyMs: 950 });
    return { topic: block.querySelectorAll('.topic').length, text: block.querySelector('.body').textContent,
      meta: block.querySelector('.meta').textContent };
  });
  assert.deepEqual(r, { topic: 0, text: 'Just prose.', meta: '950ms' });
});

test('a block without a body takes no cards, provisional text or topic', async () => {
  const page = await pausedPage();
  const r = await page.evaluate(() => {
    const bare = document.createElement('div');
    bare.className = 'block';
    return [appendCardToBlock(bare, { a: 'x' }), paintProvisionalCard(bare, 0, 'y'), prependTopicToBlock(bare, 'T — a'),
      ensureProseContainer(bare), bare.innerHTML].map((v) => v ?? null);
  });
  assert.deepEqual(r, [null, null, null, null, '']);
});

test('the mock stream plays a scripted turn through the dispatcher and stops cleanly', async () => {
  const page = await pausedPage();
  await page.evaluate(() => {
    const inner = handleMessage;
    window.handleMessage = (raw) => { (window.__fed ||= []).push(JSON.parse(raw)); return inner(raw); };
    startMock();
  });
  await page.clock.runFor(1200);
  const fed = await page.evaluate(() => window.__fed.map((m) => m.type));
  assert.deepEqual(fed.slice(0, 3), ['transcript', 'ai_start', 'ai_delta']);
  await page.clock.runFor(20000);
  const r = await page.evaluate(() => {
    const types = window.__fed.map((m) => m.type);
    stopMock();
    return { done: types.filter((t) => t === 'ai_done').length, latencies: window.__fed.filter((m) => m.type === 'ai_done').map((m) => m.latencyMs),
      pieces: window.__fed.filter((m) => m.type === 'ai_delta').every((m) => m.text.length <= 8), n: types.length };
  });
  assert.ok(r.done >= 2);
  assert.deepEqual(r.latencies.slice(0, 2), [1820, 2140]);
  assert.ok(r.pieces);
  // the scripted turns render as the engine's would
  const shown = await page.evaluate(() => ({
    answers: [...stream.querySelectorAll('.block.response')].map((b) => b.querySelector('h3')?.textContent ?? null),
    questions: [...transcriptPane.querySelectorAll('.transcript-entry.buyer .txt')].length,
  }));
  assert.ok(shown.answers.length >= 2 && shown.answers.every((h) => h === 'Industry Standard'), JSON.stringify(shown));
  assert.ok(shown.questions >= 2);
  await page.clock.runFor(5000);
  assert.equal(await page.evaluate(() => window.__fed.length), r.n, 'nothing fed after stopMock');
});
