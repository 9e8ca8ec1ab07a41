// The latency pill, the per-turn trace with its rolling window of the last 50 turns, and the paint
// acknowledgement that tells the engine when a turn's first answer pixels reached the screen. The
// engine reports its own stage times through the dispatcher; this file measures the page's side.

const WINDOW_MAX = 50;
const TRACE_PROMPT_MAX = 80;
const LAT_SHOW_TOTAL_MIN_MS = 1500;
const LAT_OK_TTFT_MS = 800;
const LAT_OK_TOTAL_MS = 3000;

let latState = { dg: null, trig: null, ttft: null, total: null, engine: null };
let currentTrace = null;
let _pendingDg = null;
let traceWindow = [];
let paintAckTurnId = null;

function latClock() {
  return performance.now();
}

function knownNumber(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// The value at floor(p% of the count) of the sorted known values, neither rounded nor interpolated.
function percentile(nums, p) {
  const xs = (Array.isArray(nums) ? nums : []).filter(knownNumber).sort((a, b) => a - b);
  if (!xs.length) return null;
  return xs[Math.min(Math.floor((p / 100) * xs.length), xs.length - 1)];
}

function roundedOrNull(v) {
  return knownNumber(v) ? Math.round(v) : null;
}

// ---- the pill ----

function latencyPillText(total) {
  return knownNumber(total) && total >= LAT_SHOW_TOTAL_MIN_MS ? (total / 1000).toFixed(1) + 's' : '—';
}

// "ok" or "slow" once the time to first token is known, else neither.
function latencyPillClass(ttft, total) {
  if (!knownNumber(ttft)) return null;
  return ttft < LAT_OK_TTFT_MS && (!knownNumber(total) || total < LAT_OK_TOTAL_MS) ? 'ok' : 'slow';
}

function dashed(v) {
  return v === null || v === undefined || v === '' ? '—' : String(v);
}

function pairText(stage) {
  return stage.p50 === null ? '—' : stage.p50 + '/' + stage.p95;
}

function latencyTooltip() {
  const s = latState;
  const lines = ['Current (' + (s.engine || '?') + '): DG=' + dashed(s.dg) + '  trig=' + dashed(s.trig) + '  TTFT=' +
    dashed(s.ttft) + '  total=' + dashed(s.total)];
  if (!traceWindow.length) {
    lines.push('n=0');
    return lines.join('\n');
  }
  const r = traceRollup();
  lines.push('── p50/p95 over last ' + traceWindow.length + ' turns ──');
  lines.push('dg=' + pairText(r.dg) + '  trig=' + pairText(r.trig) + '  ttft=' + pairText(r.ttft) + '  total=' + pairText(r.total));
  lines.push('delta-lag=' + pairText(r.deltaLag) + '  first-paint=' + pairText(r.firstPaint) + '  paint-after-ttft=' +
    pairText(r.paintAfterTtft));
  return lines.join('\n');
}

function refreshLatencyTooltip() {
  const pill = byId('latencyPill');
  if (pill) pill.dataset.tip = latencyTooltip();
}

function renderLatency(patch) {
  if (patch !== null && typeof patch === 'object') {
    for (const key of Object.keys(latState)) if (Object.prototype.hasOwnProperty.call(patch, key)) latState[key] = patch[key];
  }
  const pill = byId('latencyPill');
  if (!pill) return;
  pill.textContent = latencyPillText(latState.total);
  pill.classList.remove('ok', 'slow');
  const cls = latencyPillClass(latState.ttft, latState.total);
  if (cls) pill.classList.add(cls);
  pill.dataset.tip = latencyTooltip();
}

function resetLatency() {
  latState = { dg: null, trig: null, ttft: null, total: null, engine: null };
  const pill = byId('latencyPill');
  if (!pill) return;
  pill.textContent = '…';
  pill.className = 'lat-pill';
}

// ---- the turn trace ----

function newTurnTrace(prompt) {
  currentTrace = {
    id: Date.now().toString(36),
    prompt: fieldText(prompt).slice(0, TRACE_PROMPT_MAX),
    tAiStart: latClock(), tFirstDelta: null, tFirstPaint: null, tAiTtft: null, tAiDone: null,
    server: { dg: _pendingDg, trig: null, ttft: null, total: null, engine: null },
    paint: { renderMs: [], gapMs: [], tLast: null },
    // the first paint's frame was asked for; the summary once the turn ended
    firstPaintAsked: false, summary: null,
  };
  _pendingDg = null;
}

// The server values the dispatcher reports; a recogniser lag that arrives between turns waits for
// the next trace.
function noteTraceServer(patch) {
  if (patch === null || typeof patch !== 'object') return;
  if (!currentTrace) {
    if (Object.prototype.hasOwnProperty.call(patch, 'dg')) _pendingDg = patch.dg;
    return;
  }
  Object.assign(currentTrace.server, patch);
  if (Object.prototype.hasOwnProperty.call(patch, 'ttft')) currentTrace.tAiTtft = latClock();
}

function markFirstDelta() {
  if (currentTrace && currentTrace.tFirstDelta === null) currentTrace.tFirstDelta = latClock();
}

// Called where a turn's first text or card is put into the page; the time is taken at the next
// frame. The mark belongs to the trace open now: by that frame the next turn may have started, or
// this one ended (its summary is then completed in place).
function markFirstPaint() {
  const t = currentTrace;
  if (!t || t.tFirstPaint !== null || t.firstPaintAsked) return;
  t.firstPaintAsked = true;
  requestAnimationFrame(() => {
    t.tFirstPaint = latClock();
    if (!t.summary) return;
    Object.assign(t.summary.client, clientTimes(t));
    refreshLatencyTooltip();
  });
}

// Runs on every token paint: a clock read and two appends, nothing more.
function recordTokenPaint(renderMs) {
  const t = currentTrace;
  if (!t) return;
  const now = latClock();
  t.paint.renderMs.push(renderMs);
  if (t.paint.tLast !== null) t.paint.gapMs.push(now - t.paint.tLast);
  t.paint.tLast = now;
}

function clientTimes(t) {
  const seen = (v) => v !== null;
  const firstPaintFromStart = seen(t.tFirstPaint) ? t.tFirstPaint - t.tAiStart : null;
  return {
    deltaLagMs: seen(t.tFirstDelta) ? Math.round(t.tFirstDelta - t.tAiStart) : null,
    firstPaintMs: seen(t.tFirstPaint) && seen(t.tFirstDelta) ? Math.round(t.tFirstPaint - t.tFirstDelta) : null,
    paintAfterTtftMs: firstPaintFromStart !== null && knownNumber(t.server.ttft) ? Math.round(firstPaintFromStart - t.server.ttft) : null,
    clientTotalMs: Math.round(t.tAiDone - t.tAiStart),
  };
}

function paintSummary(p) {
  return {
    tokens: p.renderMs.length,
    renderP50: percentile(p.renderMs, 50),
    renderP95: percentile(p.renderMs, 95),
    renderMax: p.renderMs.length ? roundedOrNull(Math.max(...p.renderMs)) : null,
    gapP50: percentile(p.gapMs, 50),
    gapP95: percentile(p.gapMs, 95),
  };
}

function finalizeTurnTrace() {
  const t = currentTrace;
  if (!t) return;
  t.tAiDone = latClock();
  const summary = { id: t.id, engine: t.server.engine, server: { ...t.server }, client: clientTimes(t), paint: paintSummary(t.paint) };
  t.summary = summary;
  // a paint after its turn ended is not that turn's first paint
  paintAckTurnId = null;
  traceWindow.push(summary);
  if (traceWindow.length > WINDOW_MAX) traceWindow.splice(0, traceWindow.length - WINDOW_MAX);
  pushLog('trace', JSON.stringify(summary));
  currentTrace = null;
  refreshLatencyTooltip();
}

function stagePercentiles(values) {
  return { p50: percentile(values, 50), p95: percentile(values, 95) };
}

function traceRollup() {
  const server = (k) => stagePercentiles(traceWindow.map((s) => s.server[k]));
  const client = (k) => stagePercentiles(traceWindow.map((s) => s.client[k]));
  return {
    dg: server('dg'), trig: server('trig'), ttft: server('ttft'), total: server('total'),
    deltaLag: client('deltaLagMs'), firstPaint: client('firstPaintMs'), paintAfterTtft: client('paintAfterTtftMs'),
  };
}

// What diagnostic reports read: a copy of the window and its rollup.
function hudTracesSnapshot() {
  return { window: traceWindow.map((s) => JSON.parse(JSON.stringify(s))), rollup: traceRollup() };
}

// ---- paint acknowledgement ----

// Turns without a number (continuations, screen vision) are never acknowledged, so no other turn's
// paint time is sent under their name.
function armPaintAck(turnId) {
  paintAckTurnId = knownNumber(turnId) ? turnId : null;
}

// Called where the answer is put into the page. Only the first paint of a turn is acknowledged; the
// message goes out after the second animation frame, whose callback runs once the pixels changed.
function ackFirstPaint(via) {
  if (paintAckTurnId === null) return;
  const turnId = paintAckTurnId;
  paintAckTurnId = null;
  const how = fieldText(via) || 'unknown';
  requestAnimationFrame(() => requestAnimationFrame(() => {
    callFeature('sendCtrl', { type: 'paint_ack', turnId, via: how });
  }));
}

registerStartup('latency pill', () => {
  Object.defineProperty(window, '__hudTraces', { configurable: true, get: hudTracesSnapshot });
  refreshLatencyTooltip();
});
