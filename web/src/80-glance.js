// Two reading aids for the answer stream. Newest-on-top keeps the newest answer nearest the camera.
// The glance reader shows the current answer a few words at a time in a fixed strip above the
// stream, at a steady pace in words per minute, so the user can read while looking at the camera:
// it follows the newest answer or a pinned block, leaves out the page's own scaffolding, and
// finishes the answer on screen before it takes a newer one. Here-buttons and anchors, the ways
// to pin, are in the next file.

const SKIM_WINDOW_MIN = 3;
const SKIM_WINDOW_MAX = 9;
const SKIM_WINDOW_DEFAULT = 6;
const SKIM_WPM_MIN = 60;
const SKIM_WPM_MAX = 400;
const SKIM_WPM_STEP = 10;
const SKIM_MIN_MS = 200;
const SKIM_MAX_MS = 3000;
const SKIM_HEAD_CHARS = 40;
const SKIM_HEAD_KEEP_CHARS = 10;
const SKIM_CHROME_SELECTOR = 'h3, pre, .skim-anchor, .prompt, .topic, .topic-sub, .topic-keywords, .card-type, ' +
  '.say-unprompted, .card-when, .from-screen, .screen-head';
const SKIM_BLOCK_SELECTOR = 'div, p, li, br';
const SKIM_LATEST_TEXT = '⤴ latest';
const SKIM_HELD_TEXT = '⤴ new answer';

let SKIM_WINDOW = SKIM_WINDOW_DEFAULT;
let skimOn = false;
let skimPaused = false;
let skimLoop = true;
let skimHoldEnabled = true;
let skimWpm = 150;
let skimMs = 0; // set at load from the rate and the window
let skimWords = [];
let skimIdx = -SKIM_WINDOW_DEFAULT;
let skimLastHead = '';
let skimPinned = null;
let skimPendingBlock = null;
let skimHeldOverBlock = null; // forgotten whenever skimPendingBlock becomes null
let skimReadingBlock = null; // the target of the last refresh

function clampNum(v, lo, hi) {
  return Math.min(hi, Math.max(lo, v));
}

function wpmToMs(wpm) {
  return Math.round((SKIM_WINDOW / wpm) * 60000);
}

function skimStrip() {
  return byId('skim');
}

// ---- newest-on-top ----

function setReverseFlow(on) {
  shared.reverseFlow = on === true;
  applyFlowDirection();
  const btn = byId('reverseBtn');
  if (btn) {
    btn.classList.toggle('active', shared.reverseFlow);
    btn.textContent = shared.reverseFlow ? '↕ newest↑' : '↕ order';
  }
  writePref('hud-reverse', shared.reverseFlow ? '1' : '0');
  if (shared.reverseFlow) {
    ageStreamBlocks();
  } else if (streamEl) {
    for (const b of streamEl.querySelectorAll(':scope > .block')) b.classList.remove(...AGE_CLASSES, 'fresh');
  }
  scrollStreamToActive();
  pushLog('evt', 'reverse flow → ' + (shared.reverseFlow ? 'on (newest top)' : 'off (newest bottom)'));
}

// ---- the text a block reads as ----

// The text of cards, list items and paragraphs joins without a space between them ("noticed.Then"):
// each such element is followed by one in the copy, so two words never read as one.
function skimCleanText(el) {
  if (!el) return '';
  if (typeof el.matches === 'function' && el.matches(SKIM_CHROME_SELECTOR)) return '';
  if (typeof el.querySelector !== 'function' || !el.querySelector(SKIM_CHROME_SELECTOR + ', ' + SKIM_BLOCK_SELECTOR)) {
    return el.textContent || '';
  }
  const copy = el.cloneNode(true);
  for (const chrome of copy.querySelectorAll(SKIM_CHROME_SELECTOR)) chrome.remove();
  for (const b of copy.querySelectorAll(SKIM_BLOCK_SELECTOR)) b.after(' ');
  return copy.textContent || '';
}

function extractBlockText(block) {
  const body = block.querySelector(':scope > .body');
  return body ? skimCleanText(body) : block.textContent || '';
}

// The page's own headings and labels that the engine writes into answers, removed so the noun
// after them reads cleanly.
const SKIM_NOISE = [
  [/🎯\s*The Answer\s*[—-]\s*Architect\s*\+\s*Solution\s*\+\s*Developer view/giu, ''],
  [/🏢\s*Project Reference[^\n]{0,80}/giu, ''],
  [/💡\s*Say This[^\n]{0,80}/giu, ''],
  [/(?<![\p{L}\p{N}_])The (?:pattern|mechanics|solution stack|developer detail|trade-off)\s*[—-]\s*/giu, ''],
  [/\[SPK\d+\]/giu, ''],
  [/(?<![\p{L}\p{N}_])(?:BUYER|REP)\s*:/giu, ''],
  [/⚡\s*/gu, ''],
  [/\*\*|`/gu, ''],
  [/\s*·\s*/gu, ' '],
  [/\s+/gu, ' '],
];

function stripSkimNoise(raw) {
  let s = String(raw);
  for (const [re, by] of SKIM_NOISE) s = s.replace(re, by);
  return s.trim();
}

function normalizeForSkim(text) {
  return String(text).replace(/[^\p{L}\p{N}\s.,'-]/gu, ' ').replace(/\s+/gu, ' ').trim();
}

function skimWordsOf(normalized) {
  return normalized ? normalized.split(' ').filter(Boolean) : [];
}

// ---- what the reader reads ----

function inPage(el) {
  return !!el && el.isConnected;
}

function newestAnswerBlock() {
  if (!streamEl) return null;
  const blocks = streamEl.querySelectorAll(':scope > .block:not(.transcript)');
  if (!blocks.length) return null;
  return isReverseFlow() ? blocks[0] : blocks[blocks.length - 1];
}

function skimTargetBlock() {
  if (inPage(skimPinned)) return skimPinned;
  if (skimPendingBlock !== null && inPage(skimHeldOverBlock)) return skimHeldOverBlock;
  return newestAnswerBlock();
}

function skimUpdateQueue() {
  const target = skimTargetBlock();
  if (!target) {
    skimWords = [];
    skimIdx = 0;
    skimReadingBlock = null;
    const all = streamEl ? streamEl.querySelectorAll(':scope > .block') : [];
    const answers = streamEl ? streamEl.querySelectorAll(':scope > .block:not(.transcript)') : [];
    pushLog('skim', 'updateQueue: no target block', { blocks: all.length, answers: answers.length });
    return;
  }
  const text = normalizeForSkim(stripSkimNoise(extractBlockText(target)));
  if (!skimPinned) {
    // a different answer in the same block (or another block) starts from its first word;
    // the same answer growing at its end does not
    const head = text.slice(0, SKIM_HEAD_CHARS);
    if (head && head !== skimLastHead && !text.startsWith(skimLastHead.slice(0, SKIM_HEAD_KEEP_CHARS))) skimIdx = -SKIM_WINDOW;
    skimLastHead = head;
  }
  skimWords = skimWordsOf(text);
  skimReadingBlock = target;
}

// Writes the strip's words only; reads no layout.
function skimRender() {
  const strip = skimStrip();
  if (!skimOn || !strip) {
    pushLog('skim', 'render: bail early');
    return;
  }
  if (!skimWords.length) {
    strip.textContent = '';
    pushLog('skim', 'render: no words, clearing');
    return;
  }
  const shown = skimIdx < 0 ? [] : skimWords.slice(skimIdx, Math.min(skimIdx + SKIM_WINDOW, skimWords.length));
  const centre = Math.floor(shown.length / 2);
  const frag = document.createDocumentFragment();
  shown.forEach((word, i) => {
    if (i > 0) frag.appendChild(document.createTextNode(' '));
    const span = document.createElement('span');
    span.className = i === centre ? 'w-center' : 'w';
    span.textContent = word;
    frag.appendChild(span);
  });
  strip.replaceChildren(frag);
  pushLog('skim', 'render: painting', { words: skimWords.length, idx: skimIdx });
}

function skimResetQueue() {
  skimIdx = -SKIM_WINDOW;
  skimLastHead = '';
  skimWords = [];
}

function skimTick() {
  if (skimPaused || !skimOn) return;
  // No answer to read and nothing on the strip: an idle HUD's step touches neither the page nor the
  // log, so the reader costs nothing between calls. It keeps the reset like any step that finds no
  // words, so the first answer to arrive shows from its first word.
  if (!skimWords.length && !skimTargetBlock()) {
    skimIdx = -SKIM_WINDOW;
    return;
  }
  skimUpdateQueue();
  const n = skimWords.length;
  const w = SKIM_WINDOW;
  if (!n) {
    // the reset is kept, so the first words to arrive show from word 0
    skimIdx = -w;
    skimRender();
    return;
  }
  const finalIdx = Math.max(0, n - w);
  if (skimIdx + w < n) {
    skimIdx += w;
  } else if (skimIdx !== finalIdx) {
    skimIdx = finalIdx;
  } else if (skimPendingBlock !== null) {
    skimAdoptPending();
    return;
  } else if (skimLoop) {
    skimIdx = 0;
  }
  skimRender();
}

function setLatestButton(text, hidden) {
  const btn = byId('latestBtn');
  if (!btn) return;
  btn.textContent = text;
  btn.hidden = hidden;
}

function skimAdoptPending() {
  const held = skimPendingBlock;
  skimPendingBlock = null;
  skimHeldOverBlock = null;
  setLatestButton(SKIM_LATEST_TEXT, !skimPinned);
  if (inPage(held)) skimResetQueue();
  skimUpdateQueue();
  if (inPage(held)) skimIdx = 0;
  skimRender();
  // the lit here-button follows the reader to the answer it takes
  callFeature('refreshSkimHereButtons');
}

// A new answer block while the reader is on: a pin on another block is dropped; an answer being
// read is finished first when holding is on, otherwise the reader starts over on the new one.
function skimOnNewAnswerBlock(block) {
  if (!skimOn) return;
  if (skimPinned && skimPinned !== block) {
    skimPinned = null;
    const strip = skimStrip();
    if (strip) strip.classList.remove('pinned');
    const loop = byId('loopBtn');
    if (loop) loop.hidden = true;
    const latest = byId('latestBtn');
    if (latest) latest.hidden = true;
  }
  if (!skimPinned) {
    const midAnswer = skimWords.length > 0 && skimIdx >= 0 && skimIdx + SKIM_WINDOW < skimWords.length;
    if (skimHoldEnabled && midAnswer) {
      if (skimPendingBlock === null) skimHeldOverBlock = skimReadingBlock;
      skimPendingBlock = block;
      setLatestButton(SKIM_HELD_TEXT, false);
      pushLog('skim', 'new answer held — finishing the one on screen');
      return;
    }
  }
  skimPendingBlock = null;
  skimHeldOverBlock = null;
  skimResetQueue();
  skimRender();
}

// The stream was emptied by the clear control: the pin and a held answer go with the blocks they
// named, and the next answer starts from its first word.
function skimOnStreamCleared() {
  if (!skimOn) return;
  if (skimPinned) skimUnpin();
  if (skimPendingBlock !== null) {
    skimPendingBlock = null;
    skimHeldOverBlock = null;
    setLatestButton(SKIM_LATEST_TEXT, !skimPinned);
  }
  skimResetQueue();
  skimRender();
}

// ---- pin ----

function skimPin(block, wordIdx = 0) {
  if (!block) return;
  skimPinned = block;
  const strip = skimStrip();
  if (strip) strip.classList.add('pinned');
  skimLastHead = '';
  if (!skimOn) setSkimOn(true);
  skimUpdateQueue();
  const at = Number.isFinite(wordIdx) ? Math.trunc(wordIdx) : 0;
  // the answer may still be shorter than the offset an anchor was made at
  skimIdx = clampNum(at, 0, Math.max(0, skimWords.length - 1));
  skimRender();
  wakeSkimTicker();
  callFeature('refreshSkimHereButtons');
}

function skimUnpin() {
  skimPinned = null;
  const strip = skimStrip();
  if (strip) strip.classList.remove('pinned');
  skimIdx = 0;
  skimLastHead = '';
  skimUpdateQueue();
  skimRender();
  callFeature('refreshSkimHereButtons');
}

function skimLatest() {
  if (skimPendingBlock !== null) skimAdoptPending();
  else skimUnpin();
}

// ---- switches and pace ----

// The step sleeps while there is nothing to read (no answer in the stream, nothing on the strip) or
// the reader is paused; a change of the stream's blocks, a pin or a resume wakes it on its phase.
const skimTicker = restingTicker(wpmToMs(skimWpm), skimTick,
  () => skimOn && !skimPaused && (skimWords.length > 0 || skimTargetBlock() !== null));

function wakeSkimTicker() {
  if (skimOn && !skimPaused) skimTicker.wake();
}

function startSkimTimer() {
  skimTicker.restart(skimMs);
}

function stopSkimTimer() {
  skimTicker.stop();
}

function setSkimOn(on) {
  pushLog('skim', 'setSkimOn called');
  skimOn = on === true;
  const strip = skimStrip();
  if (strip) strip.classList.toggle('hidden', !skimOn);
  const btn = byId('skimBtn');
  if (btn) {
    btn.classList.toggle('active', skimOn);
    btn.textContent = skimOn ? '👁 skim on' : '👁 skim';
  }
  for (const id of ['loopBtn', 'latestBtn', 'skimSpeedGroup']) {
    const el = byId(id);
    if (el) el.hidden = !skimOn;
  }
  if (skimOn) {
    skimUpdateQueue();
    skimRender();
    startSkimTimer();
  } else {
    stopSkimTimer();
  }
  writePref('hud-skim-on', skimOn ? '1' : '0');
  callFeature('refreshSkimHereButtons');
}

function setSkimLoop(on) {
  skimLoop = on === true;
  const strip = skimStrip();
  if (strip) strip.classList.toggle('looping', skimLoop);
  const btn = byId('loopBtn');
  if (btn) {
    btn.classList.toggle('active', skimLoop);
    btn.textContent = skimLoop ? '🔁 loop on' : '🔁 loop';
  }
  writePref('hud-skim-loop', skimLoop ? '1' : '0');
}

// With the reader on, a bare Space pauses and resumes it (the session controls ask); false when
// the reader is off and Space keeps its other role.
function toggleSkimPaused() {
  if (!skimOn) return false;
  skimPaused = !skimPaused;
  const strip = skimStrip();
  if (strip) strip.classList.toggle('paused', skimPaused);
  wakeSkimTicker();
  return true;
}

function isSkimOn() {
  return skimOn;
}

function showSkimPace() {
  const slider = byId('skimSpeedSlider');
  if (slider) slider.value = String(skimWpm);
  const label = byId('skimSpeedLabel');
  if (label) label.textContent = skimWpm + ' wpm';
}

function setSkimWpm(wpm) {
  const n = Number(wpm);
  if (!Number.isFinite(n)) return;
  skimWpm = clampNum(Math.round(n), SKIM_WPM_MIN, SKIM_WPM_MAX);
  skimMs = wpmToMs(skimWpm);
  if (skimOn) startSkimTimer();
  showSkimPace();
  writePref('hud-skim-wpm', skimWpm);
  pushLog('evt', 'skim pace → ' + skimWpm + ' wpm (' + skimMs + 'ms × ' + SKIM_WINDOW + 'w)');
}

function setSkimWindow(n) {
  const v = Number(n);
  if (!Number.isFinite(v)) return;
  SKIM_WINDOW = clampNum(Math.round(v), SKIM_WINDOW_MIN, SKIM_WINDOW_MAX);
  const slider = byId('skimWordsSlider');
  if (slider) slider.value = String(SKIM_WINDOW);
  const label = byId('skimWordsLabel');
  if (label) label.textContent = SKIM_WINDOW + ' words';
  writePref('hud-skim-window', SKIM_WINDOW);
  // the rate stays in words per minute: a wider window takes a longer step
  skimMs = wpmToMs(skimWpm);
  if (skimOn) startSkimTimer();
  if (skimWords.length) skimIdx = Math.max(0, Math.min(skimIdx, skimWords.length - SKIM_WINDOW));
  skimRender();
  pushLog('evt', 'skim window → ' + SKIM_WINDOW + ' words');
}

// The stored rate, else one derived from the older stored step time (for the default window).
function storedSkimWpm() {
  const wpm = PREFS['hud-skim-wpm'].parse(storageGet('hud-skim-wpm'));
  if (wpm !== undefined) return Math.round(wpm);
  const ms = readPref('hud-skim-ms');
  if (ms !== null) return clampNum(Math.round((SKIM_WINDOW_DEFAULT / ms) * 60000), SKIM_WPM_MIN, SKIM_WPM_MAX);
  return PREFS['hud-skim-wpm'].dflt;
}

// ---- keys and controls ----

const GLANCE_KEYS = {
  KeyS: { always: true, act: () => setSkimOn(!skimOn) },
  KeyL: { act: () => setSkimLoop(!skimLoop) },
  KeyN: { act: () => skimUnpin() },
  KeyR: { always: true, act: () => setReverseFlow(!shared.reverseFlow) },
  BracketLeft: { act: () => setSkimWpm(skimWpm - SKIM_WPM_STEP) },
  BracketRight: { act: () => setSkimWpm(skimWpm + SKIM_WPM_STEP) },
};

function isTypingTarget(el) {
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA');
}

// Keys are matched by physical code and modifiers are not examined, so a chord such as ⌘R acts as R.
function onGlanceKey(ev) {
  if (ev.repeat || ev.isComposing || isTypingTarget(ev.target)) return;
  const key = Object.prototype.hasOwnProperty.call(GLANCE_KEYS, ev.code) ? GLANCE_KEYS[ev.code] : null;
  if (!key || (!key.always && !skimOn)) return;
  ev.preventDefault();
  key.act();
}

function wireGlanceControls() {
  const click = (id, fn) => {
    const el = byId(id);
    if (el) el.addEventListener('click', fn);
  };
  click('reverseBtn', () => setReverseFlow(!shared.reverseFlow));
  click('skimBtn', () => setSkimOn(!skimOn));
  click('loopBtn', () => setSkimLoop(!skimLoop));
  click('latestBtn', skimLatest);
  const speed = byId('skimSpeedSlider');
  if (speed) speed.addEventListener('input', () => setSkimWpm(speed.value));
  const words = byId('skimWordsSlider');
  if (words) words.addEventListener('input', () => setSkimWindow(words.value));
  document.addEventListener('keydown', onGlanceKey);
}

function finishSkimLoad() {
  const slider = byId('skimSpeedSlider');
  if (slider) {
    slider.min = String(SKIM_WPM_MIN);
    slider.max = String(SKIM_WPM_MAX);
    slider.step = String(SKIM_WPM_STEP);
  }
  showSkimPace();
  setSkimWindow(SKIM_WINDOW);
}

// Newest-on-top is read here, before any answer block can be placed (the engine connection opens
// last), so the first block already lands where the stored choice puts it.
registerStartup('glance reader', () => {
  setReverseFlow(readPref('hud-reverse') === '1');
  skimHoldEnabled = readPref('hud-skim-hold');
  skimWpm = storedSkimWpm();
  SKIM_WINDOW = readPref('hud-skim-window');
  skimMs = wpmToMs(skimWpm);
  skimIdx = -SKIM_WINDOW;
  setSkimLoop(readPref('hud-skim-loop'));
  setSkimOn(readPref('hud-skim-on'));
  wireGlanceControls();
  if (streamEl) new MutationObserver(wakeSkimTicker).observe(streamEl, { childList: true });
  queueMicrotask(finishSkimLoad);
});
