// What the HUD page asks of its web process at rest, signed out: the real app under a private home
// with no engine listening, then over a window of N seconds the rendering frames and style
// recalculations of the page's inspector timeline, what each frame ran (timer, animation frame,
// event), the page's DOM mutations with their targets, and the CPU of the HUD's web process by
// thread. Run inside the private desktop:
//   scripts/desktop-env -- node bench/web/idle-frames.mjs build/app/src/sonavox_lib/Sonavox [seconds]
import fs from 'node:fs';
import { launchRealApp } from './real-app.mjs';
import { freePort } from '../../tests/web/helpers/engine.mjs';
import { connectPage, until } from '../../tests/e2e/helpers/webkit_inspector.mjs';
import { processTree, stat, sumTicks as total, threadTicks } from '../proc/tree-cpu.mjs';

const [exe, secondsArg = '30'] = process.argv.slice(2);
const seconds = Number(secondsArg);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// An inspector session that also keeps the page's timeline events.
async function inspect(port) {
  const events = [];
  const page = await connectPage(port, 'index.html', {
    onEvent: (e) => { if (e.method === 'Timeline.eventRecorded') events.push(e.params.record); },
  });
  return { ...page, events };
}

// The HUD's web process is the one whose CPU moves when the HUD page spins for a moment.
async function hudWebProcess(appPid, page) {
  const webs = processTree(appPid).filter((p) => stat(p)?.name.startsWith('WebKitWebProces'));
  const before = webs.map((p) => total(threadTicks(p)));
  await page.evaluate('(() => { const end = Date.now() + 400; while (Date.now() < end); return true; })()');
  const gain = webs.map((p, i) => total(threadTicks(p)) - before[i]);
  return webs[gain.indexOf(Math.max(...gain))];
}

// Mutations of the page, and who asks for animation frames, recorded in the page.
const PAGE_PROBE = `(() => {
  const name = (n) => n && n.nodeType === 1 ? n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') + (n.className && typeof n.className === 'string' ? '.' + n.className.split(' ').join('.') : '') : n && n.parentNode ? name(n.parentNode) + '/#text' : String(n);
  window.__idle = { mutations: [], rafs: [] };
  new MutationObserver((list) => {
    for (const m of list) window.__idle.mutations.push({ type: m.type, target: name(m.target), attr: m.attributeName, old: m.oldValue,
      now: m.type === 'attributes' ? m.target.getAttribute(m.attributeName) : m.type === 'characterData' ? m.target.data : m.target.textContent.slice(0, 40) });
  }).observe(document, { subtree: true, attributes: true, attributeOldValue: true, characterData: true, characterDataOldValue: true, childList: true });
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => { window.__idle.rafs.push(String(new Error().stack).split('\\n').slice(1, 3).join(' < ')); return raf(cb); };
  return true;
})()`;

function countBy(items) {
  const counts = new Map();
  for (const item of items) counts.set(item, (counts.get(item) ?? 0) + 1);
  return Object.fromEntries([...counts].sort((a, b) => b[1] - a[1]));
}

const callFrames = (r) => (Array.isArray(r.stackTrace) ? r.stackTrace : r.stackTrace?.callFrames ?? []);
const caller = (r) => callFrames(r).map((s) => s.functionName || '?').join('<');

function flatten(records, depth = 0, out = []) {
  for (const r of records) {
    out.push({ ...r, depth });
    flatten(r.children ?? [], depth + 1, out);
  }
  return out;
}

const engine = { port: await freePort(), token: 'idle-frames' }; // nothing listens there
const app = await launchRealApp(exe, engine);
let page;
try {
  page = await inspect(app.inspector);
  await until('the page started', () => page.evaluate("typeof logBuffer !== 'undefined' && document.readyState === 'complete'"), 30000);
  await sleep(5000); // settling, as the start-up bench does
  const web = await hudWebProcess(app.pid, page);
  await page.evaluate(PAGE_PROBE);
  await page.send('Timeline.enable').catch(() => {});
  await page.send('Timeline.start', { maxCallStackDepth: 5 });
  const ticksBefore = threadTicks(web);
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const ticksAfter = threadTicks(web);
  const wall = (Date.now() - t0) / 1000;
  await page.send('Timeline.stop');
  await sleep(500);
  const records = flatten(page.events);
  const frames = records.filter((r) => r.type === 'RenderingFrame');
  const inFrames = flatten(frames.flatMap((f) => f.children ?? []));
  const hz = 100; // USER_HZ on Linux
  const cpu = {};
  for (const [n, t] of Object.entries(ticksAfter)) {
    const d = t - (ticksBefore[n] ?? 0);
    if (d > 0) cpu[n] = +(100 * d / hz / wall).toFixed(3);
  }
  const probe = await page.evaluate("({ ...window.__idle, animations: document.getAnimations().map((a) => a.animationName || String(a)) })");
  if (process.env.IDLE_FRAMES_RECORDS) fs.writeFileSync(process.env.IDLE_FRAMES_RECORDS, JSON.stringify(page.events, null, 1));
  console.log(JSON.stringify({
    seconds: +wall.toFixed(1),
    loadavg: fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '),
    hudWebProcessCpuPct: +(100 * (total(ticksAfter) - total(ticksBefore)) / hz / wall).toFixed(3),
    byThread: cpu,
    renderingFramesPerS: +(frames.length / wall).toFixed(2),
    recordTypes: countBy(records.map((r) => r.type)),
    inFrames: countBy(inFrames.map((r) => r.type + (r.data?.timerId !== undefined ? ' timer' : '') +
      (callFrames(r).length ? ' @' + caller(r) : ''))),
    timers: countBy(records.filter((r) => r.type === 'TimerFire' || r.type === 'TimerInstall').map((r) => r.type + ' ' + r.data?.timerId + ' ' + caller(r))),
    mutations: countBy(probe.mutations.map((m) => `${m.type} ${m.target} ${m.attr ?? ''} ${m.old ?? ''} -> ${m.now ?? ''}`)),
    rafs: countBy(probe.rafs),
    animations: probe.animations,
  }, null, 1));
} finally {
  page?.close();
  await app.stop();
}
