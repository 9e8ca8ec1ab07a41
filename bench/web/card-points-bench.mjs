// Point splitting of card prose on hostile input, in headless Chromium (real clock):
//   node bench/web/card-points-bench.mjs
// Prose full of sentence ends that never split (lower-case openings, abbreviations, initials) is
// the worst case: each one is tested and the piece keeps growing. The figures are the median time
// of one splitCardPoints call on 6 KB and on 96 KB of such prose, and their ratio: a linear split
// gives about 16 (16 times the text), a split that re-tests the whole piece gives about 256.
import { launchHud } from '../../tests/web/helpers/hud.mjs';

const hud = await launchHud();
try {
  const page = await hud.open();
  const r = await page.evaluate(() => {
    const unit = 'costs rise. then e.g. J. Smith vs. approx. more and more! yes? ok. ';
    const prose = (bytes) => unit.repeat(Math.ceil(bytes / unit.length)).slice(0, bytes).trim() + ' End.';
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    // One sample: as many calls as fill about 100 ms (the page clock ticks in 0.1 ms steps), per call.
    const sample = (text) => {
      let calls = 0;
      const t0 = performance.now();
      let t = t0;
      while (t - t0 < 100) {
        const points = splitCardPoints(text);
        if (points.length > 2) throw new Error('hostile prose split into ' + points.length + ' points');
        calls++;
        t = performance.now();
      }
      return (t - t0) / calls;
    };
    const time = (text) => median(Array.from({ length: 7 }, () => sample(text)));
    const small = prose(6 * 1024);
    const large = prose(96 * 1024);
    time(small); // warm-up: compiled code on both sizes
    time(large);
    return { small: time(small), large: time(large) };
  });
  const f = (x) => x.toFixed(3);
  console.log(`splitCardPoints on hostile prose: 6 KB ${f(r.small)} ms, 96 KB ${f(r.large)} ms ` +
    `(ratio ${(r.large / r.small).toFixed(1)}x for 16x the text)`);
} finally {
  await hud.close();
}
