// Live-session CPU of the HUD page in one headless-Chromium run (real clock):
//   node bench/web/live-bench.mjs
// The page goes live as a person makes it (the boot check passes, Start is clicked, the daemon
// acknowledges) and then nothing is said: its renderer main thread's CPU over SECONDS (default 10)
// and its compositor thread's are read from a trace, against a page that shows only the HUD's
// equalizer running (bench/startup/equalizer.html), in ROUNDS (default 3) alternating rounds. The
// real app's figure, its whole process tree against the bare WebKitGTK window, is
// bench/startup/live.sh's.
import fs from 'node:fs';
import { launchHud } from '../../tests/web/helpers/hud.mjs';

const SECONDS = Number(process.env.SECONDS || 10);
const ROUNDS = Number(process.env.ROUNDS || 3);
const EQUALIZER = fs.readFileSync(new URL('../startup/equalizer.html', import.meta.url), 'utf8');
const hud = await launchHud();
const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// The thread time of the renderer's main and compositor threads over the window (the page's own
// renderer: the only page open while it is measured).
async function rendererCpu(page, seconds) {
  const cdp = await hud.context.newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,toplevel', transferMode: 'ReportEvents' });
  await page.waitForTimeout(seconds * 1000);
  await cdp.send('Tracing.end');
  await complete;
  await cdp.detach();
  const names = new Map();
  for (const e of events) if (e.name === 'thread_name') names.set(`${e.pid}:${e.tid}`, e.args.name);
  const byPid = new Map();
  for (const e of events) {
    const name = names.get(`${e.pid}:${e.tid}`);
    if ((name !== 'CrRendererMain' && name !== 'Compositor') || e.ph !== 'X' || e.tdur === undefined) continue;
    if (e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask') byPid.set(e.pid, (byPid.get(e.pid) || 0) + e.tdur / 1000);
  }
  return Math.max(0, ...byPid.values()) / seconds / 10; // % of a core
}

async function livePage() {
  const page = await hud.open({ bridge: true, offline: true });
  await page.waitForFunction(() => shared.syscheckPassed === true, null, { timeout: 15000 });
  await page.click('#startBtn');
  await page.evaluate(() => window.__bridge.fire('sidecar-event', JSON.stringify({ type: 'sidecar_state', state: 'active' })));
  await page.waitForFunction(() => shared.sessionState === 'auto' && byId('sysBtn').classList.contains('hot'), null, { timeout: 5000 });
  await page.waitForTimeout(1000);
  return page;
}

async function equalizerPage() {
  const page = await hud.context.newPage();
  await page.setContent(EQUALIZER);
  await page.waitForTimeout(1000);
  return page;
}

const ratios = [];
for (let round = 0; round < ROUNDS; round++) {
  const cpu = {};
  for (const which of round % 2 ? ['eq', 'hud'] : ['hud', 'eq']) {
    // one page at a time, so that the renderer measured is this page's
    const page = which === 'hud' ? await livePage() : await equalizerPage();
    cpu[which] = await rendererCpu(page, SECONDS);
    await page.close();
  }
  ratios.push(cpu.hud / cpu.eq);
  console.log(`round ${round + 1} (load ${loadavg()}): the live HUD page ${cpu.hud.toFixed(2)} % of a core (renderer main and ` +
    `compositor threads), the equalizer alone ${cpu.eq.toFixed(2)} % (${(cpu.hud / cpu.eq).toFixed(2)}x)`);
}
const sorted = [...ratios].sort((a, b) => a - b);
console.log(`live HUD page / equalizer page, renderer CPU over ${ROUNDS} rounds: median ${sorted[Math.floor(sorted.length / 2)].toFixed(2)}x ` +
  `(${sorted[0].toFixed(2)}-${sorted.at(-1).toFixed(2)}x); the app's tree against the bare window: bench/startup/live.sh (goal <= 1.5)`);
await hud.close();
