// The display socket's messages from the engine: the one dispatcher, handleMessage, in the order
// every frame takes (heartbeat stamp, parse, log, dispatch on "type"). What each message does
// belongs to the feature named beside it; this file fixes the wire and the routing. Everything the
// engine sends is hostile: fields are read as text or numbers only and reach the page as text.

const VALIDATION_WARN_COLOUR = '#f0883e';
const VALIDATION_OK_COLOUR = '#7ee787';

function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

function quotedSnippet(text) {
  return '"' + (text.length > 60 ? text.slice(0, 60) + '…' : text) + '"';
}

function logInbound(msg) {
  const type = fieldText(msg.type);
  if (HIGH_FREQ_WS_EVENTS.has(type) && globalThis.__hudLogDeltas !== true) return;
  const parts = ['←', type || '?'];
  if (typeof msg.text === 'string') parts.push(quotedSnippet(msg.text));
  pushLog('ws', ...parts);
}

// Text that is not a message still reaches the user: it is appended to the open answer.
function showRawFrame(raw) {
  pushLog('ws', 'raw ←', raw);
  appendToken(raw);
}

function handleMessage(raw) {
  noteEngineMessage();
  if (typeof raw !== 'string') {
    // the engine sends the page no binary frames it understands
    pushLog('ws', 'binary frame ignored');
    return;
  }
  let parsed;
  try {
    parsed = JSON.parse(raw);
  } catch (_) {
    showRawFrame(raw);
    return;
  }
  const msg = parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
  logInbound(msg);
  const handler = Object.prototype.hasOwnProperty.call(MESSAGE_HANDLERS, msg.type) ? MESSAGE_HANDLERS[msg.type] : null;
  if (handler) handler(msg);
  else if (typeof msg.text === 'string') appendToken(msg.text);
}

const MESSAGE_HANDLERS = {
  'hello': (m) => callFeature('handleZarnHello', m),
  'answer.draft.start': (m) => startDraftBlock(m.draftId, m),
  'answer.draft.token': (m) => appendDraftToken(m.draftId, m.delta),
  'answer.draft.done': () => {},
  'answer.draft.cancel': (m) => clearDraftBlock(m.draftId),
  'ai_start': onAiStart,
  'ai_delta': onAiDelta,
  'ai_card': onAiCard,
  'ai_ttft': onAiTtft,
  'ai_done': onAiDone,
  'ai_validation': onAiValidation,
  'ai_cancelled': () => {
    if (!shared.aiTurnInFlight) return;
    markSuperseded();
    // the cancelled turn is over: the heartbeat must not wait for its end and restart a healthy engine
    shared.aiTurnInFlight = false;
  },
  'ai_error': (m) => {
    shared.aiTurnInFlight = false;
    callFeature('handleAiError', m);
  },
  'context_reset': () => callFeature('updateCtxLen', 0),
  'turbo_state': (m) => callFeature('setTurboState', m.enabled === true, fieldText(m.reason)),
  'mode_auto_state': (m) => {
    callFeature('applyEngineAutoMode', m.enabled === true);
    if (m.restored === true) pushLog('evt', 'auto restored after send');
  },
  'ctrl_ack': (m) => pushLog('ws', 'ctrl_ack', m.ok === true ? 'ok' : 'fail', fieldText(m.ctrl) || fieldText(m.reason)),
  'transcript': onTranscript,
  'asr_gap': onAsrGap,
  'proxy_degraded': onProxyDegraded,
  'proxy_recovered': onProxyRecovered,
  'token_expiring': (m) => callFeature('handleTokenExpiring', m),
  'mute_replay': onMuteReplay,
  'velmora_status': onVelmoraStatus,
  'dg_ready': () => {},
  // the older stream contract, still accepted
  'start': (m) => newBlock(fieldText(m.kind) || 'response', m.prompt === undefined ? null : fieldText(m.prompt)),
  'token': (m) => appendToken(m.text),
  'end': (m) => {
    flushHeldText();
    endBlock(isNum(m.latencyMs) ? m.latencyMs : undefined);
  },
  'clear': () => clearStream(),
};

// ---- answer turns ----

function onAiStart(m) {
  if (m.mode === 'continuation') {
    appendToken('\n\n');
    return;
  }
  clearQuestionWatchdog();
  // text still held for the previous answer belongs to it, not to the one about to open
  flushHeldText();
  shared.aiTurnInFlight = true;
  shared.aiTurnStartedAt = Date.now();
  wakeZcHeartbeat();
  callFeature('armPaintAck', isNum(m.turnId) ? m.turnId : null);
  clearAllDrafts();
  if (streamEl) for (const b of streamEl.querySelectorAll(':scope > .block.transcript')) b.remove();
  collapseActiveAnswers();
  const prompt = fieldText(m.prompt);
  resolveKilledBlock(prompt);
  newBlock('response', prompt);
  if (m.mode === 'vision') callFeature('markBlockFromScreen', m);
  callFeature('resetLatency');
  callFeature('newTurnTrace', prompt);
  if (isNum(m.triggerLatencyMs)) {
    callFeature('renderLatency', { trig: m.triggerLatencyMs });
    callFeature('noteTraceServer', { trig: m.triggerLatencyMs });
  }
}

function onAiDelta(m) {
  callFeature('markFirstDelta');
  const text = fieldText(m.text);
  if (m.provisional === true) {
    if (!shared.currentBlock) newBlock('response');
    paintProvisionalCard(shared.currentBlock, m.cardIdx, text);
    return;
  }
  appendToken(text);
  shared.sessionSummary.answerChars += text.length;
}

function addCardType(block, type) {
  const types = (block.dataset.cardTypes || '').split(',').filter(Boolean);
  if (!types.includes(type)) types.push(type);
  block.dataset.cardTypes = types.join(',');
}

function onAiCard(m) {
  callFeature('markFirstDelta');
  const block = shared.currentBlock;
  const card = m.card;
  if (!block || card === null || typeof card !== 'object' || Array.isArray(card)) return;
  dropProvisionalCard(block, m.idx);
  appendCardToBlock(block, card);
  callFeature('markFirstPaint');
  callFeature('ackFirstPaint', 'card');
  shared.sessionSummary.answerChars += JSON.stringify(card).length;
  const type = fieldText(card.type);
  if (!type) return;
  // a comma would split one type into two in the re-answer hints
  addCardType(block, type.replace(/,/g, ' '));
  if ((card.code !== undefined && card.code !== null) || type === 'code') block.dataset.hadCode = '1';
}

function onAiTtft(m) {
  const engine = fieldText(m.engine);
  callFeature('renderLatency', { ttft: isNum(m.ttftMs) ? m.ttftMs : null, engine: engine || null });
  const server = { ttft: isNum(m.ttftMs) ? m.ttftMs : null, engine: engine || null, ttftBasis: fieldText(m.ttftBasis) || 'unknown' };
  if (isNum(m.firstByteMs)) server.firstByte = m.firstByteMs;
  callFeature('noteTraceServer', server);
  const summary = shared.sessionSummary;
  if (isNum(m.ttftMs)) pushCapped(summary.ttftMs, m.ttftMs, SESSION_TTFT_MAX);
  if (isNum(m.firstByteMs)) pushCapped(summary.firstByteMs, m.firstByteMs, SESSION_TTFT_MAX);
  if (engine) {
    summary.engines[engine] = (Object.prototype.hasOwnProperty.call(summary.engines, engine) ? summary.engines[engine] : 0) + 1;
    shared.lastTurnEngine = { engine, cached: false, cosine: null };
  }
}

function onAiDone(m) {
  const engine = fieldText(m.engine);
  if (engine) shared.lastTurnEngine = { engine, cached: m.cached === true, cosine: isNum(m.cosine) ? m.cosine : null };
  if (m.mode === 'continuation') {
    if (isNum(m.historyLen)) callFeature('updateCtxLen', m.historyLen);
    return;
  }
  // the engine may send two "ai_done" a few milliseconds apart: the first of a turn wins
  if (!shared.aiTurnInFlight) return;
  shared.aiTurnInFlight = false;
  finishAnswer(m, () => {
    if (isNum(m.historyLen)) callFeature('updateCtxLen', m.historyLen);
    const total = isNum(m.latencyMs) ? m.latencyMs : null;
    callFeature('renderLatency', { total });
    callFeature('noteTraceServer', { total });
    callFeature('finalizeTurnTrace');
    shared.sessionSummary.turnCount += 1;
  });
}

function onAiValidation(m) {
  const block = shared.currentBlock;
  if (!block) return;
  const line = document.createElement('div');
  const warn = m.status === 'warn';
  line.className = 'validation';
  line.style.cssText = 'color:' + (warn ? VALIDATION_WARN_COLOUR : VALIDATION_OK_COLOUR) + ';font-weight:600;margin-top:4px;';
  line.textContent = warn ? '⚠ ' + fieldText(m.message) : '✓ validated';
  block.appendChild(line);
}

// ---- transcript ----

function transcriptSegments(m) {
  if (Array.isArray(m.segments)) {
    return m.segments.filter((s) => s !== null && typeof s === 'object')
      .map((s) => ({ speaker: isNum(s.speaker) ? s.speaker : 0, text: fieldText(s.text) }));
  }
  return typeof m.text === 'string' ? [{ speaker: 0, text: m.text }] : [];
}

function onTranscript(m) {
  callFeature('noteTranscriptActivity');
  const segments = transcriptSegments(m);
  if (m.isFinal !== true) {
    for (const s of segments) transcriptBlockInterim(s.text, s.speaker);
    return;
  }
  removeInterimEntries();
  for (const s of segments) {
    transcriptBlock(s.text, s.speaker);
    shared.sessionSummary.transcriptChars += s.text.length;
    persistTranscriptToDisk(s.text, s.speaker, true);
  }
  const question = segments.slice().reverse().find((s) => looksLikeQuestion(s.text));
  if (question) armQuestionWatchdog(question.text);
  if (isNum(m.dgLagMs)) {
    callFeature('renderLatency', { dg: m.dgLagMs });
    callFeature('noteTraceServer', { dg: m.dgLagMs });
  }
}

function gapDurationText(ms) {
  return ms >= 1000 ? (ms / 1000).toFixed(1) + 's' : ms + 'ms';
}

function onAsrGap(m) {
  const ms = isNum(m.gap_ms) ? m.gap_ms : 0;
  const lane = fieldText(m.lane);
  transcriptGapMarker(gapDurationText(ms) + ' of speech was not captured — ' + (lane || 'ASR') + ' reconnected',
    { upgrade: true });
  pushLog('warn', 'asr gap', ms + 'ms', lane, 'frames=' + (isNum(m.frames_dropped) ? m.frames_dropped : '?'));
  pushCapped(shared.sessionSummary.errors, { at: Date.now(), kind: 'asr_gap:' + ms + 'ms' }, SESSION_ERRORS_MAX);
}

// ---- warnings ----

const PROXY_DEGRADED_TEXT = {
  asr: 'Transcription offline — reconnecting. Deck answers still live.',
  gen: 'AI generation offline — reconnecting. Deck answers still live.',
};

function proxySurface(m) {
  return m.surface === 'asr' ? 'asr' : 'gen';
}

function onProxyDegraded(m) {
  const surface = proxySurface(m);
  showBillingBanner({ reason: 'proxy_degraded_' + surface, severity: 'warn', text: PROXY_DEGRADED_TEXT[surface],
    onClick: () => hideBillingBanner() });
  pushLog('warn', 'proxy_degraded', surface, fieldText(m.detail));
}

function onProxyRecovered(m) {
  const surface = proxySurface(m);
  hideBillingBannerIfReason('proxy_degraded_' + surface);
  pushLog('evt', 'proxy_recovered', surface);
}

// The engine hands back the daemon's mutes it still holds. Only well-formed entries reach the
// daemon: a missing or non-boolean value, or an unknown channel, must never turn into "unmuted"
// and open the microphone.
function validReplayMutes(mutes) {
  if (!Array.isArray(mutes)) return [];
  const out = [];
  for (const e of mutes) {
    if (e === null || typeof e !== 'object' || typeof e.value !== 'boolean') continue;
    const channel = e.channel === undefined ? 0 : e.channel;
    if (channel !== 0 && channel !== 1) continue;
    out.push({ channel, value: e.value });
  }
  return out;
}

function onMuteReplay(m) {
  pushLog('evt', 'mute_replay (' + (fieldText(m.reason) || '?') + ')', Array.isArray(m.mutes) ? m.mutes : []);
  for (const { channel, value } of validReplayMutes(m.mutes)) callFeature('applyDaemonMute', channel, value, 'replay');
}

function onVelmoraStatus(m) {
  if (m.state === 'session_expired' || m.state === 'revoked') callFeature('enterSignInState', m.state);
  if (typeof m.kb_version !== 'string' || m.kb_version === '') return;
  const bridge = nativeBridge();
  if (!bridge || !bridge.event) return;
  Promise.resolve()
    .then(() => bridge.event.emit('kb-should-sync'))
    .catch((e) => pushLog('warn', 'kb-should-sync emit failed', String(e)));
}
