// The stand-in answer engine: what the desktop app, the HUD page and the audio daemon use of the
// real one. Listens on 127.0.0.1 only, on PORT (0 picks a free port; the port is printed and, with
// STUB_PORT_FILE, written to that file). Every route and socket checks the per-run token
// (ZARN_WS_TOKEN) in the query. The /test routes, which hand out what the stand-in was told
// (the stored device token among it) and make it say things, exist only when the tests start it
// with STUB_TEST_ROUTES=1; otherwise (make run) they answer 404 like any unknown path.
//
// With STUB_LOCAL_RUN=1 (make run) it answers like an engine in shape, without speech recognition:
// speech energy on the system-audio channel followed by a pause becomes a final transcript line
// that says in numbers what was heard (its length and level), and a short canned answer streamed
// to every display socket (ai_start, ai_delta…, ai_done). The times of each such turn are in
// /test/state under "local_run".
//
//   POST /api/token        {"device_token": …}  → {"ok":true}
//   POST /api/kb/reload                         → {"ok":true,"reloads":n}
//   WS   /ws?role=sidecar  counts audio.start, binary frames, audio_mark, audio.stop
//   WS   /ws?role=display  sends a hello first, then replies as scripted; records what it receives
//
//   GET  /test/state       counters, the last device token, what display sockets received
//   POST /test/push        {"role", "message"}  → the message as JSON text to every socket of the role
//                          {"role", "frames": [...], "gap_ms"?} → each frame byte for byte as given (a
//                          string is sent as it stands, malformed or not; anything else as JSON text),
//                          one after another, gap_ms apart when given (a number, or one gap per frame
//                          before the next); the send times are recorded
//   POST /test/close       {"role", "code"?}    → closes every socket of the role
//   POST /test/script      {"display": {type: [frames]}, "hello": frame | null,
//                           "reload": {"status","body","delay_ms"}}
//                          replies to display messages by type; the hello each new display socket
//                          gets (null: none); the reply of the knowledge-base reload

const token = process.env.ZARN_WS_TOKEN ?? "";
const testRoutes = process.env.STUB_TEST_ROUTES === "1";
const DEFAULT_HELLO = JSON.stringify({ type: "hello", server_version: "0.1.0", proto: 1, role: "display" });

const state = {
  sidecar_connections: 0,
  sidecar_open: 0,
  hello: 0,
  frames: 0,
  frame_bytes: 0,
  marks: 0,
  audio_stop: 0,
  display_connections: 0,
  display_open: 0,
  // every display frame received, in order: {"text": raw text} or {"binary": byte count}
  display_received: [] as ({ text: string } | { binary: number })[],
  // under STUB_LOCAL_RUN: the speech frames heard and every turn answered, with its times
  local_run: { enabled: process.env.STUB_LOCAL_RUN === "1", turns: [] as unknown[] },
  // epoch milliseconds (fractional) at which each pushed frame was sent
  pushed_at: [] as number[],
  device_token: null as string | null,
  token_swaps: 0,
  reloads: 0,
  env: {
    PORT: process.env.PORT ?? null,
    LOG_DIR: process.env.LOG_DIR ?? null,
    VELMORA_DEVICE_TOKEN_set: Boolean(process.env.VELMORA_DEVICE_TOKEN),
    cwd: process.cwd(),
  },
};
type Frame = unknown;
let script: {
  display?: Record<string, Frame[]>;
  hello?: Frame | null;
  reload?: { status?: number; body?: unknown; delay_ms?: number };
} = {};
const sockets = { sidecar: new Set<any>(), display: new Set<any>() };

// ---- local run: speech energy → a transcript line in numbers and a canned streamed answer ----

const localRun = process.env.STUB_LOCAL_RUN === "1";
// A frame is speech when the system-audio channel's RMS is above this level; speech ends at the
// first pause of PAUSE_MS, and shorter bursts than MIN_SPEECH_MS (a click, a cough) are not a turn.
const SPEECH_DBFS = -45;
const PAUSE_MS = 600;
const MIN_SPEECH_MS = 200;
const DELTA_GAP_MS = 25;

type Heard = { length_ms: number; level_dbfs: number; last_loud_at: number };
type LocalTurn = Heard & {
  turn_id: number;
  text: string;
  detected_at: number;
  first_delta_at: number | null;
  done_at: number | null;
  paint_ack_at: number | null;
};

// What one sidecar connection has heard so far, in audio time (the frames' own length), so that
// the pause is measured on the audio and not on when the frames happened to arrive.
class SpeechDetector {
  private speechMs = 0;
  private quietMs = 0;
  private sumSquares = 0;
  private samples = 0;
  private lastLoudAt = 0;

  // One interleaved two-channel 16-bit little-endian frame; `capturedAt` its wall-clock stamp.
  // Answers what was heard when this frame completes a pause after speech.
  feed(frame: Uint8Array, sampleRate: number, capturedAt: number): Heard | null {
    const view = new DataView(frame.buffer, frame.byteOffset, frame.byteLength);
    const count = Math.floor(frame.byteLength / 4);
    if (count === 0) return null;
    let squares = 0;
    for (let i = 0; i < count; i++) {
      const s = view.getInt16(i * 4 + 2, true) / 32768;
      squares += s * s;
    }
    const frameMs = (count / sampleRate) * 1000;
    if (dbfs(squares / count) > SPEECH_DBFS) {
      // a pause shorter than PAUSE_MS (between words) belongs to the speech
      this.speechMs += (this.speechMs > 0 ? this.quietMs : 0) + frameMs;
      this.quietMs = 0;
      this.sumSquares += squares;
      this.samples += count;
      this.lastLoudAt = capturedAt;
      return null;
    }
    if (this.speechMs === 0) return null;
    this.quietMs += frameMs;
    return this.quietMs >= PAUSE_MS ? this.take() : null;
  }

  // What was heard and not yet answered (at the end of the stream), if it is long enough.
  take(): Heard | null {
    const heard = { length_ms: Math.round(this.speechMs), level_dbfs: Math.round(dbfs(this.sumSquares / this.samples)),
      last_loud_at: this.lastLoudAt };
    const long = this.speechMs >= MIN_SPEECH_MS;
    this.speechMs = this.quietMs = this.sumSquares = this.samples = 0;
    return long ? heard : null;
  }
}

function dbfs(meanSquare: number): number {
  return meanSquare > 0 ? 10 * Math.log10(meanSquare) : -Infinity;
}

// The daemon marks some frames with their capture time; the frames between marks are 20 ms apart
// in the stream, so every frame's capture time follows from the last mark and its sequence number.
class FrameClock {
  private nextSeq: number | null = null;
  private mark: { seq: number; captured_at: number } | null = null;

  onMark(msg: any) {
    if (typeof msg.seq !== "number" || typeof msg.captured_at !== "number") return;
    this.mark = { seq: msg.seq, captured_at: msg.captured_at };
    this.nextSeq = msg.seq;
  }
  onFrame(bytes: number, sampleRate: number): number {
    if (this.nextSeq === null || this.mark === null) return now();
    const seq = this.nextSeq++;
    return this.mark.captured_at + (seq - this.mark.seq) * ((bytes / 4 / sampleRate) * 1000);
  }
}

function heardText(h: Heard): string {
  const level = Number.isFinite(h.level_dbfs) ? `${h.level_dbfs} dBFS` : "silence";
  return `Heard ${(h.length_ms / 1000).toFixed(2)} s of speech at ${level}.`;
}

function cannedAnswer(h: Heard): string[] {
  const text = `This is the local stand-in engine, not a real one. It heard ${(h.length_ms / 1000).toFixed(1)} seconds ` +
    `of speech and recognised no words; the real engine would answer the question here.`;
  return text.split(/(?<= )/);
}

const localTurns = state.local_run.turns as LocalTurn[];
// One answer at a time, as an engine answers one question after another.
let answering: Promise<void> = Promise.resolve();

function answerHeard(h: Heard) {
  const turn: LocalTurn = { ...h, turn_id: localTurns.length + 1, text: heardText(h), detected_at: now(),
    first_delta_at: null, done_at: null, paint_ack_at: null };
  localTurns.push(turn);
  console.log(`[stub] local run: ${turn.text}`);
  answering = answering.then(() => streamTurn(turn, cannedAnswer(h)));
}

async function streamTurn(turn: LocalTurn, words: string[]) {
  const toDisplays = (msg: unknown) => { for (const ws of sockets.display) ws.send(JSON.stringify(msg)); };
  for (const ws of sockets.sidecar) ws.send(JSON.stringify({ type: "transcript", isFinal: true, text: turn.text }));
  toDisplays({ type: "transcript", isFinal: true, segments: [{ speaker: 1, text: turn.text }] });
  toDisplays({ type: "ai_start", prompt: turn.text, turnId: turn.turn_id });
  for (const [i, word] of words.entries()) {
    if (i > 0) await Bun.sleep(DELTA_GAP_MS);
    toDisplays({ type: "ai_delta", text: word });
    turn.first_delta_at ??= now();
  }
  turn.done_at = now();
  toDisplays({ type: "ai_done", engine: "local-stand-in", latencyMs: Math.round(turn.done_at - turn.detected_at) });
}

function notePaintAck(msg: any) {
  const turn = localTurns.find((t) => t.turn_id === msg?.turnId);
  if (turn && turn.paint_ack_at === null) turn.paint_ack_at = now();
}

function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
}

function authorised(url: URL): boolean {
  return token.length > 0 && url.searchParams.get("token") === token;
}

async function readJson(req: Request): Promise<any> {
  try {
    return await req.json();
  } catch {
    return null;
  }
}

// A string goes out exactly as given; anything else as its JSON text.
function frameText(frame: Frame): string {
  return typeof frame === "string" ? frame : JSON.stringify(frame);
}

function now(): number {
  return performance.timeOrigin + performance.now();
}

function sendFrames(targets: Set<any>, frames: Frame[], gapMs: unknown) {
  const texts = frames.map(frameText);
  const gap = (i: number) => Math.max(0, Number(Array.isArray(gapMs) ? gapMs[i] ?? 0 : gapMs ?? 0) || 0);
  const sendOne = (i: number) => {
    for (const ws of targets) ws.send(texts[i]);
    state.pushed_at.push(now());
  };
  // deadlines from one start, so the pace does not drift with each send's own cost
  const start = now();
  let due = start;
  const step = (i: number) => {
    for (; i < texts.length; i++) {
      sendOne(i);
      due += gap(i);
      if (due > now()) break;
    }
    if (i + 1 < texts.length) setTimeout(() => step(i + 1), Math.max(0, due - now()));
  };
  step(0);
}

async function testRoute(req: Request, url: URL): Promise<Response> {
  if (req.method === "GET" && url.pathname === "/test/state") return json(state);
  if (req.method === "POST" && url.pathname === "/test/push") {
    const body = await readJson(req);
    const targets = sockets[body?.role as "sidecar" | "display"];
    if (!targets) return json({ error: "unknown role" }, 400);
    const frames = Array.isArray(body.frames) ? body.frames : [body.message];
    sendFrames(targets, frames, body.gap_ms);
    return json({ ok: true, sent: targets.size });
  }
  if (req.method === "POST" && url.pathname === "/test/close") {
    const body = await readJson(req);
    const targets = sockets[body?.role as "sidecar" | "display"];
    if (!targets) return json({ error: "unknown role" }, 400);
    for (const ws of targets) ws.close(Number(body.code ?? 1000));
    return json({ ok: true, closed: targets.size });
  }
  if (req.method === "POST" && url.pathname === "/test/script") {
    script = (await readJson(req)) ?? {};
    return json({ ok: true });
  }
  return json({ error: "not found" }, 404);
}

const server = Bun.serve({
  hostname: "127.0.0.1",
  port: Number(process.env.PORT ?? "0"),
  async fetch(req, srv) {
    const url = new URL(req.url);
    if (!authorised(url)) return json({ error: "bad token" }, 401);
    if (url.pathname === "/ws") {
      const role = url.searchParams.get("role");
      if (role !== "sidecar" && role !== "display") return json({ error: "unknown role" }, 400);
      const listening = role === "sidecar" && localRun ? { detector: new SpeechDetector(), clock: new FrameClock() } : {};
      if (srv.upgrade(req, { data: { role, sampleRate: 48000, ...listening } })) return undefined;
      return json({ error: "upgrade failed" }, 400);
    }
    if (req.method === "POST" && url.pathname === "/api/token") {
      const body = await readJson(req);
      if (!body || typeof body.device_token !== "string") return json({ error: "device_token missing" }, 400);
      state.device_token = body.device_token;
      state.token_swaps++;
      return json({ ok: true });
    }
    if (req.method === "POST" && url.pathname === "/api/kb/reload") {
      const r = script.reload ?? {};
      if (r.delay_ms) await Bun.sleep(r.delay_ms);
      state.reloads++;
      if (r.status) return new Response(r.body === undefined ? "" : JSON.stringify(r.body), { status: r.status });
      return json({ ok: true, reloads: state.reloads });
    }
    if (url.pathname.startsWith("/test/")) {
      if (!testRoutes) return json({ error: "not found" }, 404);
      return testRoute(req, url);
    }
    return json({ error: "not found" }, 404);
  },
  websocket: {
    open(ws) {
      const role = ws.data.role as "sidecar" | "display";
      sockets[role].add(ws);
      if (role === "sidecar") {
        state.sidecar_connections++;
        state.sidecar_open++;
      } else {
        state.display_connections++;
        state.display_open++;
        // the engine speaks first on every display socket
        const hello = script.hello === undefined ? DEFAULT_HELLO : script.hello;
        if (hello !== null) ws.send(frameText(hello));
      }
      console.log(`[stub] ${role} socket open`);
    },
    message(ws, message) {
      if (ws.data.role === "sidecar") {
        const { detector, clock } = ws.data;
        if (typeof message !== "string") {
          state.frames++;
          state.frame_bytes += message.byteLength;
          const rate = ws.data.sampleRate;
          const heard = detector?.feed(message, rate, clock.onFrame(message.byteLength, rate));
          if (heard) answerHeard(heard);
          return;
        }
        const msg = JSON.parse(message);
        if (msg.type === "audio.start") {
          state.hello++;
          ws.data.sampleRate = typeof msg.sample_rate === "number" && msg.sample_rate > 0 ? msg.sample_rate : 48000;
        } else if (msg.type === "audio_mark") {
          state.marks++;
          clock?.onMark(msg);
        } else if (msg.type === "audio.stop") {
          state.audio_stop++;
          // speech cut short by Stop is still answered
          const heard = detector?.take();
          if (heard) answerHeard(heard);
        }
        return;
      }
      if (typeof message !== "string") {
        state.display_received.push({ binary: message.byteLength });
        return;
      }
      state.display_received.push({ text: message });
      let type: unknown;
      try {
        const msg = JSON.parse(message);
        type = msg?.type;
        if (type === "paint_ack") notePaintAck(msg);
      } catch {
        return;
      }
      for (const reply of script.display?.[String(type)] ?? []) ws.send(frameText(reply));
    },
    close(ws) {
      sockets[ws.data.role as "sidecar" | "display"].delete(ws);
      if (ws.data.role === "sidecar") state.sidecar_open--;
      else state.display_open--;
      console.log(`[stub] ${ws.data.role} socket closed`);
    },
  },
});

console.log(`[stub] listening on 127.0.0.1:${server.port}`);
if (process.env.STUB_PORT_FILE) {
  const tmp = process.env.STUB_PORT_FILE + ".tmp";
  await Bun.write(tmp, String(server.port));
  require("fs").renameSync(tmp, process.env.STUB_PORT_FILE);
}
for (const signal of ["SIGTERM", "SIGINT"] as const) process.on(signal, () => process.exit(0));
