// Prepared-answer cards. When the engine matches a question to one of the user's prepared cards it
// sends "deck_hit" with the whole card: the answer is painted (previous file), and the card's beats,
// the short spoken steps of the answer, are tracked against what the user says: a match moves to
// the next beat and tells the engine. An optional overlay shows one beat at a time; Space there
// leaves prepared-answer mode. The five matching settings load at start and can be tuned live.

const BEAT_KINDS = ['opener', 'point', 'specific', 'trust_boundary', 'failure_recovery', 'close'];
const BEAT_KIND_CLASS_PREFIX = 'beat-text-kind-';
const MISS_PILL_FADE_MS = 400;
const BEAT_FRAME_FALLBACK_MS = 100;

const BEAT_ENV = { EDIT_SIM_MIN: 0.6, TAIL_WORDS: 3, TAIL_MATCH_MIN: 3, ADVANCE_DEBOUNCE_MS: 200, MISS_PILL_MS: 3500 };
let BEAT_ENV_BOOT = { ...BEAT_ENV };

const leadingNumber = (s) => parseFloat(s);
const leadingInteger = (s) => parseInt(s, 10);
const BEAT_ENV_ROWS = [
  { field: 'EDIT_SIM_MIN', env: 'SVC_BEAT_EDIT_SIM_MIN', parse: leadingNumber, slider: 'beatEditSimSlider', label: 'beatEditSimLabel',
    show: (v) => v.toFixed(2) },
  { field: 'TAIL_WORDS', env: 'SVC_BEAT_TAIL_WORDS', parse: leadingInteger, slider: 'beatTailWordsSlider', label: 'beatTailWordsLabel',
    show: String },
  { field: 'TAIL_MATCH_MIN', env: 'SVC_BEAT_TAIL_MATCH_MIN', parse: leadingInteger, slider: 'beatTailMatchSlider',
    label: 'beatTailMatchLabel', show: String },
  { field: 'ADVANCE_DEBOUNCE_MS', env: 'SVC_BEAT_ADVANCE_DEBOUNCE_MS', parse: leadingInteger, slider: 'beatDebounceSlider',
    label: 'beatDebounceLabel', show: (v) => v + 'ms' },
  { field: 'MISS_PILL_MS', env: 'SVC_BEAT_MISS_PILL_MS', parse: leadingInteger, slider: 'beatMissPillSlider', label: 'beatMissPillLabel',
    show: (v) => v + 'ms' },
];

// lastAdvanceAt 0: no advance since the hit
const beatState = { card: null, beatIndex: 0, deckHitAt: 0, lastAdvanceAt: 0, missPillTimer: null };

const SAMPLE_DECK_CARD = {
  id: 'sample-card',
  prompt_canonical: 'Tell me about a time a system you owned failed in production.',
  beats: [
    { text: 'Our payments queue stalled for forty minutes on a Friday.', est_seconds: 3.0, kind: 'opener' },
    { text: 'I owned the consumer that stopped acknowledging messages.', est_seconds: 3.0, kind: 'point' },
    { text: 'I paused releases and told support before customers noticed.', est_seconds: 3.0, kind: 'trust_boundary' },
    { text: 'We replayed the backlog in order and added a lag alarm.', est_seconds: 3.0, kind: 'failure_recovery' },
    { text: 'Lag alerts now page within two minutes, down from twenty.', est_seconds: 3.5, kind: 'specific' },
  ],
  simulated_specifics: [{ note: 'beat 5: the two-minute figure is illustrative' }],
  full_answer_md: '# Production incident — payments queue stall\n\n' +
    'Our **payments queue** stalled for forty minutes on a Friday; I owned the consumer.\n\n' +
    '- Paused releases and told Support before customers noticed.\n' +
    '- Replayed the backlog in order, then added a `lag_alarm` on the consumer.\n\n' +
    'Lag alerts now page within two minutes instead of twenty.',
};

function beatClock() {
  return performance.now();
}

function beatsOf(card) {
  return card && Array.isArray(card.beats) ? card.beats : [];
}

function beatAt(idx) {
  const b = beatsOf(beatState.card)[idx];
  return b !== null && typeof b === 'object' ? b : null;
}

function beatOverlayShown() {
  const el = byId('beatMode');
  return !!el && !el.hidden;
}

// ---- settings ----

async function loadBeatEnv() {
  BEAT_ENV_BOOT = { ...BEAT_ENV };
  if (hasNativeBridge()) {
    for (const row of BEAT_ENV_ROWS) {
      let v;
      try {
        v = await invokeNative('read_env', { key: row.env });
      } catch (_) {
        continue; // unreadable settings keep their defaults
      }
      if (v === null || v === undefined || v === '') continue;
      const n = row.parse(String(v));
      if (Number.isFinite(n)) BEAT_ENV[row.field] = n;
    }
    pushLog('deck', 'beat env loaded: ' + JSON.stringify(BEAT_ENV));
  }
  BEAT_ENV_BOOT = { ...BEAT_ENV };
  wireBeatTuner();
}

// The value goes through the slider, so a value off its range or its step lands on its grid.
function applyBeatSlider(row, slider) {
  const n = Number(slider.value);
  if (!Number.isFinite(n)) return;
  BEAT_ENV[row.field] = n;
  const label = byId(row.label);
  if (label) label.textContent = row.show(n);
}

function setBeatSliders() {
  for (const row of BEAT_ENV_ROWS) {
    const slider = byId(row.slider);
    if (!slider) continue;
    slider.value = String(BEAT_ENV[row.field]);
    applyBeatSlider(row, slider);
  }
}

function wireBeatTuner() {
  setBeatSliders();
  for (const row of BEAT_ENV_ROWS) {
    const slider = byId(row.slider);
    if (slider) slider.addEventListener('input', () => applyBeatSlider(row, slider));
  }
  const reset = byId('beatTuneResetBtn');
  if (reset) {
    reset.addEventListener('click', () => {
      Object.assign(BEAT_ENV, BEAT_ENV_BOOT);
      setBeatSliders();
      pushLog('deck', 'beat tuner reset to boot: ' + JSON.stringify(BEAT_ENV));
    });
  }
}

// ---- the overlay ----

function showSimulatedBadge(card) {
  const badge = byId('beatSimulatedBadge');
  const label = byId('beatSimulatedLabel');
  const list = Array.isArray(card.simulated_specifics) ? card.simulated_specifics : [];
  if (badge) badge.hidden = list.length === 0;
  if (!label || !list.length) return;
  if (list.length === 1) {
    const entry = list[0];
    label.textContent = 'simulated: ' + ((entry !== null && typeof entry === 'object' && fieldText(entry.note)) || 'specifics');
  } else {
    label.textContent = list.length + ' simulated specifics — hedge if probed';
  }
}

function renderBeatProgress() {
  const box = byId('beatProgress');
  if (!box) return;
  const frag = document.createDocumentFragment();
  beatsOf(beatState.card).forEach((_, i) => {
    const dot = document.createElement('span');
    dot.className = i === beatState.beatIndex ? 'beat-dot active' : 'beat-dot';
    frag.appendChild(dot);
  });
  box.replaceChildren(frag);
}

// The next frame, or a short time when frames are held back (the web view throttles them for a
// covered or hidden window): the overlay must never keep a beat the user already said.
function atNextFrame(fn) {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    fn();
  };
  requestAnimationFrame(once);
  setTimeout(once, BEAT_FRAME_FALLBACK_MS);
}

// A cross-fade: the text fades, changes at the next frame, and comes back one frame later.
function renderBeat(idx) {
  const beat = beatAt(idx);
  const textEl = byId('beatText');
  if (!beatState.card || !beat || !textEl) return;
  const count = beatsOf(beatState.card).length;
  textEl.classList.add('beat-fade');
  atNextFrame(() => {
    textEl.textContent = fieldText(beat.text);
    for (const c of Array.from(textEl.classList)) if (c.startsWith(BEAT_KIND_CLASS_PREFIX)) textEl.classList.remove(c);
    const kind = fieldText(beat.kind);
    if (BEAT_KINDS.includes(kind)) textEl.classList.add(BEAT_KIND_CLASS_PREFIX + kind);
    const kindEl = byId('beatKind');
    if (kindEl) kindEl.textContent = kind;
    const indexEl = byId('beatIndex');
    if (indexEl) indexEl.textContent = idx + 1 + '/' + count;
    const estEl = byId('beatEstSeconds');
    if (estEl) estEl.textContent = typeof beat.est_seconds === 'number' && Number.isFinite(beat.est_seconds) && beat.est_seconds !== 0
      ? '~' + beat.est_seconds + 's' : '';
    const dots = byId('beatProgress');
    if (dots) {
      Array.from(dots.children).forEach((dot, i) => {
        dot.classList.toggle('active', i === idx);
        dot.classList.toggle('spoken', i < idx);
      });
    }
    atNextFrame(() => textEl.classList.remove('beat-fade'));
  });
}

function showBeatOverlay(on) {
  document.body.classList.toggle('beat-mode-on', on);
  const section = byId('beatMode');
  if (section) section.hidden = !on;
}

// ---- deck_hit ----

function handleDeckHit(msg) {
  const card = msg.card;
  if (card === null || typeof card !== 'object' || !Array.isArray(card.beats) || !card.beats.length) {
    pushLog('warn', 'deck_hit missing card.beats — ignoring', msg);
    return;
  }
  callFeature('clearAllDrafts');
  beatState.card = card;
  beatState.beatIndex = 0;
  beatState.deckHitAt = beatClock();
  beatState.lastAdvanceAt = 0;
  if (readPref('hud-beat-overlay')) showBeatOverlay(true);
  showSimulatedBadge(card);
  renderBeatProgress();
  renderBeat(0);
  try {
    paintDeckAnswer(msg, card);
  } catch (e) {
    pushLog('warn', 'deck_hit full-answer render failed', String(e));
  }
  const sims = Array.isArray(card.simulated_specifics) ? card.simulated_specifics.length : 0;
  pushLog('deck', 'deck_hit card=' + fieldText(card.id) + ' cos=' + (fieldText(msg.cosine) || '?') + ' beats=' + card.beats.length +
    ' sim=' + sims);
}

// ---- self-listen ----

function beatTokens(text) {
  return fieldText(text).toLowerCase().replace(/[^a-z0-9_\s'-]/g, ' ').split(/\s+/).filter(Boolean);
}

function beatPairs(tokens) {
  if (tokens.length === 1) return new Set(tokens);
  const pairs = new Set();
  for (let i = 0; i + 1 < tokens.length; i++) pairs.add(tokens[i] + ' ' + tokens[i + 1]);
  return pairs;
}

// Jaccard similarity of the two texts' sets of adjacent word pairs.
function beatSimilarity(a, b) {
  if (!a.length || !b.length) return 0;
  const A = beatPairs(a);
  const B = beatPairs(b);
  let both = 0;
  for (const p of A) if (B.has(p)) both++;
  return both / (A.size + B.size - both);
}

// How many of the last n words are equal, position by position; 0 when either has fewer.
function beatTailMatches(a, b, n) {
  if (!(n >= 1) || a.length < n || b.length < n) return 0;
  const ta = a.slice(-n);
  const tb = b.slice(-n);
  let same = 0;
  for (let i = 0; i < n; i++) if (ta[i] === tb[i]) same++;
  return same;
}

function trySelfListenAdvance(text) {
  const beat = beatState.card ? beatAt(beatState.beatIndex) : null;
  if (!beat) return;
  const spoken = beatTokens(text);
  const target = beatTokens(beat.text);
  const sim = beatSimilarity(spoken, target);
  if (sim >= BEAT_ENV.EDIT_SIM_MIN) {
    advanceBeat('edit_sim', Math.round(sim * 1000) / 1000);
    return;
  }
  const tail = beatTailMatches(spoken, target, BEAT_ENV.TAIL_WORDS);
  if (tail >= BEAT_ENV.TAIL_MATCH_MIN) advanceBeat('tail_words', tail);
}

function advanceBeat(reason, matchScore) {
  const card = beatState.card;
  if (!card) return;
  const now = beatClock();
  // a stutter or a restarted sentence does not skip a beat
  if (beatState.lastAdvanceAt !== 0 && now - beatState.lastAdvanceAt < BEAT_ENV.ADVANCE_DEBOUNCE_MS) return;
  const count = beatsOf(card).length;
  if (beatState.beatIndex >= count - 1) return;
  beatState.beatIndex += 1;
  beatState.lastAdvanceAt = now;
  renderBeat(beatState.beatIndex);
  callFeature('sendCtrl', {
    type: 'beat_advance', card_id: fieldText(card.id), beat_index: beatState.beatIndex, matched_via: reason,
    match_score: matchScore, elapsed_since_deck_hit_ms: Math.round(now - beatState.deckHitAt),
  });
  pushLog('deck', 'beat_advance idx=' + beatState.beatIndex + '/' + count + ' via=' + reason + ' score=' +
    (matchScore === null || matchScore === undefined ? '-' : matchScore));
}

// ---- leaving ----

function exitBeatMode() {
  beatState.card = null;
  beatState.beatIndex = 0;
  showBeatOverlay(false);
}

function ejectBeatMode() {
  const card = beatState.card;
  if (!card) return;
  callFeature('sendCtrl', {
    type: 'beat_manual_eject', card_id: fieldText(card.id), beat_index_at_eject: beatState.beatIndex,
    elapsed_since_deck_hit_ms: Math.round(beatClock() - beatState.deckHitAt),
  });
  pushLog('deck', 'beat_manual_eject card=' + fieldText(card.id) + ' at_beat=' + beatState.beatIndex);
  exitBeatMode();
  showMissModePill();
}

function showMissModePill() {
  const old = byId('missModePill');
  if (old) old.remove();
  if (beatState.missPillTimer !== null) clearTimeout(beatState.missPillTimer);
  beatState.missPillTimer = null;
  const hud = byId('hud');
  if (!hud) return;
  const pill = document.createElement('div');
  pill.id = 'missModePill';
  pill.className = 'miss-mode-pill';
  pill.textContent = '🎤 miss mode';
  hud.appendChild(pill);
  beatState.missPillTimer = setTimeout(() => {
    pill.style.transition = 'opacity ' + MISS_PILL_FADE_MS + 'ms cubic-bezier(0.4, 0, 0.2, 1)';
    pill.style.opacity = '0';
    beatState.missPillTimer = setTimeout(() => {
      beatState.missPillTimer = null;
      pill.remove();
    }, MISS_PILL_FADE_MS);
  }, BEAT_ENV.MISS_PILL_MS);
}

// ---- in front of the dispatcher ----

function logDeckMiss(m) {
  const top1 = typeof m.top1_cos === 'number' && Number.isFinite(m.top1_cos) ? m.top1_cos.toFixed(3) : '?';
  pushLog('deck', 'deck_miss reason=' + fieldText(m.reason) + ' top1=' + top1 + ' card=' + (fieldText(m.top1_card_id) || '-'));
}

function listenToOwnSpeech(m) {
  const segments = Array.isArray(m.segments) ? m.segments : [];
  for (const s of segments) {
    if (!beatState.card) return;
    if (s === null || typeof s !== 'object' || s.speaker !== 0) continue;
    const text = fieldText(s.text);
    if (text) trySelfListenAdvance(text);
  }
}

// True when the frame goes on to the dispatcher.
function deckSeesFrame(raw) {
  let msg = raw;
  if (typeof raw === 'string') {
    try {
      msg = JSON.parse(raw);
    } catch (_) {
      return true;
    }
  }
  if (msg === null || typeof msg !== 'object') return true;
  switch (msg.type) {
    case 'deck_hit':
      handleDeckHit(msg);
      return false;
    case 'deck_miss_started':
      logDeckMiss(msg);
      return false;
    case 'ai_start':
      if (msg.mode !== 'continuation' && beatState.card) {
        pushLog('deck', 'ai_start while beat-mode active — reverting to block mode (miss path)');
        exitBeatMode();
      }
      return true;
    case 'transcript':
      if (beatState.card) listenToOwnSpeech(msg);
      return true;
    default:
      return true;
  }
}

// The socket calls the dispatcher through its current binding, so every frame passes here first.
function installDeckDispatcher() {
  const inner = globalThis.handleMessage;
  if (typeof inner !== 'function') return;
  window.handleMessage = function deckDispatcher(raw) {
    let goesOn = true;
    try {
      goesOn = deckSeesFrame(raw);
    } catch (e) {
      pushLog('warn', 'deck dispatcher failed; frame passed on', String(e));
      goesOn = true;
    }
    if (goesOn) return inner(raw);
    return undefined;
  };
}

function onBeatKey(ev) {
  if (ev.repeat || (ev.target && (ev.target.tagName === 'INPUT' || ev.target.tagName === 'TEXTAREA'))) return;
  if (ev.code === 'Space' && !ev.metaKey && !ev.ctrlKey && !ev.altKey && !ev.shiftKey) {
    if (!beatState.card || !beatOverlayShown()) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    ejectBeatMode();
    return;
  }
  // ⌘⇧D on the Mac keyboard; Ctrl takes ⌘'s place on Linux
  if (ev.code === 'KeyD' && ev.shiftKey && (ev.metaKey || ev.ctrlKey)) {
    ev.preventDefault();
    window.__mockDeckHit();
    pushLog('deck', 'mock deck_hit fired (Cmd+Shift+D)');
  }
}

registerStartup('prepared-answer cards', () => {
  installDeckDispatcher();
  window.__mockDeckHit = (card) => {
    const c = card !== null && typeof card === 'object' ? card : SAMPLE_DECK_CARD;
    handleDeckHit({ type: 'deck_hit', card_id: c.id, cosine: 0.87, card: c, latency_ms: 82, fired_on: 'interim_stable' });
  };
  // capture phase: ahead of the glance reader's pause and the answer key on Space
  document.addEventListener('keydown', onBeatKey, true);
  return loadBeatEnv();
});
