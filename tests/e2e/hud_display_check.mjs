// Drives the real HUD page through WebKit's inspector while the engine stand-in speaks on the
// display socket: waits for the stand-in's hello, pushes a transcript and a streamed answer,
// saves the page as WebKit painted it, and prints one JSON line with what the page shows.
// Usage: node hud_display_check.mjs <inspector port> <engine port> <engine token> <screenshot.png>
import fs from 'node:fs';
import { connectPage, until, reportFailure, twoFrames } from './helpers/webkit_inspector.mjs';

const [inspectorPort, enginePort, token, screenshotPath] = process.argv.slice(2);
const QUESTION = 'How would you design a rate limiter for a public API?';
const ANSWER = '### 🌐 Industry Standard\n' +
  '- **Token bucket per key** — refill at the allowed rate, spend one token per request.\n' +
  '- **Counters in Redis** with a short expiry so every node sees the same budget.\n' +
  '- **Return 429 with Retry-After** so clients back off on their own.\n\n' +
  '### 💡 Coach\n' +
  '- **"I would start with a token bucket and measure before adding anything smarter."**\n';

async function push(frames, gapMs = 0) {
  const r = await fetch(`http://127.0.0.1:${enginePort}/test/push?token=${token}`, {
    method: 'POST', body: JSON.stringify({ role: 'display', frames, gap_ms: gapMs }) });
  if (!r.ok) throw new Error('push: HTTP ' + r.status);
}

const page = await connectPage(inspectorPort);
try {
  await until('the display socket and the engine\'s hello', () => page.evaluate(
    "typeof isSocketOpen === 'function' && isSocketOpen() && logBuffer.some((e) => e.text.startsWith('zarn hello'))"), 60000);
  await push([
    { type: 'transcript', isFinal: false, segments: [{ speaker: 1, text: 'How would you design' }] },
    { type: 'transcript', isFinal: true, segments: [{ speaker: 1, text: QUESTION }] },
    { type: 'transcript', isFinal: true, segments: [{ speaker: 0, text: 'Let me think about the failure cases first.' }] },
    { type: 'ai_start', prompt: '[SPK1] ' + QUESTION, turnId: 1 },
  ]);
  const pieces = ANSWER.match(/[\s\S]{1,8}/g).map((text) => ({ type: 'ai_delta', text }));
  await push([...pieces, { type: 'ai_done', latencyMs: 1840, engine: 'stub' }], 15);
  await until('the finished answer', () => page.evaluate("!!document.querySelector('#stream .block.response .meta')"), 30000);
  const shown = await page.evaluate(`(() => {
    const block = document.querySelector('#stream .block.response');
    return {
      status: [byId('statusDot').dataset.state, byId('statusLabel').textContent],
      pane: [...transcriptPane.querySelectorAll('.transcript-entry')].map((e) => [e.querySelector('.who').textContent,
        e.querySelector('.txt').textContent, !!e.querySelector('.reanswer-btn')]),
      prompt: block.querySelector('.prompt').textContent,
      headings: [...block.querySelectorAll('h3')].map((h) => [h.className, h.textContent]),
      items: [...block.querySelectorAll('li')].map((li) => li.textContent),
      strong: block.querySelectorAll('strong').length,
      meta: block.querySelector('.meta').textContent,
      active: block.classList.contains('active'),
      received: logBuffer.filter((e) => e.level === 'ws' && e.text.startsWith('←')).map((e) => e.text.split(' ')[1]),
      errors: logBuffer.filter((e) => e.level === 'error').map((e) => e.text),
    };
  })()`);
  await twoFrames(page);
  fs.writeFileSync(screenshotPath, await page.screenshot());
  console.log(JSON.stringify(shown));
} catch (e) {
  await reportFailure(page, e);
} finally {
  page.close();
}
