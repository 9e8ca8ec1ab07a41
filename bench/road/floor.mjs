// The floor of the app's part of the road: a bare WebKitGTK window (bench/startup's
// baseline_webview) with a small page that puts each text a WebSocket brings into the page and
// answers two animation frames later, as the HUD acknowledges its first paint. From the text sent
// to the answer received, in two ways of putting the text in: during the message itself (as the
// HUD does with an answer's first text) and in the next animation frame.
//
//   node bench/road/floor.mjs BASELINE_WEBVIEW [texts per way=20] [baseline's options...]
// (inside scripts/desktop-env) prints one JSON line: { load, options, in_message: [ms...],
// next_frame: [ms...] }
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WebSocketServer } from 'ws';

const [exe, countArg, ...options] = process.argv.slice(2);
const count = Number(countArg ?? 20);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'road-floor-'));

const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
await new Promise((r) => server.once('listening', r));
const page = path.join(work, 'floor.html');
fs.writeFileSync(page, `<!doctype html><html><head><meta charset="utf-8"><title>floor</title>
<style>body{font:15px sans-serif;color:#eee;background:#0f1116}</style></head><body><h1>Floor</h1><script>
const ws = new WebSocket('ws://127.0.0.1:${server.address().port}');
ws.onmessage = (e) => {
  const m = JSON.parse(e.data);
  const show = () => { const d = document.createElement('div'); d.textContent = m.text; document.body.prepend(d); };
  if (m.way === 'in_message') show(); else requestAnimationFrame(show);
  requestAnimationFrame(() => requestAnimationFrame(() => ws.send(JSON.stringify({ i: m.i }))));
};
</script></body></html>`);

const app = spawn(exe, ['--page', page, ...options], { stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, HOME: work } });
const socket = await Promise.race([new Promise((r) => server.once('connection', r)), sleep(60000).then(() => null)]);
if (!socket) {
  console.error('floor: the bare window did not connect within 60 s');
  process.exit(1);
}
const sentAt = new Map();
const times = { in_message: [], next_frame: [] };
socket.on('message', (data) => {
  const { i } = JSON.parse(data);
  const s = sentAt.get(i);
  if (s) times[s.way].push(Number(process.hrtime.bigint() - s.t) / 1e6);
});
await sleep(2000); // the page settles after its load
let i = 0;
for (let n = 0; n < count; n++) {
  for (const way of ['in_message', 'next_frame']) {
    sentAt.set(++i, { way, t: process.hrtime.bigint() });
    socket.send(JSON.stringify({ i, way, text: 'This is the local stand-in engine, not a real one.' }));
    // apart like answers, and not locked to the frame clock
    await sleep(400 + Math.random() * 200);
  }
}
await sleep(1000);
console.log(JSON.stringify({ load: fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '), options, ...times }));
app.kill('SIGTERM');
server.close();
fs.rmSync(work, { recursive: true, force: true });
process.exit(0);
