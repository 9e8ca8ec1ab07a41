// A HUD page connected to the engine stand-in's display socket, with the hooks of features that are
// not part of this page yet (session state machine, latency pill, sign-in, …) recorded by name, and
// a way to wait until the page has handled what the stand-in sent.
import { waitFor } from './engine.mjs';

// Functions of other features that the page calls through callFeature; recorded instead of run, so
// a test of the display socket sees what the dispatcher asked for and nothing else.
export const HOOKS = ['handleAiError', 'updateCtxLen', 'setTurboState', 'setSessionState', 'applyEngineAutoMode', 'applyDaemonMute',
  'enterSignInState', 'noteTranscriptActivity', 'captureReport',
  'replaySessionState', 'attachSidecarListener', 'refreshAuthStatus'];

export const RECORD_HOOKS = `
  window.__hooks = [];
  for (const name of ${JSON.stringify(HOOKS)}) {
    window[name] = (...args) => { window.__hooks.push([name, ...JSON.parse(JSON.stringify(args))]); };
  }
`;

// Records the named hooks again after the page loaded: the page's own features of those names
// replaced the recorders the set-up installed.
export function recordAgain(names) {
  return `for (const name of ${JSON.stringify(names)})
    window[name] = (...args) => { window.__hooks.push([name, ...JSON.parse(JSON.stringify(args))]); };`;
}

// Counts frames as the socket hands them to the dispatcher (as a wrapper around it would).
const COUNT_HANDLED = `
  window.__handled = 0;
  const inner = handleMessage;
  window.handleMessage = (raw) => { window.__handled++; return inner(raw); };
`;

// The window features stay out of these pages' way unless a test asks: the HUD was snapped under the
// camera before, no transcript panel is opened, and the in-HUD pane shows the transcript.
const QUIET_WINDOWS = { 'hud-eyeline-aligned': '1', 'hud-transcript-window': '0', 'hud-transcript-surface': 'both' };

export async function connectedPage(hud, engine, { hooks = true, storage = {}, setup = '', replies = {} } = {}) {
  const page = await hud.open({ bridge: true, storage: { ...QUIET_WINDOWS, ...storage }, setup: (hooks ? RECORD_HOOKS : '') + setup + "window.__bridge.hold('get_zarn_ws_url');" });
  // features the page defines replaced their recorders at load: recorded again before the socket opens
  if (hooks) await page.evaluate(RECORD_HOOKS);
  await page.evaluate(([url, r]) => {
    for (const [cmd, result] of Object.entries(r)) window.__bridge.reply(cmd, result);
    window.__bridge.release('get_zarn_ws_url', url);
  }, [engine.url, replies]);
  await waitFor('the display socket to open', () => page.evaluate(() => isSocketOpen()));
  // the hello the stand-in sends first
  await waitFor('the hello', () => page.evaluate(() => logBuffer.some((e) => e.text.startsWith('← hello'))));
  await page.evaluate(COUNT_HANDLED);
  let expected = 0;
  // Sends frames from the stand-in and waits until the page handled them and painted.
  page.deliver = async (frames) => {
    expected += frames.length;
    await engine.push(frames);
    await waitFor(`${expected} frames handled`, () => page.evaluate((n) => window.__handled >= n, expected));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  };
  page.hooks = (name) => page.evaluate((n) => window.__hooks.filter((h) => !n || h[0] === n), name);
  page.calls = (cmd) => page.evaluate((c) => window.__bridge.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  return page;
}
