// Answer text to markup: the small markdown subset the HUD understands, TeX-style math as plain
// glyphs, and answer cards with their prose split into points. Everything the engine sends is
// escaped before any markup is added, and the only class names written are fixed ones.

const MATH_SUPERSCRIPT = {
  '0': '⁰', '1': '¹', '2': '²', '3': '³', '4': '⁴', '5': '⁵', '6': '⁶', '7': '⁷', '8': '⁸', '9': '⁹',
  'n': 'ⁿ', 'i': 'ⁱ', 'k': 'ᵏ', 'm': 'ᵐ', '+': '⁺', '-': '⁻',
};

const MATH_SYMBOL = {
  '\\times': '×', '\\cdot': '·', '\\le': '≤', '\\leq': '≤', '\\ge': '≥', '\\geq': '≥',
  '\\ne': '≠', '\\neq': '≠', '\\approx': '≈', '\\rightarrow': '→', '\\infty': '∞', '\\log': 'log',
  '\\ln': 'ln', '\\alpha': 'α', '\\theta': 'θ', '\\Theta': 'Θ', '\\Omega': 'Ω', '\\omega': 'ω',
  '\\sqrt': '√', '\\to': '→',
};

const CARD_ABBREV = ['e.g', 'i.e', 'etc', 'vs', 'approx', 'est', 'Inc', 'Ltd', 'Fig', 'Jr', 'Sr', 'Jan', 'Feb',
  'Mar', 'Apr', 'Jun', 'Jul', 'Aug', 'Sep', 'Sept', 'Oct', 'Nov', 'Dec'];

function regexQuote(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Longest names first, and a name matches only when no letter follows it: \left is not \le + "ft".
const MATH_SYMBOL_RE = new RegExp(
  '(' + Object.keys(MATH_SYMBOL).sort((a, b) => b.length - a.length).map(regexQuote).join('|') + ')(?![A-Za-z])',
  'g');
const MATH_SPAN_RE = /\$\$?([A-Za-z\\](?:[^$\n]*[^\s$])?)\$\$?/g;
const CARD_ABBREV_RE = new RegExp('(?:^|[^A-Za-z])(?:' + CARD_ABBREV.map(regexQuote).join('|') + ')\\.$', 'i');
const PICTOGRAPHIC_RE = /\p{Extended_Pictographic}/gu;
// The one fence rule, shared by the renderer and the reveal's cleaning and commit counting: three
// backticks at the start of a line, an optional language word, then nothing but trailing
// whitespace. "```x y" or prose that mentions ``` is text, never a fence.
const FENCE_LINE_RE = /^```([A-Za-z0-9_+-]*)\s*$/;

function isFenceLine(line) {
  return FENCE_LINE_RE.test(line);
}

function superscriptOf(s) {
  if (!s) return null;
  let out = '';
  for (const ch of s) {
    const sup = MATH_SUPERSCRIPT[ch];
    if (!sup) return null;
    out += sup;
  }
  return out;
}

function demathBody(body) {
  return body
    .replace(MATH_SYMBOL_RE, (name) => MATH_SYMBOL[name])
    .replace(/\^\{([^{}]*)\}/g, (whole, exp) => superscriptOf(exp) ?? whole)
    .replace(/\^(\w)/g, (whole, ch) => superscriptOf(ch) ?? whole)
    .replace(/[{}\\]/g, '')
    .trim();
}

function demath(text) {
  return String(text).replace(MATH_SPAN_RE, (_, body) => demathBody(body));
}

function formatInline(line) {
  const escaped = escapeHtml(line);
  const pieces = escaped.split(/(`[^`]+`)/);
  for (let i = 0; i < pieces.length; i += 2) pieces[i] = demath(pieces[i]);
  return pieces.join('')
    .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
    .replace(/`([^`]+)`/g, '<code>$1</code>');
}

function headingClass(text) {
  const t = text.toLowerCase();
  if (t.includes('probe') || text.includes('🤔')) return 'probe';
  if (t.includes('coach') || t.includes('say this') || text.includes('💡')) return 'coach';
  return '';
}

function codeBlockHtml(lines, lang) {
  const cls = lang ? ' class="lang-' + escapeHtml(lang) + '"' : '';
  return '<pre><code' + cls + '>' + escapeHtml(lines.join('\n')) + '</code></pre>';
}

// One markup text per top-level element, in order; joined with line feeds they are the whole
// rendering. The streamed answer compares them with what it painted last and replaces only those
// that changed.
function renderMarkdownBlocks(src) {
  const out = [];
  let list = null; // the items of an open list
  let code = null; // { lang, lines } while inside a fence
  const closeList = () => {
    if (list) out.push('<ul>\n' + list.join('\n') + '\n</ul>');
    list = null;
  };
  for (const rawLine of String(src ?? '').split('\n')) {
    const line = rawLine.replace(/\s+$/, '');
    const fence = FENCE_LINE_RE.exec(line);
    if (code) {
      if (fence) {
        out.push(codeBlockHtml(code.lines, code.lang));
        code = null;
      } else {
        code.lines.push(rawLine);
      }
      continue;
    }
    if (fence) {
      closeList();
      code = { lang: fence[1], lines: [] };
      continue;
    }
    let m;
    if ((m = /^###\s+(.*)$/.exec(line))) {
      closeList();
      const cls = headingClass(m[1]);
      out.push('<h3' + (cls ? ' class="' + cls + '"' : '') + '>' + formatInline(m[1]) + '</h3>');
    } else if ((m = /^[-*]\s+(.*)$/.exec(line))) {
      (list ??= []).push('<li>' + formatInline(m[1]) + '</li>');
    } else if (line === '' || /^-{3,}$/.test(line) || /^_{3,}$/.test(line)) {
      closeList();
    } else {
      closeList();
      // a line with nothing left to show (a formula that reduces to nothing) is marked, so that
      // the answer's style hides it without a rule on the emptiness of every line
      const html = formatInline(line);
      out.push(html ? '<div>' + html + '</div>' : '<div class="blank"></div>');
    }
  }
  closeList();
  if (code) out.push(codeBlockHtml(code.lines, code.lang));
  return out;
}

function renderMarkdown(src) {
  return renderMarkdownBlocks(src).join('\n');
}

function renderAnswer(src) {
  return renderMarkdown(src);
}

function renderAnswerBlocks(src) {
  return renderMarkdownBlocks(src);
}

function stripEmoji(s) {
  if (s === null || s === undefined) return '';
  return String(s).replace(PICTOGRAPHIC_RE, '').replace(/\uFE0F/g, '').replace(/\s{2,}/g, ' ').trim();
}

// How far back from a full stop an abbreviation test looks: the longest word, its full stop, and
// the character before it.
const CARD_ABBREV_WINDOW = Math.max(...CARD_ABBREV.map((w) => w.length)) + 2;

// Whether the text of the piece [start, end] ending at `end` matches `re` (anchored at its end).
// Only a short tail is tested, so scanning stays linear however long a piece grows without
// splitting; a tail shorter than the piece cannot start a match at its first character, where `^`
// would be wrongly taken for the start of the piece.
function pieceEndMatches(t, start, end, re, window) {
  const from = Math.max(start, end + 1 - window);
  const m = re.exec(t.slice(from, end + 1));
  return m !== null && (from === start || m.index > 0 || !/^[A-Za-z]/.test(m[0]));
}

const INITIAL_RE = /(?:^|\s)[A-Za-z]\.$/;

// Splits card prose into points, preferring the model's own line breaks and otherwise cutting only
// at sentence ends that are unambiguous; when unsure the text stays joined. Each character is
// looked at a bounded number of times: hostile prose full of sentence ends that do not split
// costs time in proportion to its length.
function splitCardPoints(text) {
  if (text === null || text === undefined) return [];
  const t = String(text).trim();
  if (!t) return [];
  if (/[\r\n]/.test(t)) {
    const lines = t.split(/[\r\n]+/).map((p) => p.trim()).filter(Boolean);
    if (lines.length > 1) return lines;
  }
  const points = [];
  let start = 0;
  for (let i = 0; i < t.length; i++) {
    const c = t[i];
    if (c !== '.' && c !== '!' && c !== '?') continue;
    if (i === t.length - 1) break;
    const next = t[i + 1];
    if (next !== ' ' && next !== '\n') continue;
    if (pieceEndMatches(t, start, i, CARD_ABBREV_RE, CARD_ABBREV_WINDOW)) continue;
    if (pieceEndMatches(t, start, i, INITIAL_RE, 3)) continue;
    let j = i + 1;
    while (j < t.length && /\s/.test(t[j])) j++;
    if (j < t.length && !/[A-Z0-9"'`(\[]/.test(t[j])) continue;
    const point = t.slice(start, i + 1).trim();
    if (point) points.push(point);
    start = i + 1;
  }
  const rest = t.slice(start).trim();
  if (rest) points.push(rest);
  return points;
}

const CARD_CODE_STYLE = 'background:rgba(255,255,255,0.05);padding:10px;border-radius:4px;overflow-x:auto;' +
  'font-size:12px;line-height:1.45;margin:8px 0;';

function cardCodeHtml(src) {
  return '<pre style="' + CARD_CODE_STYLE + '"><code>' + escapeHtml(src) + '</code></pre>';
}

function collapseWs(s) {
  return s.replace(/\s+/g, ' ').trim();
}

function cardCodeSource(card) {
  const code = card.code;
  return code !== null && typeof code === 'object' ? fieldText(code.src) : '';
}

function renderCardJSON(card) {
  const c = card !== null && typeof card === 'object' ? card : {};
  const isLanguage = fieldText(c.type).toLowerCase() === 'language';
  const prose = fieldText(c.a);
  const codeSrc = cardCodeSource(c);
  const parts = [];
  if (isLanguage) {
    // The prose of a language card is code: shown as written, indentation included.
    if (prose) parts.push(cardCodeHtml(prose));
  } else if (prose && !(codeSrc && collapseWs(prose) === collapseWs(codeSrc))) {
    const clean = stripEmoji(prose);
    const points = splitCardPoints(clean);
    if (points.length > 1) {
      parts.push('<ul class="card-points">' + points.map((p) => '<li>' + escapeHtml(p) + '</li>').join('') + '</ul>');
    } else if (clean) {
      parts.push('<div style="line-height:1.55;">' + escapeHtml(clean).replace(/\n/g, '<br>') + '</div>');
    }
  }
  if (codeSrc && !isLanguage) parts.push(cardCodeHtml(codeSrc));
  const proof = stripEmoji(fieldText(c.proof));
  if (proof) {
    parts.push('<div style="margin-top:6px;font-size:13px;opacity:0.85;">' +
      '<span class="say-unprompted" style="color:#56d364;font-weight:600;">SAY UNPROMPTED:</span> ' +
      escapeHtml(proof) + '</div>');
  }
  const when = stripEmoji(fieldText(c.when));
  if (when) {
    parts.push('<div class="card-when" style="margin-top:4px;font-size:13px;font-style:italic;color:#e3b341;opacity:0.85;">' +
      escapeHtml(when) + '</div>');
  }
  return '<div style="margin:14px 0 0;">' + parts.join('\n') + '</div>';
}
