// The transcript pane: what was said, newest entry on top; live partial text, one entry per
// speaker turn, gap markers where speech was lost, and the Re-answer button on the newest
// interviewer entry. Also the records of finished answers and final lines that the app keeps on
// disk, and the screen trailer lifted out of an answer into its header. The companion transcript
// window reads the entries' structure from the page, so it is a contract.

const PANE_SNAP_PX = 40;
const SCREEN_TITLE_MARK = '⟦screen⟧';
const SCREEN_READ_MARK = '⟦read⟧';
const GAP_DEFAULT_REASON = 'connection dropped — speech during this gap was not captured';

const transcriptPaneEl = byId('transcriptPane');
let hudSessionId = null;
// Every pane entry gets an id of its own: the transcript panel names the entry it asks about by
// it, since positions shift as speech arrives. The page's own prefix keeps the ids of a reloaded
// page from meeting those of the list an open panel still shows.
const ENTRY_ID_PREFIX = Date.now().toString(36) + Math.random().toString(36).slice(2, 6) + '-';
let entrySeq = 0;

function speakerNumber(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function speakerLabel(n) {
  return n === 1 ? 'INT' : n === 0 ? 'ME' : 'SPK' + n;
}

function speakerClass(n) {
  return n === 1 ? 'buyer' : n === 0 ? 'rep' : 'other';
}

function clockText(d = new Date()) {
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

function paneEntries() {
  return transcriptPaneEl ? Array.from(transcriptPaneEl.querySelectorAll(':scope > .transcript-entry')) : [];
}

function isPaneEntry(el) {
  return !!el && el.classList.contains('transcript-entry');
}

function removePanePlaceholder() {
  const empty = transcriptPaneEl && transcriptPaneEl.querySelector(':scope > .pane-empty');
  if (empty) empty.remove();
}

// Keeps the newest entry in view unless the reader scrolled away from it.
function snapPaneIfNearTop(wasNearTop) {
  if (wasNearTop) transcriptPaneEl.scrollTop = 0;
}

function paneNearTop() {
  return transcriptPaneEl.scrollTop <= PANE_SNAP_PX;
}

function stampEntryId(el) {
  entrySeq += 1;
  el.dataset.entryId = ENTRY_ID_PREFIX + entrySeq;
}

function closeEntry(el) {
  if (isPaneEntry(el)) el.dataset.closed = '1';
}

function newEntry(speaker, text, timeText, interim) {
  const entry = document.createElement('div');
  entry.className = 'transcript-entry ' + speakerClass(speaker) + (interim ? ' interim' : '');
  entry.dataset.speaker = String(speaker);
  stampEntryId(entry);
  if (interim) entry.dataset.interim = '1';
  const hdr = document.createElement('div');
  hdr.className = 'hdr';
  const who = document.createElement('span');
  who.className = 'who';
  who.textContent = speakerLabel(speaker);
  const ts = document.createElement('span');
  ts.className = 'ts';
  ts.textContent = timeText;
  hdr.append(who, ts);
  const txt = document.createElement('div');
  txt.className = 'txt';
  txt.textContent = text;
  entry.append(hdr, txt);
  return entry;
}

function transcriptBlockInterim(text, speaker) {
  const t = fieldText(text);
  if (!transcriptPaneEl || !t) return;
  const who = speakerNumber(speaker);
  const nearTop = paneNearTop();
  removePanePlaceholder();
  let entry = null;
  for (const el of transcriptPaneEl.querySelectorAll(':scope > .transcript-entry.interim')) {
    if (el.dataset.speaker === String(who) && !entry) entry = el;
    else el.remove();
  }
  if (!entry) {
    entry = newEntry(who, '', ' · live', true);
    transcriptPaneEl.insertBefore(entry, transcriptPaneEl.firstChild);
  }
  const txt = entry.querySelector('.txt');
  setTextOf(txt, t);
  snapPaneIfNearTop(nearTop);
}

// Before a batch of finals: partial entries will never be finalised as such.
function removeInterimEntries() {
  if (!transcriptPaneEl) return;
  for (const el of transcriptPaneEl.querySelectorAll(':scope > .transcript-entry.interim')) el.remove();
}

function transcriptBlock(text, speaker) {
  const t = fieldText(text);
  const who = speakerNumber(speaker);
  if (!transcriptPaneEl) {
    placeTranscriptInStream(t, who);
    return;
  }
  const nearTop = paneNearTop();
  removePanePlaceholder();
  const first = transcriptPaneEl.firstElementChild;
  if (isPaneEntry(first) && !first.classList.contains('transcript-gap') && first.dataset.closed !== '1' &&
      first.dataset.interim !== '1' && first.dataset.speaker === String(who)) {
    // a recogniser makes several finals of one long turn: they read as one entry
    const txt = first.querySelector('.txt');
    txt.textContent = txt.textContent + ' ' + t;
    first.querySelector('.ts').textContent = ' · ' + clockText();
  } else {
    closeEntry(first);
    transcriptPaneEl.insertBefore(newEntry(who, t, ' · ' + clockText(), false), transcriptPaneEl.firstChild);
  }
  snapPaneIfNearTop(nearTop);
}

// Without the pane a final line still shows, as a block of the answer stream.
function placeTranscriptInStream(text, speaker) {
  if (!streamEl) return;
  const block = document.createElement('div');
  block.className = 'block transcript ' + speakerClass(speaker);
  const who = document.createElement('span');
  who.className = 'who';
  who.textContent = speakerLabel(speaker);
  block.append(who, document.createTextNode(' ' + text));
  insertBlockIntoStream(block);
  scrollStreamToActive();
}

function transcriptGapMarker(reason, opts = {}) {
  if (!transcriptPaneEl) return;
  const first = transcriptPaneEl.firstElementChild;
  if (!isPaneEntry(first)) return; // nothing said yet: nothing to interrupt
  if (first.classList.contains('transcript-gap')) {
    if (opts.upgrade && reason) first.querySelector('.txt').textContent = fieldText(reason);
    return;
  }
  const nearTop = paneNearTop();
  removeInterimEntries(); // a partial cut by the gap is never finalised
  closeEntry(transcriptPaneEl.firstElementChild);
  const marker = document.createElement('div');
  marker.className = 'transcript-entry transcript-gap';
  marker.dataset.closed = '1';
  stampEntryId(marker);
  const txt = document.createElement('div');
  txt.className = 'txt';
  txt.textContent = reason ? fieldText(reason) : GAP_DEFAULT_REASON;
  marker.appendChild(txt);
  transcriptPaneEl.insertBefore(marker, transcriptPaneEl.firstChild);
  snapPaneIfNearTop(nearTop);
}

// ---- records kept on disk ----

function ensureHudSessionId() {
  if (!hudSessionId) hudSessionId = 'hud-' + new Date().toISOString().replace(/[:.]/g, '-').slice(0, 19);
  return hudSessionId;
}

// Only a finished line can be the question: an interviewer still speaking when an answer ends has
// started the next one, and their live entry goes away at the next final.
function newestInterviewerEntry() {
  return transcriptPaneEl ? transcriptPaneEl.querySelector(':scope > .transcript-entry.buyer:not(.interim)') : null;
}

function entryText(entry) {
  const txt = entry && entry.querySelector('.txt');
  return txt ? txt.textContent.trim() : '';
}

function cardRecords(block) {
  const cards = Array.from(block.querySelectorAll('.card'));
  if (!cards.length) return null;
  return cards.map((c) => ({ type: c.dataset.type ?? null, text: c.textContent.trim() }));
}

// The answer's text as read: its body, without the screen badge and header that sit beside it.
function answerRawText(block) {
  const body = blockBody(block);
  if (body) return body.textContent.trim();
  const copy = block.cloneNode(true);
  for (const el of copy.querySelectorAll('.from-screen, .screen-head')) el.remove();
  return copy.textContent.trim();
}

function turnRecord({ block, latencyMs, topic, cardsCount, priorTypes, priorHadCode }) {
  const cards = cardRecords(block);
  const engine = shared.lastTurnEngine;
  return {
    ts: Date.now(),
    question: entryText(newestInterviewerEntry()),
    topic: topic ? topic : null,
    cards_count: typeof cardsCount === 'number' && Number.isFinite(cardsCount) ? cardsCount : (cards ? cards.length : 0),
    cards,
    raw: cards ? null : answerRawText(block),
    latency_ms: typeof latencyMs === 'number' && Number.isFinite(latencyMs) && latencyMs !== 0 ? latencyMs : null,
    prior_card_types: priorTypes ? priorTypes : null,
    prior_had_code: priorHadCode === true,
    engine: engine ? engine.engine : null,
    cached: engine ? engine.cached : false,
    cosine: engine ? engine.cosine : null,
  };
}

function persistTurnToDisk(args) {
  if (!hasNativeBridge() || !args || !args.block) return;
  try {
    const record = turnRecord(args);
    shared.lastTurnEngine = null;
    invokeNative('persist_turn', { sessionId: ensureHudSessionId(), turnJson: JSON.stringify(record) })
      .catch((e) => pushLog('warn', 'persist_turn failed', String(e)));
  } catch (e) {
    pushLog('warn', 'persistTurnToDisk threw', String(e));
  }
}

function persistTranscriptToDisk(text, speaker, isFinal) {
  const t = fieldText(text);
  if (isFinal !== true || !t.trim() || !hasNativeBridge()) return;
  try {
    const who = speakerNumber(speaker);
    const line = { ts: Date.now(), speaker: who === 1 ? 'interviewer' : who === 0 ? 'me' : 'other', text: t };
    invokeNative('persist_transcript', { sessionId: ensureHudSessionId(), lineJson: JSON.stringify(line) })
      .catch((e) => pushLog('warn', 'persist_transcript failed', String(e)));
  } catch (e) {
    pushLog('warn', 'persistTranscriptToDisk threw', String(e));
  }
}

// ---- screen trailer ----

function readTrailerLines(text, found) {
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    for (const [mark, key] of [[SCREEN_TITLE_MARK, 'title'], [SCREEN_READ_MARK, 'read']]) {
      if (!line.startsWith(mark)) continue;
      const rest = line.slice(mark.length).trim();
      if (rest) found[key] = rest;
    }
  }
}

// Screen-vision answers end with a title line and a "what was read" line; they move from the end of
// the answer into a header, before the turn is recorded, so a record never holds the marks.
function applyScreenTrailer(block) {
  if (!block) return null;
  const found = { title: null, read: null };
  let seen = false;
  try {
    const host = blockBody(block) || block;
    const tail = Array.from(host.children).slice(-6).reverse();
    for (const child of tail) {
      const text = child.textContent.trim();
      if (!text.startsWith(SCREEN_TITLE_MARK) && !text.startsWith(SCREEN_READ_MARK)) continue;
      readTrailerLines(child.innerText || child.textContent, found);
      const before = child.previousSibling;
      if (before && before.nodeType === Node.TEXT_NODE && !before.textContent.trim()) before.remove();
      child.remove();
      seen = true;
    }
    if (!seen) return null;
    placeScreenHead(block, found);
  } catch (e) {
    pushLog('vision', 'screen trailer render failed', String(e));
  }
  return seen ? found : null;
}

function withoutScreenTrailer(raw) {
  return String(raw).split('\n').filter((line) => {
    const t = line.trim();
    return !t.startsWith(SCREEN_TITLE_MARK) && !t.startsWith(SCREEN_READ_MARK);
  }).join('\n');
}

function placeScreenHead(block, { title, read }) {
  const head = document.createElement('div');
  head.className = 'screen-head';
  if (title) {
    const el = document.createElement('div');
    el.className = 'screen-title';
    el.textContent = title;
    head.appendChild(el);
  }
  if (read) {
    const el = document.createElement('div');
    el.className = 'screen-read';
    el.textContent = read;
    head.appendChild(el);
  }
  const badge = block.querySelector(':scope > .from-screen');
  if (badge) badge.after(head);
  else block.insertBefore(head, block.firstChild);
}

// ---- re-answer ----

const REANSWER_ICON_PATH = 'M3 12a9 9 0 1 0 3-6.7L3 8M3 3v5h5';

function reanswerIcon() {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'btn-icon');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '2');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', REANSWER_ICON_PATH);
  svg.appendChild(path);
  return svg;
}

function reanswerHints(entry) {
  const types = (entry.dataset.priorCardTypes || '').split(',').filter(Boolean);
  const hints = {};
  if (types.length) hints.prior_card_types = types;
  if (entry.dataset.priorHadCode === '1') hints.include_code = true;
  return Object.keys(hints).length ? hints : null;
}

// Sends the entry's question as it reads at the time of the click, with the hints of the answer
// it had.
function fireReanswer(entry, logText, logFields = {}) {
  const question = entryText(entry);
  const hints = reanswerHints(entry);
  pushLog('reanswer', logText, { ...logFields, q_len: question.length, hints });
  const msg = { type: 're_answer', question };
  if (hints) msg.hints = hints;
  callFeature('sendCtrl', msg);
}

function attachReanswerBtn(priorCardTypes = '', priorHadCode = false) {
  if (!transcriptPaneEl) {
    pushLog('reanswer', 'attach: no transcriptPane');
    return;
  }
  const target = newestInterviewerEntry();
  if (!target) {
    pushLog('reanswer', 'attach: no INT entry', { totalEntries: paneEntries().length });
    return;
  }
  if (target.querySelector('.reanswer-btn')) {
    pushLog('reanswer', 'attach: already attached to last INT');
    return;
  }
  closeEntry(target);
  if (priorCardTypes) target.dataset.priorCardTypes = String(priorCardTypes);
  if (priorHadCode === true) target.dataset.priorHadCode = '1';
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'reanswer-btn';
  btn.dataset.tip = 'Re-fire an answer on this question';
  const label = document.createElement('span');
  label.className = 'btn-label';
  label.textContent = 'Re-answer';
  btn.append(reanswerIcon(), label);
  btn.addEventListener('click', (ev) => {
    ev.stopPropagation();
    fireReanswer(target, 'handler fired → sending re_answer', { via: 'click' });
  });
  btn.addEventListener('mousedown', () => pushLog('reanswer', 'mousedown seen'));
  btn.addEventListener('pointerdown', () => pushLog('reanswer', 'pointerdown seen'));
  target.addEventListener('click', (ev) => {
    if (ev.target instanceof Node && btn.contains(ev.target)) return;
    fireReanswer(target, 'entry-fallback click → sending re_answer');
  });
  target.appendChild(btn);
  const r = btn.getBoundingClientRect();
  pushLog('reanswer', 'attached to INT entry', {
    text: entryText(target).slice(0, 60),
    btnRect: { top: Math.round(r.top), left: Math.round(r.left), w: Math.round(r.width), h: Math.round(r.height) },
  });
}
