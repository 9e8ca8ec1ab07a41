// Drives the stand-in's display socket as the HUD would; prints one JSON line with what it saw.
// Usage: bun stub_display_check.ts <port> <token>
const [port, token] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;
const url = `ws://127.0.0.1:${port}/ws?role=display&token=${token}`;

function open(u: string): Promise<WebSocket> {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(u);
    ws.onopen = () => resolve(ws);
    ws.onerror = () => reject(new Error("open failed"));
  });
}
function next(ws: WebSocket): Promise<any> {
  return new Promise((resolve) => {
    ws.onmessage = (e) => resolve({ message: JSON.parse(String(e.data)) });
    ws.onclose = (e) => resolve({ closed: e.code });
  });
}

const seen: any = {};
const bad = await open(url);
bad.send(JSON.stringify({ type: "mute" }));
seen.without_hello = await next(bad);

await fetch(`${base}/test/script?token=${token}`, {
  method: "POST",
  body: JSON.stringify({ display: { hello: [{ type: "hello_ack", engine: "stub" }] } }),
});
const ws = await open(url);
ws.send(JSON.stringify({ type: "hello", client: "hud" }));
seen.after_hello = await next(ws);
const pushed = next(ws);
await fetch(`${base}/test/push?token=${token}`, {
  method: "POST",
  body: JSON.stringify({ role: "display", message: { type: "answer_delta", text: "hi" } }),
});
seen.pushed = await pushed;
try {
  await open(`ws://127.0.0.1:${port}/ws?role=display&token=wrong`);
  seen.wrong_token = "opened";
} catch {
  seen.wrong_token = "refused";
}
const state = await (await fetch(`${base}/test/state?token=${token}`)).json();
seen.display_hellos = state.display_hellos;
console.log(JSON.stringify(seen));
ws.close();
process.exit(0);
