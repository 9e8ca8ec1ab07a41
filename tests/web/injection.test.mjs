// Every engine field is hostile: markup-looking text through every field the renderers show must
// create no element, set no attribute and run nothing, and must still read as the text it was.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud } from './helpers/hud.mjs';
import { PAYLOADS } from './helpers/payloads.mjs';

// Each route puts the payload into one field the way the dispatcher would pass it on.
const ROUTES = {
  'delta: plain line': (p) => `appendToken(${p})`,
  'delta: heading': (p) => `appendToken('### ' + ${p})`,
  'delta: bullet': (p) => `appendToken('- ' + ${p})`,
  'delta: bold': (p) => `appendToken('**' + ${p} + '**')`,
  'delta: inline code': (p) => `appendToken('\`' + ${p} + '\`')`,
  'delta: math': (p) => `appendToken('$x ' + ${p} + '$')`,
  'delta: fence language': (p) => `appendToken('\`\`\`' + ${p} + '\\ncode\\n\`\`\`')`,
  'delta: fence body': (p) => `appendToken('\`\`\`js\\n' + ${p} + '\\n\`\`\`')`,
  'card: type': (p) => `appendCardToBlock(shared.currentBlock, { type: ${p}, a: 'prose' })`,
  'card: prose': (p) => `appendCardToBlock(shared.currentBlock, { a: ${p} + '. Second point' })`,
  'card: code': (p) => `appendCardToBlock(shared.currentBlock, { a: 'p', code: { src: ${p} } })`,
  'card: language prose': (p) => `appendCardToBlock(shared.currentBlock, { type: 'language', a: ${p} })`,
  'card: proof': (p) => `appendCardToBlock(shared.currentBlock, { a: 'p', proof: ${p} })`,
  'card: when': (p) => `appendCardToBlock(shared.currentBlock, { a: 'p', when: ${p} })`,
  'provisional: text': (p) => `paintProvisionalCard(shared.currentBlock, 0, ${p})`,
  'provisional: index': (p) => `paintProvisionalCard(shared.currentBlock, ${p}, 'text')`,
  'topic': (p) => `(appendCardToBlock(shared.currentBlock, { a: 'x' }), prependTopicToBlock(shared.currentBlock, ${p} + ' — ' + ${p}))`,
  'prompt': (p) => `newBlock('response', ${p})`,
  'block kind': (p) => `newBlock(${p}, 'q')`,
};

const ALLOWED_TAGS = new Set(['DIV', 'UL', 'LI', 'H3', 'H1', 'PRE', 'CODE', 'STRONG', 'BR', 'SPAN']);
const ALLOWED_CLASS = /^(block|active|response|transcript|fresh|aged-[1-4]|body|prompt|meta|raw-cards|card|card-provisional|prov-text|card-points|say-unprompted|card-when|topic|topic-keywords|kw-label|probe|coach|stream-tail|lang-[A-Za-z0-9_+-]+)$/;

let hud;
before(async () => { hud = await launchHud(); });
after(async () => { await hud.close(); });

test('no payload through any field creates an element, an attribute or runs', async () => {
  const page = await hud.open();
  const problems = await page.evaluate(async ([payloads, routes, allowedTags, allowedClass]) => {
    const out = [];
    const cls = new RegExp(allowedClass);
    for (const [name, src] of routes) {
      for (const p of payloads) {
        clearStream();
        newBlock('response', 'q');
        // eslint-disable-next-line no-new-func
        new Function('p', src)(p);
        flushCoalesced(true);
        finishAnswer({ topic: 'T', latencyMs: 5 });
        for (const el of stream.querySelectorAll('*')) {
          if (!allowedTags.includes(el.tagName)) out.push(`${name}: element ${el.tagName} from ${p}`);
          for (const a of el.attributes) {
            if (!['class', 'style'].includes(a.name) && !a.name.startsWith('data-')) out.push(`${name}: attribute ${a.name} from ${p}`);
          }
          for (const c of el.classList) if (!cls.test(c)) out.push(`${name}: class ${c} from ${p}`);
        }
      }
    }
    await new Promise((r) => setTimeout(r, 300));
    if (window.__pwned) out.push('script ran');
    return out;
  }, [PAYLOADS, Object.entries(ROUTES).map(([n, f]) => [n, f('p')]), [...ALLOWED_TAGS], ALLOWED_CLASS.source]);
  assert.deepEqual(problems, []);
});

test('payloads read back as the text they were', async () => {
  const page = await hud.open();
  const rows = await page.evaluate((payloads) => payloads.map((p) => {
    clearStream();
    const block = newBlock('response', p);
    appendToken(p + '\n\n`' + p + '`');
    flushCoalesced(true);
    const prose = block.querySelector('.body').textContent;
    const card = appendCardToBlock(newBlock('response'), { type: p, a: p, proof: p, when: p });
    return {
      prompt: block.querySelector('.prompt').textContent === '❯ ' + p.trim(),
      prose: prose.split(p).length - 1,
      type: card.dataset.type === p,
      card: card.textContent.split(p).length - 1,
    };
  }), PAYLOADS);
  for (const [i, r] of rows.entries()) {
    assert.deepEqual(r, { prompt: true, prose: 2, type: true, card: 3 }, PAYLOADS[i]);
  }
});
