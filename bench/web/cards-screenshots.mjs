// Screenshots of the real app's HUD (WebKitGTK) for a person to look at: a prepared-answer card
// with its beat overlay, and the glance reader on a streamed answer. Run inside a desktop:
//   scripts/desktop-env -- node bench/web/cards-screenshots.mjs [BUILD_DIR] [OUT_DIR]
// Sonavox runs signed out under a private home, pointed at the engine stand-in (real Bun), and is
// driven through the stand-in's socket; the page is read and captured through WebKit's inspector.
import fs from 'node:fs';
import path from 'node:path';
import { startEngine, freePort } from '../../tests/web/helpers/engine.mjs';
import { REPO } from '../../tests/web/helpers/server.mjs';
import { connectPage, until } from '../../tests/e2e/helpers/webkit_inspector.mjs';
import { launchRealApp } from './real-app.mjs';

const build = path.resolve(process.argv[2] || path.join(REPO, 'build'));
const out = path.resolve(process.argv[3] || '/tmp');
const exe = path.join(build, 'app/src/sonavox_lib/Sonavox');

const CARD = {
  id: 'shot-card',
  prompt_canonical: 'Tell me about a time a system you owned failed in production.',
  beats: [
    { text: 'Our payments queue stalled for forty minutes on a Friday.', est_seconds: 3.0, kind: 'opener' },
    { text: 'I paused releases and told support before customers noticed.', est_seconds: 3.0, kind: 'trust_boundary' },
    { text: 'Lag alerts now page within two minutes, down from twenty.', est_seconds: 3.5, kind: 'specific' },
  ],
  simulated_specifics: [{ note: 'the two-minute figure' }],
  full_answer_md: '# Production incident — payments queue stall\n\n' +
    'Our **payments queue** stalled for forty minutes on a Friday; I owned the consumer and its `ack_timeout`.\n\n' +
    '- Paused releases and told Support before customers noticed.\n- Replayed the backlog in order with Kafka offsets.\n\n' +
    'Lag alerts now page within two minutes instead of twenty.',
};

const ANSWER = '### Industry Standard\n' +
  '- **Token bucket per key** — refill at the allowed rate, spend one token per request.\n' +
  '- **Counters in Redis** with a short expiry so every node sees the same budget.\n\n' +
  '### Coach\n- **"I would start with a token bucket and measure before adding anything smarter."**\n';

const engine = await startEngine({ port: await freePort() });
const app = await launchRealApp(exe, engine);
const frames = (page) => page.evaluate('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))');
// A screenshot shows what a person sees once the page is still: the beat's cross-fade over and a
// new block's fade-in finished (endless animations, such as a draft's shimmer, never finish).
const settled = async (page) => {
  await until('the page at rest', () => page.evaluate(`!byId('beatText')?.classList.contains('beat-fade') &&
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)`));
  await frames(page);
};
try {
  const page = await connectPage(app.inspector);
  await until('the display socket', () => page.evaluate("typeof isSocketOpen === 'function' && isSocketOpen()"), 60000);

  await page.evaluate("(localStorage.setItem('hud-beat-overlay', '1'), true)");
  await engine.push([{ type: 'ai_start', prompt: '[SPK1] ' + CARD.prompt_canonical, turnId: 1 },
    { type: 'deck_hit', card_id: CARD.id, cosine: 0.9, fired_on: 'interim_stable', card: CARD },
    { type: 'transcript', isFinal: false, segments: [{ speaker: 0, text: 'our payments queue stalled for forty minutes on a friday' }] }]);
  await until('the beat overlay on its second beat', () => page.evaluate("beatState.beatIndex === 1 && !byId('beatMode').hidden"));
  await settled(page);
  fs.writeFileSync(path.join(out, 'hud-prepared-card.png'), await page.screenshot());
  const card = await page.evaluate(`({ beat: byId('beatText').textContent, kind: byId('beatKind').textContent,
    index: byId('beatIndex').textContent, badge: byId('beatSimulatedLabel').textContent,
    topic: [...document.querySelectorAll('#stream .topic, #stream .topic-keywords')].map((e) => e.textContent),
    cards: document.querySelectorAll('#stream .raw-cards > .card').length,
    errors: logBuffer.filter((e) => e.level === 'error' || e.level === 'warn').map((e) => e.text).slice(-5) })`);

  await engine.push([{ type: 'ai_start', prompt: '[SPK1] How would you design a rate limiter?', turnId: 2 }]);
  const pieces = ANSWER.match(/[\s\S]{1,8}/g).map((text) => ({ type: 'ai_delta', text }));
  await engine.push([...pieces, { type: 'ai_done', latencyMs: 1840 }], 15);
  await until('the finished answer', () => page.evaluate("!document.querySelector('#stream .block.response.active')"), 30000);
  await page.evaluate('(setSkimWpm(400), setSkimWindow(6), true)');
  // The reader finishes the card on screen before it takes the new answer (the hold), so wait until
  // it reads the newest block.
  await until('the reader on the new answer, past its first window', () => page.evaluate(
    "skimPendingBlock === null && skimReadingBlock === document.querySelector('#stream .block.response') && skimIdx >= 6"), 60000);
  await settled(page);
  fs.writeFileSync(path.join(out, 'hud-glance-reader.png'), await page.screenshot());
  const glance = await page.evaluate(`({ strip: byId('skim').textContent, centre: byId('skim').querySelector('.w-center')?.textContent,
    cls: byId('skim').className, anchors: document.querySelectorAll('#stream .block.response .skim-anchor').length })`);
  console.log(JSON.stringify({ card, glance }));
  console.log(`wrote ${path.join(out, 'hud-prepared-card.png')} and ${path.join(out, 'hud-glance-reader.png')}`);
  page.close();
} finally {
  await app.stop();
  await engine.stop();
}
