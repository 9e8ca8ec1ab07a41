// The engine's hello (protocol check and version skew), the re-mint of the engine's access token
// when it nears expiry, and the shared step back to the sign-in screen.

const SVC_WIRE_PROTO = 1;
const REMINT_DRAIN_MS = 2000;

let zarnServerVersion = null;
let remintPendingOnIdle = false;
// Every 2 s while a re-mint waits, so one deferred by a turn runs within 2 s of the turn's end.
const remintDrainTicker = restingTicker(REMINT_DRAIN_MS, drainRemint, () => remintPendingOnIdle);

function handleZarnHello(msg) {
  zarnServerVersion = fieldText(msg.server_version) || null;
  const proto = typeof msg.proto === 'number' && Number.isFinite(msg.proto) ? msg.proto : 1;
  pushLog('evt', 'zarn hello', 'server=' + zarnServerVersion + ' proto=' + proto + ' role=' + (fieldText(msg.role) || '?'));
  if (proto !== SVC_WIRE_PROTO) {
    showBillingBanner({
      reason: 'proto_mismatch', severity: 'err',
      text: 'The Velmora engine is a different version — please update or restart the app.',
      cta: 'Restart', onClick: () => invokeNative('restart_zarn_sidecar').catch(() => {}),
    });
    pushLog('error', 'proto mismatch', 'hud=' + SVC_WIRE_PROTO + ' zc=' + proto);
    return;
  }
  const appVersion = shared.hudAppVersion;
  if (appVersion && zarnServerVersion && appVersion !== zarnServerVersion) {
    pushLog('warn', 'version skew (non-fatal)', 'hud=' + appVersion + ' zc=' + zarnServerVersion);
    return;
  }
  hideBillingBannerIfReason('proto_mismatch');
}

function handleTokenExpiring(msg) {
  const left = typeof msg.seconds_left === 'number' && Number.isFinite(msg.seconds_left) ? msg.seconds_left : null;
  pushLog('warn', 'token_expiring', 'seconds_left=' + left + ' expired=' + (msg.expired === true));
  if (remintPendingOnIdle) return;
  remintPendingOnIdle = true;
  if (!shared.aiTurnInFlight) drainRemint();
  if (remintPendingOnIdle) remintDrainTicker.wake();
}

// The swap reply is the engine's; only whether it succeeded is logged, never its body, which may
// echo what it was given.
function swapFailureText(e) {
  const text = String(e);
  const status = /^token swap HTTP [^:]*/.exec(text);
  return status ? status[0] : text;
}

// A live answer is never disturbed: the swap waits for the turn in flight to end.
function drainRemint() {
  if (!remintPendingOnIdle || shared.aiTurnInFlight) return;
  remintPendingOnIdle = false;
  pushLog('evt', 'token re-mint → hot-swap (no restart)');
  if (!hasNativeBridge()) return;
  invokeNative('zarn_swap_token')
    .then(() => pushLog('evt', 'token hot-swapped', 'ok'))
    .catch((e) => {
      pushLog('warn', 'token hot-swap failed — falling back to restart', swapFailureText(e));
      return invokeNative('restart_zarn_sidecar').catch((err) => pushLog('warn', 're-mint restart failed', String(err)));
    });
}

// Back to the sign-in screen without signing out: clearing tokens is the user's or the native
// side's decision, and a sign-out here would wipe tokens a sign-in has just stored.
function snapToSignIn() {
  shared.syscheckPassed = false;
  callFeature('setStartBtnGated', true, 'Signed out — please sign in.');
  try {
    const screen = byId('systemCheckScreen');
    if (screen) screen.hidden = true;
  } catch (_) {
    // the check screen is optional
  }
  return callFeature('refreshAuthStatus');
}
