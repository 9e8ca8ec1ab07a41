// The native side's reports about the app's two children, as two app events: `sidecar-event`
// carries the audio daemon's own events (unchanged) and its supervisor's, `zarn-sidecar-event` the
// engine supervisor's. What each payload changes on the page, which banner it raises or clears,
// what it hands on, and what it only logs. The bridges keep no state of their own. Every field is
// the daemon's or the engine's: read as text or numbers, shown as text.

const AUDIO_DEAD_TEXT = {
  too_many_spawn_fails: 'Audio engine could not start — no microphone or system audio will be captured. Restart the app; if it persists, reinstall.',
  crashed: 'Audio engine crashed repeatedly — no audio is being captured. Restart the app.',
};
const SYS_SILENT_TEXT = 'System audio isn\'t reaching the app — the interviewer won\'t be transcribed. Check that the call\'s audio plays through your default playback device.';
const ENGINE_DEAD_TEXT = 'Velmora ran into a problem and couldn\'t recover — please restart the app.';

let sidecarListening = null;
let zarnSidecarListening = null;

// A payload is JSON text (or an already parsed object); anything that does not parse is logged as
// it came and dropped.
function bridgePayload(payload, level, rawLabel) {
  if (payload !== null && typeof payload === 'object') return payload;
  try {
    const v = JSON.parse(String(payload));
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : { type: undefined, value: v };
  } catch (_) {
    pushLog(level, rawLabel, String(payload));
    return null;
  }
}

function typeText(msg) {
  return fieldText(msg.type) || '?';
}

function logLines(lines, levelOf) {
  if (!Array.isArray(lines)) return;
  for (const line of lines) {
    const text = fieldText(line);
    pushLog(levelOf(text), text);
  }
}

function noteSummaryError(kind, reason) {
  pushCapped(shared.sessionSummary.errors, { at: Date.now(), kind, reason }, SESSION_ERRORS_MAX);
}

// ---- the daemon bridge ----

function onAudioState(msg) {
  const ch0 = msg.ch0;
  const ch1 = msg.ch1;
  const part = (ch) => 'muted=' + String(ch?.muted) + ' cap=' + String(ch?.capture);
  trace('audio', 'ch0 ' + part(ch0) + ' | ch1 ' + part(ch1));
  // the daemon owns the mute flags, the levels and whether each ring is fed: relayed unchanged
  if (isSocketOpen()) sendCtrl({ type: 'audio_state', ch0, ch1 });
  noteAudioActivity(ch0, ch1);
  if (!isLiveState(shared.sessionState)) return; // idle: the system audio is muted anyway
  judgeSystemAudio(ch1 !== null && typeof ch1 === 'object' ? ch1 : {});
}

// A quiet other party is never reported: only a paused channel or one that is not fed.
function judgeSystemAudio(ch1) {
  const capture = ch1.capture;
  if (ch1.muted === true) {
    showSysMutedBanner();
  } else if (capture !== undefined && capture !== null && capture !== 'ok' && capture !== 'disabled') {
    showBillingBanner({ reason: 'sys_audio_silent', severity: 'warn', text: SYS_SILENT_TEXT, cta: 'Dismiss',
      onClick: () => hideBillingBanner() });
  } else {
    hideBillingBannerIfReason('sys_audio_muted');
    hideBillingBannerIfReason('sys_audio_silent');
  }
}

function onAudioDaemonDead(msg) {
  const reason = fieldText(msg.reason);
  pushLog('error', 'audio daemon dead', reason);
  noteSummaryError('audio_dead', reason);
  showBillingBanner({
    reason: 'audio_dead', severity: 'err', cta: 'Support',
    text: reason === 'too_many_spawn_fails' ? AUDIO_DEAD_TEXT.too_many_spawn_fails : AUDIO_DEAD_TEXT.crashed,
  });
  callFeature('captureReport', 'audio_dead');
}

const SIDECAR_EVENT_HANDLERS = {
  'ready': () => {
    pushLog('sc', 'sidecar ready');
    hideBillingBannerIfReason('audio_dead');
  },
  'sidecar_state': (m) => {
    const state = fieldText(m.state);
    trace('session', 'daemon reports ' + state);
    if (state === 'active') setSessionState('auto');
    else if (state === 'idle') setSessionState('idle');
    pushLog('sc', 'session state →', state);
  },
  'audio_state': onAudioState,
  'audio_status': (m) => {
    const state = fieldText(m.state);
    const rate = typeof m.sample_rate === 'number' && Number.isFinite(m.sample_rate) ? m.sample_rate : null;
    trace('audio', 'status ' + state + (rate !== null ? ' ' + rate + 'Hz' : ''));
    pushLog('sc', 'audio', state, rate !== null ? rate + 'Hz' : '');
  },
  'audio_metrics': (m) => callFeature('noteAudioMetrics', m),
  'zarn_ws_status': (m) => pushLog('sc', 'zarn_ws', fieldText(m.state)),
  'transcript': (m) => pushLog('sc', 'transcript', m.final === true ? 'final' : 'interim', fieldText(m.chars) + 'ch'),
  'gaze_toggle': (m) => pushLog('sc', 'gaze toggle →', m.enabled === true ? 'on' : 'off', m.changed === true ? 'changed' : 'noop'),
  'gaze_status': (m) => pushLog('sc', 'gaze_status', fieldText(m.state), fieldText(m.ms), fieldText(m.segment)),
  'gaze_latency': (m) => pushLog('sc', 'gaze_latency', fieldText(m.state), fieldText(m.ms), fieldText(m.segment)),
  'error': (m) => pushLog('error', 'sidecar[' + fieldText(m.component) + ']', fieldText(m.message)),
  'sidecar_exit': (m) => pushLog('warn', 'sidecar exit code=' + fieldText(m.code)),
  'sidecar_permanently_dead': onAudioDaemonDead,
  'daemon_log_batch': (m) => logLines(m.lines, (line) => (/ERROR|WARN/.test(line) ? 'warn' : 'daemon')),
  'shutdown': () => pushLog('sc', 'sidecar shutdown'),
};

// One payload to its handler by type; a type without one is logged whole at the bridge's level.
function dispatchBridgePayload(payload, handlers, level, rawLabel) {
  const msg = bridgePayload(payload, level, rawLabel);
  if (!msg) return;
  const handler = Object.prototype.hasOwnProperty.call(handlers, msg.type) ? handlers[msg.type] : null;
  if (handler) handler(msg);
  else pushLog(level, typeText(msg), msg);
}

function handleSidecarEvent(payload) {
  dispatchBridgePayload(payload, SIDECAR_EVENT_HANDLERS, 'sc', 'raw');
}

// Registered once, before the display socket exists: the daemon's first events ("ready",
// "sidecar_state") must find their listener. A second call waits for the first registration.
function attachSidecarListener() {
  if (!sidecarListening) sidecarListening = listenAppEvent('sidecar-event', handleSidecarEvent, 'sidecar listen failed', true);
  return sidecarListening;
}

// ---- the engine bridge ----

function onEngineDead(msg) {
  const reason = fieldText(msg.reason);
  pushLog('error', 'zarn-sidecar dead', reason);
  noteSummaryError('sidecar_dead', reason);
  showBillingBanner({ reason: 'sidecar_dead', severity: 'err', text: ENGINE_DEAD_TEXT, cta: 'Support' });
  callFeature('captureReport', 'sidecar_dead');
}

const ZARN_SIDECAR_EVENT_HANDLERS = {
  'zarn_sidecar_ready': () => {
    pushLog('saas', 'zarn-sidecar up');
    hideBillingBannerIfReason('sidecar_dead');
    // a ready engine read a valid token, so a sign-in failure of a boot-time check may clear now
    if (!shared.syscheckPassed) {
      pushLog('syscheck', 'zarn_sidecar_ready: re-running checks');
      callFeature('runSystemCheck');
    }
  },
  'zarn_sidecar_unhealthy': () => {
    pushLog('warn', 'zarn-sidecar healthcheck timeout');
    setStatus('reconnecting', 'Backend starting…');
  },
  'zarn_sidecar_exit': (m) => pushLog('warn', 'zarn-sidecar exit code=' + fieldText(m.code)),
  'zarn_sidecar_permanently_dead': onEngineDead,
  'error': (m) => pushLog('error', 'zarn-sidecar[' + (fieldText(m.component) || '?') + ']', fieldText(m.message)),
  'zarn_daemon_log_batch': (m) => {
    const level = 'zarn-' + (fieldText(m.stream) || '?');
    logLines(m.lines, () => level);
  },
};

function handleZarnSidecarEvent(payload) {
  dispatchBridgePayload(payload, ZARN_SIDECAR_EVENT_HANDLERS, 'saas', 'raw zarn-sidecar');
}

function attachZarnSidecarListener() {
  if (!zarnSidecarListening) {
    zarnSidecarListening = listenAppEvent('zarn-sidecar-event', handleZarnSidecarEvent, 'zarn-sidecar listen failed', false);
  }
  return zarnSidecarListening;
}

// ---- registration ----

// Resolves once the listener is registered (or could not be); never rejects. Without the app's
// event API (the page opened outside the app) nothing is registered.
async function listenAppEvent(name, handle, failText, traced) {
  const bridge = nativeBridge();
  if (!bridge || !bridge.event || typeof bridge.event.listen !== 'function') return;
  if (traced) trace('boot', 'calling event.listen — first IPC call from the frontend');
  try {
    await bridge.event.listen(name, (ev) => {
      try {
        handle(ev ? ev.payload : undefined);
      } catch (e) {
        pushLog('error', name + ' handler failed', e);
      }
    });
  } catch (e) {
    pushLog('error', failText, String(e));
    return;
  }
  if (traced) {
    pushLog('evt', 'sidecar bridge attached');
    trace('boot', 'sidecar event bridge attached');
  }
}

registerStartup('engine process bridge', () => {
  // the account's start-up attaches it too once it exists; the second call changes nothing
  attachZarnSidecarListener();
});
