// Looks that follow classes and custom properties set by the script, checked on computed styles
// in the real engine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud } from './helpers/hud.mjs';

let hud;
let page;
before(async () => { hud = await launchHud(); page = await hud.open(); });
after(async () => { await hud.close(); });

test('text scales with viewing distance in the stream and glance strip, not inside answers', async () => {
  const r = await page.evaluate(() => {
    document.documentElement.style.setProperty('--hud-font-scale', '1.6');
    const b = newBlock('response');
    b.querySelector('.body').innerHTML = renderAnswer('- item\n\nparagraph\n\n```\ncode\n```');
    const fs = (el) => getComputedStyle(el).fontSize;
    const out = { stream: fs(stream), skim: fs(byId('skim')), li: fs(b.querySelector('li')),
      div: fs(b.querySelector('.body > div')), code: fs(b.querySelector('pre code')) };
    document.documentElement.style.removeProperty('--hud-font-scale');
    return out;
  });
  assert.deepEqual(r, { stream: '27.2px', skim: '44.8px', li: '15px', div: '15px', code: '13px' });
});

test('superseded blocks collapse to a labelled strip; unanswered ones reopen with their strip', async () => {
  const r = await page.evaluate(() => {
    const b = newBlock('response', 'q');
    appendCardToBlock(b, { a: 'some answer' });
    const strip = document.createElement('div');
    strip.className = 'unanswered-strip';
    strip.textContent = 'ask again';
    b.appendChild(strip);
    b.classList.remove('active');
    b.classList.add('superseded-collapsed');
    const look = () => (document.getAnimations().filter((a) => a instanceof CSSTransition).forEach((a) => a.finish()), { label: getComputedStyle(b, '::before').content, opacity: getComputedStyle(b).opacity,
      body: getComputedStyle(b.querySelector('.body')).display, strip: getComputedStyle(strip).display,
      height: b.getBoundingClientRect().height <= 20 });
    // the unanswered strip has no height limit
    const collapsed = look();
    b.classList.add('answer-unanswered');
    return { collapsed, unanswered: look() };
  });
  assert.deepEqual(r.collapsed, { label: '"superseded (fragment discarded)"', opacity: '0.35', body: 'none', strip: 'none', height: true });
  assert.deepEqual({ ...r.unanswered, height: undefined },
    { label: '"asked · no answer"', opacity: '0.75', body: 'none', strip: 'flex', height: undefined });
});

test('an anchor glyph comes from the style sheet, never from the block text', async () => {
  const r = await page.evaluate(() => {
    const b = newBlock('response');
    const a = document.createElement('button');
    a.className = 'skim-anchor';
    b.querySelector('.body').append(a, 'Read me');
    return { glyph: getComputedStyle(a, '::before').content, text: b.textContent };
  });
  assert.deepEqual(r, { glyph: '"▶"', text: 'Read me' });
});

test('a hovered tooltip shows from about 0.3 s to 2.5 s and is gone by 3.2 s while the pointer stays', async () => {
  await page.hover('#startBtn');
  const opacities = await page.evaluate(() => {
    const anim = document.getAnimations().find((a) => a.effect?.pseudoElement === '::after' && a.effect.target.id === 'startBtn');
    anim.pause();
    return [100, 300, 1500, 2500, 2900, 3200, 5000].map((t) => {
      anim.currentTime = t;
      return Number(getComputedStyle(byId('startBtn'), '::after').opacity).toFixed(2);
    });
  });
  const [early, shown, mid, held, fading, gone, later] = opacities.map(Number);
  assert.ok(early > 0 && early < 1, `rising at 0.1 s: ${early}`);
  assert.equal(shown, 1);
  assert.equal(mid, 1);
  assert.ok(held > 0.9, `still shown at 2.5 s: ${held}`);
  assert.ok(fading < 1 && fading > 0, `fading at 2.9 s: ${fading}`);
  assert.equal(gone, 0);
  assert.equal(later, 0, 'keeps its last frame');
  await page.mouse.move(0, 0);
});

test('under reduced motion the equalizer and vision indicators stand still', async () => {
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const r = await page.evaluate(() => {
    byId('sysBtn').classList.add('hot');
    byId('visionBtn').dataset.state = 'scanning';
    const out = { eq: getComputedStyle(byId('sysBtn').querySelector('.wave-eq svg')).animationName,
      vision: getComputedStyle(byId('visionBtn')).animationName };
    byId('sysBtn').classList.remove('hot');
    byId('visionBtn').dataset.state = 'off';
    return out;
  });
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  assert.deepEqual(r, { eq: 'none', vision: 'none' });
});

test('buttons without a session look disabled whatever their state', async () => {
  const r = await page.evaluate(() => {
    const b = byId('muteBtn');
    b.classList.add('hot');
    b.disabled = true;
    document.getAnimations().filter((a) => a instanceof CSSTransition).forEach((a) => a.finish());
    const s = getComputedStyle(b);
    const out = { opacity: s.opacity, icon: getComputedStyle(b.querySelector('.btn-icon')).color, border: s.borderTopColor };
    b.disabled = false;
    b.classList.remove('hot');
    return out;
  });
  assert.deepEqual(r, { opacity: '0.42', icon: 'rgb(107, 118, 132)', border: 'rgba(255, 255, 255, 0.12)' });
});

test('quick-control tooltips open above their group instead of being clipped by it', async () => {
  await page.setViewportSize({ width: 736, height: 723 });
  await page.mouse.move(0, 0);
  const box = await page.evaluate(() => {
    const group = byId('speedBtn').closest('.qc-slider').getBoundingClientRect();
    const btn = byId('speedBtn').getBoundingClientRect();
    return { x: btn.right - 60, y: group.top - 24, width: 50, height: 16 };
  });
  const before = await page.screenshot({ clip: box });
  await page.hover('#speedBtn');
  await page.evaluate(() => {
    const anim = document.getAnimations().find((a) => a.effect?.pseudoElement === '::after' && a.effect.target.id === 'speedBtn');
    anim.pause();
    anim.currentTime = 1000;
  });
  const shown = await page.screenshot({ clip: box });
  await page.mouse.move(0, 0);
  assert.notDeepEqual(shown, before, 'the tooltip paints above the quick controls');
});

test('bold text under a probe or coach heading takes its colour with the glance anchors in place', async () => {
  const r = await page.evaluate(() => {
    const b = newBlock('response');
    const body = b.querySelector('.body');
    body.innerHTML = renderAnswer('### Probe deeper\n- **ask why**\n\n### Say this\n**we shipped it**\n\nplain **bold**');
    decorateBodyWithAnchors(body, b);
    const colour = (el) => getComputedStyle(el).color;
    const root = getComputedStyle(document.documentElement);
    const probe = colour(body.querySelector('h3.probe'));
    const coach = colour(body.querySelector('h3.coach'));
    const strongs = Array.from(body.querySelectorAll('strong')).map(colour);
    return { anchors: body.querySelectorAll('.skim-anchor').length, probe, coach, strongs,
      warnSet: root.getPropertyValue('--warn') !== '', accentSet: root.getPropertyValue('--accent') !== '' };
  });
  assert.ok(r.anchors >= 3, 'the anchor pass placed anchors between the headings and what they head');
  assert.ok(r.warnSet && r.accentSet);
  assert.equal(r.strongs[0], r.probe, 'bold in the list under a probe heading is the heading colour');
  assert.equal(r.strongs[1], r.coach, 'bold in the block under a coach heading is the heading colour');
  assert.notEqual(r.strongs[2], r.probe, 'bold elsewhere keeps the colour of bold answer text');
});

// The engine's own count of style recalculations: a rule that reads the emptiness of the line being
// written (or of its neighbours) restyles it on every word.
test('a streamed line that gains words is laid out again but never restyled; empty boxes of the page take no room', async () => {
  const cdp = await hud.context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const counts = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    return { styles: m.RecalcStyleCount, layouts: m.LayoutCount };
  };
  try {
    // oldest on top: no pulse or ageing of a new answer restyles its block meanwhile
    await page.evaluate(async () => {
      clearStream();
      shared.reverseFlow = false;
      applyFlowDirection();
      setSpeed('fast');
      newBlock('response', 'q');
      for (const piece of ['### Plan\n', '- one\n- two\n\n', 'A paragraph being ']) { appendToken(piece); flushCoalesced(true); }
      // what the new block set going (its here-button, its scroll) runs in the next frames
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    });
    const before = await counts();
    const text = await page.evaluate(() => {
      for (let i = 0; i < 20; i++) {
        appendToken('word' + i + ' ');
        flushCoalesced(true);
        void shared.currentBlock.offsetHeight;
      }
      return shared.currentBlock.querySelector('.body').lastElementChild.textContent;
    });
    const after = await counts();
    assert.match(text, /^A paragraph being word0 .* word19$/);
    assert.ok(after.layouts - before.layouts >= 20, `${after.layouts - before.layouts} layouts for 20 repaints`);
    // a frame of the page's own between the two readings (the glance strip's step), and the first
    // forced layout taking what it left, may restyle something else
    assert.ok(after.styles - before.styles <= 2, `${after.styles - before.styles} style recalculations for 20 repaints`);
  } finally {
    await page.evaluate(() => { shared.reverseFlow = true; applyFlowDirection(); });
    await cdp.detach();
  }
  const empty = await page.evaluate(() => {
    const b = newBlock('response');
    const body = b.querySelector('.body');
    const heights = {};
    for (const cls of ['raw-cards', 'stream-tail']) {
      body.innerHTML = '<div class="' + cls + '"></div>';
      heights[cls] = body.getBoundingClientRect().height;
    }
    // a line whose formula reduces to nothing
    body.innerHTML = renderAnswer('$\\{\\}$');
    heights.line = body.getBoundingClientRect().height;
    return heights;
  });
  assert.deepEqual(empty, { 'raw-cards': 0, 'stream-tail': 0, line: 0 });
});
