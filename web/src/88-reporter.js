// Diagnostic reports: a text log (a header with a live state snapshot, the engine's health answer
// and the latency trace window, then the whole log ring) and an HTML snapshot of the page, written
// by the app and then uploaded. Made on failures and milestones, and by hand from Settings or
// Shift+Ctrl/⌘+L (the window control's hot key). Secrets are always masked; transcript, answers and
// personal data are left out unless the person switches raw content on. Also the session's audio
// drop accounting, the raw content switch and "Remove my data".

const AUDIO_DROP_FIELDS = ['dropped_frames', 'mic_ring_drops', 'sys_ring_drops', 'mic_accum_drops', 'sys_accum_drops',
  'stale_flushed'];
const REPORT_RAW_KEY = 'hud-report-raw';
const REPORT_SIGNIN_KEY = 'vm-report-signin-sent';
const SIGNIN_REPORT_DELAY_MS = 2500;
const REPORT_FLUSH_DELAY_MS = 4000;
const SAVED_LABEL_MS = 1500;
const ENGINE_HEALTH_TIMEOUT_MS = 3000;
const REDACTED_SURFACE_TEXT = '[REDACTED — transcript/answer content; set localStorage hud-report-raw=1 to include]';
const REDACTED_SURFACES = '#stream, #transcriptPane, .transcript-pane, .transcript-entry, .block, .card, #skim, #answer';

// The previous audio_metrics event, for the summary it belongs to: the session state machine
// replaces the summary at each session start, and a new summary starts without one.
let lastAudioMetrics = null;
let lastAudioSummary = null;
let sessionCycleReported = false;

function newAudioCounters() {
  return { totals: {}, dropped: {}, wsQueueDepth: 0, wsConnectCount: 0, heartbeats: 0 };
}

function metricNumber(msg, field) {
  const v = msg ? msg[field] : undefined;
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function noteAudioMetrics(msg) {
  const summary = shared.sessionSummary;
  if (summary !== lastAudioSummary) {
    lastAudioMetrics = null;
    lastAudioSummary = summary;
  }
  if (!summary.audio) summary.audio = newAudioCounters();
  const audio = summary.audio;
  const prev = lastAudioMetrics;
  lastAudioMetrics = msg;
  audio.heartbeats += 1;
  audio.wsQueueDepth = metricNumber(msg, 'ws_queue_depth');
  audio.wsConnectCount = metricNumber(msg, 'ws_connect_count');
  const delta = {};
  let loss = false;
  for (const field of AUDIO_DROP_FIELDS) {
    const now = metricNumber(msg, field);
    audio.totals[field] = now;
    const grew = prev ? Math.max(0, now - metricNumber(prev, field)) : now;
    if (grew <= 0) continue;
    delta[field] = grew;
    audio.dropped[field] = (audio.dropped[field] || 0) + grew;
    if (field !== 'stale_flushed') loss = true;
  }
  if (prev && metricNumber(msg, 'ws_connect_count') > metricNumber(prev, 'ws_connect_count')) {
    pushLog('warn', 'audio ws reconnected', 'attempt=' + metricNumber(msg, 'ws_connect_count'));
  }
  // Twelve events a minute would bury the one that matters: only a growth is logged.
  if (Object.keys(delta).length) pushLog(loss ? 'error' : 'warn', 'audio drops', JSON.stringify(delta));
}

function pct(list, p) {
  if (!Array.isArray(list) || list.length === 0) return null;
  const sorted = list.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function reportIncludesRawContent() {
  return storageGet(REPORT_RAW_KEY) === '1';
}

// ---- redaction ----

// A sign-in callback ("sonavox://auth-callback?…", or the loopback's "/auth-callback?…") may carry
// its code in a query item without a name or in the fragment: both are masked whole. Its named
// values are masked by the query rules.
const SIGNIN_ADDRESS_RE = /(auth-callback)([?#][^\s"'<>]*)/gi;

function maskSignInAddress(_, path, rest) {
  const hash = rest.indexOf('#');
  const query = (hash < 0 ? rest : rest.slice(0, hash)).replace(/([?&])[^&=]+(?=&|$)/g, '$1***');
  return path + query + (hash < 0 ? '' : '#***');
}

// An error code or a session state is a lower-case word ("revoked", "session_expired") and says
// why a sign-in failed; anything else in these fields may be the sign-in's own code or state.
function maskJsonCodeOrState(match, key, value) {
  return /^[a-z]+(?:_[a-z]+)*$/.test(value) ? match : key + '"***"';
}

// "Basic" and a base64 value, told from the English word by what a word never holds: a digit,
// "+", "/", padding, or a capital inside it.
const BASIC_CREDENTIALS_RE = /\b(Basic|basic|BASIC)\s+(?=[A-Za-z0-9+/]*(?:[0-9+/=]|[a-z][A-Z]))[A-Za-z0-9+/]{6,}=*/g;

// Secrets in the forms they take in logs: query values (the sign-in's code and state as well as
// tokens and keys), authorization headers, JSON token fields, JWTs, device and developer
// identifiers. A code= that is a number stays: it is a process's exit code or a system error
// number, the main clue in a crash report, and the sign-in's code is never one outside an address.
function redactSecrets(text) {
  if (typeof text !== 'string' || text === '') return text;
  return text
    .replace(/(token=|api[_-]?key=)[^&\s"']+/gi, '$1***')
    .replace(SIGNIN_ADDRESS_RE, maskSignInAddress)
    .replace(/([?&#](?:code|state)=)[^&#\s"']+/gi, '$1***')
    .replace(/(?<![A-Za-z0-9_])((?:code|state)=)(?!-?\d+(?![\w.~+/=-]))[^&#\s"']+/gi, '$1***')
    .replace(/("(?:[\w-]*token|code_verifier|api[_-]?key)"\s*:\s*)"(?:[^"\\]|\\.)*"/gi, '$1"***"')
    .replace(/("(?:code|state)"\s*:\s*)"((?:[^"\\]|\\.)*)"/gi, maskJsonCodeOrState)
    .replace(/\b(bearer)\s+[A-Za-z0-9._~+/-]+=*/gi, '$1 ***')
    .replace(BASIC_CREDENTIALS_RE, '$1 ***')
    .replace(/eyJ[A-Za-z0-9._-]{20,}/g, '***JWT***')
    .replace(/\bhud-[0-9a-f]{8}[0-9a-f-]*/gi, 'hud-***')
    .replace(/\bdev_[A-Za-z0-9]{6,}\b/g, 'dev_***');
}

function redactPii(text) {
  if (typeof text !== 'string' || text === '') return text;
  return text
    .replace(/\b\d{3}-\d{2}-\d{4}\b/g, '***-**-****')
    .replace(/\b[\w.+-]+@[\w-]+\.[\w.-]+\b/g, '***@***');
}

function redactBundle(text, raw) {
  const masked = redactSecrets(text);
  return raw ? masked : redactPii(masked);
}

// ---- the report text ----

function activeData(groupId, key) {
  const el = document.querySelector('#' + groupId + ' .opt.active');
  return el ? el.dataset[key] ?? null : null;
}

// The engine's own port, from the display address the app gave the page.
function engineHealthUrl() {
  try {
    const u = new URL(callFeature('wsUrl') || 'ws://localhost:3737/ws');
    return 'http://' + u.host + '/health';
  } catch (_) {
    return 'http://localhost:3737/health';
  }
}

// An engine port that accepts and never answers must not hold a report back (nor the notice that
// says it was saved): the request has a few seconds, then the report names the engine unreachable.
async function engineHealthText() {
  const abort = new AbortController();
  let timer = null;
  const gaveUp = new Promise((resolve) => {
    timer = setTimeout(() => {
      resolve('unreachable: no answer within ' + ENGINE_HEALTH_TIMEOUT_MS + 'ms');
      abort.abort();
    }, ENGINE_HEALTH_TIMEOUT_MS);
  });
  const asked = (async () => {
    try {
      const r = await fetch(engineHealthUrl(), { cache: 'no-store', signal: abort.signal });
      return r.status + ' ' + (await r.text());
    } catch (e) {
      return 'fetch failed: ' + String(e);
    }
  })();
  try {
    return await Promise.race([asked, gaveUp]);
  } finally {
    clearTimeout(timer);
  }
}

function stateSnapshot(reason, raw) {
  const s = shared.sessionSummary;
  const ws = shared.ws;
  const auth = typeof authStatusCache === 'undefined' ? null : authStatusCache;
  const start = byId('startBtn');
  return {
    reason,
    syscheckPassed: shared.syscheckPassed,
    sessionState: shared.sessionState,
    sessionEverStarted: shared.sessionEverStarted,
    wsUrl: redactSecrets(String(callFeature('wsUrl') || '')),
    wsReady: ws ? ws.readyState : '(no ws)',
    authStatus: raw ? auth : auth ? { authed: auth.authed, expires_at: auth.expires_at } : null,
    mode: activeData('modeGroup', 'mode'),
    lang: activeData('langGroup', 'lang'),
    startBtnDisabled: start ? start.disabled : null,
    startBtnText: start ? start.textContent.trim() : null,
    bodyClasses: document.body.className,
    session: {
      startedAt: s.startedAt,
      stoppedAt: s.stoppedAt,
      durationMs: s.startedAt !== null && s.stoppedAt !== null ? s.stoppedAt - s.startedAt : null,
      turnCount: s.turnCount,
      engines: s.engines,
      ttftP50: pct(s.ttftMs, 50),
      ttftP95: pct(s.ttftMs, 95),
      firstByteP50: pct(s.firstByteMs, 50),
      firstByteP95: pct(s.firstByteMs, 95),
      transcriptChars: s.transcriptChars,
      answerChars: s.answerChars,
      unanswered: s.unanswered,
      noTurn: s.noTurn,
      errors: s.errors,
      audio: s.audio,
    },
  };
}

function commented(text) {
  return '# ' + String(text).split('\n').join('\n# ');
}

async function buildReportLog(reason) {
  const raw = reportIncludesRawContent();
  const lines = logBuffer.map((e) => '[' + e.ts + '] [' + e.level + '] ' + e.text).join('\n');
  let traces = { window: [], rollup: {} };
  try {
    if (window.__hudTraces) traces = window.__hudTraces;
  } catch (_) {
    // no latency trace on this page
  }
  const health = await engineHealthText();
  const wsUrl = redactSecrets(String(callFeature('wsUrl') || ''));
  const header = [
    '# Velmora AI diagnostic report',
    '# reason: ' + reason,
    '# generated: ' + new Date().toISOString(),
    '# entries: ' + logBuffer.length,
    '# ws_url: ' + wsUrl,
    '# ua: ' + navigator.userAgent,
    '#',
    '# ── live state snapshot ──',
    commented(JSON.stringify(stateSnapshot(reason, raw), null, 2)),
    '#',
    '# ── bun /health ──',
    commented(health),
    '#',
    '# ── latency trace window (n=' + (Array.isArray(traces.window) ? traces.window.length : 0) + ') ──',
    '# rollup: ' + JSON.stringify(traces.rollup),
    '# turns:  ' + JSON.stringify(traces.window),
  ].join('\n') + '\n';
  return redactBundle(header + lines + '\n', raw);
}

// ---- the page snapshot ----

// Text placed inside a comment or a style element is made inert there: a "-->" or "</style>"
// carried by a reason, a user agent or a rule would otherwise end it and let markup through.
function commentSafe(text) {
  return escapeHtml(String(text)).replace(/--/g, '- -');
}

function styleSafe(text) {
  return String(text).replace(/<\//g, '<\\/');
}

function collectStyles() {
  const sheets = [];
  for (const sheet of Array.from(document.styleSheets)) {
    try {
      sheets.push(Array.from(sheet.cssRules).map((r) => r.cssText).join('\n'));
    } catch (_) {
      sheets.push('/* cross-origin stylesheet, skipped: ' + (sheet.href || '?').replace(/\*\//g, '* /') + ' */');
    }
  }
  return sheets.join('\n\n');
}

function captureDomSnapshot(reason) {
  const raw = reportIncludesRawContent();
  const css = collectStyles();
  const banner = '<!--\n  Velmora AI DOM snapshot\n  reason: ' + commentSafe(reason) + '\n  captured: ' +
    new Date().toISOString() + '\n  ua: ' + commentSafe(navigator.userAgent) + '\n-->';
  const copy = document.documentElement.cloneNode(true);
  // Style elements go too: their rules are in the inlined block, and their text would be written
  // out unescaped (as would that of noscript, xmp, noembed and noframes).
  for (const el of copy.querySelectorAll('script, link[rel~="stylesheet"], style, noscript, xmp, noembed, noframes')) el.remove();
  if (!raw) {
    for (const el of copy.querySelectorAll(REDACTED_SURFACES)) {
      if (el.textContent.trim() !== '') el.textContent = REDACTED_SURFACE_TEXT;
    }
  }
  let inner = copy.innerHTML;
  const styleTag = '<style>' + styleSafe(css) + '</style>';
  const at = inner.indexOf('</head>');
  inner = at >= 0 ? inner.slice(0, at) + styleTag + inner.slice(at) : styleTag + inner;
  return redactSecrets('<!doctype html>\n' + banner + '\n<html>' + inner + '</html>');
}

// ---- capture and upload ----

async function captureReport(reason) {
  if (!hasNativeBridge()) {
    pushLog('warn', 'captureReport: no invoke');
    return undefined;
  }
  let path;
  try {
    const logContent = await buildReportLog(reason);
    const htmlContent = captureDomSnapshot(reason);
    path = await invokeNative('publish_report', { reason, logContent, htmlContent });
    pushLog('evt', 'captured report [' + reason + '] → ' + path);
  } catch (e) {
    pushLog('error', 'captureReport [' + reason + '] failed', String(e));
    return undefined;
  }
  const htmlPath = String(path).replace(/\.log$/, '.html');
  invokeNative('upload_report', { logPath: path, htmlPath, reason })
    .then((r) => pushLog('evt', 'report uploaded [' + reason + '] ' + fieldText(r)))
    .catch((e) => pushLog('warn', 'report upload skipped [' + reason + ']', String(e)));
  return path;
}

async function publishLogsDump() {
  const path = await captureReport('manual');
  if (!path) return path;
  const label = document.querySelector('#startBtn .btn-label') || byId('startBtn');
  if (label) {
    const before = label.textContent;
    label.textContent = 'Saved!';
    setTimeout(() => {
      if (label.textContent === 'Saved!') label.textContent = before;
    }, SAVED_LABEL_MS);
  }
  return path;
}

function flushPendingReportsLater() {
  setTimeout(() => {
    invokeNative('flush_pending_reports')
      .then((r) => pushLog('evt', 'report retry: ' + fieldText(r)))
      .catch((e) => pushLog('warn', 'report retry failed', String(e)));
  }, REPORT_FLUSH_DELAY_MS);
}

// Sign-in is the first moment a bearer token exists for reports captured while signed out.
function onAuthed() {
  if (storageGet(REPORT_SIGNIN_KEY) === null && storageSet(REPORT_SIGNIN_KEY, String(Date.now()))) {
    setTimeout(() => { captureReport('signin_ok'); }, SIGNIN_REPORT_DELAY_MS);
  }
  if (hasNativeBridge()) flushPendingReportsLater();
}

function onSessionStopped() {
  if (sessionCycleReported) return;
  sessionCycleReported = true;
  captureReport('first_session_ok');
}

// ---- Settings ----

function paintReportRawBtn() {
  const btn = byId('reportRawBtn');
  if (!btn) return;
  const on = reportIncludesRawContent();
  btn.classList.toggle('active', on);
  btn.setAttribute('aria-pressed', on ? 'true' : 'false');
  btn.textContent = on ? 'raw content' : 'redacted';
}

async function removeMyData() {
  if (!hasNativeBridge()) return;
  const ok = window.confirm('Remove ALL Velmora data from this computer?\n\nThis deletes your sign-in, saved sessions, logs ' +
    'and caches. It cannot be undone. The app itself stays — delete its folder afterwards.');
  if (!ok) return;
  let removed;
  try {
    removed = await invokeNative('remove_all_data', { scope: 'remove_all' });
  } catch (e) {
    pushLog('error', 'remove_all_data failed', String(e));
    window.alert("Couldn't remove data: " + String(e));
    return;
  }
  pushLog('evt', 'remove_all_data', removed);
  window.alert('Removed ' + (Array.isArray(removed) ? removed.length : 0) + ' item(s).\n\n' +
    "Now delete Velmora's folder to finish uninstalling. The app will close.");
  invokeNative('quit_app').catch(() => {});
}

registerStartup('diagnostic reports', () => {
  paintReportRawBtn();
  const on = (id, handler) => {
    const el = byId(id);
    if (el) el.addEventListener('click', handler);
  };
  on('reportRawBtn', () => {
    storageSet(REPORT_RAW_KEY, reportIncludesRawContent() ? '0' : '1');
    paintReportRawBtn();
  });
  on('dumpLogsBtn', () => publishLogsDump());
  on('removeDataBtn', () => removeMyData());
  window.addEventListener('velmora-authed', onAuthed);
  window.addEventListener('velmora-session-stopped', onSessionStopped);
});
