// Drives the stand-in's display socket as the HUD would; prints one JSON line with what it saw.
// Usage: bun stub_display_check.ts <port> <token>
const [port, token] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;
const url = `ws://127.0.0.1:${port}/ws?role=display&token=${token}`;

// Collects every frame of a socket as text (binary frames as their length).
function open(u: string): Promise<{ ws: WebSocket; frames: string[] }> {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(u);
    const frames: string[] = [];
    ws.onmessage = (e) => frames.push(typeof e.data === "string" ? e.data : `binary:${e.data.byteLength ?? e.data.size}`);
    ws.onopen = () => resolve({ ws, frames });
    ws.onerror = () => reject(new Error("open failed"));
  });
}
async function until(what: string, done: () => boolean, limitMs = 20000) {
  for (const deadline = Date.now() + limitMs; !done(); await Bun.sleep(10))
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
}
const post = (path: string, body: unknown) =>
  fetch(`${base}${path}?token=${token}`, { method: "POST", body: JSON.stringify(body) });

const seen: any = {};
await post("/test/script", { display: { mode: [{ type: "ctrl_ack", ok: true, ctrl: "mode" }, "not json {"] } });
const a = await open(url);
await until("the hello", () => a.frames.length >= 1);
seen.first = a.frames.slice();

a.ws.send(JSON.stringify({ type: "mode", value: "kb" }));
a.ws.send(new Uint8Array([1, 2, 3]));
await until("the scripted replies", () => a.frames.length >= 3);
seen.replies = a.frames.slice(1);

await post("/test/push", { role: "display", frames: ['{"type":"ai_delta","text":"hi"}', "{broken", 42, "", { type: "x" }] });
await until("the pushed frames", () => a.frames.length >= 8);
seen.pushed = a.frames.slice(3);

await post("/test/script", { hello: '{"type":"hello","proto":2}' });
const b = await open(url);
await until("the scripted hello", () => b.frames.length >= 1);
seen.scripted_hello = b.frames[0];

const closed = new Promise((r) => { b.ws.onclose = (e) => r(e.code); });
await post("/test/close", { role: "display", code: 1012 });
seen.closed = await Promise.race([closed, Bun.sleep(5000).then(() => "not closed")]);

try {
  await open(`ws://127.0.0.1:${port}/ws?role=display&token=wrong`);
  seen.wrong_token = "opened";
} catch {
  seen.wrong_token = "refused";
}
const state = await (await fetch(`${base}/test/state?token=${token}`)).json();
seen.received = state.display_received;
seen.pushed_at = state.pushed_at.length;
console.log(JSON.stringify(seen));
process.exit(0);
