// One headless Chromium per test file (Debian's /usr/bin/chromium, never a downloaded browser) and
// helpers to open the HUD page in it with a bridge stub, storage set up front and a fake clock.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';

const BRIDGE_STUB = fs.readFileSync(new URL('./bridge-stub.js', import.meta.url), 'utf8');

// A WebSocket that never leaves the connecting state and touches no network: for pages whose test
// is not about the display socket, so that no real close (a refused default address) reaches the
// page in the middle of the test. The addresses the page tried are in window.__opened.
export const OFFLINE_SOCKET = `
  window.__opened = [];
  window.WebSocket = class { constructor(url) { window.__opened.push(url); this.readyState = 0; } close() {} send() {} };
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
`;
export const HUD_SIZE = { width: 736, height: 723 };

// Stops the page's fake clock about a second ahead of its time now. On a busy machine more than
// that second can pass between reading the time and the pause, and the clock cannot go back: the
// time is then read again.
export async function pauseClockSoon(page) {
  for (let attempt = 1; ; attempt++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 1000);
      return;
    } catch (e) {
      if (attempt >= 5 || !/fast-forward to the past/.test(String(e))) throw e;
    }
  }
}

export async function launchHud({ clock = false, extraSources = {} } = {}) {
  const server = await startServer({ extraSources });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'sonavox-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: HUD_SIZE,
    timeout: 30000,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic'],
  });
  context.setDefaultTimeout(10000);
  if (clock) await context.clock.install({ time: new Date('2026-01-05T09:00:00Z') });
  const pages = [];

  // storage: 'throws' makes every localStorage access throw; an object presets keys.
  // query: appended to the page address (for example "?ws=" and a display socket address).
  async function open({ bridge = false, storage = {}, setup = null, blockCss = false, query = '', offline = false } = {}) {
    const page = await context.newPage();
    pages.push(page);
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    const init = [];
    if (storage === 'throws') {
      init.push(`Object.defineProperty(window, 'localStorage', { configurable: true,
        get() { throw new DOMException('storage disabled', 'SecurityError'); } });`);
    } else {
      init.push(`try { localStorage.clear(); const s = ${JSON.stringify(storage)};
        for (const k of Object.keys(s)) localStorage.setItem(k, s[k]); } catch (_) {}`);
    }
    if (bridge) init.push(BRIDGE_STUB);
    if (offline) init.push(OFFLINE_SOCKET);
    if (setup) init.push(setup);
    await page.addInitScript({ content: init.join('\n;\n') });
    if (blockCss) await page.route('**/styles.css', (route) => route.abort());
    await page.goto(server.url + 'index.html' + query, { waitUntil: 'load' });
    page.errors = errors;
    return page;
  }

  async function close() {
    await Promise.allSettled(pages.map((p) => p.close()));
    await context.close();
    await server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }

  return { open, close, context, server };
}

// Counts repaints of streamed answer text: every call of the incremental renderer, with the page
// clock's time and the raw length painted. Evaluate after the page loaded.
export const PAINT_PROBE = `
  window.__paints = [];
  const render = renderIncrementalStateful;
  window.renderIncrementalStateful = function (raw, state, body) {
    window.__paints.push({ t: performance.now(), len: raw.length });
    return render(raw, state, body);
  };
`;

// An element's markup without the glance reader's anchors, which sit between rendered paragraphs
// and are no part of what the renderer wrote. Evaluate after the page loaded.
export const WITHOUT_SKIM_ANCHORS = `
  window.withoutSkimAnchors = (el) => {
    const copy = el.cloneNode(true);
    for (const a of copy.querySelectorAll('.skim-anchor')) a.remove();
    return copy.innerHTML;
  };
`;
