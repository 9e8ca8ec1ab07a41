// Window control of the HUD: hot keys and the lock-down of developer tools, capture stealth,
// dragging and resizing the frameless window, click-through with its hover poll, the drawn cursor,
// hiding and quitting. Every native call degrades when the bridge is absent (a plain browser).

const CT_BUFFER_PX = 24;
const CT_POLL_MS = 70;
const CT_REASSERT_EVERY = 28;
const DRAG_FAIL_MS = 6000;
// What the page tells a person about screen sharing. `hidden` holds where the desktop really keeps
// the HUD out of capture; `visible` everywhere else (X11 keeps no window out of it), pointing to the
// README's section on the compositor rules that can. The stealth hint's shortcut goes in a <code>.
const README_HIDING = 'see “Hiding the HUD from screen sharing” in the README';
const CAPTURE_TEXTS = {
  hidden: {
    tips: {
      on: 'Screen-capture stealth ON — hidden from screenshots and shares. Click or ⌘⇧V to reveal.',
      off: 'Screen-capture stealth OFF — visible to screenshots and shares. Click or ⌘⇧V to hide.',
    },
    hint: ['On (default) = Velmora is invisible to screen recording, screenshots, and screen share. ' +
      'Toggle only if you need to demo the HUD itself. Shortcut: ', '⌘⇧V', '.'],
    tagline: 'Your interview copilot — on screen, invisible to screenshare.',
    picker: 'One-time per session. Velmora quietly reads this window — automatically, or on ⌘⇧V — and ' +
      'streams answers into the HUD. The HUD stays invisible to any screen share.',
  },
  visible: {
    tips: {
      on: 'Screen-capture stealth ON — but this desktop cannot hide the HUD: it is visible to screenshots ' +
        'and shares (' + README_HIDING + '). Click or ⌘⇧V to turn off.',
      off: 'Screen-capture stealth OFF — visible to screenshots and shares, as on this desktop it is either ' +
        'way (' + README_HIDING + '). Click or ⌘⇧V to turn on.',
    },
    hint: ['This desktop cannot hide Velmora from screen recording, screenshots, or screen share: the HUD ' +
      'is visible to them whether stealth is on or off (' + README_HIDING + '). Shortcut: ', '⌘⇧V', '.'],
    tagline: 'Your interview copilot — on screen, and visible to screen sharing on this desktop (' +
      README_HIDING + ').',
    picker: 'One-time per session. Velmora quietly reads this window — automatically, or on ⌘⇧V — and ' +
      'streams answers into the HUD. On this desktop the HUD is visible to screen sharing (' + README_HIDING + ').',
  },
};

// Capture stealth: the HUD starts excluded from capture, as far as the desktop can exclude it.
// Whether it can is known once native code has answered a request for stealth (its answer is
// whether capture still sees the HUD): null until then, and until then the page promises nothing.
let hudCapturable = false;
let captureExclusion = null;

// Click-through: whether it is on; the last ignore state native code accepted (null: none yet);
// the window's scale factor while the hover test can run; the tick in flight; the tick count; the
// poll timer. `generation` changes at every turn on and off, so a tick still awaiting native
// answers when click-through ends never applies what it measured.
const clickThrough = { on: false, accepted: null, sf: null, busy: false, ticks: 0, timer: null, generation: 0 };
let resizeInitLogged = false;
let dragFailTimer = null;

function windowApi() {
  const b = nativeBridge();
  return b && b.window ? b.window : null;
}

function isModifier(e) {
  return e.metaKey || e.ctrlKey;
}

// ---- hot keys and lock-down ----

function onHotKey(e) {
  if (!isModifier(e) || !e.shiftKey) return;
  const key = String(e.key).toLowerCase();
  if (key === 'l') {
    e.preventDefault();
    callFeature('publishLogsDump');
  } else if (key === 'v') {
    e.preventDefault();
    toggleCaptureStealth().catch(() => {});
  }
}

function isDevToolsKey(e) {
  const key = String(e.key).toLowerCase();
  if (e.key === 'F12') return true;
  if (isModifier(e) && e.shiftKey && (key === 'i' || key === 'j' || key === 'c')) return true;
  if (e.altKey && e.metaKey && key === 'i') return true;
  return isModifier(e) && !e.shiftKey && key === 'u';
}

function lockDownDevTools() {
  window.addEventListener('contextmenu', (e) => e.preventDefault(), true);
  window.addEventListener('keydown', (e) => {
    if (!isDevToolsKey(e)) return;
    e.preventDefault();
    e.stopPropagation();
  }, true);
}

// ---- capture stealth ----

async function hudSetCapturable(on) {
  try {
    const result = await invokeNative('set_capturable', { capturable: !!on });
    hudCapturable = !!on;
    pushLog('evt', on ? 'capturable=VISIBLE' : 'capturable=STEALTH');
    if (!on) learnCaptureExclusion(result === false);
    return result;
  } catch (e) {
    console.error('set_capturable failed', e);
    throw e;
  }
}

function learnCaptureExclusion(inForce) {
  if (inForce === captureExclusion) return;
  captureExclusion = inForce;
  if (!inForce) pushLog('stealth', 'capture exclusion is not in force on this desktop — the HUD is visible to screen sharing');
  paintCaptureTexts();
}

async function toggleCaptureStealth() {
  await hudSetCapturable(!hudCapturable);
  paintStealthButton();
}

function captureTexts() {
  return captureExclusion === true ? CAPTURE_TEXTS.hidden : CAPTURE_TEXTS.visible;
}

function paintStealthButton() {
  const btn = byId('stealthBtnProxy');
  if (!btn) return;
  const state = hudCapturable ? 'off' : 'on';
  btn.dataset.state = state;
  btn.textContent = '👁 stealth ' + state;
  btn.classList.toggle('active', state === 'on');
  btn.dataset.tip = keysText(captureTexts().tips[state]);
}

// Every text of the page that speaks of screen sharing, in the form this desktop makes true.
function paintCaptureTexts() {
  const texts = captureTexts();
  paintStealthButton();
  const hint = byId('stealthRowHint');
  if (hint) {
    const [before, shortcut, after] = texts.hint;
    const code = document.createElement('code');
    code.textContent = keysText(shortcut);
    hint.replaceChildren(before, code, after);
  }
  const tagline = document.querySelector('.signin-tagline');
  if (tagline) tagline.textContent = texts.tagline;
  const picker = document.querySelector('.vision-picker-desc');
  if (picker) picker.textContent = keysText(texts.picker);
}

// The HUD starts in stealth; asking for it again tells the page whether this desktop carries it
// out, and brings a reloaded page and the windows back to the same state. Not a change the person
// made, so it is not logged as one.
async function assertStealthAtStart() {
  if (!hasNativeBridge()) return;
  try {
    const result = await invokeNative('set_capturable', { capturable: false });
    hudCapturable = false;
    learnCaptureExclusion(result === false);
    paintStealthButton();
  } catch (e) {
    pushLog('stealth', 'stealth at start not confirmed', String(e));
  }
}

// ---- dragging ----

function startWindowDrag() {
  const api = windowApi();
  if (api && typeof api.startDragging === 'function') return { path: 'window.startDragging', done: api.startDragging() };
  return { path: 'plugin:window|start_dragging', done: invokeNative('plugin:window|start_dragging') };
}

function showDragFailure(message) {
  let strip = byId('dragFailStrip');
  if (!strip) {
    strip = document.createElement('div');
    strip.id = 'dragFailStrip';
    strip.className = 'drag-fail';
    document.body.appendChild(strip);
  }
  strip.textContent = 'DRAG FAIL · ' + message;
  strip.hidden = false;
  clearTimeout(dragFailTimer);
  dragFailTimer = setTimeout(() => { strip.hidden = true; }, DRAG_FAIL_MS);
}

// Only an element marked as a drag region itself starts a drag: a button inside the title bar, or
// the card on a full-window screen, keeps its clicks (their icons and labels take no pointer events,
// so a press lands on the button).
function onDragMouseDown(e) {
  if (e.button !== 0) return;
  const target = e.target instanceof Element ? e.target : null;
  if (!target || !target.hasAttribute('data-drag-region')) return;
  const { path, done } = startWindowDrag();
  pushLog('evt', 'drag via ' + path);
  Promise.resolve(done).catch((err) => {
    const message = err && err.message ? err.message : String(err);
    pushLog('error', 'drag failed:', message);
    showDragFailure(message);
  });
}

// ---- resizing ----

function startResize(direction) {
  const api = windowApi();
  if (api && typeof api.startResizeDragging === 'function') return api.startResizeDragging(direction);
  return invokeNative('plugin:window|start_resize_dragging', { value: direction });
}

function onResizeHandleDown(e) {
  if (e.button !== 0) return;
  e.preventDefault();
  e.stopPropagation();
  const dir = e.currentTarget.dataset.resizeDir;
  pushLog('resize-md', dir);
  Promise.resolve(startResize(dir)).then(
    () => pushLog('resize-ok', dir),
    (err) => pushLog('warn', 'startResizeDragging failed', { dir, e: String(err) }),
  );
}

function wireResize() {
  const grip = byId('resizeGrip');
  if (grip) {
    grip.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      e.stopPropagation();
      Promise.resolve(startResize('SouthEast')).catch((err) => pushLog('error', 'resize failed', err));
    });
  }
  const handles = document.querySelectorAll('.resize-handle[data-resize-dir]');
  for (const h of handles) h.addEventListener('mousedown', onResizeHandleDown);
  if (!resizeInitLogged) {
    resizeInitLogged = true;
    pushLog('resize-init', { handles: handles.length });
  }
}

// ---- click-through ----

// The union of the boxes that stay clickable (CSS pixels); null when none of them is displayed.
function chromeUnion() {
  let box = null;
  for (const el of [byId('titlebar'), byId('quickControls'), byId('billingBanner')]) {
    if (!el) continue;
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) continue;
    box = box
      ? { left: Math.min(box.left, r.left), top: Math.min(box.top, r.top),
          right: Math.max(box.right, r.right), bottom: Math.max(box.bottom, r.bottom) }
      : { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  }
  return box;
}

// Whether the cursor (physical pixels) is over the chrome of a window at `win` (physical pixels)
// with scale `sf`, with a buffer of CT_BUFFER_PX CSS pixels around it.
function cursorOverChrome(cursor, win, sf, chrome) {
  const b = CT_BUFFER_PX * sf;
  const [cx, cy] = cursor;
  return win.x + chrome.left * sf - b <= cx && cx <= win.x + chrome.right * sf + b &&
    win.y + chrome.top * sf - b <= cy && cy <= win.y + chrome.bottom * sf + b;
}

async function applyClickThrough(ignore, context, forced) {
  if (!forced && ignore === clickThrough.accepted) return;
  const previous = clickThrough.accepted;
  try {
    const native = await invokeNative('set_click_through', { enabled: ignore });
    clickThrough.accepted = ignore;
    if (ignore !== previous) {
      pushLog('evt', ignore ? 'click-through → pass-through' : 'click-through → interactive', { ...context, native });
    }
  } catch (e) {
    clickThrough.accepted = previous;
    pushLog('warn', 'set_click_through failed — retrying next tick', e);
  }
}

async function clickThroughTick() {
  if (clickThrough.busy) return;
  clickThrough.busy = true;
  const generation = clickThrough.generation;
  const current = () => clickThrough.on && clickThrough.generation === generation;
  clickThrough.ticks += 1;
  const forced = clickThrough.ticks % CT_REASSERT_EVERY === 0;
  try {
    const sf = clickThrough.sf;
    if (sf === null) {
      await applyClickThrough(false, {}, false);
      return;
    }
    const cursor = await invokeNative('cursor_position');
    const win = await windowApi().outerPosition();
    if (!current()) return;
    const chrome = chromeUnion();
    if (!chrome) {
      pushLog('warn', 'click-through: no visible chrome — forcing interactive');
      await applyClickThrough(false, { cursor, win, sf }, true);
      return;
    }
    const over = cursorOverChrome(cursor, win, sf, chrome);
    await applyClickThrough(!over, { cursor, win, sf, chrome, buffer: CT_BUFFER_PX, over }, forced);
  } catch (e) {
    if (!current()) return;
    pushLog('warn', 'click-through tick failed — falling back to interactive');
    await applyClickThrough(false, { error: String(e) }, true);
  } finally {
    if (clickThrough.generation === generation) clickThrough.busy = false;
  }
}

function paintClickThroughButton() {
  const btn = byId('clickThroughBtn');
  if (btn) btn.dataset.state = clickThrough.on ? 'on' : 'off';
}

async function enableClickThrough() {
  clickThrough.on = true;
  clickThrough.generation += 1;
  paintClickThroughButton();
  hideSynthCursor();
  clickThrough.sf = null;
  try {
    const api = windowApi();
    const sf = api ? Number(await api.scaleFactor()) : NaN;
    if (Number.isFinite(sf) && sf > 0) clickThrough.sf = sf;
    const chrome = chromeUnion();
    pushLog('evt', 'click-through enabled', { sf: clickThrough.sf, buffer: CT_BUFFER_PX, chrome });
    if (!chrome) {
      pushLog('warn', 'click-through: no visible chrome — hover test cannot match, forcing interactive');
      clickThrough.sf = null;
    }
  } catch (e) {
    pushLog('warn', 'click-through: could not measure toolbar', e);
    clickThrough.sf = null;
  }
  if (!clickThrough.on) return;
  if (clickThrough.timer === null) clickThrough.timer = setInterval(clickThroughTick, CT_POLL_MS);
  clickThroughTick();
}

// Ends click-through. From the toolbar the pill is closed too (disable_click_through); when the pill
// itself turned it off natively, the HUD only needs its interactive state re-applied.
function disableClickThrough(fromPill) {
  clickThrough.on = false;
  clickThrough.generation += 1;
  if (clickThrough.timer !== null) clearInterval(clickThrough.timer);
  clickThrough.timer = null;
  clickThrough.sf = null;
  clickThrough.accepted = null;
  clickThrough.busy = false;
  clickThrough.ticks = 0;
  paintClickThroughButton();
  if (fromPill) return applyClickThrough(false, {}, true);
  return invokeNative('disable_click_through').then(
    () => { clickThrough.accepted = false; },
    (e) => pushLog('warn', 'disable_click_through failed', e),
  );
}

function onClickThroughDisabled() {
  if (!clickThrough.on) return;
  pushLog('evt', 'click-through disabled by layer-toggle window');
  disableClickThrough(true);
}

// ---- drawn cursor ----

function showSynthCursor(c, shown) {
  c.style.opacity = shown ? '1' : '0';
  c.style.visibility = shown ? 'visible' : 'hidden';
}

function hideSynthCursor() {
  const c = byId('synthCursor');
  if (c) showSynthCursor(c, false);
}

function moveSynthCursor(e) {
  const c = byId('synthCursor');
  if (!c) return;
  c.style.transform = 'translate(' + e.clientX + 'px, ' + e.clientY + 'px)';
  showSynthCursor(c, !clickThrough.on);
}

function wireSynthCursor() {
  const hud = byId('hud');
  if (!hud) return;
  hud.addEventListener('mousemove', moveSynthCursor);
  hud.addEventListener('mouseleave', hideSynthCursor);
  window.addEventListener('blur', hideSynthCursor);
}

// ---- hide and quit ----

async function hideHud() {
  if (hasNativeBridge()) {
    try {
      await invokeNative('set_desktop_restore', { show: true });
    } catch (_) {
      // the restore link is a convenience
    }
    try {
      await invokeNative('hide_all_windows');
    } catch (e) {
      pushLog('error', 'hide failed', e);
    }
    return;
  }
  pushLog('warn', 'hide is not available outside the app');
}

function quitApp(fromId) {
  if (fromId) pushLog('evt', 'quit from ' + fromId);
  invokeNative('quit_app').catch((e) => pushLog('error', 'quit_app failed', e));
}

function wireButtons() {
  const stealth = byId('stealthBtnProxy');
  if (stealth) stealth.addEventListener('click', () => { toggleCaptureStealth().catch(() => {}); });
  const ct = byId('clickThroughBtn');
  if (ct) ct.addEventListener('click', () => (clickThrough.on ? disableClickThrough(false) : enableClickThrough()));
  const hide = byId('hideBtn');
  if (hide) hide.addEventListener('click', hideHud);
  const quit = byId('quitBtn');
  if (quit) quit.addEventListener('click', () => quitApp(null));
  for (const id of ['signInQuitBtn', 'syscheckQuitBtn']) {
    const btn = byId(id);
    if (btn) btn.addEventListener('click', () => quitApp(id));
  }
}

registerStartup('window control', () => {
  window.addEventListener('keydown', onHotKey);
  lockDownDevTools();
  paintCaptureTexts();
  assertStealthAtStart();
  document.addEventListener('mousedown', onDragMouseDown);
  wireButtons();
  wireResize();
  wireSynthCursor();
  const b = nativeBridge();
  if (b && b.event) b.event.listen('click-through-disabled', onClickThroughDisabled).catch(() => {});
});
