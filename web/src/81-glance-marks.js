// The glance reader's marks in the answer stream: one here-button per answer block (pin the block
// from its first word) and one anchor before each card or paragraph of a body (pin from that
// word). Anchors are redone on every repaint of a streaming body, so the pass reuses what it made,
// counts words from a memo, and listens once per host.

const SKIM_SCAFFOLD_CLASSES = ['topic', 'topic-sub', 'topic-keywords'];
const SKIM_ANCHORED_TAGS = new Set(['UL', 'DIV', 'P']);

const skimWordMemo = new WeakMap(); // element → { len, count }
const skimAnchorBlock = new WeakMap(); // anchor → its block
const skimAnchorHosts = new WeakSet(); // hosts whose click listener is installed
let skimHereRefreshPending = false;

function playTriangleIcon() {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('width', '12');
  svg.setAttribute('height', '12');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('fill', 'currentColor');
  const path = document.createElementNS(SVG_NS, 'path');
  path.setAttribute('d', 'M7 4l13 8-13 8V4z');
  svg.appendChild(path);
  return svg;
}

function attachSkimHereButton(block) {
  if (!block || block.classList.contains('transcript') || block.querySelector(':scope > .skim-here')) return;
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'skim-here';
  btn.setAttribute('aria-label', 'Skim from here');
  btn.dataset.tip = 'Skim this answer from the start';
  btn.appendChild(playTriangleIcon());
  btn.addEventListener('click', (ev) => {
    ev.stopPropagation();
    skimPin(block, 0);
  });
  block.appendChild(btn);
}

// The lit button is the pinned block's, else the reader's target's, and only while the reader is on.
function refreshSkimHereButtons() {
  if (!streamEl) return;
  const marked = inPage(skimPinned) ? skimPinned : skimTargetBlock();
  for (const btn of streamEl.querySelectorAll('.skim-here')) {
    btn.classList.toggle('skim-active', skimOn && btn.parentElement === marked);
  }
}

// However many blocks the stream gains in one frame, the buttons are refreshed once.
function scheduleSkimHereRefresh() {
  if (skimHereRefreshPending) return;
  skimHereRefreshPending = true;
  requestAnimationFrame(() => {
    skimHereRefreshPending = false;
    refreshSkimHereButtons();
  });
}

// ---- anchors ----

// `recount`: the element may have changed in place (a streamed list gains items), where the length
// of its text alone could match an older count.
function countWordsForSkimCached(el, recount = false) {
  const len = (el.textContent || '').length;
  const memo = skimWordMemo.get(el);
  if (memo && memo.len === len && !recount) return memo.count;
  const count = skimWordsOf(normalizeForSkim(skimCleanText(el))).length;
  skimWordMemo.set(el, { len, count });
  return count;
}

function earnsSkimAnchor(child, cardLayout) {
  if (SKIM_SCAFFOLD_CLASSES.some((c) => child.classList.contains(c))) return false;
  return cardLayout ? child.classList.contains('card') : SKIM_ANCHORED_TAGS.has(child.tagName);
}

function isSkimAnchor(el) {
  return !!el && el.classList.contains('skim-anchor');
}

function newSkimAnchor() {
  const a = document.createElement('button');
  a.type = 'button';
  a.className = 'skim-anchor';
  return a;
}

// Where a new anchor goes: before the blank text that leads up to its child. The streamed body's
// tail-only repaint removes everything from the first node of its tail on, and that node is the
// blank line ahead of the tail's first element: an anchor placed after it would be removed and
// made again on every repaint.
function skimAnchorSlot(child) {
  let at = child;
  while (at.previousSibling && at.previousSibling.nodeType === Node.TEXT_NODE && at.previousSibling.data.trim() === '') {
    at = at.previousSibling;
  }
  return at;
}

function installAnchorClicks(host) {
  if (skimAnchorHosts.has(host)) return;
  skimAnchorHosts.add(host);
  host.addEventListener('click', (ev) => {
    const anchor = ev.target instanceof Element ? ev.target.closest('.skim-anchor') : null;
    if (!anchor || anchor.parentElement !== host) return;
    ev.stopPropagation();
    const offset = Number(anchor.dataset.wordOffset);
    skimPin(skimAnchorBlock.get(anchor), Number.isFinite(offset) ? offset : 0);
  });
}

// The word offset each anchored host's child starts at, as the last pass counted it.
const skimStartOffset = new WeakMap(); // child → word offset

// `since.after`: the last child the caller left as it was (with every child before it); the pass
// then starts after it. Without it, or when that child was never counted, the whole host is walked.
function decorateBodyWithAnchors(bodyEl, block, since = null) {
  if (!bodyEl || !block) return;
  const cards = cardBoxOf(bodyEl);
  const host = cards || bodyEl;
  installAnchorClicks(host);
  const after = !cards && since && since.after && since.after.parentElement === host ? since.after : null;
  let offset = 0;
  let child = host.firstElementChild;
  if (after && skimStartOffset.has(after)) {
    offset = skimStartOffset.get(after) + countWordsForSkimCached(after);
    child = after.nextElementSibling;
  }
  const claimed = new Set();
  const seenAnchors = [];
  for (; child; child = child.nextElementSibling) {
    if (isSkimAnchor(child)) {
      seenAnchors.push(child);
      continue;
    }
    skimStartOffset.set(child, offset);
    if (earnsSkimAnchor(child, !!cards)) {
      const prev = child.previousElementSibling;
      let anchor = isSkimAnchor(prev) && !claimed.has(prev) ? prev : null;
      if (!anchor) {
        anchor = newSkimAnchor();
        host.insertBefore(anchor, skimAnchorSlot(child));
      }
      if (anchor.dataset.wordOffset !== String(offset)) {
        anchor.dataset.wordOffset = String(offset);
        anchor.dataset.tip = 'Skim from here (word ' + offset + ')';
      }
      skimAnchorBlock.set(anchor, block);
      claimed.add(anchor);
    }
    // What follows the caller's unchanged part is new or changed: counted afresh. The last child's
    // words place no anchor; they are counted by the pass that finds a child after it, and any
    // count it had is dropped, since the streamed paragraph grows in place.
    if (child.nextElementSibling) offset += countWordsForSkimCached(child, since !== null);
    else skimWordMemo.delete(child);
  }
  for (const a of seenAnchors) if (!claimed.has(a)) a.remove();
}

registerStartup('glance marks', () => {
  if (streamEl) new MutationObserver(scheduleSkimHereRefresh).observe(streamEl, { childList: true });
});
