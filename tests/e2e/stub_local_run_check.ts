// Speaks to the stand-in in local-run mode as the audio daemon and the HUD would: each scenario is
// a fresh daemon connection sending made-up two-channel frames, followed by a known sentinel
// utterance so that the scenario is over when the sentinel's answer is done. Prints one JSON line:
// per scenario the transcript lines the display socket got (the sentinel's included), and the
// whole message stream of the first scenario.
// Usage: bun stub_local_run_check.ts <port> <token>
const [port, token] = process.argv.slice(2);
const base = `ws://127.0.0.1:${port}/ws?token=${token}`;
const RATE = 48000;
const FRAME = 960; // 20 ms

// One 20 ms frame: a 440 Hz tone of `dbfs` RMS on `channel` (0 the microphone, 1 the system audio).
function frame(channel: number, dbfs: number | null, seq: number): Uint8Array {
  const out = new DataView(new ArrayBuffer(FRAME * 4));
  const amplitude = dbfs === null ? 0 : Math.SQRT2 * 10 ** (dbfs / 20);
  for (let i = 0; i < FRAME; i++) {
    const v = Math.round(amplitude * 32767 * Math.sin((2 * Math.PI * 440 * (seq * FRAME + i)) / RATE));
    out.setInt16(i * 4 + channel * 2, v, true);
  }
  return new Uint8Array(out.buffer);
}

type Step = { ms: number; dbfs: number | null; channel?: number } | "stop";
const SENTINEL: Step[] = [{ ms: 500, dbfs: -30 }, { ms: 700, dbfs: null }];
const scenarios: Record<string, Step[]> = {
  "speech then a pause": [{ ms: 1000, dbfs: -20 }, { ms: 700, dbfs: null }],
  "words with short gaps": [{ ms: 400, dbfs: -20 }, { ms: 300, dbfs: null }, { ms: 400, dbfs: -26 }, { ms: 700, dbfs: null }],
  "speech on the microphone only": [{ ms: 1000, dbfs: -20, channel: 0 }, { ms: 700, dbfs: null }],
  "a click": [{ ms: 100, dbfs: -10 }, { ms: 700, dbfs: null }],
  "a hum below the speech level": [{ ms: 1000, dbfs: -55 }, { ms: 700, dbfs: null }],
  "stopped mid-sentence": [{ ms: 800, dbfs: -20 }, "stop"],
};

function open(url: string): Promise<{ ws: WebSocket; texts: string[] }> {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    const texts: string[] = [];
    ws.onmessage = (e) => { if (typeof e.data === "string") texts.push(e.data); };
    ws.onopen = () => resolve({ ws, texts });
    ws.onerror = () => reject(new Error("open failed " + url));
  });
}
async function until(what: string, done: () => boolean) {
  for (let i = 0; i < 1000; i++) {
    if (done()) return;
    await Bun.sleep(10);
  }
  throw new Error("timed out waiting for " + what);
}

const display = await open(`${base}&role=display`);
const parsed = () => display.texts.map((t) => JSON.parse(t));
const out: any = { transcripts: {} };
for (const [name, steps] of Object.entries(scenarios)) {
  const daemon = await open(`${base}&role=sidecar`);
  daemon.ws.send(JSON.stringify({ encoding: "linear16", sample_rate: RATE, type: "audio.start" }));
  const from = display.texts.length;
  let seq = 0;
  for (const step of [...steps, ...SENTINEL]) {
    if (step === "stop") {
      daemon.ws.send(JSON.stringify({ reason: "session_stopped", type: "audio.stop" }));
      continue;
    }
    for (let t = 0; t < step.ms; t += 20) daemon.ws.send(frame(step.channel ?? 1, step.dbfs, seq++));
  }
  const mine = () => parsed().slice(from);
  await until(name + ": the sentinel's answer", () => mine().filter((m) => m.type === "ai_done").length >= 1 &&
    mine().some((m) => m.type === "transcript" && m.segments[0].text.includes("0.50 s")) && mine().at(-1).type === "ai_done");
  out.transcripts[name] = mine().filter((m) => m.type === "transcript").map((m) => m.segments[0].text);
  if (!out.stream) {
    out.stream = mine();
    out.daemon_heard = daemon.texts.map((t) => JSON.parse(t));
    // the page acknowledges the first paint of the first turn
    display.ws.send(JSON.stringify({ type: "paint_ack", turnId: out.stream.find((m: any) => m.type === "ai_start").turnId, via: "delta-chunk" }));
  }
  daemon.ws.close();
}
const state = await (await fetch(`http://127.0.0.1:${port}/test/state?token=${token}`)).json();
out.turns = state.local_run.turns;
console.log(JSON.stringify(out));
process.exit(0);
