// The answer stream: one block per answer (plus drafts and, without a transcript pane, transcript
// lines), newest on top by default, aged and capped; the reveal speed; closing an answer.

const MAX_TURNS = 200;
const AGE_CLASSES = ['aged-1', 'aged-2', 'aged-3', 'aged-4'];
const FRESH_MS = 800;
const BLOCK_KINDS = ['response', 'transcript'];

const streamEl = byId('stream');
// Raw text of answers that ended, so text arriving after the end extends the answer instead of
// replacing it.
const endedBlockRaw = new WeakMap();

// The raw text an ended block showed, taken once by the first text that extends it.
function takeEndedBlockRaw(block) {
  const raw = endedBlockRaw.get(block);
  endedBlockRaw.delete(block);
  return raw ?? '';
}

// A body rebuilt from scratch (the first card replaces streamed prose) no longer shows that text,
// so later text must not bring it back.
function forgetEndedBlockRaw(block) {
  endedBlockRaw.delete(block);
}

function isReverseFlow() {
  return shared.reverseFlow !== false;
}

// Newest-on-top or oldest-on-top, as the stream's class; run at load and when the order changes.
function applyFlowDirection() {
  if (streamEl) streamEl.classList.toggle('reverse', isReverseFlow());
}

function cleanPrompt(prompt) {
  let s = fieldText(prompt).trim();
  const marks = Array.from(s.matchAll(/\[SPK\d+\]/gi));
  if (marks.length > 1) s = s.slice(marks[marks.length - 1].index);
  return s
    .replace(/\[SPK1\]\s*/gi, '[INTERVIEWER] ')
    .replace(/\[SPK0\]\s*/gi, '[ME] ')
    .replace(/(?:\[INTERVIEWER\]\s*){2,}/gi, '[INTERVIEWER] ')
    .replace(/(?:\[ME\]\s*){2,}/gi, '[ME] ')
    .trim();
}

function newBlock(kind = 'response', prompt = null) {
  const k = BLOCK_KINDS.includes(kind) ? kind : 'response';
  if (shared.currentBlock) shared.currentBlock.classList.remove('active');
  const block = document.createElement('div');
  block.className = 'block active ' + k;
  const body = document.createElement('div');
  body.className = 'body';
  block.appendChild(body);
  if (prompt !== null && prompt !== undefined) {
    block.dataset.q = fieldText(prompt);
    const shown = k === 'response' ? cleanPrompt(prompt) : '';
    if (shown) {
      const header = document.createElement('div');
      header.className = 'prompt';
      header.textContent = '❯ ' + shown;
      block.appendChild(header);
    }
  }
  insertBlockIntoStream(block);
  callFeature('attachSkimHereButton', block);
  shared.currentBlock = block;
  shared.currentBlockRaw = '';
  resetBlockRenderState();
  if (k === 'response') callFeature('skimOnNewAnswerBlock', block);
  setTimeout(() => (k === 'response' ? scrollAnswerToTop() : scrollStreamToActive()), 0);
  return block;
}

function insertBlockIntoStream(block) {
  if (!streamEl) return;
  if (isReverseFlow()) {
    block.classList.add('fresh');
    streamEl.insertBefore(block, streamEl.firstChild);
    ageStreamBlocks();
  } else {
    streamEl.appendChild(block);
  }
}

// Only blocks whose age changes are touched: a class written again still restyles its block, and
// from the fifth on every block keeps aged-4.
function ageStreamBlocks() {
  if (!streamEl) return;
  const blocks = Array.from(streamEl.children).filter((el) => el.classList.contains('block'));
  blocks.forEach((b, i) => {
    if (i >= MAX_TURNS) {
      b.remove();
      return;
    }
    const age = i > 0 ? AGE_CLASSES[Math.min(i, 4) - 1] : null;
    for (const c of AGE_CLASSES) if (c !== age && b.classList.contains(c)) b.classList.remove(c);
    if (age && !b.classList.contains(age)) b.classList.add(age);
  });
  setTimeout(() => {
    const first = streamEl.firstElementChild;
    for (const b of streamEl.querySelectorAll(':scope > .block.fresh')) if (b !== first) b.classList.remove('fresh');
  }, FRESH_MS);
}

function clearStream() {
  cancelReveal();
  if (streamEl) streamEl.textContent = '';
  shared.currentBlock = null;
  shared.currentBlockRaw = '';
  resetBlockRenderState();
}

function formatLatency(ms) {
  return ms >= 1000 ? (ms / 1000).toFixed(1) + 's' : Math.round(ms) + 'ms';
}

function endBlock(latencyMs) {
  const block = shared.currentBlock;
  if (!block) return;
  block.classList.remove('active');
  if (typeof latencyMs === 'number' && Number.isFinite(latencyMs)) {
    const meta = document.createElement('div');
    meta.className = 'meta';
    meta.textContent = formatLatency(latencyMs);
    block.appendChild(meta);
  }
  endedBlockRaw.set(block, shared.currentBlockRaw);
  shared.currentBlockRaw = '';
  resetBlockRenderState();
}

// The close of an answer turn, in order. `afterEnd` runs between closing the block and the
// re-answer button, where the caller records latency and trace. The turn's topic is the engine's,
// else the title of the screen trailer lifted out of the answer.
function finishAnswer(msg = {}, afterEnd = null) {
  flushHeldText();
  const block = shared.currentBlock;
  let trailer = null;
  if (block) {
    finalizeProvisionalCards(block);
    const topic = fieldText(msg.topic);
    if (topic && cardContainerOf(block)) prependTopicToBlock(block, topic, msg.cards_count);
    trailer = callFeature('applyScreenTrailer', block) ?? null;
    // text that later extends this answer re-renders it from its raw text: the trailer, now the
    // header, must not come back into the body
    if (trailer) {
      shared.currentBlockRaw = callFeature('withoutScreenTrailer', shared.currentBlockRaw) ?? shared.currentBlockRaw;
      // the lifted lines' skim anchors would stay behind in the body, pointing past its last word
      callFeature('decorateBodyWithAnchors', blockBody(block), block);
    }
  }
  const latencyMs = typeof msg.latencyMs === 'number' ? msg.latencyMs : undefined;
  endBlock(latencyMs);
  if (typeof afterEnd === 'function') {
    try { afterEnd(block); } catch (e) { pushLog('error', 'answer end hook threw', e); }
  }
  if (block) {
    const priorTypes = block.dataset.cardTypes || '';
    const priorHadCode = block.dataset.hadCode === '1';
    callFeature('attachReanswerBtn', priorTypes, priorHadCode);
    callFeature('persistTurnToDisk', {
      block, latencyMs, topic: fieldText(msg.topic) || (trailer && trailer.title) || null, cardsCount: msg.cards_count,
      priorTypes, priorHadCode,
    });
  }
  scrollAnswerToTop();
}

registerStartup('answer stream', applyFlowDirection);
