// The app's part of the road without the road: answers put straight into the running HUD page
// through its message dispatcher (no speech, no engine), timed as the page acknowledges its first
// paint: from the first answer text to the second animation frame after it. The answers come in
// rounds, each on an emptied stream, so each round shows how the cost grows while the stream fills:
// first the page as it stands, then once per style sheet added to the page, to compare a change of
// the HUD's styles with the HUD as it is in one session. Beside the times, the CPU of the web
// process's threads over the quarter second after each answer's start (main thread, painting
// workers, compositor, the software GL's threads), and, once the stream is full and nothing
// streams, the web process's CPU per frame drawn.
//
// Used by scripts/road.mjs --answers=N[,STYLESHEET...] (bench/road/answers.sh).
import { readFileSync } from 'node:fs';
import { processTree, stat, sumTicks, threadTicks } from '../proc/tree-cpu.mjs';

const TICK_MS = 10; // USER_HZ on Linux
const ANSWER = 'This is the local stand-in engine, not a real one. It heard 2.9 seconds of speech and recognised no ' +
  'words; the real engine would answer the question here.';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CPU ticks of every thread of the app's web processes, summed by thread name (numbered workers
// counted together).
function webThreadTicks(appPid) {
  const ticks = {};
  for (const pid of processTree(appPid)) {
    if (!stat(pid)?.name.startsWith('WebKitWebProces')) continue;
    for (const [name, t] of Object.entries(threadTicks(pid))) {
      const kind = name.replace(/-?\d+$/, '');
      ticks[kind] = (ticks[kind] ?? 0) + t;
    }
  }
  return ticks;
}

const difference = (after, before) => Object.fromEntries(Object.keys(after).map((k) => [k, after[k] - (before[k] ?? 0)]));
const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(Math.floor((p / 100) * xs.length), xs.length - 1)];

// One answer as the engine stand-in sends it: the heard line for the transcript, the answer's start,
// 3 ms later its first text, then the rest a word every 25 ms and its end. The page records the
// first text's two frames in window.__answers.
function answerScript(i) {
  const heard = `Heard 2.${i % 10}0 s of speech at -20 dBFS.`;
  return `(() => {
    const send = (m) => handleMessage(JSON.stringify(m));
    send({ type: 'transcript', isFinal: true, segments: [{ speaker: 1, text: '${heard}' }] });
    send({ type: 'ai_start', prompt: '${heard}' });
    setTimeout(() => {
      const t0 = performance.now();
      send({ type: 'ai_delta', text: 'This is the local ' });
      requestAnimationFrame(() => {
        const first = performance.now();
        requestAnimationFrame(() => window.__answers.push({ frame1: first - t0, frame2: performance.now() - t0 }));
      });
      const rest = ${JSON.stringify(ANSWER.slice('This is the local '.length).split(/(?<= )/))};
      let k = 0;
      const next = () => {
        if (k < rest.length) { send({ type: 'ai_delta', text: rest[k++] }); setTimeout(next, 25); }
        else send({ type: 'ai_done', latencyMs: 690 });
      };
      setTimeout(next, 25);
    }, 3);
    return true;
  })()`;
}

// `pageFrames` answers the page's running count of animation frames and its clock.
export async function answersInPage({ page, appPid, count, styleSheets = [], pageFrames, say }) {
  const rounds = [{ name: 'as it is', css: '' }, ...styleSheets.map((f) => ({ name: f, css: readFileSync(f, 'utf8') }))];
  const results = [];
  for (const round of rounds) {
    await page.evaluate(`(() => {
      clearStream();
      transcriptPaneEl.textContent = '';
      let sheet = document.getElementById('__answersCss');
      if (!sheet) { sheet = document.createElement('style'); sheet.id = '__answersCss'; document.head.appendChild(sheet); }
      sheet.textContent = ${JSON.stringify(round.css)};
      window.__answers = [];
      return true;
    })()`);
    await sleep(1500);
    let threads = {};
    for (let i = 0; i < count; i++) {
      const before = webThreadTicks(appPid);
      await page.evaluate(answerScript(i));
      await sleep(250);
      const spent = difference(webThreadTicks(appPid), before);
      for (const [k, v] of Object.entries(spent)) threads[k] = (threads[k] ?? 0) + v;
      await sleep(1750);
    }
    threads = Object.fromEntries(Object.entries(threads).filter(([, v]) => v > 0).sort((a, b) => b[1] - a[1])
      .map(([k, v]) => [k, `${((v * TICK_MS) / count).toFixed(0)} ms`]));
    const framesBefore = await pageFrames();
    const idleBefore = webThreadTicks(appPid);
    await sleep(5000);
    const idleByThread = difference(webThreadTicks(appPid), idleBefore);
    const idleTicks = sumTicks(idleByThread);
    const framesAfter = await pageFrames();
    const frames = framesAfter.count - framesBefore.count;
    const times = await page.evaluate('window.__answers');
    const two = times.map((t) => t.frame2);
    const result = {
      round: round.name,
      p50: +percentile(two, 50).toFixed(1), p95: +percentile(two, 95).toFixed(1),
      per_answer: two.map(Math.round), first_frame: times.map((t) => Math.round(t.frame1)),
      cpu_per_answer_first_250ms: threads,
      full_stream_idle: { frames_per_s: +(frames / ((framesAfter.ms - framesBefore.ms) / 1000)).toFixed(1),
        cpu_ms_per_frame: +((idleTicks * TICK_MS) / Math.max(1, frames)).toFixed(1),
        by_thread: Object.fromEntries(Object.entries(idleByThread).filter(([, v]) => v > 0).sort((a, b) => b[1] - a[1])
          .map(([k, v]) => [k, +((v * TICK_MS) / Math.max(1, frames)).toFixed(1)])) },
    };
    say(`answers: ${JSON.stringify(result)}`);
    results.push(result);
  }
  return results;
}
