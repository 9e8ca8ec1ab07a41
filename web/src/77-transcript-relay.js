// The transcript panel's feed. The HUD is the only owner of the transcript's shape: its pane is
// serialised and relayed to the companion window at most once per animation frame (interim text
// changes it many times a second), together with the HUD's background opacity. The panel's
// re-answer requests name the entry by its id and replay the pane's own button, so the HUD's
// re-answer path (hints, duplicate guard) runs unchanged. Also the panel's on/off switch and where
// the transcript shows (panel only, or panel and pane).

const RELAY_AFTER_SHOW_MS = 300;

const transcriptRelay = { framePending: false, alpha: null, observer: null };

function childText(entry, cls) {
  const el = entry.querySelector('.' + cls);
  return el ? el.textContent : '';
}

function serializeTranscriptEntry(entry) {
  return {
    speaker: entry.dataset.speaker ?? '',
    who: childText(entry, 'who'),
    ts: childText(entry, 'ts'),
    text: childText(entry, 'txt'),
    interim: entry.classList.contains('interim'),
    reanswerable: !!entry.querySelector('.reanswer-btn'),
    cls: entry.classList.contains('buyer') ? 'buyer' : entry.classList.contains('rep') ? 'rep' : 'other',
    id: entry.dataset.entryId ?? '',
  };
}

function emitToWindows(event, payload) {
  const b = nativeBridge();
  if (!b || !b.event) return;
  Promise.resolve(b.event.emit(event, payload)).catch((e) => pushLog('warn', event + ' emit failed', e));
}

function relayTranscript() {
  if (transcriptRelay.framePending) return;
  transcriptRelay.framePending = true;
  requestAnimationFrame(() => {
    transcriptRelay.framePending = false;
    emitToWindows('hud://transcript', { entries: paneEntries().map(serializeTranscriptEntry) });
  });
}

function relayHudOpacity(alpha) {
  if (alpha !== undefined) transcriptRelay.alpha = alpha;
  if (transcriptRelay.alpha !== null) emitToWindows('hud://opacity', { alpha: transcriptRelay.alpha });
}

// The entry a request names: by its id, since an entry arriving between the click in the panel and
// the request shifts every position; by position only for a request without an id.
function requestedEntry(entries, payload) {
  const id = payload && typeof payload.id === 'string' && payload.id !== '' ? payload.id : null;
  if (id !== null) return entries.find((e) => e.dataset.entryId === id);
  const i = payload ? payload.index : undefined;
  return Number.isInteger(i) && i >= 0 ? entries[i] : undefined;
}

// Firing the wrong question is worse than firing none: a request whose entry no longer holds a
// re-answer button is dropped.
function onReanswerRequest(event) {
  const payload = event && event.payload;
  const i = payload ? payload.index : undefined;
  const id = payload ? payload.id : undefined;
  const entries = paneEntries();
  const entry = requestedEntry(entries, payload);
  const btn = entry ? entry.querySelector('.reanswer-btn') : null;
  if (!btn) {
    pushLog('reanswer', 'panel request ignored: no button at index', { i, id, n: entries.length });
    return;
  }
  pushLog('reanswer', 'panel request → replaying pane button', { i, id });
  btn.click();
}

async function setTranscriptWindow(show) {
  writePref('hud-transcript-window', show ? '1' : '0');
  try {
    await invokeNative('set_transcript_window', { show: !!show });
    pushLog('evt', show ? 'transcript window → on' : 'transcript window → off');
    if (show) {
      setTimeout(() => {
        relayTranscript();
        relayHudOpacity();
      }, RELAY_AFTER_SHOW_MS);
    }
  } catch (e) {
    pushLog('warn', 'transcript window failed (NOT shown)', e);
  }
}

function applyTranscriptSurface() {
  const mode = readPref('hud-transcript-surface');
  document.body.classList.toggle('transcript-detached', mode === 'window');
  pushLog('evt', 'transcript surface → ' + mode);
}

function observeTranscriptPane() {
  const pane = transcriptPaneEl;
  if (!pane) {
    pushLog('warn', 'transcript relay: no pane to observe');
    return;
  }
  transcriptRelay.observer = new MutationObserver(relayTranscript);
  transcriptRelay.observer.observe(pane, { childList: true, subtree: true, characterData: true });
  // A panel opened mid-session is not blank.
  relayTranscript();
}

registerStartup('transcript relay', () => {
  const b = nativeBridge();
  if (b && b.event) b.event.listen('hud://reanswer-request', onReanswerRequest).catch(() => {});
  // After every other feature has started: the pane and the opacity are in place.
  return Promise.resolve().then(() => {
    observeTranscriptPane();
    // a second page to load: it waits until the HUD has painted
    if (readPref('hud-transcript-window') === '1') afterFirstPaint(() => setTranscriptWindow(true));
    applyTranscriptSurface();
  });
});
