// The engine stand-in (tools/engine-stub/server.ts) run by the project's real Bun, started for tests
// (its /test routes on), on 127.0.0.1 with a port of its own or a given one.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { REPO } from './server.mjs';

const BUN = path.join(REPO, 'node_modules/bun/bin/bun.exe');
const SERVER = path.join(REPO, 'tools/engine-stub/server.ts');

export async function waitFor(what, done, limitMs = 10000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const v = await done();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// A loopback port that was free a moment ago.
export async function freePort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

export async function startEngine({ token = 'display-test-token', port = 0 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonavox-engine-'));
  const portFile = path.join(dir, 'port');
  const child = spawn(BUN, [SERVER], {
    cwd: dir,
    env: { ...process.env, PORT: String(port), ZARN_WS_TOKEN: token, STUB_PORT_FILE: portFile, STUB_TEST_ROUTES: '1' },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const exited = new Promise((r) => child.once('exit', r));
  const got = await waitFor('the engine stand-in to listen', () => fs.existsSync(portFile) && Number(fs.readFileSync(portFile, 'utf8')));
  const base = `http://127.0.0.1:${got}`;
  const call = async (method, route, body) => {
    const r = await fetch(`${base}${route}?token=${token}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    if (!r.ok) throw new Error(`${method} ${route}: HTTP ${r.status}`);
    return r.json();
  };
  return {
    port: got,
    token,
    url: `ws://127.0.0.1:${got}/ws?role=display&token=${token}`,
    // frames: strings go out byte for byte, anything else as JSON text
    push: (frames, gapMs = 0) => call('POST', '/test/push', { role: 'display', frames, gap_ms: gapMs }),
    script: (s) => call('POST', '/test/script', s),
    closeSockets: (code = 1000) => call('POST', '/test/close', { role: 'display', code }),
    state: () => call('GET', '/test/state'),
    // what the page sent, as parsed JSON (binary frames as {binary: n})
    received: async () => (await call('GET', '/test/state')).display_received
      .map((f) => ('text' in f ? JSON.parse(f.text) : f)),
    async stop() {
      child.kill('SIGTERM');
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A listener that accepts connections and never answers: a WebSocket handshake to it never completes.
export async function silentListener() {
  const sockets = new Set();
  let accepted = 0;
  const srv = net.createServer((s) => {
    accepted++;
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    port: srv.address().port,
    accepted: () => accepted,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => srv.close(r));
    },
  };
}
