// A prepared answer card's answer, painted as an ordinary answer block: topic heading with
// keywords, then one card per paragraph, so the glance reader, scrolling and copying work on it as
// on a generated answer. Beat tracking is in the next file.

const DECK_REPAINT_MIN_MS = 30000;
const DECK_KEYWORDS_MAX = 7;
const DECK_STOP_WORDS = new Set(['THE', 'ONLY', 'AND', 'OR', 'AN', 'ALL', 'ANY', 'I', 'WE', 'IT', 'AT', 'IN', 'ON', 'FOR',
  'THEY', 'THIS', 'THAT', 'BUT', 'SO']);
const DECK_CAPS_WORD = '[A-Z][A-Z_]+(?![A-Za-z0-9])(?:\\([^()\\n]*\\))?';
const DECK_CAPS_RUN_RE = new RegExp('(?<![A-Za-z0-9_])' + DECK_CAPS_WORD + '(?:[ \\t]+' + DECK_CAPS_WORD + '){0,2}', 'g');
const DECK_CODE_SPAN_RE = /`([^`\n]{2,24})`/g;
const DECK_NAME_RE = /(?<![A-Za-z0-9_])(?:[A-Z][a-z]{2,}[A-Za-z0-9]*|[A-Z][a-z]*[0-9][A-Za-z0-9]*)(?![A-Za-z0-9_])/g;

// card id → wall-clock time its answer was last painted, for the whole page's life
const deckPaintedAt = new Map();

function deckHeadingAndRest(md) {
  if (!md.startsWith('#')) return { heading: null, rest: md };
  const nl = md.indexOf('\n');
  const first = nl < 0 ? md : md.slice(0, nl);
  const rest = nl < 0 ? '' : md.slice(nl).replace(/^\n+/, '');
  return { heading: first.replace(/^#+[ \t]*/, '').trim(), rest };
}

function deckSubject(heading) {
  const dash = /\s[—–]\s/.exec(heading);
  return (dash ? heading.slice(0, dash.index) : heading).trim();
}

// A name that opens a line (after list markers) or a sentence is no keyword: its capital says
// nothing.
function opensLineOrSentence(text, idx) {
  const lineStart = text.lastIndexOf('\n', idx - 1) + 1;
  const prefix = text.slice(lineStart, idx);
  if (/^[\s>#*_"'(\[\d.)-]*$/.test(prefix)) return true;
  return /[.!?]$/.test(prefix.replace(/[\s*_"'(\[]+$/, ''));
}

function deckKeywordCandidates(text) {
  const out = [];
  for (const m of text.matchAll(DECK_CAPS_RUN_RE)) {
    const words = m[0].replace(/\([^()\n]*\)/g, '').trim().split(/[ \t]+/);
    if (words.length === 1 && DECK_STOP_WORDS.has(words[0])) continue;
    out.push(m[0]);
  }
  for (const m of text.matchAll(DECK_CODE_SPAN_RE)) out.push(m[1]);
  for (const m of text.matchAll(DECK_NAME_RE)) {
    if (!opensLineOrSentence(text, m.index) && !DECK_STOP_WORDS.has(m[0].toUpperCase())) out.push(m[0]);
  }
  return out.map((c) => c.trim()).filter((c) => c.length >= 2);
}

// In order: a repeat is dropped, and so is a candidate that another, different one contains
// (NULL beside IS NOT NULL).
function deckKeywords(text) {
  const candidates = deckKeywordCandidates(text);
  const lower = candidates.map((c) => c.toLowerCase());
  const taken = new Set();
  const out = [];
  candidates.forEach((c, i) => {
    const l = lower[i];
    if (taken.has(l) || lower.some((o) => o !== l && o.includes(l))) return;
    taken.add(l);
    out.push(c);
  });
  return out.slice(0, DECK_KEYWORDS_MAX);
}

function deckParagraphText(paragraph) {
  return paragraph
    .replace(/\*\*([^*]+?)\*\*/g, '$1')
    .replace(/(?<!`)`([^`\n]+)`(?!`)/g, '$1')
    .replace(/^[-*] /gm, '')
    .trim();
}

function deckCardTexts(rest) {
  return rest.split(/\n{2,}/).map(deckParagraphText).filter(Boolean);
}

// The block the turn's "ai_start" just opened is filled; otherwise a new answer opens.
function deckTargetBlock(card) {
  const cur = shared.currentBlock;
  const body = cur ? blockBody(cur) : null;
  if (body && body.textContent === '' && cur.isConnected) return cur;
  const prompt = fieldText(card.prompt_canonical);
  return newBlock('response', prompt || null);
}

function paintDeckAnswer(msg, card) {
  const id = fieldText(card.id);
  const md = typeof card.full_answer_md === 'string' ? card.full_answer_md.trim() : '';
  if (!md) {
    pushLog('warn', 'deck_hit card=' + id + ' carried no full_answer_md — beats only');
    return;
  }
  const last = deckPaintedAt.get(id);
  if (last !== undefined && Date.now() - last < DECK_REPAINT_MIN_MS) {
    pushLog('deck', 'deck_hit card=' + id + ' (' + (fieldText(msg.fired_on) || '?') + ') — already painted, ignoring duplicate');
    return;
  }
  const block = deckTargetBlock(card);
  const { heading, rest } = deckHeadingAndRest(md);
  const subject = deckSubject(heading ?? fieldText(card.prompt_canonical));
  if (subject) {
    const keywords = deckKeywords(rest);
    prependTopicToBlock(block, subject + (keywords.length ? ' — ' + keywords.join(' · ') : ''));
  }
  for (const a of deckCardTexts(rest)) appendCardToBlock(block, { a });
  // the prepared answer is this turn's first paint: acknowledged now, not by text that follows
  callFeature('markFirstPaint');
  callFeature('ackFirstPaint', 'card');
  block.dataset.deckCard = id;
  deckPaintedAt.set(id, Date.now());
  shared.currentBlockRaw = md;
  endBlock(0);
  // The cards show this text; text that later extends the block goes after them, and must not
  // bring the whole answer back as prose.
  forgetEndedBlockRaw(block);
  shared.sessionSummary.answerChars += md.length;
}
