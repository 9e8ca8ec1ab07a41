// Drives a capture session in the real HUD page through WebKit's inspector: Start clicked in the
// page, the daemon's acknowledgement, audio frames counted by the engine stand-in, a question and
// an answer pushed on the display socket, Stop; then a second session whose daemon is killed, the
// page back at Start once the relaunched daemon reports, and a third session on the new daemon.
// Prints one JSON line with what it saw.
// Usage: node hud_session_check.mjs <inspector port> <engine port> <engine token> <daemon pid>
import { connectPage, pageErrors, reportFailure, until } from './helpers/webkit_inspector.mjs';

const [inspectorPort, enginePort, token, daemonPid] = process.argv.slice(2);
const QUESTION = 'How do you keep a cache consistent with the database?';

async function stub(method, route, body) {
  const r = await fetch(`http://127.0.0.1:${enginePort}${route}?token=${token}`,
    { method, body: body === undefined ? undefined : JSON.stringify(body) });
  if (!r.ok) throw new Error(`${method} ${route}: HTTP ${r.status}`);
  return r.json();
}

const page = await connectPage(inspectorPort);
const shown = {};
const VIEW = `({ state: shared.sessionState, label: byId('startBtn').querySelector('.btn-label').textContent,
  disabled: byId('startBtn').disabled })`;
const view = () => page.evaluate(VIEW);
// A person's click on the button, as the page receives it; answers the button as the click left it,
// read in the same call: a daemon that acknowledges within one inspector round trip has already
// moved the page on by the next one.
const clickStart = () => page.evaluate(`(byId('startBtn').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })),
  byId('startBtn').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true })), ${VIEW})`);
const frames = async () => (await stub('GET', '/test/state')).frames;

async function startSession(what) {
  await until(what + ': Start enabled', async () => {
    const v = await view();
    return v.state === 'idle' && !v.disabled;
  }, 30000);
  const clicked = await clickStart();
  shown.starting ??= clicked;
  await until(what + ': live on the daemon\'s acknowledgement', async () => (await view()).state === 'auto', 30000);
  const before = await frames();
  await until(what + ': audio frames at the engine', async () => (await frames()) >= before + 25, 30000);
}

async function stopSession(what) {
  await clickStart();
  await until(what + ': idle on the daemon\'s acknowledgement', async () => (await view()).state === 'idle', 30000);
}

try {
  await until('the display socket, the engine\'s hello and the daemon bridge', () => page.evaluate(
    "typeof isSocketOpen === 'function' && isSocketOpen() && logBuffer.some((e) => e.text.startsWith('zarn hello')) && " +
    "logBuffer.some((e) => e.text === 'sidecar bridge attached')"), 60000);

  await startSession('first session');
  shown.live = await view();
  await stub('POST', '/test/push', { role: 'display', frames: [
    { type: 'transcript', isFinal: true, segments: [{ speaker: 1, text: QUESTION }] },
    { type: 'ai_start', prompt: QUESTION, turnId: 1 },
    { type: 'ai_delta', text: 'Write through the cache, and expire entries on every update.' },
    { type: 'ai_done', latencyMs: 900, engine: 'stub' },
  ] });
  await until('the answer saved', () => page.evaluate(
    "window.__SONAVOX__ && logBuffer.some((e) => e.text.startsWith('← ai_done')) && !shared.aiTurnInFlight"), 20000);
  await stopSession('first session');
  shown.stopped = await view();
  shown.audioStops = (await stub('GET', '/test/state')).audio_stop;

  // the daemon dies mid-session: the supervisor relaunches it and its first "idle" ends the session
  await startSession('second session');
  process.kill(Number(daemonPid), 'SIGKILL');
  await until('the page back at Start after the daemon died', async () => (await view()).state === 'idle', 30000);
  shown.afterKill = await view();
  shown.killLog = await page.evaluate("logBuffer.filter((e) => /^(sidecar exit|sidecar ready)/.test(e.text)).map((e) => e.level + ' ' + e.text)");
  await startSession('third session, on the relaunched daemon');
  await stopSession('third session');

  shown.sessionLog = await page.evaluate("logBuffer.filter((e) => e.level === 'evt' && e.text.startsWith('session: ')).map((e) => e.text)");
  Object.assign(shown, await pageErrors(page));
  shown.sessionId = await page.evaluate('ensureHudSessionId()');
  console.log(JSON.stringify(shown));
} catch (e) {
  await reportFailure(page, e, shown);
} finally {
  page.close();
}
