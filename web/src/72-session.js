// The capture session on the page: its state ("idle", "starting", "auto", "manual", "stopping"),
// the Start button and status that follow it, the wait for the daemon's acknowledgement, the
// stopwatch, the idle auto-stop, the dead-transcription detector with its one-click restart, and
// the session-status poll that enforces the remote disable and the version floor. The daemon's
// `sidecar_state` is the only proof that a session runs; the page never assumes it.

const SESSION_STATES = ['idle', 'starting', 'auto', 'manual', 'stopping'];
const SESSION_ACK_TIMEOUT_MS = 8000;
const IDLE_STOP_WARN_MS = 30000;
const SESSION_STATUS_POLL_MS = 30000;
const SESSION_STATUS_FIRST_POLL_MS = 500;
const ASR_LOUD_RECENT_MS = 3000;
const ASR_RESTART_GAP_MS = 1200;
// The product's web site, where a user below the version floor gets the update.
const VELMORA_SITE_URL = 'https://velmora.ai/download';
const APP_DISABLED_TEXT = 'Velmora is temporarily unavailable — please try again later.';

let IDLE_STOP_MS = 300000;
let ASR_STARVE_MS = 25000;
let IDLE_RMS_FLOOR = 12;
let sessionAckTimer = null;
let sessionStartedAtMs = null;
let sessionTickerId = null;
let idleStopDeadline = null;
let lastTranscriptAt = 0;
let lastLoudAt = 0;
let lastLoudCh = null;
let asrStarvedShown = false;
let sessionStatusPollId = null;
let cachedSessionStatus = null;
let startHardBlocked = false;
// when this page last saw a session end: a server start time at or before it is that session's
let lastSessionEndedAt = null;
// the pending "Restart listening", until its start goes out or something else decides the session
let listeningRestart = null;

function isLiveState(s) {
  return s === 'auto' || s === 'manual';
}

// Minutes and two-digit seconds, both rounded down; anything negative or not finite is 0:00.
function formatMmSs(seconds) {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

// Dotted versions compared on their first three numbers; a suffix after a piece's digits
// ("0-beta") is ignored and a piece without digits counts as 0.
function semverLt(a, b) {
  const pieces = (v) => String(v).split('.').map((p) => parseInt(p, 10) || 0);
  const pa = pieces(a);
  const pb = pieces(b);
  for (let i = 0; i < 3; i++) {
    const x = pa[i] || 0;
    const y = pb[i] || 0;
    if (x !== y) return x < y;
  }
  return false;
}

// ---- state ----

function setSessionState(next) {
  const prev = shared.sessionState;
  if (next === prev) return;
  if (!SESSION_STATES.includes(next)) {
    pushLog('warn', 'session: unknown state ignored', String(next));
    return;
  }
  shared.sessionState = next;
  pushLog('evt', 'session: ' + prev + ' → ' + next);
  if (next === 'auto' || next === 'manual' || next === 'idle') cancelSessionAckTimeout();
  noteSessionSummary(prev, next);
  renderSessionUi();
  try {
    runSessionTimerHooks(prev, next);
  } catch (e) {
    pushLog('evt', 'session-timer hook error', e);
  }
}

function goesLive(prev, next) {
  return (prev === 'starting' || prev === 'idle') && isLiveState(next);
}

function endsSession(prev, next) {
  return (isLiveState(prev) || prev === 'stopping') && next === 'idle';
}

function noteSessionSummary(prev, next) {
  if (goesLive(prev, next)) {
    shared.sessionSummary = newSessionSummary();
    shared.sessionSummary.startedAt = Date.now();
    shared.autoReportSent = false;
    callFeature('clearQuestionWatchdog');
    return;
  }
  if (!endsSession(prev, next)) return;
  const summary = shared.sessionSummary;
  if (summary.startedAt === null || summary.stoppedAt !== null) return;
  summary.stoppedAt = Date.now();
  if (summary.turnCount > 0) {
    try {
      window.dispatchEvent(new Event('velmora-session-stopped'));
    } catch (_) {
      // the reporter misses one session; the session itself has ended either way
    }
  }
}

function runSessionTimerHooks(prev, next) {
  if (next === 'idle') clearAsrStarved();
  if (goesLive(prev, next)) {
    cancelListeningRestart('a session went live');
    lastTranscriptAt = Date.now();
    clearAsrStarved();
    startSessionStopwatch(sessionActiveSince() ?? Date.now());
    startSessionStatusPolling();
    callFeature('applyCaptureSessionState', true);
  } else if (endsSession(prev, next)) {
    lastSessionEndedAt = Date.now();
    stopSessionStopwatch();
    stopSessionStatusPolling();
    pollSessionStatus();
    callFeature('applyCaptureSessionState', false);
  }
}

// The engine switches between automatic and manual answering inside a session. Outside one it
// has nothing to switch: an idle page that took its word would show a session as live, start the
// stopwatch and unmute the system audio without the daemon capturing anything.
function applyEngineAutoMode(enabled) {
  if (shared.sessionState === 'idle') {
    pushLog('evt', 'mode_auto_state ignored while idle', enabled ? 'auto' : 'manual');
    return;
  }
  setSessionState(enabled ? 'auto' : 'manual');
}

// ---- rendering ----

function startButtonLabel(btn) {
  let label = btn.querySelector('.btn-label');
  if (!label) {
    label = document.createElement('span');
    label.className = 'btn-label';
    btn.appendChild(label);
  }
  return label;
}

function setStartLabel(text) {
  const btn = byId('startBtn');
  if (btn) startButtonLabel(btn).textContent = text;
}

const SESSION_RENDER = {
  idle: { label: 'Start', busy: false, live: false, status: ['disconnected', 'Idle'] },
  starting: { label: 'Starting…', busy: true, live: false, status: ['reconnecting', 'Starting…'] },
  auto: { label: 'Stop', busy: false, live: true, status: ['connected', 'Live'] },
  manual: { label: 'Stop', busy: false, live: true, status: ['mock', 'Manual · Waiting'] },
  stopping: { label: 'Stopping…', busy: true, live: false, status: ['reconnecting', 'Stopping…'] },
};

// The preflight gates Start by disabling the button and marking it data-gated; that gate holds
// whenever a new session could be started. Stop stays usable in a live session.
function renderSessionUi() {
  const state = shared.sessionState;
  const r = SESSION_RENDER[state] || SESSION_RENDER.idle;
  const btn = byId('startBtn');
  if (btn) {
    startButtonLabel(btn).textContent = r.label;
    const gated = btn.dataset.gated === '1';
    btn.disabled = r.busy || (state === 'idle' && gated);
    btn.classList.toggle('busy', r.busy);
    btn.classList.toggle('idle', state === 'idle');
    btn.classList.toggle('live', r.live);
    if (r.live && sessionStartedAtMs !== null) renderStopwatchLabel();
  }
  setStatus(r.status[0], r.status[1]);
}

// ---- acknowledgement ----

function cancelSessionAckTimeout() {
  if (sessionAckTimer !== null) clearTimeout(sessionAckTimer);
  sessionAckTimer = null;
}

function armSessionAckTimeout(kind, revertTo) {
  cancelSessionAckTimeout();
  sessionAckTimer = setTimeout(() => {
    sessionAckTimer = null;
    pushLog('error', 'sidecar ' + kind + ' timed out — no ack in ' + SESSION_ACK_TIMEOUT_MS + 'ms');
    setStatus('disconnected', kind + ' failed — retry');
    // Through a live state, so a timed-out start or stop takes the whole path of a session that
    // ends: idle rendering, timers stopped, a final poll, the capture controls reset.
    shared.sessionState = revertTo === 'idle' ? 'auto' : 'idle';
    setSessionState(revertTo);
  }, SESSION_ACK_TIMEOUT_MS);
}

// Sends "start" or "stop" to the daemon; resolves when the command returned, never rejects. A
// failed call changes nothing here: the acknowledgement time-out reverts the page.
async function invokeSidecarControl(cmd) {
  if (!hasNativeBridge()) {
    pushLog('warn', 'sidecar_control ' + cmd + ' unavailable (no native bridge)');
    return;
  }
  trace('session', 'sidecar_control ' + cmd + ' -> daemon');
  try {
    await invokeNative('sidecar_control', { cmd });
    pushLog('evt', 'sidecar_control(' + cmd + ') ok');
  } catch (e) {
    pushLog('error', 'sidecar_control(' + cmd + ') failed', String(e));
  }
}

// A Start, a Stop or the idle auto-stop decides the session: a restart still waiting to start it
// again would undo that decision.
function beginSessionChange(kind) {
  cancelListeningRestart(kind === 'start' ? 'a new session was started' : 'the session was stopped');
  setSessionState(kind === 'start' ? 'starting' : 'stopping');
  armSessionAckTimeout(kind, 'idle');
  invokeSidecarControl(kind);
}

// ---- the Start button ----

function onStartHardBlock(ev) {
  if (!startHardBlocked || shared.sessionState !== 'idle') return;
  ev.stopImmediatePropagation();
  ev.preventDefault();
  pushLog('warn', 'start blocked — version floor / app disabled');
}

function onStartClick() {
  const state = shared.sessionState;
  if (state === 'idle') beginSessionChange('start');
  else if (isLiveState(state)) beginSessionChange('stop');
}

// ---- stopwatch and idle auto-stop ----

function stopIcon() {
  const rect = document.createElementNS(SVG_NS, 'rect');
  for (const [k, v] of [['x', '6'], ['y', '6'], ['width', '12'], ['height', '12'], ['rx', '2'], ['fill', 'currentColor'], ['stroke', 'none']]) {
    rect.setAttribute(k, v);
  }
  return rect;
}

function playIcon() {
  const path = document.createElementNS(SVG_NS, 'path');
  path.setAttribute('d', 'M6 3l14 9-14 9V3z');
  return path;
}

function setStartIcon(shape) {
  const icon = byId('startBtn')?.querySelector('.btn-icon');
  if (icon) icon.replaceChildren(shape);
}

function renderStopwatchLabel() {
  if (sessionStartedAtMs === null) return;
  const now = Date.now();
  if (idleStopDeadline !== null && idleStopDeadline - now <= IDLE_STOP_WARN_MS) {
    setStartLabel('Stop · idle ' + formatMmSs((idleStopDeadline - now) / 1000));
  } else {
    setStartLabel('Stop · ' + formatMmSs((now - sessionStartedAtMs) / 1000));
  }
}

function startSessionStopwatch(startedAt) {
  sessionStartedAtMs = startedAt;
  idleStopDeadline = IDLE_STOP_MS !== 0 ? Date.now() + IDLE_STOP_MS : null;
  setStartIcon(stopIcon());
  renderStopwatchLabel();
  if (sessionTickerId !== null) clearInterval(sessionTickerId);
  sessionTickerId = setInterval(sessionTick, 1000);
}

function stopSessionStopwatch() {
  if (sessionTickerId !== null) clearInterval(sessionTickerId);
  sessionTickerId = null;
  sessionStartedAtMs = null;
  idleStopDeadline = null;
  setStartIcon(playIcon());
}

// Only a live session counts down: "Starting…" and "Stopping…" keep their labels.
function sessionTick() {
  if (!isLiveState(shared.sessionState)) return;
  if (idleStopDeadline !== null && Date.now() >= idleStopDeadline) {
    idleAutoStop();
    return;
  }
  renderStopwatchLabel();
}

function idleAutoStop() {
  idleStopDeadline = null;
  const minutes = Math.round(IDLE_STOP_MS / 60000);
  pushLog('evt', 'idle auto-stop — no speech, transcript or input for ' + minutes + ' min');
  setStatus('connected', 'stopped — ' + minutes + ' min idle');
  beginSessionChange('stop');
}

// A sign that someone is there moves the idle deadline.
function bumpIdleDeadline() {
  if (IDLE_STOP_MS !== 0 && idleStopDeadline !== null) idleStopDeadline = Date.now() + IDLE_STOP_MS;
}

function sessionActiveSince() {
  const since = cachedSessionStatus && cachedSessionStatus.session_active_since;
  if (typeof since !== 'string') return null;
  const t = Date.parse(since);
  if (!Number.isFinite(t)) return null;
  // The status cached when the last session ended (its final poll, or the last poll before it)
  // may still carry that session's start; a new session must not count from it.
  if (lastSessionEndedAt !== null && t <= lastSessionEndedAt) {
    pushLog('evt', 'session_active_since of an ended session ignored', since);
    return null;
  }
  return t;
}

// ---- activity and the dead-transcription detector ----

function noteTranscriptActivity() {
  lastTranscriptAt = Date.now();
  if (asrStarvedShown) clearAsrStarved();
  bumpIdleDeadline();
}

// A muted channel never counts: the user chose not to have it transcribed, which is neither
// presence nor a fault, though the daemon measures its level before muting.
function channelLive(ch) {
  if (!ch || typeof ch !== 'object' || ch.muted === true) return false;
  const rms = Number(ch.rms ?? 0);
  return Number.isFinite(rms) && rms >= IDLE_RMS_FLOOR;
}

function noteAudioActivity(ch0, ch1) {
  const mic = channelLive(ch0);
  const sys = channelLive(ch1);
  if (mic) lastLoudCh = 'mic';
  else if (sys) lastLoudCh = 'sys';
  if (mic || sys) lastLoudAt = Date.now();
  checkAsrStarvation();
  if (mic || sys) bumpIdleDeadline();
}

function checkAsrStarvation() {
  if (ASR_STARVE_MS === 0 || !isLiveState(shared.sessionState) || asrStarvedShown) return;
  const now = Date.now();
  if (lastLoudAt === 0 || now - lastLoudAt > ASR_LOUD_RECENT_MS) return;
  if (lastTranscriptAt > 0 && now - lastTranscriptAt < ASR_STARVE_MS) return;
  asrStarvedShown = true;
  const gap = lastTranscriptAt > 0 ? Math.round((now - lastTranscriptAt) / 1000) : 0;
  pushLog('asr', 'STARVED — audio above floor but no transcript for ' + gap + 's; ASR lane is probably dead');
  showBillingBanner({
    reason: 'asr_starved', severity: 'warn', cta: 'Restart listening',
    text: lastLoudCh === 'sys' ? 'The interviewer\'s audio is coming through but nothing is being transcribed.'
      : 'Your microphone is picking up sound but nothing is being transcribed.',
    onClick: () => restartListening(),
  });
}

function clearAsrStarved() {
  asrStarvedShown = false;
  hideBillingBannerIfReason('asr_starved');
}

// A new speech lane: the daemon's session is stopped and started again; the page follows the
// daemon's sidecar_state events as for any other start and stop. The start goes out only when
// nothing else (a Stop, the idle auto-stop, a sign-out, a new session) decided the session during
// the pause: it would bring back to life a session the user or the page just ended.
async function restartListening() {
  pushLog('asr', 'starvation banner → restarting session');
  clearAsrStarved();
  const restart = {};
  listeningRestart = restart;
  try {
    await invokeSidecarControl('stop');
    await new Promise((resolve) => setTimeout(resolve, ASR_RESTART_GAP_MS));
    if (listeningRestart !== restart) return;
    listeningRestart = null;
    await invokeSidecarControl('start');
    lastTranscriptAt = Date.now();
  } catch (e) {
    pushLog('asr', 'starvation restart failed: ' + String(e));
  }
}

function cancelListeningRestart(why) {
  if (listeningRestart === null) return;
  listeningRestart = null;
  pushLog('asr', 'listening restart cancelled — ' + why);
}

// ---- session status, remote disable and version floor ----

async function pollSessionStatus() {
  if (!hasNativeBridge()) return null;
  let status;
  try {
    status = await invokeNative('get_session_status');
  } catch (e) {
    pushLog('evt', 'session-status poll failed', String(e).slice(0, 120));
    return null;
  }
  cachedSessionStatus = status;
  enforceVersionFloor(status);
  return status;
}

function disabledByServer(status) {
  const d = status.disabled;
  if (d === true) return { reason: '', url: '' };
  if (d !== null && typeof d === 'object' && (d.reason || d.url)) return { reason: fieldText(d.reason), url: fieldText(d.url) };
  return null;
}

function enforceVersionFloor(status) {
  if (status === null || typeof status !== 'object') return;
  const disabled = disabledByServer(status);
  if (disabled) {
    startHardBlocked = true;
    showBillingBanner({
      reason: 'app_disabled', severity: 'err', text: disabled.reason || APP_DISABLED_TEXT,
      ...(disabled.url ? { cta: 'Details', url: disabled.url } : {}),
    });
    pushLog('warn', 'app disabled by server', disabled.reason);
    return;
  }
  hideBillingBannerIfReason('app_disabled');
  const floor = fieldText(status.min_supported_version);
  const version = shared.hudAppVersion;
  if (floor && version && semverLt(version, floor)) {
    startHardBlocked = true;
    showBillingBanner({
      reason: 'version_floor', severity: 'err', cta: 'Update', url: VELMORA_SITE_URL,
      text: 'This version (' + version + ') is no longer supported — update to ' + floor + ' or newer to continue.',
    });
    pushLog('warn', 'below version floor', 'hud=' + version + ' floor=' + floor);
    return;
  }
  hideBillingBannerIfReason('version_floor');
  startHardBlocked = false;
}

function startSessionStatusPolling() {
  stopSessionStatusPolling();
  sessionStatusPollId = setInterval(pollSessionStatus, SESSION_STATUS_POLL_MS);
  pollSessionStatus();
}

function stopSessionStatusPolling() {
  if (sessionStatusPollId !== null) clearInterval(sessionStatusPollId);
  sessionStatusPollId = null;
}

registerStartup('session state', () => {
  IDLE_STOP_MS = readPref('hud-idle-stop-ms');
  ASR_STARVE_MS = readPref('hud-asr-starve-ms');
  IDLE_RMS_FLOOR = readPref('hud-idle-rms-floor');
  const btn = byId('startBtn');
  if (btn) {
    // the hard block is registered first, so it runs before any other guard on Start
    btn.addEventListener('click', onStartHardBlock, true);
    btn.addEventListener('click', onStartClick);
  }
  // presence in the HUD: seen even when a handler further in stops the event
  for (const type of ['pointerdown', 'keydown', 'wheel']) {
    window.addEventListener(type, bumpIdleDeadline, { capture: true, passive: true });
  }
  renderSessionUi();
  setTimeout(pollSessionStatus, SESSION_STATUS_FIRST_POLL_MS);
});
