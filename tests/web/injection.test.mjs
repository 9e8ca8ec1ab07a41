// Every engine field is hostile: markup-looking text through every field the renderers show must
// create no element, set no attribute and run nothing, and must still read as the text it was.
// The first table drives the renderers directly; the second sends whole engine messages through the
// dispatcher, as the display socket hands them over.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud } from './helpers/hud.mjs';
import { PAYLOADS } from './helpers/payloads.mjs';

// Each route puts the payload into one field the way the dispatcher would pass it on.
const ROUTES = {
  'delta: plain line': (p) => `appendToken(${p})`,
  'delta: heading': (p) => `appendToken('### ' + ${p})`,
  'delta: bullet': (p) => `appendToken('- ' + ${p})`,
  'delta: bold': (p) => `appendToken('**' + ${p} + '**')`,
  'delta: inline code': (p) => `appendToken('\`' + ${p} + '\`')`,
  'delta: math': (p) => `appendToken('$x ' + ${p} + '$')`,
  'delta: fence language': (p) => `appendToken('\`\`\`' + ${p} + '\\ncode\\n\`\`\`')`,
  'delta: fence body': (p) => `appendToken('\`\`\`js\\n' + ${p} + '\\n\`\`\`')`,
  'card: type': (p) => `appendCardToBlock(shared.currentBlock, { type: ${p}, a: 'prose' })`,
  'card: prose': (p) => `appendCardToBlock(shared.currentBlock, { a: ${p} + '. Second point' })`,
  'card: code': (p) => `appendCardToBlock(shared.currentBlock, { a: 'p', code: { src: ${p} } })`,
  'card: language prose': (p) => `appendCardToBlock(shared.currentBlock, { type: 'language', a: ${p} })`,
  'card: proof': (p) => `appendCardToBlock(shared.currentBlock, { a: 'p', proof: ${p} })`,
  'card: when': (p) => `appendCardToBlock(shared.currentBlock, { a: 'p', when: ${p} })`,
  'provisional: text': (p) => `paintProvisionalCard(shared.currentBlock, 0, ${p})`,
  'provisional: index': (p) => `paintProvisionalCard(shared.currentBlock, ${p}, 'text')`,
  'topic': (p) => `(appendCardToBlock(shared.currentBlock, { a: 'x' }), prependTopicToBlock(shared.currentBlock, ${p} + ' — ' + ${p}))`,
  'prompt': (p) => `newBlock('response', ${p})`,
  'block kind': (p) => `newBlock(${p}, 'q')`,
};

const ALLOWED_TAGS = new Set(['DIV', 'UL', 'LI', 'H3', 'H1', 'PRE', 'CODE', 'STRONG', 'BR', 'SPAN', 'BUTTON', 'svg', 'path']);
// the glance reader's here-button (an icon) and anchors (no text of their own)
const ALLOWED_ATTRS = ['class', 'style', 'type', 'aria-label', 'width', 'height', 'viewBox', 'fill', 'd'];
const ALLOWED_CLASS = /^(block|active|response|transcript|fresh|aged-[1-4]|body|prompt|meta|raw-cards|card|card-provisional|prov-text|card-points|say-unprompted|card-when|topic|topic-keywords|kw-label|probe|coach|stream-tail|skim-here|skim-active|skim-anchor|lang-[A-Za-z0-9_+-]+)$/;

let hud;
before(async () => { hud = await launchHud(); });
after(async () => { await hud.close(); });

test('no payload through any field creates an element, an attribute or runs', async () => {
  const page = await hud.open();
  const problems = await page.evaluate(async ([payloads, routes, allowedTags, allowedClass, allowedAttrs]) => {
    const out = [];
    const cls = new RegExp(allowedClass);
    for (const [name, src] of routes) {
      for (const p of payloads) {
        clearStream();
        newBlock('response', 'q');
        // eslint-disable-next-line no-new-func
        new Function('p', src)(p);
        flushCoalesced(true);
        finishAnswer({ topic: 'T', latencyMs: 5 });
        for (const el of stream.querySelectorAll('*')) {
          if (!allowedTags.includes(el.tagName)) out.push(`${name}: element ${el.tagName} from ${p}`);
          for (const a of el.attributes) {
            if (!allowedAttrs.includes(a.name) && !a.name.startsWith('data-')) out.push(`${name}: attribute ${a.name} from ${p}`);
          }
          for (const c of el.classList) if (!cls.test(c)) out.push(`${name}: class ${c} from ${p}`);
        }
      }
    }
    await new Promise((r) => setTimeout(r, 300));
    if (window.__pwned) out.push('script ran');
    return out;
  }, [PAYLOADS, Object.entries(ROUTES).map(([n, f]) => [n, f('p')]), [...ALLOWED_TAGS], ALLOWED_CLASS.source, ALLOWED_ATTRS]);
  assert.deepEqual(problems, []);
});

test('payloads read back as the text they were', async () => {
  const page = await hud.open();
  const rows = await page.evaluate((payloads) => payloads.map((p) => {
    clearStream();
    const block = newBlock('response', p);
    appendToken(p + '\n\n`' + p + '`');
    flushCoalesced(true);
    const prose = block.querySelector('.body').textContent;
    const card = appendCardToBlock(newBlock('response'), { type: p, a: p, proof: p, when: p });
    return {
      prompt: block.querySelector('.prompt').textContent === '❯ ' + p.trim(),
      prose: prose.split(p).length - 1,
      type: card.dataset.type === p,
      card: card.textContent.split(p).length - 1,
    };
  }), PAYLOADS);
  for (const [i, r] of rows.entries()) {
    assert.deepEqual(r, { prompt: true, prose: 2, type: true, card: 3 }, PAYLOADS[i]);
  }
});

// The window features' fields that come from outside the page: the shell's error text of a failed
// drag, the camera measurement's error and the index the companion panel sends back. (The panel's
// own fields are in transcript-relay.test.mjs.) Each route runs with `p` bound to the payload and
// gives the element that shows it, or null.
const WINDOW_ROUTES = {
  'drag failure message': `showDragFailure(p); return byId('dragFailStrip');`,
  'camera measurement error': `autoDistance.on = true; window.__SONAVOX__.invoke = () => Promise.reject(p);
    await measureDistance(); return byId('autoDistanceBadge');`,
  're-answer request index': `onReanswerRequest({ payload: { index: p } }); return null;`,
};

test('no payload through a window feature\'s field creates an element, an attribute or runs', async () => {
  const page = await hud.open({ bridge: true });
  const problems = await page.evaluate(async ([payloads, routes]) => {
    const out = [];
    const shape = () => [...document.querySelectorAll('*')].map((el) => el.tagName + [...el.attributes].map((a) => a.name).join());
    for (const [name, src] of routes) {
      for (const p of payloads) {
        const before = shape();
        // eslint-disable-next-line no-new-func
        const shown = await new Function('p', `return (async () => { ${src} })();`)(p);
        // the drag failure strip is the one element a route may add
        const added = shape().filter((s, i) => s !== before[i]);
        if (added.some((s) => s !== 'DIVid,class,hidden' && s !== 'DIVid,class')) out.push(`${name}: ${added} from ${p}`);
        if (shown && shown.childElementCount) out.push(`${name}: markup in ${shown.id} from ${p}`);
        if (shown && name === 'drag failure message' && shown.textContent !== 'DRAG FAIL · ' + p) out.push(`${name}: reads ${shown.textContent}`);
      }
    }
    await new Promise((r) => setTimeout(r, 300));
    if (window.__pwned) out.push('script ran');
    return out;
  }, [PAYLOADS, Object.entries(WINDOW_ROUTES)]);
  assert.deepEqual(problems, []);
  assert.deepEqual(page.errors, []);
});

// Each route is a list of engine messages built around the payload, fed to the dispatcher in order.
const MESSAGE_ROUTES = {
  'ai_start prompt': (p) => [{ type: 'ai_start', prompt: p }],
  'ai_delta text': (p) => [{ type: 'ai_start', prompt: 'q' }, { type: 'ai_delta', text: p }],
  'provisional card text and index': (p) => [{ type: 'ai_start', prompt: 'q' }, { type: 'ai_delta', text: p, provisional: true, cardIdx: p }],
  'ai_card type and fields': (p) => [{ type: 'ai_start', prompt: 'q' }, { type: 'ai_card', idx: p, card: { type: p, a: p, code: { src: p }, proof: p, when: p } }],
  'ai_done topic': (p) => [{ type: 'ai_start', prompt: 'q' }, { type: 'ai_card', card: { a: 'x' } }, { type: 'ai_done', topic: p + ' — ' + p, latencyMs: 5 }],
  'ai_validation message': (p) => [{ type: 'ai_start', prompt: 'q' }, { type: 'ai_validation', status: 'warn', message: p }],
  'final transcript text and speaker': (p) => [{ type: 'transcript', isFinal: true, segments: [{ speaker: p, text: p }, { speaker: 5, text: p }] }],
  'interim transcript text': (p) => [{ type: 'transcript', isFinal: false, segments: [{ speaker: 1, text: p }] }],
  'transcript without segments': (p) => [{ type: 'transcript', isFinal: true, text: p }],
  'asr_gap lane': (p) => [{ type: 'transcript', isFinal: true, text: 'x' }, { type: 'asr_gap', gap_ms: 1200, lane: p }],
  'screen trailer title and read line': (p) => [{ type: 'ai_start', prompt: 'q', mode: 'vision' },
    { type: 'ai_delta', text: 'answer\n\n⟦screen⟧ ' + p + '\n⟦read⟧ ' + p + '\n' }, { type: 'ai_done' }],
  'draft trigger and text': (p) => [{ type: 'answer.draft.start', draftId: p, triggerText: p }, { type: 'answer.draft.token', draftId: p, delta: p }],
  'unanswered strip question': (p) => [{ type: 'ai_start', prompt: 'How would ' + p }, { type: 'ai_delta', text: 'a' }, { type: 'ai_cancelled' },
    { type: 'ai_start', prompt: 'Another question entirely' }],
  'Re-answer entry after an answer': (p) => [{ type: 'transcript', isFinal: true, segments: [{ speaker: 1, text: p }] },
    { type: 'ai_start', prompt: p }, { type: 'ai_card', card: { type: p, a: p } }, { type: 'ai_done' }],
  'frame that is not JSON': (p) => [p],
  'unknown type with text': (p) => [{ type: p, text: p }],
  'prepared-answer card fields': (p) => [{ type: 'deck_hit', card_id: p, cosine: p, fired_on: p, card: { id: p, prompt_canonical: p,
    beats: [{ text: p, kind: p, est_seconds: p }, { text: p, kind: 'opener ' + p }], simulated_specifics: [{ note: p }],
    full_answer_md: '# ' + p + ' — ' + p + '\n\n' + p + ' **' + p + '** `' + p + '`\n\n- ' + p } },
    { type: 'transcript', isFinal: false, segments: [{ speaker: 0, text: p }] }],
  'prepared-answer card without heading': (p) => [{ type: 'ai_start', prompt: p }, { type: 'deck_hit', card: { id: 'n' + p.length, prompt_canonical: p,
    beats: [{ text: 'b' }], simulated_specifics: [{ note: p }, { note: p }], full_answer_md: p + '\n\n' + p } }],
  'deck miss log fields': (p) => [{ type: 'deck_miss_started', reason: p, top1_cos: p, top1_card_id: p }],
  'log-only fields': (p) => [{ type: 'hello', server_version: p, role: p }, { type: 'ctrl_ack', ctrl: p, reason: p },
    { type: 'mute_replay', reason: p, mutes: [p] }, { type: 'proxy_degraded', surface: p, detail: p }, { type: 'token_expiring', seconds_left: p }],
};

const PAGE_TAGS = new Set([...ALLOWED_TAGS]);
const PAGE_ATTRS = new Set([...ALLOWED_ATTRS, 'stroke', 'stroke-width', 'stroke-linecap', 'stroke-linejoin']);
const PAGE_CLASS = new RegExp(ALLOWED_CLASS.source.slice(0, -2) + '|draft|fading|draft-badge|superseded-collapsed|answer-unanswered|' +
  'unanswered-strip|unanswered-label|reanswer-btn|btn-icon|btn-label|screen-head|screen-title|screen-read|from-screen|escalate-btn|validation|' +
  'transcript-entry|transcript-gap|interim|buyer|rep|other|hdr|who|ts|txt)$');

test('no payload through any engine message creates an element, an attribute or runs, in the stream, the pane or the banner', async () => {
  const page = await hud.open({ storage: { 'hud-speed': 'fast' }, offline: true });
  const problems = await page.evaluate(async ([payloads, routes, tags, attrs, cls]) => {
    const out = [];
    const BEAT_TEXT_IDS = ['beatText', 'beatKind', 'beatEstSeconds', 'beatIndex', 'beatSimulatedLabel'];
    // beat kinds become classes only from the list of kinds
    const BEAT_TEXT_CLASS = /^(beat-text|beat-fade|beat-text-kind-(opener|point|specific|trust_boundary|failure_recovery|close))$/;
    const allowedClass = new RegExp(cls);
    for (const [name, build] of routes) {
      for (const p of payloads) {
        clearStream();
        transcriptPane.textContent = '';
        hideBillingBanner();
        // eslint-disable-next-line no-new-func
        for (const m of new Function('return ' + build)()(p)) handleMessage(typeof m === 'string' ? m : JSON.stringify(m));
        flushHeldText();
        for (const el of [...stream.querySelectorAll('*'), ...transcriptPane.querySelectorAll('*')]) {
          if (!tags.includes(el.tagName)) out.push(`${name}: element ${el.tagName} from ${p}`);
          for (const a of el.attributes) if (!attrs.includes(a.name) && !a.name.startsWith('data-')) out.push(`${name}: attribute ${a.name} from ${p}`);
          for (const c of el.classList) if (!allowedClass.test(c)) out.push(`${name}: class ${c} from ${p}`);
        }
        for (const id of ['billingText', 'billingCta']) if (byId(id).children.length) out.push(`${name}: element in ${id} from ${p}`);
        // the beat overlay is written a frame later
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        for (const id of BEAT_TEXT_IDS) if (byId(id).children.length) out.push(`${name}: element in ${id} from ${p}`);
        for (const c of byId('beatText').classList) if (!BEAT_TEXT_CLASS.test(c)) out.push(`${name}: beat class ${c} from ${p}`);
      }
    }
    await new Promise((r) => setTimeout(r, 300));
    if (window.__pwned) out.push('script ran');
    return out;
  }, [PAYLOADS, Object.entries(MESSAGE_ROUTES).map(([n, f]) => [n, f.toString()]), [...PAGE_TAGS], [...PAGE_ATTRS], PAGE_CLASS.source]);
  assert.deepEqual(problems, []);
  assert.deepEqual(page.errors, []);
});

test('payloads from engine messages read back as the text they were', async () => {
  const page = await hud.open({ storage: { 'hud-speed': 'fast' }, offline: true });
  const rows = await page.evaluate((payloads) => payloads.map((p) => {
    const send = (...msgs) => { for (const m of msgs) handleMessage(JSON.stringify(m)); flushHeldText(); };
    clearStream();
    transcriptPane.textContent = '';
    send({ type: 'transcript', isFinal: true, segments: [{ speaker: 1, text: p }] }, { type: 'asr_gap', gap_ms: 5, lane: p },
      { type: 'answer.draft.start', draftId: 'd', triggerText: p }, { type: 'ai_start', prompt: 'q', mode: 'vision' },
      { type: 'ai_delta', text: 'a\n\n⟦screen⟧ ' + p + '\n⟦read⟧ ' + p + '\n' }, { type: 'ai_validation', status: 'warn', message: p },
      { type: 'ai_done' });
    showBillingBanner({ text: p, cta: p, reason: p });
    const block = stream.querySelector('.block.response');
    const trimmed = p.trim();
    return {
      entry: transcriptPane.querySelector('.buyer .txt').textContent === p,
      lane: transcriptPane.querySelector('.transcript-gap .txt').textContent === '5ms of speech was not captured — ' + p + ' reconnected',
      trigger: stream.querySelector('.block.draft .prompt').textContent === 'Drafting from partial…❯ ' + p,
      title: block.querySelector('.screen-title').textContent === trimmed,
      read: block.querySelector('.screen-read').textContent === trimmed,
      validation: block.querySelector('.validation').textContent === '⚠ ' + p,
      banner: byId('billingText').textContent === p && byId('billingCta').textContent === p,
    };
  }), PAYLOADS);
  for (const [i, r] of rows.entries()) {
    assert.deepEqual(r, { entry: true, lane: true, trigger: true, title: true, read: true, validation: true, banner: true }, PAYLOADS[i]);
  }
});

test('prepared-answer fields read back as the text they were: beat text, kind, note, the painted answer', async () => {
  const page = await hud.open({ storage: { 'hud-speed': 'fast', 'hud-beat-overlay': '1' }, offline: true });
  const rows = await page.evaluate(async (payloads) => {
    const out = [];
    for (const [i, p] of payloads.entries()) {
      clearStream();
      handleMessage(JSON.stringify({ type: 'deck_hit', card: { id: 'card' + i, prompt_canonical: 'q',
        beats: [{ text: p, kind: p, est_seconds: 2 }], simulated_specifics: [{ note: p }], full_answer_md: '# T — x\n\n' + p } }));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      out.push({
        beat: byId('beatText').textContent === p, kind: byId('beatKind').textContent === p,
        note: byId('beatSimulatedLabel').textContent === 'simulated: ' + p,
        card: stream.querySelector('.raw-cards > .card').textContent.includes(p.replace(/`/g, '').trim()),
      });
    }
    return out;
  }, PAYLOADS);
  for (const [i, r] of rows.entries()) assert.deepEqual(r, { beat: true, kind: true, note: true, card: true }, PAYLOADS[i]);
});
