// The engine's failed turns ("ai_error") sorted into a few classes, and the one way into the
// signed-out state with its recovery ladder. Many errors are the service's answers passed on as
// text ending in the service's JSON body; the page decides only whether the user must sign in
// again. Retries and token refresh belong to the native side and the engine, so errors that heal
// themselves show nothing.
//
// The ladder: a sign-in that bounces back within a minute escalates, silently, from a sign-out of
// this device to a sign-out of every session and then to a new device identity. One expiry reaches
// the page as several signals within seconds (an "ai_error", a "velmora_status", "auth-expired"),
// so a rung is taken at most once per signed-in period: the period opens when the app reports a
// signed-in user again. Without that, one expiry would sign out every device and wipe the device
// identity, and anything answering on the engine's port could do the same by repeating itself.

const AUTH_CODES = ['revoked', 'reauth_required', 'expired', 'session_expired', 'session_revoked', 'invalid_token',
  'keychain_error', 'multi_device_conflict', 'refresh_reuse_detected', 'unauthorized'];
// The last three mean the service could not decide or was asked at the wrong address: never a
// sign-in problem, since the auth class escalates to sign-outs.
const TRANSIENT_CODES = ['rate_limited', 'server_error', 'timeout', 'upstream_unavailable', 'admission_unavailable',
  'control_plane_elsewhere', 'wrong_region'];
const AUTH_LOOP_WINDOW_MS = 60000;
const SCHEMA_ERROR_TEXT = 'Model output failed schema validation twice. Try re-asking the question or use Re-answer.';

// times of the rungs taken within the window, oldest first, for the life of the page
const authLoopHits = [];
let signedInPeriodOpen = true;

// The JSON object that ends an error text, from its first "{"; none when there is none.
function parseAiErrorPayload(text) {
  if (typeof text !== 'string') return null;
  const at = text.indexOf('{');
  if (at < 0) return null;
  try {
    return JSON.parse(text.slice(at));
  } catch (_) {
    return null;
  }
}

function serverErrorCode(payload) {
  if (payload === null || typeof payload !== 'object') return '';
  const pick = (v) => (typeof v === 'string' ? v : '');
  return (pick(payload.code) || pick(payload.error)).toLowerCase();
}

function classifyServerError(payload) {
  const code = serverErrorCode(payload);
  if (!code) return 'unknown';
  if (AUTH_CODES.includes(code)) return 'auth';
  if (TRANSIENT_CODES.includes(code)) return 'transient';
  return 'unknown';
}

// The answer block still receiving text; an ended block stays current until the next one opens.
function openAnswerBlock() {
  const block = shared.currentBlock;
  return block && block.classList && block.classList.contains('active') ? block : null;
}

function endOpenAnswer() {
  if (!openAnswerBlock()) return;
  callFeature('flushHeldText');
  callFeature('endBlock');
}

// Text still held for the reveal belongs to the streamed prose the notice replaces: painted first,
// so that clearing the body clears it too and nothing comes back after the notice.
function showSchemaError(block) {
  callFeature('flushHeldText');
  const box = callFeature('ensureProseContainer', block);
  if (box) {
    const p = document.createElement('p');
    p.className = 'para gotcha';
    const type = document.createElement('span');
    type.className = 'type';
    type.textContent = 'SCHEMA ERROR';
    const text = document.createElement('span');
    text.className = 'a';
    text.textContent = SCHEMA_ERROR_TEXT;
    p.append(type, text);
    box.appendChild(p);
  }
  callFeature('endBlock');
}

// Called after the dispatcher marked the turn as no longer in flight.
function handleAiError(msg) {
  const m = msg !== null && typeof msg === 'object' ? msg : {};
  if (m.reason === 'schema_violation' && openAnswerBlock()) {
    showSchemaError(openAnswerBlock());
    return;
  }
  const message = fieldText(m.message);
  const payload = parseAiErrorPayload(message);
  const cls = classifyServerError(payload);
  const code = serverErrorCode(payload);
  if (cls === 'auth') {
    enterSignInState(code || 'auth_error');
    return;
  }
  if (cls === 'transient') pushLog('warn', 'transient server error — retrying', { code, message: message.slice(0, 200) });
  else pushLog('warn', 'unclassified server error — logged only', { code, message: message.slice(0, 300) });
  endOpenAnswer();
}

// Takes the next rung when this signed-in period has not taken one yet; returns the hit number
// and whether it was counted.
function countAuthLoopHit(now) {
  while (authLoopHits.length && authLoopHits[0] < now - AUTH_LOOP_WINDOW_MS) authLoopHits.shift();
  if (!signedInPeriodOpen) return { hit: authLoopHits.length, counted: false };
  signedInPeriodOpen = false;
  authLoopHits.push(now);
  return { hit: authLoopHits.length, counted: true };
}

// Each rung is stronger than the one before; the user sees the same sign-in screen for all.
function climbSignInLadder(hit) {
  const failed = (level, text) => (e) => pushLog(level, text, String(e));
  if (hit <= 1) {
    invokeNative('sign_out').catch(failed('warn', 'sign_out failed'));
  } else if (hit === 2) {
    pushLog('warn', 'auth-loop hit=2 — escalating: sign_out_scoped(all) to purge server-side session state');
    invokeNative('sign_out_scoped', { scope: 'all' }).catch(failed('error', 'sign_out_scoped(all) failed'));
  } else {
    pushLog('warn', 'auth-loop hit=' + hit + ' — escalating: reset_device_identity (fresh device_id + scope=all)');
    invokeNative('reset_device_identity').catch(failed('error', 'reset_device_identity failed'));
  }
}

// The one way into the signed-out state.
function enterSignInState(reason) {
  const now = Date.now();
  const why = fieldText(reason);
  const { hit, counted } = countAuthLoopHit(now);
  if (counted) pushLog('auth', 'signed out', why || 'unspecified', 'hit=' + hit);
  else pushLog('auth', 'signed out', why || 'unspecified', 'hit=' + hit, 'again in this signed-in period — no new rung');
  callFeature('cancelListeningRestart', 'signed out');
  if (shared.sessionState !== 'idle') {
    try {
      invokeSidecarControl('stop');
      setSessionState('idle');
    } catch (e) {
      pushLog('warn', 'auto-stop after signed-out failed', e);
    }
  }
  // the sign-in card is the only outcome shown
  hideBillingBanner();
  pushCapped(shared.sessionSummary.errors, { at: now, kind: 'auth:' + (why || '?') }, SESSION_ERRORS_MAX);
  callFeature('captureReport', why.includes('revok') ? 'revoked' : 'session_expired');
  if (counted && hasNativeBridge()) climbSignInLadder(hit);
  callFeature('snapToSignIn');
  endOpenAnswer();
}

// A new signed-in period: the app reports a signed-in user after an account change. A status that
// cannot be read counts as one: taken as signed out, it would keep the ladder closed for the life
// of the page, and every later sign-in that bounces back would take no rung.
async function noteAuthChanged() {
  let status;
  try {
    status = await invokeNative('get_auth_status');
  } catch (e) {
    pushLog('warn', 'sign-in ladder: auth status unreadable — taken as signed in', String(e));
    openSignedInPeriod();
    return;
  }
  if (status && status.authed === true) openSignedInPeriod();
}

function openSignedInPeriod() {
  if (signedInPeriodOpen) return;
  signedInPeriodOpen = true;
  pushLog('auth', 'signed in — the next sign-out counts as a new rung');
}

registerStartup('sign-in ladder', () => {
  const bridge = nativeBridge();
  if (!bridge || !bridge.event || typeof bridge.event.listen !== 'function') return;
  Promise.resolve(bridge.event.listen('auth-changed', () => noteAuthChanged()))
    .catch((e) => pushLog('error', 'auth listen failed', String(e)));
});
