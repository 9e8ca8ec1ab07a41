// Answer cards inside a block: the card container, finished cards, provisional cards that show a
// card's prose before the card itself arrives, and the numbered topic heading.

let answerQNum = 0;

function blockBody(block) {
  if (!block || typeof block.querySelector !== 'function') return null;
  return block.querySelector(':scope > .body');
}

// The card container of a body: made by emptying the body, it is always the body's first child.
// Looked up there, not by a search of the body, which grows with the answer: every repaint of
// streamed text asks.
function cardBoxOf(body) {
  const first = body.firstElementChild;
  return first && first.classList.contains('raw-cards') ? first : null;
}

function cardContainerOf(block) {
  const body = blockBody(block);
  return body ? cardBoxOf(body) : null;
}

function ensureProseContainer(block) {
  const body = blockBody(block);
  if (!body) return null;
  let box = cardBoxOf(body);
  if (!box) {
    body.textContent = '';
    box = document.createElement('div');
    box.className = 'raw-cards';
    body.appendChild(box);
    // The streamed prose just cleared must not come back with the next repaint, nor with text
    // that extends an answer which already ended.
    forgetEndedBlockRaw(block);
    if (block === shared.currentBlock) {
      shared.currentBlockRaw = '';
      resetBlockRenderState();
    }
  }
  return box;
}

function cardIndexText(idx) {
  return typeof idx === 'number' && Number.isFinite(idx) ? String(Math.trunc(idx)) : '0';
}

function findProvisional(box, idx) {
  for (const el of box.children) {
    if (el.classList.contains('card-provisional') && el.dataset.idx === idx) return el;
  }
  return null;
}

function timeNow() {
  return performance.now();
}

function appendCardToBlock(block, card) {
  const t0 = timeNow();
  const box = ensureProseContainer(block);
  if (!box) return null;
  const c = card !== null && typeof card === 'object' ? card : {};
  const tpl = document.createElement('template');
  tpl.innerHTML = renderCardJSON(c);
  const node = tpl.content.firstElementChild || document.createElement('div');
  node.classList.add('card');
  const type = fieldText(c.type);
  if (type) node.dataset.type = type;
  if (c.code !== null && typeof c.code === 'object') node.dataset.hasCode = '1';
  box.appendChild(node);
  callFeature('decorateBodyWithAnchors', blockBody(block), block);
  callFeature('recordTokenPaint', timeNow() - t0);
  return node;
}

function paintProvisionalCard(block, cardIdx, text) {
  const piece = fieldText(text);
  if (!piece) return;
  callFeature('clearQuestionWatchdog');
  const t0 = timeNow();
  const box = ensureProseContainer(block);
  if (!box) return;
  const idx = cardIndexText(cardIdx);
  let node = findProvisional(box, idx);
  if (!node) {
    node = document.createElement('div');
    node.className = 'card card-provisional';
    node.dataset.idx = idx;
    node.style.cssText = 'margin:14px 0 0;opacity:0.72;';
    const prose = document.createElement('div');
    prose.className = 'prov-text';
    prose.style.cssText = 'line-height:1.55;white-space:pre-wrap;';
    prose.appendChild(document.createTextNode(''));
    node.appendChild(prose);
    box.appendChild(node);
    callFeature('decorateBodyWithAnchors', blockBody(block), block);
  }
  const prose = node.querySelector('.prov-text');
  if (prose.firstChild && prose.firstChild.nodeType === Node.TEXT_NODE) prose.firstChild.appendData(piece);
  else prose.appendChild(document.createTextNode(piece));
  callFeature('recordTokenPaint', timeNow() - t0);
  if (block.dataset.provPainted !== '1') {
    block.dataset.provPainted = '1';
    callFeature('markFirstPaint');
    callFeature('ackFirstPaint', 'card-prov');
  }
}

function dropProvisionalCard(block, cardIdx) {
  const box = cardContainerOf(block);
  if (!box) return;
  const node = findProvisional(box, cardIndexText(cardIdx));
  if (node) node.remove();
}

// Provisionals whose card never came: with any finished card they are dropped, otherwise they
// become the answer's cards at full opacity.
function finalizeProvisionalCards(block) {
  const box = cardContainerOf(block);
  if (!box) return;
  const cards = Array.from(box.children).filter((el) => el.classList.contains('card'));
  const provisionals = cards.filter((el) => el.classList.contains('card-provisional'));
  const hasFinal = cards.length > provisionals.length;
  for (const el of provisionals) {
    if (hasFinal) {
      el.remove();
    } else {
      el.classList.remove('card-provisional');
      el.style.cssText = 'margin:14px 0 0;';
    }
  }
}

function prependTopicToBlock(block, topic, count) {
  const text = fieldText(topic);
  if (!text.trim()) return;
  const box = ensureProseContainer(block);
  if (!box || box.querySelector('.topic')) return;
  const dash = /\s[—–]\s/.exec(text);
  const subject = (dash ? text.slice(0, dash.index) : text).trim();
  const strip = dash ? text.slice(dash.index + 3).trim() : '';
  answerQNum += 1;
  const h = document.createElement('h1');
  h.className = 'topic';
  h.textContent = 'Q' + answerQNum + '. ' + subject;
  box.insertBefore(h, box.firstChild);
  if (strip) {
    const kw = document.createElement('div');
    kw.className = 'topic-keywords';
    const label = document.createElement('span');
    label.className = 'kw-label';
    label.textContent = 'Keywords:';
    kw.append(label, document.createTextNode(' ' + strip));
    h.after(kw);
  }
  const items = strip.split('·').map((s) => s.trim()).filter(Boolean);
  if (items.length < 5) {
    pushLog('cards', 'thin keyword strip', {
      q: answerQNum, n: items.length, hasDash: !!dash, mode: dash ? 'strip' : 'no-dash', topic: text.slice(0, 120),
    });
  }
}
