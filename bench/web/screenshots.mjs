// Screenshots of the HUD at its window size, idle and in the middle of a streamed answer, for a
// person to look at: node bench/web/screenshots.mjs [OUT_DIR]
import path from 'node:path';
import { launchHud } from '../../tests/web/helpers/hud.mjs';

const out = process.argv[2] || '/tmp';
const hud = await launchHud();
try {
  const page = await hud.open();
  await page.screenshot({ path: path.join(out, 'hud-idle.png') });

  await page.evaluate(async () => {
    setSpeed('fast');
    newBlock('response', '[SPK1] How do you handle a service that is slowing down under load?');
    appendToken('### 🌐 Industry Standard\n- **Measure first** — p95 latency and queue depth tell you where time goes.\n' +
      '- **Shed load early** with a bounded queue and a fast 503 instead of timeouts.\n\n');
    finishAnswer({ latencyMs: 1820 });
    newBlock('response', '[SPK1] And how would you cache the hot reads?');
    appendToken('### 🌐 Industry Standard\n- **Read-through cache** keyed by tenant and object id, TTL of $O(\\log n)$ buckets.\n' +
      '- **Invalidate on write** from the same transaction log so readers never see stale rows.\n\n' +
      '### 💡 Coach\n- **"I would start with a small read-through cache and watch the hit rate before');
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
  await page.screenshot({ path: path.join(out, 'hud-answer.png') });
  console.log(`wrote ${path.join(out, 'hud-idle.png')} and ${path.join(out, 'hud-answer.png')}`);
} finally {
  await hud.close();
}
