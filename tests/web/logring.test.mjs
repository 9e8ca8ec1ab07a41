// The page's log ring, trace and escaping, exercised in the real page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud } from './helpers/hud.mjs';

let hud;
before(async () => { hud = await launchHud(); });
after(async () => { await hud.close(); });

test('the ring grows to 4000 entries, then keeps exactly the newest 1500 with the new entry last', async () => {
  const page = await hud.open();
  const r = await page.evaluate(() => {
    logBuffer.length = 0;
    for (let i = 0; i < 4000; i++) pushLog('evt', 'n' + i);
    const full = logBuffer.length;
    pushLog('evt', 'n4000');
    return { full, after: logBuffer.length, first: logBuffer[0].text, last: logBuffer.at(-1).text };
  });
  assert.deepEqual(r, { full: 4000, after: 1500, first: 'n2501', last: 'n4000' });
});

test('arguments become text: errors, objects, cycles, primitives', async () => {
  const page = await hud.open();
  const rows = await page.evaluate(() => {
    const noStack = new TypeError('bad input');
    noStack.stack = undefined;
    const cyc = { a: 1 };
    cyc.self = cyc;
    const cases = [
      ['word and number', ['ready', 3]],
      ['error without stack', [noStack]],
      ['object and null', [{ k: 'v' }, null]],
      ['cycle', [cyc]],
      ['undefined and boolean', [undefined, false]],
    ];
    return cases.map(([name, args]) => { pushLog('evt', ...args); return [name, logBuffer.at(-1).text]; });
  });
  assert.deepEqual(Object.fromEntries(rows), {
    'word and number': 'ready 3',
    'error without stack': 'TypeError: bad input',
    'object and null': '{"k":"v"} null',
    'cycle': '[object Object]',
    'undefined and boolean': 'undefined false',
  });
});

test('an error with a stack is written as its stack', async () => {
  const page = await hud.open();
  const text = await page.evaluate(() => { pushLog('error', new Error('kaput')); return logBuffer.at(-1).text; });
  assert.match(text, /^Error: kaput\n\s+at /);
});

test('entry time is local hh:mm:ss.mmm', async () => {
  const page = await hud.open();
  const ts = await page.evaluate(() => { pushLog('evt', 'x'); return logBuffer.at(-1).ts; });
  assert.match(ts, /^([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3}$/);
});

test('escapeHtml escapes the five characters in one pass and is not idempotent', async () => {
  const page = await hud.open();
  const rows = await page.evaluate(() => [
    `<a href="x">Tom's & Jerry's</a>`, '&amp;', 'plain ✓ text', '',
  ].map(escapeHtml));
  assert.deepEqual(rows, [
    '&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; Jerry&#39;s&lt;/a&gt;', '&amp;amp;', 'plain ✓ text', '',
  ]);
});

test('console calls are mirrored into the ring and still reach the console', async () => {
  const page = await hud.open();
  const printed = page.waitForEvent('console', { predicate: (m) => m.type() === 'log' && m.text() === 'count 7', timeout: 5000 });
  const entries = await page.evaluate(() => {
    logBuffer.length = 0;
    console.log('count', 7);
    console.warn('careful');
    console.error('broke', { code: 2 });
    return logBuffer.map((e) => [e.level, e.text]);
  });
  assert.deepEqual(entries, [['info', 'count 7'], ['warn', 'careful'], ['error', 'broke {"code":2}']]);
  await printed;
});

test('uncaught errors and unhandled rejections are captured', async () => {
  const page = await hud.open();
  await page.evaluate(() => {
    setTimeout(() => { throw new Error('late failure'); }, 0);
    Promise.reject(new Error('nobody listens'));
  });
  await page.waitForFunction(() => logBuffer.filter((e) => e.level === 'error').length >= 2, null, { timeout: 5000 });
  const texts = await page.evaluate(() => logBuffer.filter((e) => e.level === 'error').map((e) => e.text));
  assert.ok(texts.some((t) => /^window\.onerror .*late failure \S*:\d+$/.test(t)), texts.join('\n'));
  assert.ok(texts.some((t) => t.startsWith('unhandledrejection Error: nobody listens')), texts.join('\n'));
});

test('trace writes a ring entry and calls boot_trace without waiting; failures stay inside', async () => {
  const page = await hud.open({ bridge: true });
  const r = await page.evaluate(async () => {
    __bridge.fail('boot_trace', 'trace file unwritable');
    logBuffer.length = 0;
    trace('probe', 'finished');
    await new Promise((res) => setTimeout(res, 20));
    // the page's own start-up traces its boot and system-check phases meanwhile
    return { entries: logBuffer.filter((e) => e.text.startsWith('probe:')).map((e) => [e.level, e.text]),
      calls: __bridge.calls.filter((c) => c.cmd === 'boot_trace' && c.args.phase === 'probe') };
  });
  assert.deepEqual(r.entries, [['trace', 'probe: finished']], 'a rejected call adds nothing');
  assert.deepEqual(r.calls, [{ cmd: 'boot_trace', args: { phase: 'probe', detail: 'finished' } }]);
});

test('a bridge that throws synchronously does not break trace', async () => {
  const page = await hud.open({ bridge: true, setup: `window.__SONAVOX__.invoke = () => { throw new Error('gone'); };` });
  const last = await page.evaluate(() => { trace('boot', 'x'); return logBuffer.at(-1); });
  assert.equal(last.text, 'boot: x');
});

for (const [value, expectLogged] of [['1', true], ['0', false], [null, false], ['throws', false]]) {
  test(`the click logger with SVC_DEBUG_CLICKS=${value} ${expectLogged ? 'logs' : 'logs nothing'}`, async () => {
    const storage = value === 'throws' ? 'throws' : value === null ? {} : { SVC_DEBUG_CLICKS: value };
    const page = await hud.open({ storage });
    await page.evaluate(() => {
      document.getElementById('answerBtn').addEventListener('click', (e) => e.stopPropagation());
    });
    await page.click('#answerBtn');
    const clicks = await page.evaluate(() => logBuffer.filter((e) => e.level === 'global-click').map((e) => e.text));
    assert.deepEqual(clicks, expectLogged ? ['button {"id":"answerBtn","cls":"tb-btn"}'] : []);
  });
}
