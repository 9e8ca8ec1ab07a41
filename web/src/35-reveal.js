// Streamed answer text: a queue of pieces revealed at the chosen speed, repainted at most once a
// frame and at most once per 80 ms on the fast path, with an incremental render whose cost follows
// the new text rather than the whole answer.

const SPEED_DELAYS = { fast: 0, med: 40, slow: 100 };
const SPEED_LABELS = { fast: 'Fast', med: 'Med', slow: 'Slow' };
let speedMode = 'slow';

const MIN_FAST_RENDER_INTERVAL_MS = 80;
let pendingTokens = [];
let flushTimer = null;
let rafPending = false;
let rafSeq = 0; // a frame request made before a forced flush must not run after it
let lastFastRenderMs = 0;

function newRenderState() {
  return {
    committedLen: 0, committedHTML: '', cleaned: '', cleanSrcLen: 0, cleanInCode: false, fenceParity: 0,
    // where the last render went: the target element, the first node of its tail, its last committed node
    target: null, tailFrom: null, lastCommitted: null,
  };
}

// Render state of the current block.
let blockRenderState = newRenderState();

function resetBlockRenderState() {
  blockRenderState = newRenderState();
  lastFastRenderMs = 0;
}

// ---- reveal speed ----

function showSpeed(mode) {
  const btn = byId('speedBtn');
  if (!btn) return;
  btn.dataset.mode = mode;
  const label = btn.querySelector('.btn-label');
  if (label) label.textContent = SPEED_LABELS[mode];
  else btn.textContent = SPEED_LABELS[mode];
}

function setSpeed(mode) {
  if (!Object.prototype.hasOwnProperty.call(SPEED_DELAYS, mode)) {
    pushLog('warn', 'unknown speed', mode);
    return;
  }
  speedMode = mode;
  showSpeed(mode);
  writePref('hud-speed', mode);
  pushLog('evt', 'speed → ' + mode);
  if (pendingTokens.length && flushTimer === null && !rafPending) scheduleFlush();
}

// ---- the queue ----

function appendToken(text) {
  callFeature('clearQuestionWatchdog');
  const piece = fieldText(text);
  if (!piece) return;
  pendingTokens.push(piece);
  scheduleFlush();
}

function scheduleFlush() {
  if (flushTimer !== null || rafPending) return;
  const delay = shared.currentBlockRaw === '' ? 0 : (SPEED_DELAYS[speedMode] || 0);
  if (delay === 0) {
    // Inside the floor a frame would only start the floor's timer: start it now instead, since
    // every frame asked for is laid out, painted and committed, repaint or not.
    const wait = fastFloorWait();
    if (wait > 0) {
      flushTimer = setTimeout(() => flushCoalesced(false), wait);
      return;
    }
    rafPending = true;
    const seq = ++rafSeq;
    requestAnimationFrame(() => {
      if (rafPending && seq === rafSeq) flushCoalesced(false);
    });
  } else {
    flushTimer = setTimeout(flushOneChunk, delay);
  }
}

// What is left of the 80 ms floor since the last fast repaint (0 once it has passed).
function fastFloorWait() {
  if (lastFastRenderMs <= 0) return 0;
  return Math.max(0, MIN_FAST_RENDER_INTERVAL_MS - (performance.now() - lastFastRenderMs));
}

function flushCoalesced(force = false) {
  rafPending = false;
  if (flushTimer !== null) {
    clearTimeout(flushTimer);
    flushTimer = null;
  }
  if (!pendingTokens.length) return;
  if (!force) {
    const wait = fastFloorWait();
    if (wait > 0) {
      flushTimer = setTimeout(() => flushCoalesced(false), wait);
      return;
    }
  }
  if (!shared.currentBlock) newBlock('response');
  const text = pendingTokens.join('');
  pendingTokens = [];
  paintStreamText(text, 'delta-coalesced');
  lastFastRenderMs = performance.now();
}

// The end of an answer: no held text may be lost, whatever the floor or the pace.
function flushHeldText() {
  if (flushTimer !== null) {
    clearTimeout(flushTimer);
    flushTimer = null;
  }
  if (pendingTokens.length) flushCoalesced(true);
}

// Clearing the stream: text queued for the old column never reappears in the next block, and no
// timer or frame request of it runs later.
function cancelReveal() {
  pendingTokens = [];
  if (flushTimer !== null) clearTimeout(flushTimer);
  flushTimer = null;
  rafPending = false;
  rafSeq++;
}

function flushOneChunk() {
  flushTimer = null;
  if (!pendingTokens.length) return;
  if (!shared.currentBlock) newBlock('response');
  paintStreamText(pendingTokens.shift(), 'delta-chunk');
  if (pendingTokens.length) scheduleFlush();
}

// Where streamed prose goes: the body, or, once the body holds cards, a tail after them so the
// cards are never overwritten.
function streamTarget(block) {
  const body = blockBody(block);
  if (!body) return null;
  if (!body.querySelector(':scope > .raw-cards')) return body;
  let tail = body.querySelector(':scope > .stream-tail');
  if (!tail) {
    tail = document.createElement('div');
    tail.className = 'stream-tail';
    body.appendChild(tail);
  }
  return tail;
}

function paintStreamText(text, via) {
  const t0 = performance.now();
  const block = shared.currentBlock;
  let firstPaint = shared.currentBlockRaw === '';
  if (firstPaint) {
    shared.currentBlockRaw = takeEndedBlockRaw(block);
    firstPaint = shared.currentBlockRaw === '';
  }
  shared.currentBlockRaw += text;
  const target = streamTarget(block);
  if (target) {
    renderIncrementalStateful(shared.currentBlockRaw, blockRenderState, target);
    callFeature('decorateBodyWithAnchors', blockBody(block), block);
  } else {
    block.appendChild(document.createTextNode(text));
  }
  callFeature('recordTokenPaint', performance.now() - t0);
  if (firstPaint) {
    requestAnimationFrame(() => callFeature('markFirstPaint'));
    callFeature('ackFirstPaint', via);
  }
}

// ---- incremental render ----

const PROSE_PICTOGRAPHIC_RE = /\p{Extended_Pictographic}/gu;

function cleanProseLine(line) {
  return line.replace(PROSE_PICTOGRAPHIC_RE, '').replace(/[ \t]{2,}/g, ' ');
}

// Cleans whole lines (the last one may be partial): prose loses emoji and runs of blanks, code
// passes untouched. Only a fence line, by the renderer's rule, toggles code; it is judged after
// cleaning outside code, since the cleaned text is what the renderer reads.
function cleanSegment(seg, inCode) {
  const lines = seg.split('\n');
  let code = inCode;
  for (let i = 0; i < lines.length; i++) {
    if (!code) lines[i] = cleanProseLine(lines[i]);
    if (isFenceLine(lines[i])) code = !code;
  }
  return { text: lines.join('\n'), inCode: code };
}

// Only complete lines are folded into the carried state; the partial last line is cleaned afresh
// each time, so nothing is ever held back.
function cleanIncremental(raw, state) {
  if (raw.length < state.cleanSrcLen) Object.assign(state, newRenderState());
  const safeEnd = raw.lastIndexOf('\n') + 1;
  if (safeEnd > state.cleanSrcLen) {
    // the segment ends with "\n": its last, empty piece is no line and toggles nothing
    const r = cleanSegment(raw.slice(state.cleanSrcLen, safeEnd), state.cleanInCode);
    state.cleaned += r.text;
    state.cleanInCode = r.inCode;
    state.cleanSrcLen = safeEnd;
  }
  return state.cleaned + cleanSegment(raw.slice(state.cleanSrcLen), state.cleanInCode).text;
}

// Fence lines among the complete lines that start in [from, to). Only a line that starts with
// backticks is cut out and tested: this runs on every repaint.
function countFenceLines(text, from = 0, to = text.length) {
  let n = 0;
  for (let i = from; i < to;) {
    const nl = text.indexOf('\n', i);
    const end = nl < 0 || nl > to ? to : nl;
    if (text.startsWith('```', i) && isFenceLine(text.slice(i, end))) n++;
    if (nl < 0) break;
    i = nl + 1;
  }
  return n;
}

// The last paragraph break at or after `start` that lies outside any open code block.
function findCommitBoundary(cleaned, start, parity) {
  let pos = cleaned.lastIndexOf('\n\n');
  while (pos >= start) {
    const end = pos + 2;
    if ((parity + countFenceLines(cleaned, start, end)) % 2 === 0) return end;
    pos = pos > 0 ? cleaned.lastIndexOf('\n\n', pos - 1) : -1;
  }
  return start;
}

function joinRendered(a, b) {
  return a && b ? a + '\n' + b : a + b;
}

// Appends markup after the body's last node, with the same newline between pieces that joining
// the markup text would give, and returns the first node added. The glance reader's anchors that
// stay in the body across repaints are not rendered text: no newline follows them alone.
function appendRendered(body, html) {
  if (!html) return null;
  const before = body.lastChild;
  body.insertAdjacentHTML('beforeend', renderedTextBefore(before) ? '\n' + html : html);
  return before ? before.nextSibling : body.firstChild;
}

function renderedTextBefore(node) {
  for (let n = node; n; n = n.previousSibling) {
    if (!(n.nodeType === Node.ELEMENT_NODE && n.classList.contains('skim-anchor'))) return true;
  }
  return false;
}

function removeFrom(node) {
  while (node) {
    const next = node.nextSibling;
    node.remove();
    node = next;
  }
}

// The committed prefix is parsed and laid out once: each repaint removes only the nodes of the
// previous tail and adds the newly committed slice and the new tail. The markup is the same as
// setting committedHTML plus the tail in one go; that full rebuild is taken whenever the body was
// changed underneath (another target, or the tail nodes are gone).
function renderIncrementalStateful(raw, state, body) {
  const cleaned = cleanIncremental(raw, state);
  const boundary = findCommitBoundary(cleaned, state.committedLen, state.fenceParity);
  let sliceHTML = '';
  if (boundary > state.committedLen) {
    const slice = cleaned.slice(state.committedLen, boundary);
    sliceHTML = renderAnswer(slice);
    state.committedHTML = joinRendered(state.committedHTML, sliceHTML);
    state.fenceParity = (state.fenceParity + countFenceLines(slice)) % 2;
    state.committedLen = boundary;
  }
  const tail = cleaned.slice(state.committedLen);
  const tailHTML = tail ? renderAnswer(tail) : '';
  const tailIntact = state.tailFrom ? state.tailFrom.parentNode === body : body.lastChild === state.lastCommitted;
  if (state.target !== body || !tailIntact) {
    body.innerHTML = state.committedHTML;
    state.target = body;
  } else {
    removeFrom(state.tailFrom);
    if (sliceHTML) appendRendered(body, sliceHTML);
  }
  state.tailFrom = appendRendered(body, tailHTML);
  state.lastCommitted = state.tailFrom ? state.tailFrom.previousSibling : body.lastChild;
}

registerStartup('reveal speed', () => {
  speedMode = readPref('hud-speed');
  showSpeed(speedMode);
});
