// The account as the page shows it: the full-window sign-in screen while signed out, the browser
// sign-in as the person sees it (waiting, time-out, failure, a link to copy when no browser came
// up, a notice after repeated failures), the account actions in Settings, the device label, and
// the page's answers to the app's account and knowledge-base events. Signing in itself happens in
// the app; the page starts it, cancels it and waits for `auth-changed`.

// The web app and the service's status page: fixed settings of the page.
const AUTH_VELMORA_APP_URL = 'https://app.sonavox.invalid';
const AUTH_STATUS_PAGE_URL = 'https://status.sonavox.invalid';
const SIGN_IN_TIMEOUT_MS = 300000;
const FAILED_ATTEMPT_WINDOW_MS = 600000;
const FAILED_ATTEMPT_THRESHOLD = 3;
const COPY_LINK_REVEAL_MS = 5000;
const AUTH_ERROR_MAX_CHARS = 140;

let authStatusCache = null;
const signInState = {
  timeoutTimer: null, hintTimer: null, copyRevealTimer: null, startedAt: 0, failedAttempts: [], loginUrl: '',
};

function appPageUrl(path) {
  return AUTH_VELMORA_APP_URL + String(path || '');
}

function openExternal(url) {
  const fallback = () => {
    try {
      window.open(url, '_blank', 'noopener');
    } catch (_) {
      // nothing else can open it
    }
  };
  const b = nativeBridge();
  if (!b || !b.opener || typeof b.opener.openUrl !== 'function') {
    fallback();
    return;
  }
  Promise.resolve()
    .then(() => b.opener.openUrl(url))
    .catch(() => {
      pushLog('warn', 'opener failed, trying window.open');
      fallback();
    });
}

function setSignedInLook(authed) {
  document.body.classList.toggle('velmora-signed-in', authed);
  document.body.classList.toggle('velmora-signed-out', !authed);
  const screen = byId('signInScreen');
  if (screen) screen.hidden = authed;
}

function paintDeviceLabel(deviceId) {
  const id = typeof deviceId === 'string' ? deviceId : '';
  const short = id ? id.slice(-6) : '?';
  const line = byId('signInDeviceId');
  if (line) {
    line.textContent = 'Velmora · ' + short;
    line.dataset.tip = id;
  }
  const footer = byId('accountDeviceId');
  if (footer) {
    footer.textContent = id ? 'Velmora · ' + short : 'Velmora';
    footer.dataset.tip = id;
  }
}

async function refreshAuthStatus() {
  if (!hasNativeBridge()) {
    setSignedInLook(true);
    return null;
  }
  let status;
  try {
    status = await invokeNative('get_auth_status');
  } catch (e) {
    // A keychain that cannot be read must never lock the person out of the HUD: a missing token
    // shows up through the engine's errors instead.
    pushLog('error', 'get_auth_status failed', String(e));
    setSignedInLook(true);
    return null;
  }
  if (status === null || typeof status !== 'object') {
    // no status in the reply: read as unreadable, never as a sign-out
    setSignedInLook(true);
    return null;
  }
  authStatusCache = status;
  const authed = status.authed === true;
  setSignedInLook(authed);
  paintDeviceLabel(status.device_id);
  pushLog('auth', 'signed_' + (authed ? 'in' : 'out'), fieldText(status.user_id));
  return status;
}

function setSignInCardState(state) {
  const card = document.querySelector('#signInScreen .signin-card');
  if (card) card.dataset.signinState = state;
}

function signInCardState() {
  const card = document.querySelector('#signInScreen .signin-card');
  return card ? card.dataset.signinState : '';
}

function setText(id, text) {
  const el = byId(id);
  if (el) setTextOf(el, text);
}

function waitingHint(s) {
  if (s < 15) return 'Waiting for browser callback…';
  if (s < 60) return 'Still waiting… ' + s + 's';
  return 'Still waiting… ' + Math.floor(s / 60) + 'm ' + (s % 60) + 's';
}

function showCopyLinkRow() {
  if (!signInState.loginUrl) return;
  const input = byId('signInLinkInput');
  if (input) input.value = signInState.loginUrl;
  const row = byId('signInCopyLinkRow');
  if (row) row.hidden = false;
}

// Every way out of waiting ends the pending flow, so its link is dead: the row goes with it.
function clearWaitingTimers() {
  clearTimeout(signInState.timeoutTimer);
  clearInterval(signInState.hintTimer);
  clearTimeout(signInState.copyRevealTimer);
  signInState.timeoutTimer = signInState.hintTimer = signInState.copyRevealTimer = null;
  signInState.loginUrl = '';
  const row = byId('signInCopyLinkRow');
  if (row) row.hidden = true;
  const input = byId('signInLinkInput');
  if (input) input.value = '';
  setText('signInCopyLinkBtn', 'Copy');
}

function startWaitingTimers() {
  clearWaitingTimers();
  signInState.startedAt = Date.now();
  setText('signInWaitingHint', waitingHint(0));
  signInState.hintTimer = setInterval(() => {
    setText('signInWaitingHint', waitingHint(Math.floor((Date.now() - signInState.startedAt) / 1000)));
  }, 1000);
  // A browser reported as opened only means the desktop took the address, not that one came up.
  signInState.copyRevealTimer = setTimeout(() => {
    signInState.copyRevealTimer = null;
    showCopyLinkRow();
  }, COPY_LINK_REVEAL_MS);
  signInState.timeoutTimer = setTimeout(() => {
    clearWaitingTimers();
    recordFailedAttempt('timeout');
    // a late callback must not sign the person in behind the "timeout" screen
    invokeNative('cancel_sign_in').catch((e) => pushLog('warn', 'cancel_sign_in on timeout', String(e)));
    setSignInCardState('timeout');
    pushLog('auth', 'sign-in timed out (5min)');
  }, SIGN_IN_TIMEOUT_MS);
}

function setSupportPillVisible(visible) {
  const pill = byId('signInSupportPill');
  if (pill) pill.hidden = !visible;
}

function recordFailedAttempt(kind) {
  const now = Date.now();
  signInState.failedAttempts.push(now);
  signInState.failedAttempts = signInState.failedAttempts.filter((t) => now - t < FAILED_ATTEMPT_WINDOW_MS);
  const count = signInState.failedAttempts.length;
  pushLog('auth', 'failed sign-in attempt (' + kind + ') — ' + count + ' in last 10min');
  if (count >= FAILED_ATTEMPT_THRESHOLD) setSupportPillVisible(true);
}

async function invokeSignIn() {
  if (!hasNativeBridge()) return;
  try {
    await invokeNative('cancel_sign_in');
  } catch (e) {
    pushLog('warn', 'cancel_sign_in pre-invoke', String(e));
  }
  setSupportPillVisible(false);
  setSignInCardState('waiting');
  setText('signInWaitingCopy', 'Opened your browser. Sign in, then come back here.');
  startWaitingTimers();
  let result;
  try {
    result = await invokeNative('sign_in');
  } catch (e) {
    clearWaitingTimers();
    pushLog('error', 'sign_in invoke failed', String(e));
    recordFailedAttempt('invoke-error');
    setText('signInErrorHint', typeof e === 'string' ? e : 'Could not launch browser. Try again.');
    setSignInCardState('error');
    return;
  }
  const r = result && typeof result === 'object' ? result : {};
  if (typeof r.login_url === 'string' && r.login_url) signInState.loginUrl = r.login_url;
  if (r.browser_opened === false) {
    pushLog('warn', 'sign_in: browser failed to open — showing copy-link fallback');
    setText('signInWaitingCopy', "Couldn't open your browser.");
    clearTimeout(signInState.copyRevealTimer);
    signInState.copyRevealTimer = null;
    showCopyLinkRow();
  } else if (signInState.copyRevealTimer === null && signInCardState() === 'waiting') {
    // the reveal came while the call was still running
    showCopyLinkRow();
  }
}

function cancelSignInFlow(kind) {
  clearWaitingTimers();
  invokeNative('cancel_sign_in').catch((e) => pushLog('warn', 'cancel_sign_in', String(e)));
  if (kind === 'user') {
    recordFailedAttempt('user-cancel');
    pushLog('auth', 'sign-in cancelled by user');
  }
  setSignInCardState('idle');
}

async function copySignInLink() {
  const url = signInState.loginUrl;
  if (!url) return;
  const input = byId('signInLinkInput');
  const btn = byId('signInCopyLinkBtn');
  let ok = false;
  try {
    await navigator.clipboard.writeText(url);
    ok = true;
  } catch (_) {
    try {
      if (input) {
        input.focus();
        input.select();
      }
      ok = document.execCommand('copy') === true;
    } catch (_) {
      ok = false;
    }
  }
  if (!ok && input) {
    input.focus();
    input.select();
  }
  pushLog('auth', 'sign-in link copy ' + (ok ? 'ok' : 'FAILED — left selected for manual copy'));
  if (btn) {
    btn.textContent = ok ? 'Copied ✓' : 'Select & copy';
    setTimeout(() => { btn.textContent = 'Copy'; }, 2000);
  }
}

function invokeRestartZarnSidecar() {
  return invokeNative('restart_zarn_sidecar')
    .then(() => pushLog('evt', 'zarn-sidecar restart requested'))
    .catch((e) => pushLog('warn', 'restart_zarn_sidecar failed', String(e)));
}

function invokeSignOut() {
  return invokeNative('sign_out').catch((e) => pushLog('error', 'sign_out failed', String(e)));
}

function invokeSignOutAll() {
  const ok = window.confirm('Sign out of every device on your Velmora account?\n\n' +
    "This ends all active sessions immediately — you'll need to sign in again everywhere.");
  if (!ok) return Promise.resolve();
  return invokeNative('sign_out_scoped', { scope: 'all' })
    .catch((e) => pushLog('error', 'sign_out_scoped(all) failed', String(e)));
}

function emitKbShouldSync(bridge) {
  Promise.resolve()
    .then(() => bridge.event.emit('kb-should-sync'))
    .catch((e) => pushLog('warn', 'kb-should-sync emit failed', String(e)));
}

async function onAuthChanged(bridge) {
  pushLog('auth', 'auth-changed');
  const status = await refreshAuthStatus();
  if (!status || status.authed !== true) return;
  clearWaitingTimers();
  signInState.failedAttempts = [];
  setSupportPillVisible(false);
  setSignInCardState('idle');
  callFeature('hideBillingBannerIfReason', 'session_expired');
  callFeature('hideBillingBannerIfReason', 'revoked');
  try {
    window.dispatchEvent(new Event('velmora-authed'));
  } catch (_) {
    // the reporter misses one sign-in
  }
  // the knowledge base downloads before the engine's next start
  emitKbShouldSync(bridge);
  // before the first sync the engine is starting with the fresh environment anyway
  if (window.__velmoraFirstKbSyncSeen) invokeRestartZarnSidecar();
}

function onAuthExpired(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  pushLog('warn', 'auth-expired', p);
  if (p.wiped === false) {
    // The session's time cap elapsed and the app kept the stored pair: sign in again without any
    // sign-out rung wiping it.
    Promise.resolve(callFeature('snapToSignIn'))
      .catch((e) => pushLog('warn', 'snapToSignIn after cap expiry failed', String(e)));
    return;
  }
  callFeature('enterSignInState', fieldText(p.reason) || 'session_expired');
}

function onKbSynced(version) {
  pushLog('saas', 'kb synced version=' + (fieldText(version) || '?'));
  if (!window.__velmoraFirstKbSyncSeen) {
    window.__velmoraFirstKbSyncSeen = true;
    pushLog('saas', 'kb-synced: skipping reload (initial sync — bun boots with fresh KB)');
    return;
  }
  invokeNative('zarn_reload_kb')
    .then((reply) => pushLog('saas', 'kb hot-reloaded ' + JSON.stringify(reply === undefined ? null : reply)))
    .catch((e) => pushLog('warn', 'kb hot-reload failed (kept old index)', String(e)));
}

function onKbTierFailed(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  pushLog('error', 'kb ' + (fieldText(p.tier) || '?') + ' tier FAILED' + (p.writable === false ? ' (dir NOT writable)' : '') +
    ' dir=' + (fieldText(p.dir) || '?'), fieldText(p.error));
}

function authErrorMessage(payload) {
  let text;
  if (typeof payload === 'string') text = payload;
  else if (payload && typeof payload === 'object' && typeof payload.message === 'string') text = payload.message;
  else text = JSON.stringify(payload === undefined || payload === null ? 'unknown' : payload);
  return text.length > AUTH_ERROR_MAX_CHARS ? text.slice(0, AUTH_ERROR_MAX_CHARS - 3) + '…' : text;
}

function onAuthError(payload) {
  pushLog('error', 'auth-error', payload);
  clearWaitingTimers();
  recordFailedAttempt('auth-error');
  setText('signInErrorHint', authErrorMessage(payload) || 'Please try again.');
  setSignInCardState('error');
}

async function attachAuthListeners() {
  const bridge = nativeBridge();
  if (!bridge || !bridge.event || typeof bridge.event.listen !== 'function') return;
  const handlers = [
    ['auth-changed', () => onAuthChanged(bridge)],
    ['auth-expired', (p) => onAuthExpired(p)],
    ['kb-synced', (p) => onKbSynced(p)],
    ['kb-up-to-date', (p) => pushLog('saas', 'kb up-to-date version=' + (fieldText(p) || '?'))],
    ['kb-tier-failed', (p) => onKbTierFailed(p)],
    ['auth-error', (p) => onAuthError(p)],
    ['token-refreshed', () => {
      pushLog('auth', 'token refreshed — restarting zarn-sidecar for fresh env');
      invokeRestartZarnSidecar();
    }],
    ['deep-link-received', (p) => pushLog('auth', 'deep-link', maskTokens(typeof p === 'string' ? p : JSON.stringify(p)))],
  ];
  for (const [name, handle] of handlers) {
    try {
      await bridge.event.listen(name, (e) => handle(e ? e.payload : undefined));
    } catch (e) {
      pushLog('error', 'auth listen failed', String(e));
    }
  }
}

function wireLink(id, url) {
  const el = byId(id);
  if (!el) return;
  el.addEventListener('click', (e) => {
    e.preventDefault();
    openExternal(url);
  });
}

function wireAccountControls() {
  const on = (id, handler) => {
    const el = byId(id);
    if (el) el.addEventListener('click', handler);
  };
  on('signInBtn', () => invokeSignIn());
  on('signInRetryBtn', () => invokeSignIn());
  on('signInErrorRetryBtn', () => invokeSignIn());
  on('signInCancelBtn', () => cancelSignInFlow('user'));
  on('signInCopyLinkBtn', () => copySignInLink());
  on('signOutBtn', () => invokeSignOut());
  on('signOutAllBtn', () => invokeSignOutAll());
  on('managePrefsBtn', () => openExternal(appPageUrl('/settings')));
  wireLink('signInStatusLink', AUTH_STATUS_PAGE_URL);
  wireLink('signInSupportLink', appPageUrl('/support'));
  wireLink('hintPrivacy', appPageUrl('/privacy'));
  wireLink('hintTerms', appPageUrl('/terms'));
}

registerStartup('sign-in screen', async () => {
  wireAccountControls();
  await attachAuthListeners();
  try {
    await callFeature('attachZarnSidecarListener');
  } catch (e) {
    pushLog('warn', 'engine event bridge failed', String(e));
  }
  await refreshAuthStatus();
});
