// Page core: the state features share, start-up registration, element lookup, guarded storage, the
// native bridge and guarded calls between features. Every feature file may be missing (later work,
// or a page opened in a plain browser), so nothing here assumes another file or the bridge exists.

// State read or written by more than one feature file lives here and nowhere else: a file keeps its
// own `let` variables to itself, so any subset of files loads and no file reaches into another.
// Icons drawn by hand are SVG elements, made in this namespace.
const SVG_NS = 'http://www.w3.org/2000/svg';

const shared = {
  // the answer block receiving streamed text (answer stream) and its raw text since it opened
  currentBlock: null,
  currentBlockRaw: '',
  // newest answers on top (glance reader owns the choice)
  reverseFlow: true,
  // the scripted engine is running: connecting and reconnecting stay off
  mockActive: false,
  // the display socket (display socket connection owns it)
  ws: null,
  // "idle", "starting", "auto", "manual" or "stopping" (session state machine owns it)
  sessionState: 'idle',
  // a session was started in this page (preflight sets it at the first accepted Start)
  sessionEverStarted: false,
  // the system check passed (preflight owns it; the signed-out path clears it)
  syscheckPassed: false,
  // an answer turn runs: set by "ai_start", cleared by "ai_done", "ai_cancelled" and "ai_error"
  // (message dispatcher)
  aiTurnInFlight: false,
  aiTurnStartedAt: 0,
  // the engine that answered the last turn, for its turn record: {engine, cached, cosine} or null
  lastTurnEngine: null,
  // the app's version from get_app_version at bootstrap, or null
  hudAppVersion: null,
  // an automatic report of the question watchdogs was made this session (cleared at session start)
  autoReportSent: false,
  // the per-session counters that diagnostic reports carry (reset at each session start)
  sessionSummary: newSessionSummary(),
};

const SESSION_TTFT_MAX = 200;
const SESSION_ERRORS_MAX = 100;

function newSessionSummary() {
  return {
    startedAt: null, stoppedAt: null, turnCount: 0, engines: {}, ttftMs: [], firstByteMs: [],
    transcriptChars: 0, answerChars: 0, unanswered: 0, noTurn: 0, errors: [],
    audio: { totals: {}, dropped: {}, wsQueueDepth: 0, wsConnectCount: 0, heartbeats: 0 },
  };
}

// Appends to a capped list, dropping the oldest entries beyond `max`.
function pushCapped(list, value, max) {
  list.push(value);
  if (list.length > max) list.splice(0, list.length - max);
}

// Start-up steps, one or more per feature file, run in registration order (the order of the files)
// by the runner joined last. A file's top level only declares and registers; everything that acts
// on the page at load happens in its step, so a step that throws is logged and skipped and every
// other feature still starts.
const startupSteps = [];

function registerStartup(name, step) {
  startupSteps.push({ name: String(name), step });
}

// Work that nothing on the first screen needs (the companion window, the system check) waits until
// the page has painted once, so that the HUD is on screen first: it runs
// after the first frame that follows the page's load, or a second after the load when the window
// gets no frames (it starts hidden). In the order it was handed over; once started, at once.
const FIRST_PAINT_WAIT_LIMIT_MS = 1000;
const afterFirstPaintQueue = [];
let firstPaintDone = false;

function afterFirstPaint(work) {
  if (firstPaintDone) work();
  else afterFirstPaintQueue.push(work);
}

function runAfterFirstPaint() {
  if (firstPaintDone) return;
  firstPaintDone = true;
  for (const work of afterFirstPaintQueue.splice(0)) {
    try {
      work();
    } catch (e) {
      logStartupFailure('work after the first paint', e);
    }
  }
}

function watchFirstPaint() {
  const loaded = () => {
    // a task queued from a frame's callback runs once that frame is painted
    requestAnimationFrame(() => setTimeout(runAfterFirstPaint, 0));
    setTimeout(runAfterFirstPaint, FIRST_PAINT_WAIT_LIMIT_MS);
  };
  if (document.readyState === 'complete') loaded();
  else window.addEventListener('load', loaded, { once: true });
}

function runStartupSteps() {
  watchFirstPaint();
  const failed = [];
  for (const { name, step } of startupSteps) {
    try {
      const done = step();
      // an asynchronous step fails later, out of this loop: it is logged the same way
      if (done && typeof done.then === 'function') done.then(null, (e) => logStartupFailure(name, e));
    } catch (e) {
      failed.push(name);
      logStartupFailure(name, e);
    }
  }
  return failed;
}

function logStartupFailure(name, e) {
  const text = 'start-up of ' + name + ' failed; skipped';
  if (typeof pushLog === 'function') pushLog('error', text, e);
  else console.error(text, e);
}

// The desktop the page runs on, from the user agent: its texts name what that desktop has.
function desktopOf(agent) {
  if (/Windows/.test(agent)) return 'windows';
  return /Linux/.test(agent) ? 'linux' : 'mac';
}

const DESKTOP = desktopOf(navigator.userAgent);

// Shortcuts are written with the Mac's key glyphs. The key handlers take Ctrl wherever they take ⌘,
// so on other desktops a shortcut names the keys that keyboard has: "⌘⇧V" reads "Ctrl+Shift+V".
function keysText(text, desktop = DESKTOP) {
  if (desktop === 'mac') return text;
  return text.replace(/⌘⇧|⇧⌘/g, 'Ctrl+Shift+').replace(/⌘/g, 'Ctrl+');
}

// A repeating timer that sleeps while it has nothing to do, so that a page at rest is not woken
// for steps that would change nothing. Its steps keep the phase of a timer that never stopped
// (every step falls on a whole number of periods after its start), so work that appears between
// two steps is met at the very step an always-running timer would have given it. After a step it
// sleeps when `hasWork()` is false; whoever makes work calls `wake()`. `restart()` begins a new
// phase now, as clearing and setting a new interval does.
function restingTicker(periodMs, step, hasWork) {
  let period = periodMs;
  let origin = performance.now();
  let lastSlot = 0;
  let timer = null;
  const arm = () => {
    const now = performance.now();
    // a late step skips the slots it missed, as a repeating timer does, and never repeats a slot
    const slot = Math.max(lastSlot + 1, Math.floor((now - origin) / period) + 1);
    timer = setTimeout(() => {
      timer = null;
      lastSlot = slot;
      step();
      if (timer === null && hasWork()) arm();
    }, origin + slot * period - now);
  };
  const stop = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    wake() {
      if (timer === null) arm();
    },
    restart(newPeriodMs = period) {
      stop();
      period = newPeriodMs;
      origin = performance.now();
      lastSlot = 0;
      arm();
    },
    stop,
    get awake() {
      return timer !== null;
    },
  };
}

function byId(id) {
  return document.getElementById(id);
}

// Timers write their text again and again: an unchanged text is left alone, and a changed one goes
// into the element's one text node when it has one. WebKit schedules a style recalculation for a
// replaced text node even inside a hidden element, but not for new data in the node it has.
function setTextOf(el, text) {
  const value = String(text);
  const only = el.firstChild;
  if (only && only === el.lastChild && only.nodeType === Node.TEXT_NODE) {
    if (only.data !== value) only.data = value;
  } else if (el.textContent !== value) {
    el.textContent = value;
  }
}

function setAttributeOf(el, name, value) {
  const v = String(value);
  if (el.getAttribute(name) !== v) el.setAttribute(name, v);
}

// Local storage can be missing or throw (disabled, quota, sandboxed page): reads give null,
// writes are skipped and report false.
function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, String(value));
    return true;
  } catch (_) {
    return false;
  }
}

function nativeBridge() {
  const b = window.__SONAVOX__;
  return b && typeof b.invoke === 'function' ? b : null;
}

function hasNativeBridge() {
  return nativeBridge() !== null;
}

// Resolves with the command's JSON result; rejects with the error text, or with
// "native bridge unavailable" when the page runs outside the app.
function invokeNative(cmd, args = {}) {
  const b = nativeBridge();
  if (!b) return Promise.reject('native bridge unavailable');
  try {
    return Promise.resolve(b.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Calls a page feature by name when it is present. A feature that is missing is skipped and
// gives undefined; one that throws is logged and gives undefined, so one broken feature never
// stops the caller.
function callFeature(name, ...args) {
  const fn = globalThis[name];
  if (typeof fn !== 'function') return undefined;
  try {
    return fn(...args);
  } catch (e) {
    if (typeof pushLog === 'function' && name !== 'pushLog') pushLog('error', name + ' threw', e);
    return undefined;
  }
}

// Engine fields are untrusted: only strings and numbers become text, anything else is empty.
function fieldText(v) {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return '';
}
