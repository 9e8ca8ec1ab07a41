// The page's diagnostics: an in-memory ring of log entries read by diagnostic reports, milestones
// mirrored to the app's boot trace, the one HTML-escaping function, and capture of console output
// and uncaught errors. Nothing here may delay, reorder or fail what it observes.

const LOG_BUFFER_MAX = 2000;
const HIGH_FREQ_WS_EVENTS = new Set(['ai_delta', 'answer.draft.token']);
const logBuffer = [];

function pad2(n) {
  return String(n).padStart(2, '0');
}

function stamp() {
  const d = new Date();
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds()) + '.' +
    String(d.getMilliseconds()).padStart(3, '0');
}

function logArgText(a) {
  if (a instanceof Error) return a.stack ? String(a.stack) : a.name + ': ' + a.message;
  if (a !== null && typeof a === 'object') {
    try {
      return JSON.stringify(a);
    } catch (_) {
      try { return String(a); } catch (_e) { return Object.prototype.toString.call(a); }
    }
  }
  try {
    return String(a);
  } catch (_) {
    return Object.prototype.toString.call(a);
  }
}

// The ring grows to twice its nominal size and is then cut back to three quarters in one step, so
// appending stays cheap on average.
function pushLog(level, ...args) {
  logBuffer.push({ ts: stamp(), level: String(level), text: args.map(logArgText).join(' ') });
  if (logBuffer.length > LOG_BUFFER_MAX * 2) {
    logBuffer.splice(0, logBuffer.length - Math.floor(LOG_BUFFER_MAX * 0.75));
  }
}

function trace(phase, detail) {
  try {
    pushLog('trace', phase + ': ' + detail);
    const b = nativeBridge();
    if (!b) return;
    Promise.resolve(b.invoke('boot_trace', { phase: String(phase), detail: String(detail) })).catch(() => {});
  } catch (_) {
    // a milestone that cannot be recorded is dropped
  }
}

// Addresses are logged with every token=, code= and state= value masked: the display address
// carries the per-run engine token, an override may carry more than one, and a sign-in callback
// carries the one-time code and its state.
function maskTokens(text) {
  return String(text).replace(/(token=|(?<![A-Za-z0-9_])(?:code|state)=)[^&#\s'"]*/gi, '$1***');
}

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

function installConsoleMirror() {
  const con = window.console;
  if (!con) return;
  for (const name of ['log', 'info', 'warn', 'error']) {
    const orig = typeof con[name] === 'function' ? con[name].bind(con) : null;
    const tag = name === 'log' ? 'info' : name;
    con[name] = (...args) => {
      pushLog(tag, ...args);
      if (orig) orig(...args);
    };
  }
}

function installErrorCapture() {
  window.addEventListener('error', (ev) => {
    const where = (ev.filename || '').split('/').pop() + ':' + (ev.lineno || 0);
    pushLog('error', 'window.onerror', ev.message, where);
  });
  window.addEventListener('unhandledrejection', (ev) => {
    pushLog('error', 'unhandledrejection', ev.reason);
  });
}

// The click logger exists only when a tester switched it on; it sees clicks that handlers stop.
function installDebugClicks() {
  if (!readPref('SVC_DEBUG_CLICKS')) return;
  document.addEventListener('click', (ev) => {
    const el = ev.target;
    if (!(el instanceof Element)) return;
    pushLog('global-click', el.tagName.toLowerCase(), {
      id: el.id || '',
      cls: String(el.getAttribute('class') || '').slice(0, 60),
    });
  }, true);
}

registerStartup('log ring', () => {
  installConsoleMirror();
  installErrorCapture();
  installDebugClicks();
});
