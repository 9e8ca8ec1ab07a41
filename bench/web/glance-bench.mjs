// The glance reader's cost on a streaming answer, in headless Chromium (real clock):
//   node bench/web/glance-bench.mjs
// 1. The anchor pass that runs after every repaint of a streaming body: median time of one pass
//    while the answer's last paragraph grows, at paragraph 1 and at paragraph 100, and their ratio.
//    Word counts come from a memo and anchors are reused, so the pass grows with the number of
//    paragraphs (one check each), far below 100 times the work at paragraph 100.
// 2. Main-thread time per delta of a streamed answer (dispatch, repaint, anchor pass, and a reader
//    step every 5 deltas, the fastest pace at the 80 ms repaint floor) with the reader on and off.
import { launchHud } from '../../tests/web/helpers/hud.mjs';

const hud = await launchHud();
try {
  const page = await hud.open({ offline: true, storage: { 'hud-speed': 'fast' } });
  const r = await page.evaluate(() => {
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const para = (i) => `Paragraph ${i} explains one more point about the design in plain words.\n\n`;
    const send = (text) => { handleMessage(JSON.stringify({ type: 'ai_delta', text })); flushCoalesced(true); };

    // 1. the anchor pass per repaint, at paragraph 1 and at paragraph 100
    const passTimes = (paragraphs) => {
      clearStream();
      handleMessage(JSON.stringify({ type: 'ai_start', prompt: 'bench' }));
      for (let i = 0; i < paragraphs - 1; i++) send(para(i));
      const block = shared.currentBlock;
      const body = block.querySelector('.body');
      const times = [];
      for (let k = 0; k < 200; k++) {
        send('word ');
        const t0 = performance.now();
        for (let rep = 0; rep < 20; rep++) decorateBodyWithAnchors(body, block);
        times.push((performance.now() - t0) / 20);
      }
      return median(times);
    };
    passTimes(1);
    passTimes(100); // warm-up
    const at1 = passTimes(1);
    const at100 = passTimes(100);

    // 2. main-thread time per delta, reader on and off
    const perDelta = (on) => {
      setSkimOn(on);
      clearStream();
      handleMessage(JSON.stringify({ type: 'ai_start', prompt: 'bench' }));
      const pieces = [];
      for (let i = 0; i < 60; i++) for (const w of para(i).match(/\S+\s*/g)) pieces.push(w);
      const t0 = performance.now();
      pieces.forEach((p, i) => {
        send(p);
        if (i % 5 === 4) skimTick();
      });
      return (performance.now() - t0) / pieces.length;
    };
    perDelta(true);
    perDelta(false); // warm-up
    const on = median([perDelta(true), perDelta(true), perDelta(true)]);
    const off = median([perDelta(false), perDelta(false), perDelta(false)]);
    return { at1, at100, on, off };
  });
  const f = (x) => x.toFixed(4);
  console.log(`anchor pass per repaint: paragraph 1 ${f(r.at1)} ms, paragraph 100 ${f(r.at100)} ms ` +
    `(ratio ${(r.at100 / r.at1).toFixed(1)}x for 100x the paragraphs)`);
  console.log(`main-thread time per delta: reader on ${f(r.on)} ms, off ${f(r.off)} ms (ratio ${(r.on / r.off).toFixed(2)})`);
} finally {
  await hud.close();
}
