// Streamed answer text: a queue of pieces revealed at the chosen speed; a block's first text is
// painted at once, later text at most once a frame and at most once per 80 ms on the fast path,
// with an incremental render whose cost follows the new text rather than the whole answer.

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
    // where the last render went: the target element, its last committed node, and the blocks
    // painted after it ({html, first, el} each)
    target: null, lastCommitted: null, painted: [],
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
  // The first text of a block is painted in the task that brought it, whatever the pace: the
  // person is waiting for it, and a frame's wait only delays it. Later text coalesces.
  if (shared.currentBlockRaw === '') {
    flushCoalesced(true);
    return;
  }
  const delay = SPEED_DELAYS[speedMode] || 0;
  if (delay === 0) {
    // Inside the floor a frame would only start the floor's timer: start it now instead, since
    // every frame asked for is laid out, painted and committed, repaint or not.
    const wait = fastFloorWait();
    if (wait > 0) {
      startFloorTimer(wait);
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

// A timer cuts a fractional delay to whole milliseconds and so would wake up just inside the
// floor, only to start a second timer for the rest (held back 4 ms more once timers nest): it
// waits the floor's rest rounded up instead, and when it fires the floor has passed. Any earlier
// repaint cancels it.
function startFloorTimer(wait) {
  flushTimer = setTimeout(() => flushCoalesced(true), Math.ceil(wait));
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
      startFloorTimer(wait);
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
  if (!cardBoxOf(body)) return body;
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
    const unchangedUpTo = renderIncrementalStateful(shared.currentBlockRaw, blockRenderState, target);
    // The anchors up to the last paragraph that did not change still stand. A tail after cards
    // lies inside one anchored child: then the whole pass runs.
    const body = blockBody(block);
    if (target !== body) callFeature('decorateBodyWithAnchors', body, block);
    else if (unchangedUpTo !== false) callFeature('decorateBodyWithAnchors', body, block, { after: unchangedUpTo });
  } else {
    block.appendChild(document.createTextNode(text));
  }
  callFeature('recordTokenPaint', performance.now() - t0);
  if (firstPaint) {
    callFeature('markFirstPaint');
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

// The cleaned text after the committed prefix. Only complete lines are folded into the carried
// state; the partial last line is cleaned afresh each time, so nothing is ever held back. The state
// keeps no cleaned text before the committed prefix: a repaint handles the uncommitted text only.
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

// Where the uncommitted text can be cut: just past its last paragraph break that lies outside any
// open code block (`parity`: the fences the committed prefix left open), or 0.
function findCommitBoundary(text, parity) {
  let pos = text.lastIndexOf('\n\n');
  while (pos >= 0) {
    const end = pos + 2;
    if ((parity + countFenceLines(text, 0, end)) % 2 === 0) return end;
    pos = pos > 0 ? text.lastIndexOf('\n\n', pos - 1) : -1;
  }
  return 0;
}

function joinRendered(a, b) {
  return a && b ? a + '\n' + b : a + b;
}

// Whether rendered text precedes `node` in its parent: the glance reader's anchors that stay in the
// body across repaints are not rendered text.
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

// Appends rendered blocks after the parent's last node, with the same line feed between blocks
// that joining their markup would give, and answers one entry per block: its markup, its element
// and the first node it added (the line feed ahead of it, or the element).
function appendBlocks(parent, blocks) {
  if (!blocks.length) return [];
  const before = parent.lastChild;
  parent.insertAdjacentHTML('beforeend', (renderedTextBefore(before) ? '\n' : '') + blocks.join('\n'));
  let node = before ? before.nextSibling : parent.firstChild;
  return blocks.map((html) => {
    const first = node;
    while (node.nodeType !== Node.ELEMENT_NODE) node = node.nextSibling;
    const entry = { html, first, el: node };
    node = node.nextSibling;
    return entry;
  });
}

// The items of a list's markup ("<ul>\n<li>…</li>\n…\n</ul>"), or null for any other block.
function listItems(html) {
  return html.startsWith('<ul>\n') ? html.slice(5, -6).split('\n') : null;
}

const CLOSING_TAGS_RE = /(?:<\/([a-z0-9]+)>)+$/;
const CLOSING_TAG_RE = /<\/([a-z0-9]+)>/g;
const ESCAPED_CHAR_RE = /&(amp|lt|gt|quot|#39);/g;
const ESCAPED_CHARS = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" };

// When the only difference between an element's markup `was` and `now` is text added at the very
// end of its content, that text is added to the element as the parser would have added it (to the
// text node it continues, in the innermost element still open there), and the answer is true. The
// line being written usually just grows by a word: it then costs that word, not the line. Text the
// parser would change (carriage returns, a NUL) is left to a rebuild.
function appendTrailingText(el, was, now) {
  if (now.length <= was.length) return false;
  const close = CLOSING_TAGS_RE.exec(was);
  if (!close || !now.endsWith(close[0]) || !now.startsWith(was.slice(0, close.index))) return false;
  const added = now.slice(close.index, now.length - close[0].length);
  // a carriage return, even the one ending the old text, makes the parser's line feeds differ
  if (/[<\r\0]/.test(added) || was.charCodeAt(close.index - 1) === 13) return false;
  // the closing tags, innermost first: the outermost is `el`'s own
  const names = Array.from(close[0].matchAll(CLOSING_TAG_RE), (m) => m[1]);
  let into = el;
  for (let i = names.length - 1; i >= 0; i--) {
    if (!into || into.nodeType !== Node.ELEMENT_NODE || into.localName !== names[i]) return false;
    if (i > 0) into = into.lastChild;
  }
  const text = added.replace(ESCAPED_CHAR_RE, (_, name) => ESCAPED_CHARS[name]);
  const last = into.lastChild;
  if (last && last.nodeType === Node.TEXT_NODE) last.appendData(text);
  else into.appendChild(document.createTextNode(text));
  return true;
}

// A list that grew or whose last item changed: only its items from the first that differs are
// replaced, so a long list streaming in costs its new items, not all of them; an item that only
// gained text at its end keeps its nodes.
function patchList(entry, html) {
  const was = listItems(entry.html);
  const now = listItems(html);
  if (!was || !now) return false;
  let same = 0;
  while (same < was.length && same < now.length && was[same] === now[same]) same++;
  const items = entry.el.children;
  if (same === was.length - 1 && now.length === was.length && items.length === was.length &&
      appendTrailingText(items[same], was[same], now[same])) return true;
  if (same === 0 || same === now.length) return false;
  // the line feed after the last kept item stays; the items after it, with their line feeds, go
  if (same < items.length) removeFrom(items[same]);
  entry.el.insertAdjacentHTML('beforeend', now.slice(same).join('\n') + '\n');
  return true;
}

// The last painted block changed in place: text added at its end, or a list's later items.
function changeInPlace(entry, html) {
  if (!appendTrailingText(entry.el, entry.html, html) && !patchList(entry, html)) return false;
  entry.html = html;
  return true;
}

// Brings the rendered blocks after the committed prefix from `painted` (what is on the page) to
// `fresh`, keeping every leading block whose markup is unchanged. Answers the entries now on the
// page and how many painted blocks kept their place (-1 when nothing changed); the one after
// those may have changed in place.
function repaintBlocks(body, painted, fresh) {
  let same = 0;
  while (same < painted.length && same < fresh.length && painted[same].html === fresh[same]) same++;
  if (same === painted.length && same === fresh.length) return { entries: painted, kept: -1 };
  const kept = painted.slice(0, same);
  if (same < fresh.length && same === painted.length - 1 && changeInPlace(painted[same], fresh[same])) {
    kept.push(painted[same]);
    return { entries: kept.concat(appendBlocks(body, fresh.slice(same + 1))), kept: same };
  }
  if (same < painted.length) removeFrom(painted[same].first);
  return { entries: kept.concat(appendBlocks(body, fresh.slice(same))), kept: same };
}

// A repaint costs what the new text changed: the committed prefix is parsed and laid out once, its
// text is not looked at again, and of the text after it only the blocks whose markup changed are
// touched (usually the paragraph being written, which gains its new words). The markup is the same
// as setting committedHTML plus the tail in one go; that full rebuild is taken whenever the body
// was changed underneath (another target, or the painted blocks are gone).
// Answers false when the body did not change; otherwise the last child element before the change
// (null when the body changed from its start), so that what follows the text can be redone from
// there alone.
function renderIncrementalStateful(raw, state, body) {
  let tail = cleanIncremental(raw, state);
  const boundary = findCommitBoundary(tail, state.fenceParity);
  let sliceBlocks = [];
  if (boundary > 0) {
    const slice = tail.slice(0, boundary);
    sliceBlocks = renderAnswerBlocks(slice);
    state.committedHTML = joinRendered(state.committedHTML, sliceBlocks.join('\n'));
    state.fenceParity = (state.fenceParity + countFenceLines(slice)) % 2;
    state.committedLen += boundary;
    // the boundary lies within the complete lines: the carried lines keep what follows it
    state.cleaned = state.cleaned.slice(boundary);
    tail = tail.slice(boundary);
  }
  const tailBlocks = tail ? renderAnswerBlocks(tail) : [];
  const painted = state.painted;
  const intact = painted.length ? painted[0].first.parentNode === body && painted.at(-1).el.parentNode === body
    : body.lastChild === state.lastCommitted;
  if (state.target !== body || !intact) {
    body.innerHTML = state.committedHTML;
    state.target = body;
    state.lastCommitted = body.lastChild;
    state.painted = appendBlocks(body, tailBlocks);
    return null;
  }
  const before = state.lastCommitted;
  const { entries, kept } = repaintBlocks(body, painted, sliceBlocks.concat(tailBlocks));
  // the newly committed blocks leave the painted list; their nodes stay where they are
  const committed = entries.splice(0, sliceBlocks.length);
  if (committed.length) state.lastCommitted = committed.at(-1).el;
  state.painted = entries;
  if (kept < 0) return false;
  return kept > 0 ? (committed[kept - 1] || entries[kept - 1 - committed.length]).el : before;
}

registerStartup('reveal speed', () => {
  speedMode = readPref('hud-speed');
  showSpeed(speedMode);
});
