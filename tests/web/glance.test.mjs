// The glance reader and newest-on-top under Playwright's fake clock: the word windows step by step,
// hold and take-over, loop, pins from the here-button and from anchors clicked as a person would,
// anchors kept across the streamed repaints of a long answer, noise removal, stored settings, keys.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud, pauseClockSoon } from './helpers/hud.mjs';

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

const STEP_MS = 2400; // 6 words at 150 wpm

async function reader(storage = {}) {
  const page = await hud.open({ offline: true, storage: { 'hud-speed': 'fast', ...storage } });
  await pauseClockSoon(page);
  return page;
}

const strip = (page) => page.evaluate(() => [...byId('skim').querySelectorAll('span')].map((s) => s.textContent).join(' '));
const centre = (page) => page.evaluate(() => byId('skim').querySelector('.w-center')?.textContent ?? null);
const words = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => 'w' + (from + i)).join(' ');

// An answer through the dispatcher, as the engine streams it.
async function answer(page, text, { done = true, prompt = 'q' } = {}) {
  await page.evaluate(([t, d, p]) => {
    handleMessage(JSON.stringify({ type: 'ai_start', prompt: p }));
    handleMessage(JSON.stringify({ type: 'ai_delta', text: t }));
    flushHeldText();
    if (d) handleMessage(JSON.stringify({ type: 'ai_done', latencyMs: 1500 }));
  }, [text, done, prompt]);
}

async function steps(page, n) {
  const seen = [];
  for (let i = 0; i < n; i++) {
    await page.clock.runFor(STEP_MS);
    seen.push(await strip(page));
  }
  return seen;
}

test('20 words, window 6: 0-5, 6-11, 12-17, 18-19, the final window 14-19, then loop, stay, or the held answer', async () => {
  const twenty = words(0, 19);
  const looping = await reader();
  await answer(looping, twenty);
  assert.deepEqual(await steps(looping, 6), [words(0, 5), words(6, 11), words(12, 17), words(18, 19), words(14, 19), words(0, 5)]);
  assert.equal(await centre(looping), 'w3');

  const staying = await reader({ 'hud-skim-loop': '0' });
  await answer(staying, twenty);
  assert.deepEqual((await steps(staying, 7)).slice(4), [words(14, 19), words(14, 19), words(14, 19)]);

  const held = await reader();
  await answer(held, twenty, { prompt: 'first' });
  await steps(held, 1);
  await answer(held, 'Brand new answer arrives here.', { prompt: 'second' });
  const latest = () => held.evaluate(() => [byId('latestBtn').textContent, byId('latestBtn').hidden]);
  // the lit here-button is the block on screen: the held-over one, then the answer taken at its end
  const lit = () => held.evaluate(() => [...stream.querySelectorAll('.skim-here.skim-active')].map((b) => b.parentElement.dataset.q));
  assert.deepEqual(await latest(), ['⤴ new answer', false]);
  assert.deepEqual(await steps(held, 4), [words(6, 11), words(12, 17), words(18, 19), words(14, 19)]);
  assert.deepEqual(await lit(), ['first']);
  assert.deepEqual(await steps(held, 1), ['Brand new answer arrives here.']);
  assert.deepEqual(await latest(), ['⤴ latest', true]);
  assert.deepEqual(await lit(), ['second']);
});

// A speculative draft through the dispatcher, as the engine streams it.
async function draft(page, id, text) {
  await page.evaluate(([d, t]) => {
    handleMessage(JSON.stringify({ type: 'answer.draft.start', draftId: d, triggerText: 'q' }));
    handleMessage(JSON.stringify({ type: 'answer.draft.token', draftId: d, delta: t }));
  }, [id, text]);
}

test('a draft is read from its first word after the reader idled, and an answer on screen is finished first', async () => {
  const idle = await reader();
  await steps(idle, 3);  // nothing to read yet
  await draft(idle, 'd1', words(0, 19));
  assert.deepEqual(await steps(idle, 2), [words(0, 5), words(6, 11)]);

  const reading = await reader();
  await answer(reading, 'a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 a13 a14');
  assert.deepEqual(await steps(reading, 1), ['a0 a1 a2 a3 a4 a5']);
  await draft(reading, 'd2', words(0, 19));
  assert.equal(await reading.evaluate(() => byId('latestBtn').textContent), '⤴ new answer');
  assert.deepEqual(await steps(reading, 4), ['a6 a7 a8 a9 a10 a11', 'a12 a13 a14', 'a9 a10 a11 a12 a13 a14', words(0, 5)]);
});

test('hold off, the latest button, and an answer whose first words come after a step', async () => {
  const noHold = await reader({ 'hud-skim-hold': '0' });
  await answer(noHold, words(0, 19));
  await steps(noHold, 1);
  await answer(noHold, 'Second answer right away.');
  assert.equal(await strip(noHold), '', 'the reader starts over at once');
  assert.deepEqual(await steps(noHold, 1), ['Second answer right away.']);

  const pressed = await reader();
  await answer(pressed, words(0, 19));
  await steps(pressed, 1);
  await answer(pressed, 'Taken when pressed.');
  await pressed.evaluate(() => { byId('settingsPanel').hidden = false; byId('settingsPanel').querySelector('[data-pane=reading]').hidden = false; });
  await pressed.click('#latestBtn');
  assert.equal(await strip(pressed), 'Taken when pressed.');

  const late = await reader();
  await late.evaluate(() => handleMessage(JSON.stringify({ type: 'ai_start', prompt: 'slow engine' })));
  await steps(late, 2); // steps that find no words keep the reset
  await late.evaluate(() => { handleMessage(JSON.stringify({ type: 'ai_delta', text: 'First words finally arrive now, in order.' })); flushHeldText(); });
  assert.deepEqual(await steps(late, 1), ['First words finally arrive now, in']);
});

test('an idle reader with no answer changes nothing on its steps, and still reads the first answer from word 0', async () => {
  const page = await reader();
  await page.evaluate(() => {
    window.__stripChanges = 0;
    new MutationObserver((m) => { window.__stripChanges += m.length; })
      .observe(byId('skim'), { childList: true, subtree: true, characterData: true });
  });
  const skimLogs = () => page.evaluate(() => logBuffer.filter((e) => e.level === 'skim').length);
  const logged = await skimLogs();
  await steps(page, 5);
  assert.deepEqual([await page.evaluate(() => window.__stripChanges), await skimLogs()], [0, logged]);
  await answer(page, words(0, 19));
  assert.deepEqual(await steps(page, 2), [words(0, 5), words(6, 11)]);
  // an answer that goes away is cleared from the strip on the next step, then the steps are idle again
  await page.evaluate(() => clearStream());
  await steps(page, 1);
  assert.equal(await strip(page), '');
  const changes = await page.evaluate(() => window.__stripChanges);
  await steps(page, 3);
  assert.equal(await page.evaluate(() => window.__stripChanges), changes);
});

test('Space pauses the reader on its window and Space again resumes it at the next step', async () => {
  const page = await reader();
  await answer(page, words(0, 19));
  assert.deepEqual(await steps(page, 1), [words(0, 5)]);
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Space');
  assert.deepEqual(await steps(page, 3), [words(0, 5), words(0, 5), words(0, 5)]);
  await page.keyboard.press('Space');
  assert.deepEqual(await steps(page, 2), [words(6, 11), words(12, 17)]);
});

test('noise removal and chrome: headings, labels, code blocks and speaker marks are not read', async () => {
  const page = await reader();
  const rows = [
    ['[SPK1] BUYER: The pattern — Sharding', 'Sharding'],
    ['🎯 The Answer — Architect + Solution + Developer view Caching', 'Caching'],
    ['🏢 Project Reference: billing revamp 2023\nQueues', 'Queues'],
    ['💡 Say This out loud\nBatching', 'Batching'],
    ['⚡ **Fast** path · `O(1)` lookups', 'Fast path O 1 lookups'],
    ['rep : the trade-off - latency', 'latency'],
    ['REPORT: stays', 'REPORT stays'],
  ];
  const got = await page.evaluate((rs) => rs.map(([raw]) => normalizeForSkim(stripSkimNoise(raw))), rows);
  assert.deepEqual(got, rows.map((r) => r[1]));

  await answer(page, '### Industry Standard\nUse `Redis` for counters.\n\n```js\nconst secret = code();\n```\n\nThen measure.');
  const text = await page.evaluate(() => { skimUpdateQueue(); return skimWords.join(' '); });
  assert.equal(text, 'Use Redis for counters. Then measure.');
});

test('a long answer streamed in many repaints: one anchor per paragraph, kept in place, offsets by words; a click pins there', async () => {
  const page = await reader();
  await page.evaluate(() => handleMessage(JSON.stringify({ type: 'ai_start', prompt: 'long' })));
  const paragraph = (i) => `Paragraph ${i} has exactly six words.\n\n`;
  const firstAnchor = await page.evaluate((p0) => {
    handleMessage(JSON.stringify({ type: 'ai_delta', text: p0 }));
    flushHeldText();
    window.__firstAnchor = stream.querySelector('.skim-anchor');
    return !!window.__firstAnchor;
  }, paragraph(0));
  assert.ok(firstAnchor);
  for (let i = 1; i < 40; i++) {
    // a paragraph in three pieces, each repainted
    await page.evaluate((p) => {
      for (const piece of [p.slice(0, 9), p.slice(9, 20), p.slice(20)]) {
        handleMessage(JSON.stringify({ type: 'ai_delta', text: piece }));
        flushHeldText();
      }
    }, paragraph(i));
  }
  const r = await page.evaluate(() => {
    const body = shared.currentBlock.querySelector('.body');
    const anchors = [...body.querySelectorAll(':scope > .skim-anchor')];
    return {
      n: anchors.length, paragraphs: body.querySelectorAll(':scope > div').length, same: anchors[0] === window.__firstAnchor,
      offsets: anchors.slice(0, 3).map((a) => a.dataset.wordOffset).concat(anchors.at(-1).dataset.wordOffset),
      tip: anchors[2].dataset.tip, eachBeforeItsParagraph: anchors.every((a) => a.nextElementSibling?.tagName === 'DIV'),
      text: body.textContent.startsWith('Paragraph 0'),
    };
  });
  assert.deepEqual(r, { n: 40, paragraphs: 40, same: true, offsets: ['0', '6', '12', '234'], tip: 'Skim from here (word 12)',
    eachBeforeItsParagraph: true, text: true });

  await page.locator('#stream .skim-anchor').nth(2).click();
  assert.equal(await strip(page), 'Paragraph 2 has exactly six words.');
  assert.deepEqual(await page.evaluate(() => [byId('skim').classList.contains('pinned'), skimIdx]), [true, 12]);
  // pinned: later answers do not move it until one opens; then the pin is dropped quietly
  assert.deepEqual(await steps(page, 1), ['Paragraph 3 has exactly six words.']);
  await page.evaluate(() => skimPin(shared.currentBlock, 10000));
  assert.equal(await page.evaluate(() => skimIdx), 239, 'an offset past the words is pulled back to the last word');
});

test('the here-button pins its block from the start, switches the reader on, and lights only its block', async () => {
  const page = await reader({ 'hud-skim-on': '0' });
  await answer(page, 'Older answer text.', { prompt: 'old' });
  await answer(page, 'Newer answer text.', { prompt: 'new' });
  assert.equal(await page.evaluate(() => byId('skim').classList.contains('hidden')), true);
  await page.locator('#stream .block', { hasText: 'Older answer' }).locator('.skim-here').click();
  await page.clock.runFor(20); // the coalesced refresh of the buttons, a frame later
  const r = await page.evaluate(() => ({
    on: !byId('skim').classList.contains('hidden'), stored: localStorage.getItem('hud-skim-on'),
    lit: [...stream.querySelectorAll('.skim-here.skim-active')].map((b) => b.parentElement.dataset.q),
  }));
  assert.deepEqual(r, { on: true, stored: '1', lit: ['old'] });
  assert.equal(await strip(page), 'Older answer text.');
});

test('newest-on-top: the stored choice places the first block; R flips it, ageing follows', async () => {
  const page = await reader({ 'hud-reverse': '0' });
  await answer(page, 'first', { prompt: 'a' });
  await answer(page, 'second', { prompt: 'b' });
  const order = () => page.evaluate(() => [stream.classList.contains('reverse'), [...stream.children].map((b) => b.dataset.q),
    [...stream.children].map((b) => [...b.classList].filter((c) => /^aged-|^fresh$/.test(c)).join(' '))]);
  assert.deepEqual(await order(), [false, ['a', 'b'], ['', '']]);
  await page.keyboard.press('KeyR');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('hud-reverse'), byId('reverseBtn').textContent]), ['1', '↕ newest↑']);
  await answer(page, 'third', { prompt: 'c' });
  const [rev, qs, ages] = await order();
  assert.deepEqual([rev, qs], [true, ['c', 'a', 'b']]);
  assert.deepEqual(ages.map((a) => a.replace('fresh', '').trim()), ['', 'aged-1', 'aged-2']);
});

test('stored settings and keys: rate from the older step time, bad values ignored, [ ] L S, nothing while typing', async () => {
  const rates = [[{ 'hud-skim-wpm': '55' }, 150], [{ 'hud-skim-wpm': '450' }, 150], [{ 'hud-skim-ms': '1300' }, 277],
    [{ 'hud-skim-wpm': '200', 'hud-skim-ms': '1300' }, 200], [{ 'hud-skim-window': '12' }, 150]];
  for (const [storage, want] of rates) {
    const p = await reader(storage);
    assert.deepEqual(await p.evaluate(() => [skimWpm, byId('skimSpeedLabel').textContent, SKIM_WINDOW]), [want, want + ' wpm', 6], JSON.stringify(storage));
    await p.close();
  }
  const page = await reader({ 'hud-skim-window': '3', 'hud-skim-wpm': '400' });
  assert.equal(await page.evaluate(() => skimMs), 450);
  await page.keyboard.press('BracketLeft');
  await page.keyboard.press('BracketLeft');
  await page.keyboard.press('KeyL');
  const r1 = await page.evaluate(() => [skimWpm, localStorage.getItem('hud-skim-wpm'), skimLoop, byId('skim').classList.contains('looping')]);
  assert.deepEqual(r1, [380, '380', false, false]);
  await page.evaluate(() => { const i = document.createElement('input'); i.id = 'typing'; document.body.appendChild(i); });
  await page.focus('#typing');
  await page.keyboard.press('KeyS');
  assert.equal(await page.evaluate(() => skimOn), true, 'S typed into a field does nothing');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('KeyS');
  await page.keyboard.press('BracketRight'); // reader off: the pace keys do nothing
  assert.deepEqual(await page.evaluate(() => [skimOn, byId('skim').classList.contains('hidden'), skimWpm]), [false, true, 380]);

  // widening near the end keeps the window inside the words; the rate stays in words per minute
  await page.keyboard.press('KeyS');
  await answer(page, words(0, 9));
  await page.clock.runFor(450 * 4);
  await page.evaluate(() => setSkimWindow(9));
  assert.deepEqual(await page.evaluate(() => [skimIdx, skimMs]), [1, Math.round(9 / 380 * 60000)]);
});
