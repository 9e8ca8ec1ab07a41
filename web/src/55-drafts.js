// Three guards around the answer stream: speculative drafts (the engine answering a partial
// utterance, shown apart and faded away when cancelled or replaced), superseded answers (an answer
// abandoned mid-stream collapses; if it belonged to another question the strip says so and offers
// to ask again), and the unanswered-question watchdog.

const DRAFT_FADE_MS = 240;
const QUESTION_RE = new RegExp('(?:\\?\\s*$)|(?:^\\s*(?:what|how|why|when|where|which|who|can you|could you|would you|' +
  'tell me|explain|describe|walk me)\\b)', 'i');

const drafts = new Map(); // draftId → { block, body, raw, state, cancelled }
let visibleDraftId = null;
let pendingKilledBlock = null;
let pendingQuestion = null; // { q, timer }
let questionStallMs = 15000;

// ---- drafts ----

function draftKey(draftId) {
  return fieldText(draftId);
}

function startDraftBlock(draftId, meta = {}) {
  const id = draftKey(draftId);
  if (visibleDraftId !== null) clearDraftBlock(visibleDraftId);
  const block = document.createElement('div');
  block.className = 'block draft active';
  const prompt = document.createElement('div');
  prompt.className = 'prompt';
  const badge = document.createElement('span');
  badge.className = 'draft-badge';
  badge.textContent = 'Drafting from partial…';
  prompt.append(badge, document.createTextNode('❯ ' + fieldText(meta && meta.triggerText)));
  const body = document.createElement('div');
  body.className = 'body';
  block.append(prompt, body);
  insertBlockIntoStream(block);
  callFeature('attachSkimHereButton', block);
  callFeature('skimOnNewAnswerBlock', block);
  drafts.set(id, { block, body, raw: '', state: newRenderState(), cancelled: false });
  visibleDraftId = id;
  scrollStreamToActive();
  return block;
}

// Draft text paints at once with the draft's own render state; it never scrolls the column.
function appendDraftToken(draftId, delta) {
  const draft = drafts.get(draftKey(draftId));
  if (!draft || draft.cancelled) return;
  draft.raw += fieldText(delta);
  renderIncrementalStateful(draft.raw, draft.state, draft.body);
  callFeature('decorateBodyWithAnchors', draft.body, draft.block);
}

function clearDraftBlock(draftId) {
  const id = draftKey(draftId);
  const draft = drafts.get(id);
  if (!draft || draft.cancelled) return;
  draft.cancelled = true;
  drafts.delete(id);
  if (visibleDraftId === id) visibleDraftId = null;
  draft.block.classList.add('fading');
  setTimeout(() => draft.block.remove(), DRAFT_FADE_MS);
}

// Every open draft: at each new answer, and when the socket closes (the engine cannot cancel
// drafts through a dead socket).
function clearAllDrafts() {
  for (const id of Array.from(drafts.keys())) clearDraftBlock(id);
}

// ---- unanswered-question watchdog ----

function looksLikeQuestion(text) {
  const t = fieldText(text).trim();
  return t.length > 8 && QUESTION_RE.test(t);
}

function armQuestionWatchdog(text) {
  if (!questionStallMs) return;
  clearQuestionWatchdog();
  const q = fieldText(text).slice(0, 200);
  const waited = questionStallMs;
  pendingQuestion = {
    q,
    timer: setTimeout(() => {
      pendingQuestion = null;
      shared.sessionSummary.noTurn += 1;
      autoReportOnce('question_no_turn', { q: q.slice(0, 80), waited_ms: waited });
    }, waited),
  };
}

// Any answer text on screen counts as the question being handled.
function clearQuestionWatchdog() {
  if (pendingQuestion) clearTimeout(pendingQuestion.timer);
  pendingQuestion = null;
}

function autoReportOnce(reason, detail) {
  if (shared.autoReportSent) {
    pushLog('evt', 'auto-report [' + reason + '] suppressed — already sent this session', detail);
    return;
  }
  shared.autoReportSent = true;
  pushLog('warn', 'auto-report [' + reason + ']', detail);
  // never awaited: the local report is written whether or not its upload succeeds
  Promise.resolve(callFeature('captureReport', reason)).catch(() => {});
}

// ---- superseded answers ----

function collapseAsSuperseded(block) {
  block.classList.remove('active');
  for (const el of block.querySelectorAll('.skim-here')) el.remove();
  block.classList.add('superseded-collapsed');
}

// "ai_cancelled" while a turn runs: the current answer is abandoned.
function markSuperseded() {
  const block = shared.currentBlock;
  if (!block) return;
  // text received for the abandoned answer lands in it, never in a block of its own later
  flushHeldText();
  pendingKilledBlock = block;
  block.classList.add('superseded-collapsed');
  block.classList.remove('active');
  shared.currentBlock = null;
  shared.currentBlockRaw = '';
  resetBlockRenderState();
}

// A new answer starts: every answer that started and never finished is collapsed; completed
// answers are never touched.
function collapseActiveAnswers() {
  if (!streamEl) return;
  for (const block of streamEl.querySelectorAll(':scope > .block.response.active')) {
    collapseAsSuperseded(block);
    if (!pendingKilledBlock) pendingKilledBlock = block;
  }
}

function normalizeQ(s) {
  return fieldText(s)
    .replace(/\[SPK\d\]/gi, ' ')
    .replace(/(?:BUYER|REP|INTERVIEWER|ME):/gi, ' ')
    .toLowerCase()
    .replace(/[^\w\s]/g, '')
    .replace(/\s+/g, ' ')
    .trim();
}

// Containment, not similarity: the engine accumulates an utterance, so a re-fire of the same
// question carries the old text inside the new prompt; a different question does not.
function resolveKilledBlock(newPrompt) {
  const block = pendingKilledBlock;
  pendingKilledBlock = null;
  if (!block || !block.isConnected) return;
  const oldRaw = block.dataset.q;
  const body = blockBody(block);
  if (!oldRaw || !body || !body.textContent.trim()) return;
  const oldQ = normalizeQ(oldRaw);
  const newQ = normalizeQ(newPrompt);
  if (!oldQ || !newQ || newQ.includes(oldQ)) return;
  block.classList.add('answer-unanswered');
  block.appendChild(unansweredStrip(block, oldRaw, oldQ));
  shared.sessionSummary.unanswered += 1;
  pushLog('evt', 'question dropped mid-answer', { q: oldQ.slice(0, 60) });
  autoReportOnce('question_unanswered', { q: oldQ.slice(0, 80) });
}

function unansweredStrip(block, rawQuestion, normalized) {
  const strip = document.createElement('div');
  strip.className = 'unanswered-strip';
  const label = document.createElement('span');
  label.className = 'unanswered-label';
  label.textContent = 'unanswered';
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'reanswer-btn';
  btn.textContent = '↻ ask again';
  btn.addEventListener('click', (ev) => {
    ev.stopPropagation();
    pushLog('reanswer', 'unanswered strip → re_answer', { q_len: rawQuestion.length });
    // A re-ask dropped (the socket closed) never reached the engine: the strip stays for another try.
    if (callFeature('sendCtrl', { type: 're_answer', question: rawQuestion }) !== true) {
      markStripNotSent(strip);
      return;
    }
    strip.remove();
    block.classList.remove('answer-unanswered');
  });
  strip.append(label, document.createTextNode(' ' + normalized.slice(0, 90)), btn);
  return strip;
}

function markStripNotSent(strip) {
  let note = strip.querySelector('.unanswered-note');
  if (!note) {
    note = document.createElement('span');
    note.className = 'unanswered-note';
    strip.appendChild(note);
  }
  note.textContent = ' could not be sent — try again';
}

registerStartup('question watchdog', () => {
  questionStallMs = readPref('hud-question-stall-ms');
});
