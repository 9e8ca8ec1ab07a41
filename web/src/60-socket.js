// The display socket: the one WebSocket to the answer engine. Its address, the 3 s bound on a
// connection attempt, reconnection with back-off, what happens on open and close, the engine
// heartbeat that restarts a hung answer turn, and the two ways the page sends on it.

const DEFAULT_WS_URL = 'ws://localhost:3737/ws?role=display';
const RECONNECT_MIN = 500;
const RECONNECT_MAX = 5000;
const CONNECT_TIMEOUT_MS = 3000;
const ZC_SILENCE_KILL_MS = 30000;
const ZC_HEARTBEAT_INTERVAL_MS = 5000;
const REANSWER_DEDUPE_MS = 1200;

let WS_URL = DEFAULT_WS_URL;
let reconnectDelay = RECONNECT_MIN;
let reconnectTimer = null;
let connectWatchdog = null;
let lastZcMessageTs = Date.now();
let zcHeartbeatRestartRequested = false;
let lastReanswer = { q: '', at: 0 };

function wsUrl() {
  return WS_URL;
}

// The address from the native side (bootstrap) wins over the page query and the default.
function setWsUrl(url) {
  if (typeof url === 'string' && url !== '') WS_URL = url;
}

// The page keeps the dot and label hidden; the state reaches people through the log and reports.
function setStatus(state, label) {
  const dot = byId('statusDot');
  if (dot) setAttributeOf(dot, 'data-state', state);
  const text = byId('statusLabel');
  if (text) setTextOf(text, label);
  pushLog('evt', 'status → ' + state + ' (' + label + ')');
}

function isSocketOpen() {
  const sock = shared.ws;
  return !!sock && sock.readyState === WebSocket.OPEN;
}

function detachSocket(sock) {
  sock.onopen = null;
  sock.onmessage = null;
  sock.onerror = null;
  sock.onclose = null;
}

function cancelConnectWatchdog() {
  if (connectWatchdog !== null) clearTimeout(connectWatchdog);
  connectWatchdog = null;
}

// Closes the current socket without any of its events acting (the mock stream, a new attempt).
function forgetEngineSocket() {
  const sock = shared.ws;
  shared.ws = null;
  cancelConnectWatchdog();
  if (!sock) return;
  detachSocket(sock);
  try {
    sock.close();
  } catch (_) {
    // already closed
  }
}

function connect() {
  if (shared.mockActive) return;
  if (reconnectTimer !== null) clearTimeout(reconnectTimer);
  reconnectTimer = null;
  if (shared.ws) forgetEngineSocket(); // one current socket at most
  setStatus('reconnecting', 'Connecting…');
  let sock;
  try {
    sock = new WebSocket(WS_URL);
  } catch (e) {
    pushLog('warn', 'ws open failed', maskTokens(String(e)));
    scheduleReconnect();
    return;
  }
  sock.binaryType = 'arraybuffer';
  shared.ws = sock;
  armConnectWatchdog(sock);
  sock.onopen = () => onSocketOpen(sock);
  // through the current binding, so a wrapper installed around the dispatcher sees every frame
  sock.onmessage = (ev) => callFeature('handleMessage', ev.data);
  sock.onerror = () => {}; // the close that follows does the work
  sock.onclose = () => onSocketClose(sock);
}

function armConnectWatchdog(sock) {
  cancelConnectWatchdog();
  connectWatchdog = setTimeout(() => {
    connectWatchdog = null;
    if (sock.readyState !== WebSocket.CONNECTING) return; // opened or closed by now: left alone
    pushLog('warn', 'ws connect stalled >' + CONNECT_TIMEOUT_MS + 'ms — aborting attempt, retrying');
    detachSocket(sock);
    try {
      sock.close();
    } catch (_) {
      // errors ignored: the attempt is abandoned either way
    }
    if (shared.ws !== sock) return;
    shared.ws = null;
    setStatus('disconnected', 'Disconnected');
    scheduleReconnect();
  }, CONNECT_TIMEOUT_MS);
}

function onSocketOpen(sock) {
  if (shared.ws !== sock) return;
  cancelConnectWatchdog();
  setStatus('connected', shared.sessionEverStarted ? 'Connected' : 'Ready');
  trace('ws', 'display socket OPEN');
  reconnectDelay = RECONNECT_MIN;
  callFeature('replaySessionState');
}

function isLiveSession() {
  return shared.sessionState === 'auto' || shared.sessionState === 'manual';
}

function onSocketClose(sock) {
  if (shared.ws !== sock) return;
  cancelConnectWatchdog();
  shared.ws = null;
  setStatus('disconnected', 'Disconnected');
  callFeature('clearAllDrafts');
  if (isLiveSession()) {
    callFeature('transcriptGapMarker', 'connection dropped — anything said here was not captured');
    pushLog('warn', 'display ws closed mid-session — transcript gap marked');
  }
  scheduleReconnect();
}

// One pending reconnect at most; waits of 500, 1000, 2000, 4000, then 5000 ms, back to 500 after
// an open. There is no give-up.
function scheduleReconnect() {
  if (shared.mockActive) return;
  if (reconnectTimer !== null) clearTimeout(reconnectTimer);
  reconnectTimer = setTimeout(() => {
    reconnectTimer = null;
    connect();
  }, reconnectDelay);
  reconnectDelay = Math.min(reconnectDelay * 2, RECONNECT_MAX);
}

// ---- engine heartbeat ----

// Every engine message; a restart asked for earlier is no longer pending.
function noteEngineMessage() {
  lastZcMessageTs = Date.now();
  zcHeartbeatRestartRequested = false;
}

// The watchdog keeps the phase it had from load, but between turns it has nothing to judge and
// sleeps; a turn's start wakes it, and a requested restart keeps it awake until the flag is cleared.
const zcHeartbeat = restingTicker(ZC_HEARTBEAT_INTERVAL_MS, zcHeartbeatTick,
  () => shared.aiTurnInFlight || zcHeartbeatRestartRequested);

function wakeZcHeartbeat() {
  zcHeartbeat.wake();
}

// Silence between turns is normal; a turn that stays silent for 30 s is hung, and the engine is
// restarted once for it.
function zcHeartbeatTick() {
  if (shared.sessionState === 'idle') {
    zcHeartbeatRestartRequested = false;
    return;
  }
  if (!shared.aiTurnInFlight || zcHeartbeatRestartRequested) return;
  const now = Date.now();
  const silence = now - lastZcMessageTs;
  const age = now - shared.aiTurnStartedAt;
  if (Math.min(silence, age) < ZC_SILENCE_KILL_MS) return;
  zcHeartbeatRestartRequested = true;
  pushLog('warn', 'zc-heartbeat: AI turn stuck ' + Math.floor(age / 1000) + 's (silent ' + Math.floor(silence / 1000) +
    's) — invoking restart_zarn_sidecar');
  invokeNative('restart_zarn_sidecar').catch((e) => pushLog('error', 'zc-heartbeat restart failed', String(e)));
  lastZcMessageTs = now;
  shared.aiTurnInFlight = false;
}

// ---- sending ----

// One page-to-engine message as JSON text; dropped, never queued, while the socket is not open.
// One user action on a question shown in two places (the pane and the companion window) stays one
// re-answer.
function sendCtrl(obj) {
  if (obj && obj.type === 're_answer') {
    const q = fieldText(obj.question);
    const now = Date.now();
    if (q && q === lastReanswer.q && now - lastReanswer.at < REANSWER_DEDUPE_MS) {
      pushLog('reanswer', 'duplicate suppressed (two surfaces, one question)', { ms_since: now - lastReanswer.at });
      return false;
    }
    lastReanswer = { q, at: now };
  }
  if (!isSocketOpen()) {
    pushLog('warn', 'ctrl dropped (ws not open)', obj);
    return false;
  }
  try {
    shared.ws.send(JSON.stringify(obj));
  } catch (e) {
    pushLog('warn', 'ctrl send failed', String(e));
    return false;
  }
  pushLog('ws', '→ ctrl', obj);
  return true;
}

function byteLengthOf(bytes) {
  if (bytes instanceof Blob) return bytes.size;
  return bytes && typeof bytes.byteLength === 'number' ? bytes.byteLength : 0;
}

// A screen image: its JSON message and, at once in the same call, the image as one binary frame, so
// nothing can come between them. The binary half is never sent alone.
function sendVisionFrame(bytes, meta = {}) {
  if (!isSocketOpen() || !bytes) return false;
  const bytesLen = byteLengthOf(bytes);
  let text;
  try {
    text = JSON.stringify({
      type: 'vision_frame', mode: meta.mode, w: meta.w, h: meta.h, hash: meta.hash, ts: meta.ts,
      diff: meta.diff ?? null, forced: meta.forced === true, skipped_since: meta.skipped_since, bytesLen,
    });
    trace('vision', 'frame ' + bytesLen + 'B -> ZC');
    shared.ws.send(text);
  } catch (e) {
    pushLog('warn', 'vision frame not sent', String(e));
    return false;
  }
  shared.ws.send(bytes);
  return true;
}

registerStartup('display socket', () => {
  const fromQuery = new URLSearchParams(window.location.search).get('ws');
  if (fromQuery) WS_URL = fromQuery;
  lastZcMessageTs = Date.now();
});
