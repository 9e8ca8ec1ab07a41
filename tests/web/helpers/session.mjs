// A HUD page under the fake clock with the bridge stub and a socket that never connects, its
// daemon and engine event bridges attached, and what a session test reads back from it.
import { waitFor } from './engine.mjs';
import { pauseClockSoon } from './hud.mjs';

// `replies`: {command: result} answered by the bridge stub; `setup`: more script before the page.
// Under a paused clock: runs the page to its boot system check (400 ms after start-up; the bridge
// stub's check finds nothing that blocks), waits for the pass and lets the overlay go (700 ms).
export async function passBootCheck(p) {
  await p.clock.runFor(400);
  await waitFor('the boot check to pass', () => p.evaluate(() => shared.syscheckPassed));
  await p.clock.runFor(700);
}

// On a running clock: the boot check has passed and its overlay is gone. The overlay covers the
// whole page; coming up between a click's press and its release, it takes the click away from
// what was pressed (the release lands on it), so a person's first click waits for it to go.
export async function bootCheckGone(p) {
  await waitFor('the boot check to pass and its overlay to go',
    () => p.evaluate(() => shared.syscheckPassed === true && byId('systemCheckScreen').hidden), 15000);
}

// The page's boot check has passed (the bridge stub's system check finds nothing that blocks) and
// its overlay is gone before the test begins, as on a machine ready for a session.
export async function sessionPage(hud, { storage = {}, replies = {}, setup = '' } = {}) {
  const answers = Object.entries(replies).map(([cmd, r]) => `window.__bridge.reply(${JSON.stringify(cmd)}, ${JSON.stringify(r)});`);
  const p = await hud.open({ bridge: true, offline: true, storage, setup: answers.join('\n') + setup });
  await pauseClockSoon(p);
  await waitFor('the daemon bridge', () => p.evaluate(() => logBuffer.some((e) => e.text === 'sidecar bridge attached')));
  await passBootCheck(p);
  // what the daemon supervisor emits: the frame's text as the payload of "sidecar-event"
  p.daemon = (...events) => p.evaluate((evs) => {
    for (const e of evs) window.__bridge.fire('sidecar-event', typeof e === 'string' ? e : JSON.stringify(e));
  }, events);
  p.engineProcess = (...events) => p.evaluate((evs) => {
    for (const e of evs) window.__bridge.fire('zarn-sidecar-event', typeof e === 'string' ? e : JSON.stringify(e));
  }, events);
  // a display-socket message as the dispatcher gets it
  p.engine = (...msgs) => p.evaluate((ms) => { for (const m of ms) handleMessage(JSON.stringify(m)); }, msgs);
  p.calls = (cmd) => p.evaluate((c) => window.__bridge.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  p.logs = (re) => p.evaluate((src) => logBuffer.filter((e) => new RegExp(src).test(e.text)).map((e) => e.level + ' ' + e.text), re);
  p.banner = () => p.evaluate(() => {
    const bar = byId('billingBanner');
    return bar.hidden ? null : { reason: bannerReason(), severity: bar.dataset.severity, text: byId('billingText').textContent,
      cta: byId('billingCta').textContent };
  });
  // lets the page's pending promises (native replies) settle without moving the clock
  p.settle = () => p.evaluate(async () => { for (let i = 0; i < 20; i++) await Promise.resolve(); });
  return p;
}

// The session as a person sees it: the Start button, the status indicator and the capture buttons.
export function sessionView(p) {
  return p.evaluate(() => {
    const btn = byId('startBtn');
    const capture = (id) => {
      const b = byId(id);
      return (b.disabled ? 'disabled' : 'enabled') + (b.classList.contains('muted') ? ' muted' : '') + (b.classList.contains('hot') ? ' hot' : '');
    };
    return {
      state: shared.sessionState,
      label: btn.querySelector('.btn-label').textContent,
      button: [btn.disabled ? 'disabled' : 'enabled', ...['idle', 'live', 'busy'].filter((c) => btn.classList.contains(c))].join(' '),
      icon: btn.querySelector('.btn-icon').firstElementChild.tagName,
      // the last status the session set: the display socket's retries share the indicator
      status: logBuffer.map((e) => /^status → (\S+) \((Idle|Starting…|Live|Manual · Waiting|Stopping…)\)$/.exec(e.text))
        .filter(Boolean).map((m) => m[1] + ' ' + m[2]).at(-1),
      sys: capture('sysBtn'), mic: capture('muteBtn'), vision: byId('visionBtn').disabled ? 'disabled' : 'enabled',
    };
  });
}

export const IDLE_VIEW = { state: 'idle', label: 'Start', button: 'enabled idle', icon: 'path', status: 'disconnected Idle',
  sys: 'disabled muted', mic: 'disabled muted', vision: 'disabled' };
export const LIVE_VIEW = { state: 'auto', label: 'Stop · 0:00', button: 'enabled live', icon: 'rect', status: 'connected Live',
  sys: 'enabled hot', mic: 'enabled muted', vision: 'enabled' };

// The daemon's commands as the page sent them, "start", "stop" or "mute ch=on".
export async function daemonCommands(p) {
  return (await p.calls('sidecar_control')).map((a) => (a.cmd ? a.cmd : `mute ${a.payload.channel}=${a.payload.on}`));
}
