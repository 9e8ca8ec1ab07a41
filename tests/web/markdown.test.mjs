// Markdown subset, math to glyphs, point splitting and card markup, as tables run in the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud } from './helpers/hud.mjs';

let hud;
let page;
before(async () => { hud = await launchHud(); page = await hud.open(); });
after(async () => { await hud.close(); });

const run = (fn, rows) => page.evaluate(([f, r]) => r.map((x) => globalThis[f](x)), [fn, rows]);

test('demath', async () => {
  const cases = [
    ['$O(N^2)$', 'O(N²)'],
    ['$O(n \\log n)$', 'O(n log n)'],
    ['$O(n^{log k})$', 'O(n^log k)'],
    ['$n^2$', 'n²'],
    ['$n^10$', 'n¹0'],
    ['$n^{10}$', 'n¹⁰'],
    ['$$x^{n+1}$$', 'xⁿ⁺¹'],
    ['$a \\leq b \\geq c \\neq d$', 'a ≤ b ≥ c ≠ d'],
    ['$\\left( x \\right)$', 'left( x right)'],
    ['$a \\to b$ and $\\top$', 'a → b and top'],
    ['$x \\times y \\cdot z$', 'x × y · z'],
    ['$\\sqrt{n}$', '√n'],
    ['$\\lefteq$', 'lefteq'],
    ['it cost $500 to run and saved $2000 a month', 'it cost $500 to run and saved $2000 a month'],
    ['$2^n$ stays', '$2^n$ stays'],
    ['$x $ and $y$', '$x $ and y'],
    ['two $a$ and $b$ spans', 'two a and b spans'],
  ];
  assert.deepEqual(await run('demath', cases.map((c) => c[0])), cases.map((c) => c[1]));
});

test('markdown subset', async () => {
  const cases = [
    ['plain line', '<div>plain line</div>'],
    ['### Plan', '<h3>Plan</h3>'],
    ['### 🤔 Likely probe', '<h3 class="probe">🤔 Likely probe</h3>'],
    ['### Say this', '<h3 class="coach">Say this</h3>'],
    ['## not a heading', '<div>## not a heading</div>'],
    ['####x', '<div>####x</div>'],
    ['- a\n* b', '<ul>\n<li>a</li>\n<li>b</li>\n</ul>'],
    ['- a\n---\n- b', '<ul>\n<li>a</li>\n</ul>\n<ul>\n<li>b</li>\n</ul>'],
    ['___', ''],
    ['**bold** and *single*', '<div><strong>bold</strong> and *single*</div>'],
    ['use `$PATH` and $x^2$', '<div>use <code>$PATH</code> and x²</div>'],
    ['```js\nconst a  =  1;   \n  indented\n```', '<pre><code class="lang-js">const a  =  1;   \n  indented</code></pre>'],
    ['```\nnever closed\n- not a list', '<pre><code>never closed\n- not a list</code></pre>'],
    ['- item\n```py\nx\n```\nafter', '<ul>\n<li>item</li>\n</ul>\n<pre><code class="lang-py">x</code></pre>\n<div>after</div>'],
    ['```js extra\nstill prose', '<div>```js extra</div>\n<div>still prose</div>'],
    ['1. numbered\n> quote\n[link](http://x)', '<div>1. numbered</div>\n<div>&gt; quote</div>\n<div>[link](http://x)</div>'],
    ['line   \n\n\nnext', '<div>line</div>\n<div>next</div>'],
  ];
  assert.deepEqual(await run('renderMarkdown', cases.map((c) => c[0])), cases.map((c) => c[1]));
});

test('splitCardPoints', async () => {
  const cases = [
    ['', []],
    ['   ', []],
    ['p95 under 5 ms. Then it degrades', ['p95 under 5 ms.', 'Then it degrades']],
    ['Use e.g. a cache', ['Use e.g. a cache']],
    ['Ask J. Smith first', ['Ask J. Smith first']],
    ['It took 3.5 seconds. Done.', ['It took 3.5 seconds.', 'Done.']],
    ['costs rise. then fall', ['costs rise. then fall']],
    ['Call api.example.com now', ['Call api.example.com now']],
    ['Ship it! "Quoted" next? (yes) fine', ['Ship it!', '"Quoted" next?', '(yes) fine']],
    ['Compare apples vs. Oranges', ['Compare apples vs. Oranges']],
    ['Launched in Sept. 2020 it grew', ['Launched in Sept. 2020 it grew']],
    ['first line\n\nsecond line\n', ['first line', 'second line']],
    ['only one line\n', ['only one line']],
    ['One sentence only.', ['One sentence only.']],
    ['Two. Points', ['Two.', 'Points']],
  ];
  assert.deepEqual(await run('splitCardPoints', cases.map((c) => c[0])), cases.map((c) => c[1]));
});

test('stripEmoji', async () => {
  const cases = [
    ['💡 Say  this ✅', 'Say this'],
    ['a\n\nb', 'a b'],
    ['a\nb', 'a\nb'],
    ['❤️ love', 'love'],
  ];
  assert.deepEqual(await run('stripEmoji', cases.map((c) => c[0])), cases.map((c) => c[1]));
  assert.deepEqual(await page.evaluate(() => [stripEmoji(undefined), stripEmoji(null)]), ['', '']);
});

// Cards are compared by the structure a reader sees, not by inline styles.
async function cardShape(card) {
  return page.evaluate((c) => {
    const t = document.createElement('template');
    t.innerHTML = renderCardJSON(c);
    const root = t.content.firstElementChild;
    return [...root.children].map((el) => {
      if (el.tagName === 'UL') return { points: [...el.children].map((li) => li.textContent) };
      if (el.tagName === 'PRE') return { code: el.textContent };
      if (el.querySelector('.say-unprompted')) return { proof: el.textContent };
      if (el.classList.contains('card-when')) return { when: el.textContent };
      return { prose: el.innerHTML };
    });
  }, card);
}

test('card markup', async () => {
  const code = 'def f(x):\n    return x * 2';
  const cases = [
    [{}, []],
    [{ a: 'One sentence only' }, [{ prose: 'One sentence only' }]],
    [{ a: 'First point.\nSecond point' }, [{ points: ['First point.', 'Second point'] }]],
    [{ a: 'Para one\n\npara two' }, [{ prose: 'Para one para two' }]],
    [{ a: 'Cache it. Then measure.' }, [{ points: ['Cache it.', 'Then measure.'] }]],
    [{ a: '🚀 Ship it' }, [{ prose: 'Ship it' }]],
    [{ type: 'code', a: 'def f(x):  return x * 2', code: { src: code } }, [{ code }]],
    [{ type: 'Language', a: code, code: { src: code } }, [{ code }]],
    [{ type: 'language', a: code }, [{ code }]],
    [{ type: 'story', a: 'Told it.', code: { src: 'x = 1' } }, [{ prose: 'Told it.' }, { code: 'x = 1' }]],
    [{ a: 'Answer', proof: '✅ 40% faster', when: 'if asked about scale' },
      [{ prose: 'Answer' }, { proof: 'SAY UNPROMPTED: 40% faster' }, { when: 'if asked about scale' }]],
    [{ a: 42, code: 'not an object', proof: { x: 1 }, when: ['no'] }, [{ prose: '42' }]],
  ];
  for (const [card, want] of cases) assert.deepEqual(await cardShape(card), want, JSON.stringify(card));
});
