// Helpers for the window-shell tests: the HUD's own window as the bridge stub reports it (outer
// position and scale factor read from page variables a test can change), native calls a test holds
// and releases, and the companion pages opened with the same stub.
import fs from 'node:fs';

const BRIDGE_STUB = fs.readFileSync(new URL('./bridge-stub.js', import.meta.url), 'utf8');

// Injected after the bridge stub: `window.__win` {x, y} and `window.__sf` answer outerPosition and
// scaleFactor; `__held.hold(cmd)` makes the next calls of cmd wait for `__held.release(cmd, value)`.
export const WINDOW_SETUP = `
  window.__win = { x: 0, y: 0 };
  window.__sf = 1;
  window.__SONAVOX__.window.outerPosition = () => Promise.resolve(window.__win);
  window.__SONAVOX__.window.scaleFactor = () => Promise.resolve(window.__sf);
  window.__held = { waiting: {}, hold(cmd) { this.waiting[cmd] = []; },
    release(cmd, value) { const w = this.waiting[cmd] || []; delete this.waiting[cmd]; w.forEach((r) => r(value)); } };
  const stubInvoke = window.__SONAVOX__.invoke;
  window.__SONAVOX__.invoke = (cmd, args) => {
    if (!window.__held.waiting[cmd]) return stubInvoke(cmd, args);
    window.__bridge.calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
    return new Promise((resolve) => window.__held.waiting[cmd].push(resolve));
  };
`;

// Opens web/<file> (transcript.html, layer-toggle.html) in the HUD's browser, with the bridge stub
// when asked; `setup` runs before the page's own script.
export async function openCompanion(hud, file, { bridge = true, setup = '' } = {}) {
  const page = await hud.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const init = [];
  if (bridge) init.push(BRIDGE_STUB);
  if (setup) init.push(setup);
  if (init.length) await page.addInitScript({ content: init.join('\n;\n') });
  await page.goto(hud.server.url + file, { waitUntil: 'load' });
  page.errors = errors;
  return page;
}

export const calls = (page, cmd) =>
  page.evaluate((c) => window.__bridge.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

export const logs = (page, level) =>
  page.evaluate((l) => logBuffer.filter((e) => !l || e.level === l).map((e) => e.text), level);
