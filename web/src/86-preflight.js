// The preflight: no capture session starts before the native system check has passed. While the
// check runs an overlay names its phase; a slow check says so from 10 s and gives up waiting at
// 75 s; the first blocking failure shows with its fix (a missing permission opens its settings by
// itself, a session problem goes to the sign-in screen). Start stays gated until a pass; a Start
// click that still arrives re-runs the check. Every text from the native side or the back end is
// set as text.

const PHASE_LABEL = {
  session: 'Verifying session…',
  permissions: 'Checking permissions…',
  services: 'Warming up services…',
  llm: 'Connecting AI models…',
  done: 'Ready',
};
const SYSCHECK_HEADING_RUNNING = 'Getting Velmora ready';
const SYSCHECK_SLOW_AFTER_S = 10;
const SYSCHECK_GIVE_UP_S = 75;
const SYSCHECK_HIDE_AFTER_PASS_MS = 700;
const SYSCHECK_BOOT_DELAY_MS = 400;
const SYSCHECK_AFTER_RESTART_MS = 1200;
const START_TIP = 'Start / Stop the capture session (S)';

let __syscheckInFlight = false;
let syscheckFixHandler = null;
// The pending hide of a passed check's overlay: a run that starts before it fires cancels it, so a
// pass never hides the failure of a later run.
let syscheckHideTimer = null;

// ---- the gate on Start ----

// The gate disables Start only while idle: a live session's Stop, and the busy states the session
// renders, are never the preflight's to change. The session's own rendering keeps the gate while
// idle through data-gated.
function setStartBtnGated(gated, reason) {
  const btn = byId('startBtn');
  if (!btn) return;
  const state = shared.sessionState;
  btn.dataset.gated = gated ? '1' : '';
  btn.dataset.tip = gated ? (reason || 'System check in progress') : START_TIP;
  btn.disabled = state === 'starting' || state === 'stopping' || (gated && state === 'idle');
}

// Capture phase, after the session's hard block: a Start that arrives before a pass is swallowed
// and re-runs the check. Only a Start: Stop always reaches the session.
function onStartPreflightGuard(ev) {
  if (shared.sessionState !== 'idle') return;
  if (!shared.syscheckPassed) {
    ev.stopImmediatePropagation();
    ev.preventDefault();
    pushLog('warn', '▶ start click SWALLOWED: syscheckPassed=false → re-running syscheck (click again after it passes)');
    runSystemCheck();
    return;
  }
  shared.sessionEverStarted = true;
  if (byId('statusLabel')?.textContent === 'Ready') callFeature('setStatus', 'connected', 'Connected');
}

// ---- the overlay ----

function showSyscheckScreen(show) {
  const screen = byId('systemCheckScreen');
  if (screen) screen.hidden = !show;
}

function cancelSyscheckHide() {
  if (syscheckHideTimer !== null) clearTimeout(syscheckHideTimer);
  syscheckHideTimer = null;
}

function hideSyscheckScreenSoon() {
  cancelSyscheckHide();
  syscheckHideTimer = setTimeout(() => {
    syscheckHideTimer = null;
    showSyscheckScreen(false);
  }, SYSCHECK_HIDE_AFTER_PASS_MS);
}

function setSyscheckState(state, heading, phaseText) {
  const phase = byId('syscheckPhase');
  // the watchdog's counting text ("… — 12s. …") is never remembered as the phase
  if (phase && phaseText && !/\d+s/.test(phaseText)) phase.dataset.phaseLabel = phaseText;
  const modal = document.querySelector('#systemCheckScreen .syscheck-modal');
  if (modal) modal.dataset.state = state;
  const head = byId('syscheckHeading');
  if (head) head.textContent = heading;
  if (phase) phase.textContent = phaseText || '';
}

function showSyscheckError({ title, message, action }) {
  setSyscheckState('fail', 'Can\'t start yet', '');
  const box = byId('syscheckError');
  if (box) box.hidden = false;
  const titleEl = byId('syscheckErrorTitle');
  if (titleEl) titleEl.textContent = title;
  const msgEl = byId('syscheckErrorMsg');
  if (msgEl) msgEl.textContent = message;
  wireFixButton(action);
}

// ---- fixes ----

function logFixFailure(what) {
  return (e) => pushLog('error', what, String(e));
}

function openFixUrl(url) {
  if (!/^https?:\/\//i.test(url)) {
    pushLog('warn', 'open_url fix refused: not a web address');
    return;
  }
  const opener = nativeBridge()?.opener;
  Promise.resolve()
    .then(() => opener.openUrl(url))
    .catch(() => window.open(url, '_blank', 'noopener'));
}

function restartEngineThenRecheck() {
  invokeNative('restart_zarn_sidecar')
    .catch(logFixFailure('restart'))
    .finally(() => setTimeout(runSystemCheck, SYSCHECK_AFTER_RESTART_MS));
}

// The button text and click of a fix action; nothing for the kinds without a button.
function fixFor(action) {
  const kind = action && typeof action === 'object' ? action.kind : undefined;
  switch (kind) {
    case 'sign_in':
      return { text: 'Sign in', run: () => invokeNative('sign_in').catch(logFixFailure('sign_in')) };
    case 'open_url':
      return { text: 'Open in browser', run: () => openFixUrl(fieldText(action.url)) };
    case 'grant_macos_permission':
      return { text: 'Grant permission',
        run: () => invokeNative('open_macos_permission_pane', { pane: fieldText(action.pane) }).catch(logFixFailure('open_pane')) };
    case 'open_privacy_settings':
      return { text: 'Open settings',
        run: () => invokeNative('open_privacy_settings', { uri: fieldText(action.uri) }).catch(logFixFailure('open_privacy_settings')) };
    case 'restart_sidecar':
      return { text: 'Restart', run: restartEngineThenRecheck };
    default:
      return null;
  }
}

function wireFixButton(action) {
  const btn = byId('syscheckFix');
  if (!btn) return;
  if (syscheckFixHandler) btn.removeEventListener('click', syscheckFixHandler);
  syscheckFixHandler = null;
  const fix = fixFor(action);
  btn.hidden = !fix;
  if (!fix) return;
  btn.textContent = fix.text;
  syscheckFixHandler = fix.run;
  btn.addEventListener('click', fix.run);
}

// A missing permission opens its settings page at once; nothing else acts by itself (a keychain
// that did not answer looks like a missing token, so sign-in never starts on its own).
function autoActOnFailure(result) {
  const action = result && result.action;
  if (!hasNativeBridge() || !action || action.kind !== 'grant_macos_permission') return;
  invokeNative('open_macos_permission_pane', { pane: fieldText(action.pane) }).catch(logFixFailure('auto grant'));
}

// One preflight report per page load, whichever of a hang or a failure comes first. Resolves with
// the written report's path, or nothing when none was written now.
function reportSyscheckOnce(reason) {
  if (window.__velmoraSyscheckReported) return Promise.resolve(undefined);
  window.__velmoraSyscheckReported = true;
  return Promise.resolve(callFeature('captureReport', reason)).catch(() => undefined);
}

// ---- one run ----

function syscheckWatchdogTick(run) {
  if (run.done) return;
  const secs = Math.round((Date.now() - run.startedAt) / 1000);
  if (secs < SYSCHECK_SLOW_AFTER_S) return;
  if (secs < SYSCHECK_GIVE_UP_S) {
    const phase = byId('syscheckPhase')?.dataset.phaseLabel || 'Starting up';
    setSyscheckState('', SYSCHECK_HEADING_RUNNING,
      phase + ' — ' + secs + 's. First launch unpacks the engine (~300 MB); this is normal.');
    return;
  }
  endRunWait(run);
  pushLog('error', 'syscheck watchdog', 'no result after ' + secs + 's');
  const hangNotice = (saved) => 'The system check hasn\'t finished after ' + secs + 's. ' +
    (saved ? 'A diagnostic report was saved. ' : '') +
    'Quit Velmora completely and reopen it — Retry cannot help while the check itself is stuck.';
  // the notice says a report was saved only once it is on disk
  reportSyscheckOnce('syscheck_hang').then((path) => {
    const msg = byId('syscheckErrorMsg');
    if (path && msg && msg.textContent === hangNotice(false)) msg.textContent = hangNotice(true);
  });
  showSyscheckError({ title: 'Startup is taking too long', message: hangNotice(false), action: null });
}

function endRunWait(run) {
  run.done = true;
  clearInterval(run.watchdog);
}

function logSyscheckResult(r) {
  const status = fieldText(r.status);
  const level = status === 'fail' ? 'error' : status === 'warn' ? 'warn' : 'syscheck';
  pushLog(level, 'syscheck ' + fieldText(r.id) + '=' + status + ' (' + fieldText(r.elapsed_ms) + 'ms)', fieldText(r.message));
}

function showBlockingFailure(blocker, label) {
  showSyscheckError({ title: label, message: fieldText(blocker.message) || 'Failed. Try again.', action: blocker.action });
}

// The sign-in screen replaces the overlay only when the page then shows it: the session item also
// fails when the keychain did not answer in time or the back end could not be asked, while the
// auth status still reads signed in. The overlay then keeps the failure with its Retry (and its
// fix), or Start would stay disabled with nothing on screen to press.
async function handSessionFailureToSignIn(blocker, label) {
  await Promise.resolve(callFeature('snapToSignIn')).catch(() => {});
  if (document.body.classList.contains('velmora-signed-out')) return;
  setStartBtnGated(true, 'Blocked: ' + label);
  showSyscheckScreen(true);
  showBlockingFailure(blocker, label);
}

async function applySyscheckResults(results) {
  for (const r of results) logSyscheckResult(r);
  const blocker = results.find((r) => r.blocking === true && r.status === 'fail');
  if (!blocker) {
    shared.syscheckPassed = true;
    setStartBtnGated(false);
    setSyscheckState('ok', 'Ready', 'All systems go');
    hideSyscheckScreenSoon();
    return;
  }
  const label = fieldText(blocker.label);
  shared.syscheckPassed = false;
  setStartBtnGated(true, 'Blocked: ' + label);
  reportSyscheckOnce('syscheck_fail');
  if (blocker.id === 'auth') {
    await handSessionFailureToSignIn(blocker, label);
    return;
  }
  showBlockingFailure(blocker, label);
  autoActOnFailure(blocker);
}

async function runSystemCheckOnce() {
  if (!hasNativeBridge()) {
    shared.syscheckPassed = true;
    showSyscheckScreen(false);
    setStartBtnGated(false);
    return;
  }
  cancelSyscheckHide();
  showSyscheckScreen(true);
  const box = byId('syscheckError');
  if (box) box.hidden = true;
  setSyscheckState('', SYSCHECK_HEADING_RUNNING, PHASE_LABEL.session);
  setStartBtnGated(true, 'Running system check…');
  trace('syscheck', 'about to invoke run_system_check');
  const run = { done: false, startedAt: Date.now(), watchdog: null };
  run.watchdog = setInterval(() => syscheckWatchdogTick(run), 1000);
  let results;
  try {
    results = await invokeNative('run_system_check', { audioMode: 'stereo' });
  } catch (e) {
    endRunWait(run);
    pushLog('error', 'run_system_check', String(e));
    showSyscheckError({ title: 'System check failed', message: String(e), action: { kind: 'retry' } });
    return;
  }
  endRunWait(run);
  if (!Array.isArray(results)) {
    pushLog('error', 'run_system_check', 'not a list of results');
    showSyscheckError({ title: 'System check failed', message: 'The system check gave no results.', action: { kind: 'retry' } });
    return;
  }
  results = results.filter((r) => r && typeof r === 'object');
  trace('syscheck', 'invoke RESOLVED with ' + results.length + ' results');
  await applySyscheckResults(results);
}

// Runs one check unless one is under way (then returns at once).
async function runSystemCheck() {
  if (__syscheckInFlight) return;
  __syscheckInFlight = true;
  try {
    await runSystemCheckOnce();
  } finally {
    __syscheckInFlight = false;
  }
}

// ---- triggers ----

function authedNow() {
  const status = typeof authStatusCache !== 'undefined' ? authStatusCache : globalThis.authStatusCache;
  return !!(status && status.authed === true);
}

function onSyscheckPhase(payload) {
  const name = fieldText(payload);
  if (name === 'done' || !Object.hasOwn(PHASE_LABEL, name)) return;
  const phase = byId('syscheckPhase');
  if (!phase) return;
  phase.textContent = PHASE_LABEL[name];
  phase.dataset.phaseLabel = PHASE_LABEL[name];
}

async function onAuthChangedForSyscheck() {
  await callFeature('refreshAuthStatus');
  // toward signed out the sign-in screen shows; a check then would only loop back to it
  if (authedNow()) setTimeout(runSystemCheck, SYSCHECK_BOOT_DELAY_MS);
}

function onTokenRefreshedForSyscheck() {
  if (!shared.syscheckPassed && authedNow()) runSystemCheck();
}

function listenForSyscheck(event, handle) {
  const events = nativeBridge()?.event;
  if (!events || typeof events.listen !== 'function') return;
  Promise.resolve()
    .then(() => events.listen(event, (ev) => {
      try {
        const done = handle(ev ? ev.payload : undefined);
        if (done && typeof done.then === 'function') done.catch((e) => pushLog('error', event + ' handler failed', String(e)));
      } catch (e) {
        pushLog('error', event + ' handler failed', String(e));
      }
    }))
    .catch(() => {});
}

registerStartup('preflight', () => {
  setStartBtnGated(true, 'Running system check…');
  byId('startBtn')?.addEventListener('click', onStartPreflightGuard, true);
  byId('syscheckRetry')?.addEventListener('click', () => runSystemCheck());
  // its Quit button is the window control's, as every quit button is
  listenForSyscheck('syscheck-phase', onSyscheckPhase);
  listenForSyscheck('auth-changed', onAuthChangedForSyscheck);
  listenForSyscheck('token-refreshed', onTokenRefreshedForSyscheck);
  if (!hasNativeBridge()) {
    afterFirstPaint(runSystemCheck);
    return;
  }
  pushLog('syscheck', 'boot: running system check');
  // the account's auth status lands first; the HUD is painted before the check starts
  afterFirstPaint(() => setTimeout(runSystemCheck, SYSCHECK_BOOT_DELAY_MS));
});
