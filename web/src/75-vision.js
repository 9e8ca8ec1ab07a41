// Screen vision: the user picks one window of another application; the page then captures it every
// few seconds, shrinks the capture to at most 1280 px, takes a 64-bit difference hash, and sends the
// frames that changed enough to the engine (vision_frame + the PNG). The Vision button shows what
// the feature is doing at every moment. Window titles and application names are other programs'
// text: they only ever reach the page as text.

const STEALTH_ENV = {
  ENABLED: 1,
  AUTO_INTERVAL_MS: 5000,
  PHASH_DIFF_MIN: 10,
  AUTO_FORCE_MS: 20000,
  AUTO_MIN_GAP_MS: 12000,
  AUTO_BIG_DIFF: 22,
};

const VISION_ANSWERED_HOLD_MS = 12000;
const VISION_ANSWER_TIMEOUT_MS = 15000;
const VISION_ESCALATE_DEDUPE_MS = 1500;
const DOWNSCALE_MAX = 1280;
const VISION_MIN_INTERVAL_MS = 500;
const VISION_FLASH_MS = 600;

const stealthState = {
  pickedWindow: null,
  active: false,
  autoTimer: null,
  nextTickAt: null,
  lastHash: null,
  lastSentAt: 0,
  lastSentFrameTs: null,
  skippedSinceSend: 0,
  awaitingAnswer: false,
  lastAnswerAt: 0,
  inFlight: false,
  sentCount: 0,
  skippedCount: 0,
};

let lastEscalateAt = 0;

function visionLog(...args) {
  callFeature('pushLog', 'vision', ...args);
}

// ---- settings ----

async function loadStealthEnv() {
  if (hasNativeBridge()) {
    for (const field of Object.keys(STEALTH_ENV)) {
      try {
        const raw = await invokeNative('read_env', { key: 'SVC_STEALTH_' + field });
        const text = typeof raw === 'string' ? raw.trim() : '';
        if (/^[+-]?\d+$/.test(text)) STEALTH_ENV[field] = parseInt(text, 10);
      } catch (_) {
        // the built-in value stays
      }
    }
  }
  visionLog('stealth env loaded: ' + JSON.stringify(STEALTH_ENV));
  renderVisionBtn();
}

// ---- hashing and shrinking ----

function hashHex(hash) {
  return hash.toString(16).padStart(16, '0');
}

function hashDistance(a, b) {
  let x = BigInt.asUintN(64, a ^ b);
  let n = 0;
  while (x) {
    x &= x - 1n;
    n++;
  }
  return n;
}

// Row by row, left to right: bit = 1 when a pixel is brighter than its right neighbour. The first
// bit ends as the most significant of the 64.
function differenceHash(grey9x8) {
  let hash = 0n;
  for (let y = 0; y < 8; y++) {
    for (let x = 0; x < 8; x++) {
      const bit = grey9x8[y * 9 + x] > grey9x8[y * 9 + x + 1] ? 1n : 0n;
      hash = (hash << 1n) | bit;
    }
  }
  return hash;
}

// The size a capture is sent at: its longer edge at most 1280 px, aspect kept.
function downscaleSize(w, h) {
  const longer = Math.max(w, h);
  if (longer <= DOWNSCALE_MAX) return { w, h, scaled: false };
  const scale = DOWNSCALE_MAX / longer;
  return { w: Math.round(w * scale), h: Math.round(h * scale), scaled: true };
}

function canvasOf(w, h) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  return c;
}

function canvasPng(canvas) {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => {
      if (!blob) return reject(new Error('canvas PNG encoding failed'));
      blob.arrayBuffer().then((buf) => resolve(new Uint8Array(buf)), reject);
    }, 'image/png');
  });
}

// Grey as the standard grayscale(1) filter weighs the channels. Applied after the 9 × 8 reduction,
// which is linear like the filter, so it gives the filter's values on every engine, with or
// without canvas filter support.
function greyOf(rgba) {
  const out = new Array(rgba.length / 4);
  for (let i = 0; i < out.length; i++) {
    out[i] = Math.round(0.2126 * rgba[i * 4] + 0.7152 * rgba[i * 4 + 1] + 0.0722 * rgba[i * 4 + 2]);
  }
  return out;
}

function bytesOf(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (Array.isArray(value)) return Uint8Array.from(value);
  throw new Error('capture returned no image bytes');
}

async function downscaleAndHash(pngBytes) {
  const bitmap = await createImageBitmap(new Blob([pngBytes], { type: 'image/png' }));
  try {
    const size = downscaleSize(bitmap.width, bitmap.height);
    const shrunk = canvasOf(size.w, size.h);
    const ctx = shrunk.getContext('2d');
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(bitmap, 0, 0, size.w, size.h);
    // An image already small enough is sent as it came: the same pixels without a second encode.
    const bytes = size.scaled ? await canvasPng(shrunk) : pngBytes;
    const tiny = canvasOf(9, 8);
    const tctx = tiny.getContext('2d', { willReadFrequently: true });
    tctx.imageSmoothingEnabled = true;
    tctx.drawImage(shrunk, 0, 0, 9, 8);
    const hash = differenceHash(greyOf(tctx.getImageData(0, 0, 9, 8).data));
    return { bytes, w: size.w, h: size.h, hash };
  } finally {
    if (typeof bitmap.close === 'function') bitmap.close();
  }
}

// ---- the decision ----

// Whether an automatic capture goes out. `d` is the bit distance to the last frame sent; `now` and
// `lastSentAt` are milliseconds (lastSentAt 0: never sent).
//   {action: 'send', forced}            sent
//   {action: 'skip', stale}             unchanged (below the threshold and not stale enough)
//   {action: 'hold', since, wait}       changed, but too soon after the last send
function visionDecision(d, now, lastSentAt, env = STEALTH_ENV) {
  const since = now - (lastSentAt || 0);
  if (d < env.PHASH_DIFF_MIN) {
    // A hash that did not move at all is never forced.
    if (d > 0 && since >= env.AUTO_FORCE_MS) return { action: 'send', forced: true, stale: since };
    return { action: 'skip', stale: since };
  }
  const gap = env.AUTO_MIN_GAP_MS;
  if (gap > 0 && since < gap && d < env.AUTO_BIG_DIFF) return { action: 'hold', since, wait: gap - since };
  return { action: 'send', forced: false };
}

// ---- one capture ----

async function followForeground() {
  try {
    const list = await invokeNative('list_capture_windows');
    const first = Array.isArray(list) ? list.find(isCaptureWindow) : null;
    if (first) stealthState.pickedWindow = captureWindowOf(first);
    renderVisionBtn();
  } catch (e) {
    visionLog('foreground resolve failed: ', e);
  }
}

// A capture takes a while; the person may pick another window before it ends.
function stillPicked(picked) {
  const now = stealthState.pickedWindow;
  return !!now && now.window_id === picked.window_id;
}

async function captureFrame(mode, followForegroundWindow = false) {
  if (followForegroundWindow) await followForeground();
  const picked = stealthState.pickedWindow;
  if (!picked) {
    visionLog('no window picked');
    return;
  }
  // A slow capture never queues a second automatic one; manual captures skip the guard.
  if (mode === 'auto' && stealthState.inFlight) return;
  if (!hasNativeBridge()) return;
  stealthState.inFlight = true;
  renderVisionBtn();
  try {
    const started = Date.now();
    const png = bytesOf(await invokeNative('capture_window_png', { windowId: picked.window_id }));
    const shot = await downscaleAndHash(png);
    if (!stillPicked(picked)) {
      visionLog('capture of window ' + picked.window_id + ' dropped — no longer the picked window');
      return;
    }
    const capMs = Date.now() - started;
    const hex = hashHex(shot.hash);
    let diff = null;
    let forced = false;
    if (mode === 'auto' && stealthState.lastHash !== null) {
      diff = hashDistance(shot.hash, stealthState.lastHash);
      const now = Date.now();
      const decision = visionDecision(diff, now, stealthState.lastSentAt);
      const threshold = STEALTH_ENV.PHASH_DIFF_MIN;
      if (decision.action === 'skip') {
        stealthState.skippedSinceSend++;
        stealthState.skippedCount++;
        visionLog('skip diff=' + diff + '<' + threshold + ' stale=' + decision.stale + 'ms hash=' + hex +
          ' cap=' + capMs + 'ms');
        return;
      }
      if (decision.action === 'hold') {
        stealthState.skippedSinceSend++;
        stealthState.skippedCount++;
        visionLog('HOLD diff=' + diff + '≥' + threshold + ' but only ' + decision.since +
          'ms since last send (gap=' + STEALTH_ENV.AUTO_MIN_GAP_MS + 'ms, big=' + STEALTH_ENV.AUTO_BIG_DIFF +
          ') — this frame gets no answer; next eligible in ' + decision.wait + 'ms');
        return;
      }
      forced = decision.forced;
      if (forced) {
        visionLog('FORCE diff=' + diff + '<' + threshold + ' but stale=' + decision.stale + 'ms — sending anyway');
      }
    }
    sendFrame(mode, shot, hex, diff, forced, capMs);
  } catch (e) {
    const text = typeof e === 'string' ? e : (e && e.message) || String(e);
    visionLog('capture failed: ' + text);
    // only the window still watched can be gone; a failure of one picked before says nothing of it
    if (stillPicked(picked) && (text.includes('not found') || text.includes('Window '))) {
      // the window is gone: the watch ends and the pick is forgotten
      stealthState.pickedWindow = null;
      stopAutoMode();
    }
  } finally {
    stealthState.inFlight = false;
    renderVisionBtn();
  }
}

function sendFrame(mode, shot, hex, diff, forced, capMs) {
  const ts = Date.now();
  const meta = { mode, w: shot.w, h: shot.h, hash: hex, ts, diff, forced,
    skipped_since: stealthState.skippedSinceSend };
  const sendStarted = Date.now();
  const sent = callFeature('sendVisionFrame', shot.bytes, meta) === true;
  if (!sent) {
    visionLog('send dropped (ws not open)');
    return;
  }
  stealthState.lastSentFrameTs = ts;
  stealthState.lastHash = shot.hash;
  stealthState.lastSentAt = Date.now();
  stealthState.skippedSinceSend = 0;
  stealthState.sentCount++;
  stealthState.awaitingAnswer = true;
  visionTicker.wake();
  renderVisionBtn();
  flashVisionBtn();
  visionLog('SEND ' + mode + (forced ? ' FORCED' : '') + ' ' + shot.w + 'x' + shot.h + ' ' + shot.bytes.length +
    'B hash=' + hex + ' diff=' + (diff === null ? '—' : diff) + ' cap=' + capMs + 'ms send=' +
    (Date.now() - sendStarted) + 'ms');
}

// Restarts the send flash even when two sends come close together.
function flashVisionBtn() {
  const btn = byId('visionBtn');
  if (!btn) return;
  btn.classList.remove('vision-flash');
  void btn.offsetWidth;
  btn.classList.add('vision-flash');
  setTimeout(() => btn.classList.remove('vision-flash'), VISION_FLASH_MS);
}

// ---- automatic capture ----

function startAutoMode() {
  if (stealthState.active || !stealthState.pickedWindow) return;
  stealthState.active = true;
  visionTicker.wake();
  stealthState.sentCount = 0;
  stealthState.skippedCount = 0;
  const interval = Math.max(VISION_MIN_INTERVAL_MS, STEALTH_ENV.AUTO_INTERVAL_MS);
  stealthState.nextTickAt = Date.now() + interval;
  stealthState.autoTimer = setInterval(() => {
    stealthState.nextTickAt = Date.now() + interval;
    captureFrame('auto').catch((e) => visionLog('auto tick err: ', e));
  }, interval);
  visionLog('auto-mode ON interval=' + interval + 'ms threshold=' + STEALTH_ENV.PHASH_DIFF_MIN);
  renderVisionBtn();
}

function stopAutoMode() {
  if (!stealthState.active) return;
  clearInterval(stealthState.autoTimer);
  stealthState.autoTimer = null;
  stealthState.active = false;
  stealthState.nextTickAt = null;
  visionLog('auto-mode OFF sent=' + stealthState.sentCount + ' skipped=' + stealthState.skippedCount);
  renderVisionBtn();
}

// ---- escalation and screen answers ----

function escalateLastFrame(frameTs) {
  const ts = frameTs ?? stealthState.lastSentFrameTs;
  if (ts === null || ts === undefined) {
    visionLog('escalate ignored — no frame has been sent this session');
    return false;
  }
  const now = Date.now();
  if (now - lastEscalateAt < VISION_ESCALATE_DEDUPE_MS) {
    visionLog('escalate suppressed (duplicate inside dedupe window)');
    return false;
  }
  lastEscalateAt = now;
  if (callFeature('sendCtrl', { type: 'vision_escalate', ts }) !== true) return false;
  visionLog('escalate → solver lane (frame ts=' + ts + ')');
  stealthState.awaitingAnswer = true;
  visionTicker.wake();
  renderVisionBtn();
  return true;
}

function markBlockFromScreen(msg) {
  stealthState.awaitingAnswer = false;
  stealthState.lastAnswerAt = Date.now();
  try {
    const block = shared.currentBlock;
    if (!block) throw new Error('no answer block open');
    const escalated = msg && msg.escalated === true;
    const badge = document.createElement('div');
    badge.className = 'from-screen';
    const label = document.createElement('span');
    label.textContent = escalated ? 'from screen · solver' : 'from screen';
    badge.appendChild(label);
    if (!escalated) badge.appendChild(escalateButton(msg ? msg.imageTs : undefined));
    block.insertBefore(badge, block.firstChild);
  } catch (e) {
    visionLog('from-screen badge failed', e);
  }
  renderVisionBtn();
}

function escalateButton(imageTs) {
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'escalate-btn';
  btn.textContent = '⤴ harder';
  btn.setAttribute('data-tip', keysText('Re-answer this screen with the solver model (⌘⇧E)'));
  // an older answer refers to its own frame
  const ts = typeof imageTs === 'number' && Number.isFinite(imageTs) ? imageTs : undefined;
  btn.addEventListener('click', (e) => {
    e.stopPropagation();
    if (escalateLastFrame(ts)) {
      btn.disabled = true;
      btn.textContent = '⤴ escalated';
    }
  });
  return btn;
}

// ---- the Vision button ----

function ensureVisionSpinner(btn) {
  if (btn.querySelector('.vision-spin')) return;
  const spin = document.createElement('span');
  spin.className = 'vision-spin';
  const label = btn.querySelector('.btn-label');
  btn.insertBefore(spin, label || null);
}

function visionButtonView(now = Date.now()) {
  const s = stealthState;
  const app = (s.pickedWindow && s.pickedWindow.app) || '—';
  if (s.active) {
    if (s.awaitingAnswer) return { state: 'reading', label: app + ' · working…' };
    if (s.inFlight) return { state: 'scanning', label: app + ' · scanning…' };
    if (s.lastAnswerAt && now - s.lastAnswerAt < VISION_ANSWERED_HOLD_MS) {
      const secs = Math.round((now - s.lastAnswerAt) / 1000);
      return { state: 'answered', label: app + (secs < 1 ? ' · answered' : ' · answered ' + secs + 's') };
    }
    if (s.nextTickAt === null) return { state: 'active', label: app + ' · watching' };
    return { state: 'active', label: app + ' · ' + Math.max(0, Math.ceil((s.nextTickAt - now) / 1000)) + 's' };
  }
  return { state: s.pickedWindow ? 'picked' : 'off', label: 'Vision' };
}

function visionButtonTip(now = Date.now()) {
  const s = stealthState;
  const w = s.pickedWindow;
  if (s.active) {
    const last = s.lastSentAt ? Math.round((now - s.lastSentAt) / 1000) + 's ago' : 'never';
    return 'Watching: ' + ((w && w.title) || '—') + '\nLast frame sent: ' + last + '\nSent: ' + s.sentCount +
      '  Skipped (screen unchanged): ' + s.skippedCount +
      keysText('\nClick to stop.  ⌘⇧V captures now.  ⌘⇧E escalates the last frame to the solver.');
  }
  if (w) {
    return 'Stopped. Last pick: ' + w.app + ' — ' + w.title +
      keysText('\nClick to pick a window.  ⌘⇧V captures the last pick now.');
  }
  return 'Stealth screen capture — pick a window (V)';
}

function renderVisionBtn() {
  const btn = byId('visionBtn');
  if (!btn || !STEALTH_ENV.ENABLED) return;
  const view = visionButtonView();
  if (stealthState.active) ensureVisionSpinner(btn);
  setAttributeOf(btn, 'data-state', view.state);
  const label = btn.querySelector('.btn-label');
  if (label) setTextOf(label, view.label);
  setAttributeOf(btn, 'data-tip', visionButtonTip());
}

// ---- the window picker ----

function isCaptureWindow(w) {
  return w && typeof w === 'object' && Number.isInteger(w.window_id) && w.window_id >= 0;
}

function captureWindowOf(w) {
  return { window_id: w.window_id, app: fieldText(w.app), title: fieldText(w.title) };
}

function visionPickerOpen() {
  const panel = byId('visionPickerPanel');
  return !!panel && !panel.hidden;
}

function openVisionPicker() {
  const panel = byId('visionPickerPanel');
  if (!panel) return;
  panel.hidden = false;
  setPickerStatus('loading windows…');
  const list = byId('visionWindowList');
  if (list) list.replaceChildren();
  refreshVisionWindows();
}

function closeVisionPicker() {
  const panel = byId('visionPickerPanel');
  if (panel) panel.hidden = true;
}

function toggleVisionPicker() {
  if (visionPickerOpen()) closeVisionPicker();
  else openVisionPicker();
}

function setPickerStatus(text) {
  const status = byId('visionPickerStatus');
  if (status) status.textContent = text;
}

async function refreshVisionWindows() {
  let windows;
  try {
    windows = await invokeNative('list_capture_windows');
  } catch (e) {
    visionLog('list_capture_windows failed: ', e);
    setPickerStatus('Failed to enumerate windows');
    return;
  }
  renderWindowList((Array.isArray(windows) ? windows : []).filter(isCaptureWindow).map(captureWindowOf));
}

// X11 asks for no screen-recording permission: there an empty list means no X11 window is open.
const NO_WINDOWS_TEXT = {
  mac: 'No windows found. Grant Screen Recording in System Settings.',
  linux: 'No windows found. Only X11 windows can be watched (on Wayland, those of X11 programs).',
};

function renderWindowList(windows) {
  const list = byId('visionWindowList');
  if (!list) return;
  list.replaceChildren();
  if (!windows.length) {
    const empty = document.createElement('div');
    empty.className = 'vision-window-empty';
    empty.textContent = NO_WINDOWS_TEXT[DESKTOP] || NO_WINDOWS_TEXT.mac;
    list.appendChild(empty);
    setPickerStatus('0 windows');
    return;
  }
  const picked = stealthState.pickedWindow;
  for (const w of windows) list.appendChild(windowEntry(w, picked && picked.window_id === w.window_id));
  setPickerStatus(windows.length + (windows.length === 1 ? ' window' : ' windows'));
}

function windowEntry(w, selected) {
  const item = document.createElement('div');
  item.className = 'vision-window-item' + (selected ? ' selected' : '');
  const app = document.createElement('span');
  app.className = 'vision-window-app';
  app.textContent = w.app || '—';
  const title = document.createElement('span');
  title.className = 'vision-window-title';
  title.textContent = w.title || '(untitled)';
  item.append(app, title);
  item.addEventListener('click', () => pickWindow(w));
  return item;
}

function pickWindow(w) {
  stealthState.pickedWindow = { window_id: w.window_id, app: w.app, title: w.title };
  // the first frame of the new window is always sent
  stealthState.lastHash = null;
  visionLog('picked window ' + w.window_id + ' — ' + w.app + ' · ' + w.title);
  closeVisionPicker();
  // at once, so an answer comes within seconds; automatic capture starts beside it
  captureFrame('manual').catch((e) => visionLog('capture failed: ', e));
  startAutoMode();
}

function onVisionBtnClick(e) {
  e.stopPropagation();
  if (visionPickerOpen()) closeVisionPicker();
  else if (stealthState.active) stopAutoMode();
  else openVisionPicker();
}

// ---- keys and the once-a-second tick ----

function isEditable(target) {
  if (!target || !target.tagName) return false;
  return target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable === true;
}

function onVisionKey(e) {
  if (!STEALTH_ENV.ENABLED || isEditable(e.target)) return;
  const key = typeof e.key === 'string' ? e.key.toLowerCase() : '';
  const chord = (e.metaKey || e.ctrlKey) && e.shiftKey;
  if (chord && key === 'e') {
    e.preventDefault();
    escalateLastFrame();
  } else if (chord && key === 'v') {
    if (!stealthState.pickedWindow) {
      // the window shell's capture-visibility toggle takes the chord instead
      visionLog('manual hotkey: no window picked');
      return;
    }
    e.preventDefault();
    e.stopPropagation();
    captureFrame('manual', true).catch((err) => visionLog('manual hotkey err: ', err));
  } else if (key === 'v' && !e.metaKey && !e.ctrlKey && !e.altKey) {
    e.preventDefault();
    toggleVisionPicker();
  }
}

// Once a second while there is something to keep current: an answer awaited, or a window watched.
const visionTicker = restingTicker(1000, visionTick, () => stealthState.awaitingAnswer || stealthState.active);

function visionTick() {
  if (stealthState.awaitingAnswer && Date.now() - stealthState.lastSentAt > VISION_ANSWER_TIMEOUT_MS) {
    stealthState.awaitingAnswer = false;
    visionLog('no answer within ' + VISION_ANSWER_TIMEOUT_MS + 'ms of a sent frame');
  }
  if (stealthState.active) renderVisionBtn();
}

registerStartup('screen vision', () => {
  const btn = byId('visionBtn');
  if (btn) btn.addEventListener('click', onVisionBtnClick);
  const close = byId('visionPickerCloseBtn');
  if (close) close.addEventListener('click', closeVisionPicker);
  const refresh = byId('visionPickerRefreshBtn');
  if (refresh) refresh.addEventListener('click', () => refreshVisionWindows());
  document.addEventListener('click', (e) => {
    const panel = byId('visionPickerPanel');
    if (!visionPickerOpen() || panel.contains(e.target) || (btn && btn.contains(e.target))) return;
    closeVisionPicker();
  });
  document.addEventListener('keydown', onVisionKey);
  renderVisionBtn();
  return loadStealthEnv();
});
