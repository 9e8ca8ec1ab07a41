// Streamed answer text under Playwright's fake clock: repaints per frame, the 80 ms floor, pacing
// by speed, the forced flush at the end of an answer, and chunking invariance of the render.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud, PAINT_PROBE, WITHOUT_SKIM_ANCHORS, pauseClockSoon } from './helpers/hud.mjs';

let hud;
before(async () => { hud = await launchHud({ clock: true }); });
after(async () => { await hud.close(); });

// A page whose clock stands still until the test moves it.
async function pausedPage(opts = {}) {
  const page = await hud.open(opts);
  await page.evaluate(PAINT_PROBE);
  await page.evaluate(WITHOUT_SKIM_ANCHORS);
  await pauseClockSoon(page);
  return page;
}

const bodyText = (page) => page.evaluate(() => shared.currentBlock.querySelector('.body').textContent);
const paints = (page) => page.evaluate(() => window.__paints.map((p) => p.t));

test('fast: the first piece paints at once, in its own task; the nine after it are one repaint', async () => {
  const page = await pausedPage();
  const first = await page.evaluate(() => {
    setSpeed('fast');
    newBlock('response', 'Q');
    for (let i = 0; i < 10; i++) appendToken('w' + i + ' ');
    return { paints: window.__paints.length, text: shared.currentBlock.querySelector('.body').textContent };
  });
  assert.deepEqual(first, { paints: 1, text: 'w0' }, 'the first piece is on the page before the task ends');
  await page.clock.runFor(17);
  assert.equal((await paints(page)).length, 1, 'the rest waits for the floor, not just a frame');
  await page.clock.runFor(80);
  const t = await paints(page);
  assert.equal(t.length, 2);
  assert.equal(t[1] - t[0], 80);
  assert.equal(await bodyText(page), 'w0 w1 w2 w3 w4 w5 w6 w7 w8 w9');
});

test('fast: pieces arriving 20 ms after a repaint are painted together 80 ms after it', async () => {
  const page = await pausedPage();
  await page.evaluate(() => { setSpeed('fast'); newBlock('response'); appendToken('a'); });
  await page.clock.runFor(17);
  await page.clock.runFor(20);
  await page.evaluate(() => { appendToken('b'); appendToken('c'); });
  await page.clock.runFor(40);
  assert.equal((await paints(page)).length, 1, 'held back by the floor');
  await page.clock.runFor(200);
  const t = await paints(page);
  assert.equal(t.length, 2);
  assert.equal(t[1] - t[0], 80);
  assert.equal(await bodyText(page), 'abc');
});

test('fast: text inside the floor waits on the floor alone, asking for no frame meanwhile', async () => {
  const page = await pausedPage();
  await page.evaluate(() => { setSpeed('fast'); newBlock('response'); appendToken('a'); });
  await page.clock.runFor(17);
  await page.evaluate(() => {
    window.__frames = 0;
    const request = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (fn) => { window.__frames++; return request(fn); };
  });
  for (const piece of ['b', 'c', 'd']) {
    await page.clock.runFor(20);
    await page.evaluate((p) => appendToken(p), piece);
  }
  await page.clock.runFor(100);
  const t = await paints(page);
  assert.equal(t.length, 2);
  assert.equal(t[1] - t[0], 80);
  assert.equal(await page.evaluate(() => window.__frames), 0, 'frames asked for while the floor held the text');
  assert.equal(await bodyText(page), 'abcd');
});

test('fast: a steady stream repaints at most once per 80 ms and once per frame', async () => {
  const page = await pausedPage();
  await page.evaluate(() => { setSpeed('fast'); newBlock('response'); });
  for (let i = 0; i < 100; i++) {
    await page.evaluate((k) => appendToken('t' + k + ' '), i);
    await page.clock.runFor(10);
  }
  await page.clock.runFor(200);
  const t = await paints(page);
  const gaps = t.slice(1).map((x, i) => x - t[i]);
  assert.ok(Math.min(...gaps) >= 80, `gaps ${gaps}`);
  assert.ok(t.length >= 10 && t.length <= 14, `${t.length} repaints for one second of text`);
  assert.match(await bodyText(page), /^t0 t1 .* t99$/);
});

// The fake clock runs timers to the exact fraction of a millisecond; a browser's real timers cut a
// fractional delay to whole milliseconds.
test('fast, on the real clock: every wake-up with text held repaints it, and repaints keep the floor', async () => {
  const real = await launchHud();
  try {
    const page = await real.open();
    const r = await page.evaluate(async () => {
      setSpeed('fast');
      newBlock('response', 'Q');
      const wakes = [];
      const flush = flushCoalesced;
      window.flushCoalesced = function (...args) {
        const held = pendingTokens.length > 0;
        const before = shared.currentBlockRaw.length;
        const out = flush.apply(this, args);
        wakes.push({ held, painted: shared.currentBlockRaw.length > before, t: performance.now() });
        return out;
      };
      // about 30 pieces a second, jittered so that arrivals do not lock to the frame clock
      await new Promise((done) => {
        let sent = 0;
        const tick = () => {
          appendToken('w' + sent + ' ');
          if (++sent >= 40) setTimeout(done, 300);
          else setTimeout(tick, 33 * (0.5 + Math.random()));
        };
        tick();
        setTimeout(done, 20000);
      });
      window.flushCoalesced = flush;
      const painted = wakes.filter((w) => w.painted).map((w) => w.t);
      return {
        idle: wakes.filter((w) => w.held && !w.painted).length,
        repaints: painted.length,
        minGap: Math.min(...painted.slice(1).map((t, i) => t - painted[i])),
        text: shared.currentBlock.querySelector('.body').textContent,
      };
    });
    assert.equal(r.idle, 0, `wake-ups that found text held and painted nothing (of ${r.repaints} repaints)`);
    assert.ok(r.repaints >= 5, `${r.repaints} repaints`);
    // the page's clock is coarsened to a tenth of a millisecond
    assert.ok(r.minGap >= 79.5, `closest repaints ${r.minGap} ms apart`);
    assert.match(r.text, /^w0 w1 .* w39$/);
  } finally {
    await real.close();
  }
});

for (const [speed, delay] of [['slow', 100], ['med', 40]]) {
  test(`${speed}: the first piece paints at once, each further piece ${delay} ms after the previous`, async () => {
    const page = await pausedPage();
    const t0 = await page.evaluate((s) => {
      setSpeed(s);
      newBlock('response');
      appendToken('p0 ');
      return window.__paints.length === 1 ? performance.now() : NaN;
    }, speed);
    await page.clock.runFor(17);
    await page.evaluate(() => { appendToken('p1 '); appendToken('p2 '); appendToken('p3'); });
    await page.clock.runFor(delay * 3 - 1);
    assert.equal((await paints(page)).length, 3, 'the last piece is not due yet');
    await page.clock.runFor(2);
    const t = await paints(page);
    assert.equal(t[0], t0, 'first piece in the task that brought it');
    assert.deepEqual(t.slice(1).map((x, i) => x - t[i]).slice(1), [delay, delay]);
    const lens = await page.evaluate(() => window.__paints.map((p) => p.len));
    assert.ok(lens.every((l, i) => i === 0 || l > lens[i - 1]), 'one more piece per repaint');
    assert.equal(await bodyText(page), 'p0 p1 p2 p3');
  });
}

test('changing speed is stored, shown and logged', async () => {
  const page = await pausedPage();
  const r = await page.evaluate(() => {
    setSpeed('med');
    setSpeed('nonsense');
    return { stored: localStorage.getItem('hud-speed'), mode: speedMode, label: byId('speedBtn').textContent,
      logs: logBuffer.filter((e) => e.level === 'evt' && e.text.startsWith('speed')).map((e) => e.text) };
  });
  assert.deepEqual(r, { stored: 'med', mode: 'med', label: 'Med', logs: ['speed → med'] });
});

test('the end of an answer paints text still held by the floor, at once, and closes the block', async () => {
  const page = await pausedPage();
  await page.evaluate(() => { setSpeed('fast'); newBlock('response', 'Why?'); appendToken('Because'); });
  await page.clock.runFor(17);
  await page.clock.runFor(10);
  await page.evaluate(() => appendToken(' it scales.'));
  await page.clock.runFor(17);
  const r = await page.evaluate(() => {
    const block = shared.currentBlock;
    finishAnswer({ latencyMs: 1820 });
    return { text: block.querySelector('.body').textContent, meta: block.querySelector('.meta')?.textContent,
      active: block.classList.contains('active'), raw: shared.currentBlockRaw, timer: flushTimer, queued: pendingTokens.length };
  });
  assert.deepEqual(r, { text: 'Because it scales.', meta: '1.8s', active: false, raw: '', timer: null, queued: 0 });
  await page.clock.runFor(300);
  assert.equal((await paints(page)).length, 2, 'no repaint after the end');
});

test('the end of an answer at slow speed shows every queued piece', async () => {
  const page = await pausedPage();
  await page.evaluate(() => { setSpeed('slow'); newBlock('response'); appendToken('one '); });
  await page.clock.runFor(17);
  await page.evaluate(() => { for (const w of ['two ', 'three ', 'four']) appendToken(w); finishAnswer({}); });
  assert.equal(await page.evaluate(() => document.querySelector('#stream .block .body').textContent), 'one two three four');
});

test('latency line formats', async () => {
  const page = await pausedPage();
  const rows = await page.evaluate(() => [950, 1820, 1000, 999.6, undefined, '1820', NaN].map((ms) => {
    newBlock('response');
    endBlock(ms);
    return shared.currentBlock.querySelector('.meta')?.textContent ?? null;
  }));
  assert.deepEqual(rows, ['950ms', '1.8s', '1.0s', '1000ms', null, null, null]);
});

const ANSWERS = [
  // a list that grows item by item inside the tail, a line after it, and a second list
  'Lead line\n- one\n- two **bold**\n- three `x`\nafter the list\n- again\n- and again\n\nend para\nsecond line\n- last',
  '### 🌐 Industry Standard\n- **Token bucket** per key — refill at the rate.\n- Store  counters in Redis.\n\n' +
    '### 💡 Coach\n- **"Start simple."**\n',
  'Intro paragraph with $O(n \\log n)$ cost.\n\n```js\nfunction f(a) {\n\n  return a  *  2; // 🚀 kept\n}\n```\n\n' +
    'After the code.\n\n\n- one\n---\n- two\nTail without newline',
  'Line one\nline two\n\n```\nopen fence never closed\n\nstill code',
  '**Bold** `code` and ✅ emoji.\n\n### Probe next\n- ask about 🤔 scale\n\n___\n\nend',
  // "```x y" is text, not a fence: the block opened above it stays open to the end
  '```\na\n```x y\n\nb\n\n',
  // prose that mentions ``` toggles nothing: the indentation of the code after it survives
  'Use ``` to  open a block.\n\n```py\ndef f():\n    return  1\n```\n\nafter  it\n',
];

test('rendering an answer in any chunking gives the same DOM, anchors included, as rendering it whole', async () => {
  const page = await pausedPage();
  const result = await page.evaluate((answers) => {
    let seed = 7;
    const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
    const render = (text, chunker) => {
      newBlock('response');
      const block = shared.currentBlock;
      for (const [piece, flush] of chunker(text)) {
        appendToken(piece);
        if (flush === 'coalesced') flushCoalesced(true);
        if (flush === 'chunk') { while (pendingTokens.length) flushOneChunk(); }
        if (flush !== 'none') {
          // mid-stream, the incremental DOM equals a one-shot render of the same text
          const fresh = document.createElement('div');
          renderIncrementalStateful(shared.currentBlockRaw, newRenderState(), fresh);
          if (fresh.innerHTML !== withoutSkimAnchors(block.querySelector('.body'))) midMismatches.push(shared.currentBlockRaw);
          // the anchors redone from the first changed paragraph on equal a pass over the whole body
          const body = block.querySelector('.body');
          const whole = body.cloneNode(true);
          for (const a of whole.querySelectorAll('.skim-anchor')) a.remove();
          decorateBodyWithAnchors(whole, block);
          if (whole.innerHTML !== body.innerHTML) anchorMismatches.push(shared.currentBlockRaw);
        }
      }
      finishAnswer({});
      return withoutSkimAnchors(block.querySelector('.body'));
    };
    const whole = (t) => [[t, 'coalesced']];
    const chunks = (t) => {
      const out = [];
      for (let i = 0; i < t.length;) {
        const n = 1 + Math.floor(rand() * 12);
        const r = rand();
        out.push([t.slice(i, i + n), r < 0.4 ? 'coalesced' : r < 0.7 ? 'chunk' : 'none']);
        i += n;
      }
      return out;
    };
    const perChar = (t) => Array.from(t, (c) => [c, 'chunk']);
    const mismatches = [];
    const midMismatches = [];
    const anchorMismatches = [];
    for (const text of answers) {
      const want = render(text, whole);
      const variants = [perChar, chunks, chunks, chunks, chunks];
      variants.forEach((v, i) => { const got = render(text, v); if (got !== want) mismatches.push({ i, text, want, got }); });
    }
    return { mismatches, midMismatches: midMismatches.slice(0, 3), anchorMismatches: anchorMismatches.slice(0, 3) };
  }, ANSWERS);
  assert.deepEqual(result, { mismatches: [], midMismatches: [], anchorMismatches: [] });
});

// Answers whose streamed form is where repaints that touch only the new text go wrong: bold and code
// spans closed by a later delta, list items and code lines that grow in place, headings, escaped
// characters, carriage returns the parser turns into line feeds, a paragraph break whose two line
// feeds come in different deltas.
const STREAMED = [
  ['bold and code across deltas', 'A **bold claim** and `a code span` then more words.\nSecond line & <tags> "quoted" it\'s **open\n\nNext paragraph with **bold** end.'],
  ['a list whose items grow', '- **First** item grows word by word\n- second `x` item\n- third & last item\nafter the list\n\n- new list'],
  ['a code fence', 'Intro:\n\n```js\nconst a = 1;\n\n  return a < b && c; // 🚀  kept\n```\n\nDone   here.'],
  ['headings', '### 💡 Coach\nSay this **now**.\n\n### Probe next\n- ask about scale\n\n### Plain heading grows'],
  ['paragraph breaks', 'one two three\n\nfour five\n\n\nsix seven\n\n'],
  ['carriage returns', 'text\rmid line\n```\nline\r\nnext\r\n```\r\n\r\nend\r'],
];

test('an answer streamed in any chunk sizes renders exactly as its text rendered at once, after every repaint', async () => {
  const page = await pausedPage();
  const result = await page.evaluate((answers) => {
    let seed = 11;
    const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
    // the reference: the whole text so far cleaned and rendered in one go; compared node by node,
    // so a line's text split over two text nodes is a difference too
    const atOnce = (body, raw) => {
      const el = body.cloneNode(false);
      el.innerHTML = renderAnswer(cleanIncremental(raw, newRenderState()));
      return el;
    };
    const shown = (body) => {
      const copy = body.cloneNode(true);
      for (const a of copy.querySelectorAll('.skim-anchor')) a.remove();
      return copy;
    };
    const faults = [];
    const streamAnswer = (name, pieces) => {
      newBlock('response');
      const body = shared.currentBlock.querySelector('.body');
      for (const piece of pieces) {
        appendToken(piece);
        flushCoalesced(true);
        if (!shown(body).isEqualNode(atOnce(body, shared.currentBlockRaw))) {
          faults.push({ name, pieces: pieces.length, at: shared.currentBlockRaw, got: shown(body).innerHTML });
          break;
        }
      }
      finishAnswer({});
    };
    for (const [name, text] of answers) {
      for (let round = 0; round < 6; round++) {
        const pieces = [];
        for (let i = 0; i < text.length;) {
          const n = 1 + Math.floor(rand() * (round < 3 ? 4 : 14));
          pieces.push(text.slice(i, i + n));
          i += n;
        }
        streamAnswer(name, pieces);
      }
      // every cut into two deltas: a "**" or a "\n\n" split between them included
      for (let cut = 1; cut < text.length; cut++) streamAnswer(name, [text.slice(0, cut), text.slice(cut)]);
      streamAnswer(name, Array.from(text));
    }
    return faults.slice(0, 3);
  }, STREAMED);
  assert.deepEqual(result, []);
});

test('a repaint touches only the new text: a word added to a line, a list item or a code line changes that text alone', async () => {
  const page = await pausedPage();
  const r = await page.evaluate(() => {
    newBlock('response');
    const body = shared.currentBlock.querySelector('.body');
    appendToken('First paragraph.\n\nSecond **one**.\n\nThe line');
    flushCoalesced(true);
    const observer = new MutationObserver(() => {});
    observer.observe(body, { childList: true, characterData: true, subtree: true, attributes: true });
    // what one repaint changed: the kind of change and the element it happened in
    const repaint = (text) => {
      appendToken(text);
      flushCoalesced(true);
      return observer.takeRecords().map((m) => {
        const where = m.target.nodeType === Node.TEXT_NODE ? m.target.parentNode : m.target;
        return m.type + ' ' + (where === body ? 'body' : where.localName);
      });
    };
    const line = body.lastElementChild;
    const lineText = line.firstChild;
    const words = [repaint(' being'), repaint(' written & "read"')];
    const sameLine = body.lastElementChild === line && line.firstChild === lineText && line.childNodes.length === 1;
    repaint('\n- item');
    const item = [repaint(' grows'), repaint(' <on>')];
    repaint('\n\n```js\nconst a = 1;');
    const code = [repaint(' // more'), repaint('\nnext line')];
    observer.disconnect();
    return { words, sameLine, item, code };
  });
  assert.deepEqual(r, {
    words: [['characterData div'], ['characterData div']],
    sameLine: true,
    item: [['characterData li'], ['characterData li']],
    code: [['characterData code'], ['characterData code']],
  });
});

test('a code fence open across a blank line stays in the re-rendered tail until it closes', async () => {
  const page = await pausedPage();
  const r = await page.evaluate(() => {
    newBlock('response');
    const body = shared.currentBlock.querySelector('.body');
    const step = (t) => { appendToken(t); flushCoalesced(true); return { committed: blockRenderState.committedLen, html: withoutSkimAnchors(body) }; };
    return [
      step('intro\n\n```js\nconst a = 1;\n\n'),
      step('const b = 2;\n'),
      step('```\n\nafter\n'),
    ];
  });
  assert.equal(r[0].committed, 'intro\n\n'.length);
  assert.equal(r[1].committed, 'intro\n\n'.length);
  assert.match(r[1].html, /<pre><code class="lang-js">const a = 1;\n\nconst b = 2;\n?<\/code><\/pre>$/);
  assert.equal(r[2].committed, 'intro\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\n\n'.length);
  assert.match(r[2].html, /<\/pre>\n<div>after<\/div>$/);
});

// raw text → cleaned text: prose loses emoji and runs of blanks; code, opened and closed only by
// fence lines, keeps both.
const CLEANING = [
  ['Hi 🚀  there\n```\nkeep 🚀  this\n```\nout  🚀 again\n', 'Hi there\n```\nkeep 🚀  this\n```\nout again\n'],
  ['Use ``` to  open a block.\n```py\ndef f():\n    return  1\n```\n', 'Use ``` to open a block.\n```py\ndef f():\n    return  1\n```\n'],
  ['```\na  b\n```x  y\n\nb  🚀\n\n', '```\na  b\n```x  y\n\nb  🚀\n\n'],
  ['```js  \nx  =  1\n```\nz  z\n', '```js \nx  =  1\n```\nz z\n'],
  ['```js 🚀\n  a  b\n```\nc  d', '```js \n  a  b\n```\nc d'],
  ['a ``` b ``` c\n  d  e\n', 'a ``` b ``` c\n d e\n'],
];

test('cleaning: whole or piece by piece, only fence lines switch code on and off', async () => {
  const page = await pausedPage();
  const got = await page.evaluate((rows) => rows.map(([raw]) => {
    const whole = cleanIncremental(raw, newRenderState());
    const state = newRenderState();
    let pieces = '';
    for (let i = 1; i <= raw.length; i++) pieces = cleanIncremental(raw.slice(0, i), state);
    return [whole, pieces];
  }), CLEANING);
  assert.deepEqual(got, CLEANING.map(([, want]) => [want, want]));
});

test('emoji and double spaces go from prose and stay in code', async () => {
  const page = await pausedPage();
  const html = await page.evaluate(() => {
    newBlock('response');
    appendToken('Hi 🚀  there\n```\nkeep 🚀  this\n```\n');
    flushCoalesced(true);
    return withoutSkimAnchors(shared.currentBlock.querySelector('.body'));
  });
  assert.equal(html, '<div>Hi there</div>\n<pre><code>keep 🚀  this</code></pre>');
});

test('text after the end of an answer extends it instead of replacing it', async () => {
  const page = await pausedPage();
  const r = await page.evaluate(() => {
    newBlock('response');
    appendToken('Part one.');
    flushCoalesced(true);
    finishAnswer({ latencyMs: 900 });
    appendToken('\n\nPart two.');
    flushCoalesced(true);
    const prose = shared.currentBlock.querySelector('.body').textContent;

    newBlock('response');
    appendCardToBlock(shared.currentBlock, { type: 'story', a: 'Card prose' });
    finishAnswer({});
    appendToken('stray text');
    flushCoalesced(true);
    const cards = shared.currentBlock.querySelectorAll('.card').length;
    return { prose, cards, cardBody: shared.currentBlock.querySelector('.body').textContent };
  });
  assert.equal(r.prose, 'Part one.\nPart two.');
  assert.equal(r.cards, 1);
  assert.equal(r.cardBody, 'Card prosestray text');
});

test('a card that rebuilds an ended answer drops its prose for good: later text does not bring it back', async () => {
  const page = await pausedPage();
  const body = await page.evaluate(() => {
    newBlock('response');
    appendToken('Wiped prose.');
    flushCoalesced(true);
    finishAnswer({});
    appendCardToBlock(shared.currentBlock, { type: 'story', a: 'Late card' });
    appendToken(' stray');
    flushCoalesced(true);
    return shared.currentBlock.querySelector('.body').textContent;
  });
  assert.equal(body, 'Late card stray');
});

test('clearing the stream drops queued text and cancels its timer and its frame', async () => {
  const page = await pausedPage();
  for (const speed of ['slow', 'fast']) {
    const r = await page.evaluate((s) => {
      setSpeed(s);
      newBlock('response');
      appendToken('first ');
      flushCoalesced(true);
      // slow: a paced timer is pending; fast: one frame (or the 80 ms floor's timer) is
      appendToken('queued before the clear');
      clearStream();
      return { blocks: stream.children.length, current: shared.currentBlock };
    }, speed);
    assert.deepEqual(r, { blocks: 0, current: null }, speed);
    await page.clock.runFor(500);
    const after = await page.evaluate(() => ({ blocks: stream.children.length, current: shared.currentBlock === null }));
    assert.deepEqual(after, { blocks: 0, current: true }, `${speed}: nothing comes back after the clear`);
    await page.evaluate(() => { newBlock('response', 'next'); appendToken('fresh'); });
    await page.clock.runFor(200);
    assert.equal(await bodyText(page), 'fresh', speed);
    await page.evaluate(() => clearStream());
  }
});
