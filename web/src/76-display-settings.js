// How the HUD looks and where it sits: paint speed, the Dock preference, the snap under the camera,
// text scale by viewing distance (manual or measured by the camera), opacity, the display sliders,
// clearing the answer area and the divider between the transcript pane and the answers. Values from
// storage, sliders and the camera are validated before they reach a style property.

const SPEED_CYCLE = { fast: 'med', med: 'slow', slow: 'fast' };
const DISTANCE_MIN_CM = 40;
const DISTANCE_MAX_CM = 80;
const DISTANCE_SCALE_CM = 50;
const AUTO_DISTANCE_MS = 5000;
const EYELINE_FIRST_SNAP_MS = 400;
const PANE_SPLIT_DEFAULT = 0.263;
const PANE_SPLIT_MIN = 0.15;
const PANE_SPLIT_MAX = 0.85;
const TRANSPARENT_BELOW_PCT = 40;

// The display sliders: the element ids, the stored key, the step values are rounded to, the
// accepted range, and how a value becomes the style property and the label.
const DISPLAY_SLIDERS = [
  { slider: 'skimSizeSlider', label: 'skimSizeLabel', key: 'hud-skim-size', step: 10, min: 70, max: 180,
    prop: '--skim-scale', css: (v) => (v / 100).toFixed(2), text: (v) => v + '%' },
  { slider: 'skimHeightSlider', label: 'skimHeightLabel', key: 'hud-skim-height', step: 10, min: 40, max: 200,
    prop: '--skim-height', css: (v) => v + 'px', text: (v) => v + 'px' },
  { slider: 'textWeightSlider', label: 'textWeightLabel', key: 'hud-text-weight', step: 50, min: 300, max: 800,
    prop: '--hud-text-weight', css: (v) => String(v), text: (v) => String(v) },
];

const autoDistance = { on: false, timer: null, measuring: false };
let dockVisible = false;
const paneDrag = { active: false, startX: 0, startFrac: PANE_SPLIT_DEFAULT };

function clampNumber(v, lo, hi) {
  return Math.min(hi, Math.max(lo, v));
}

function settingsText(id, text) {
  const el = byId(id);
  if (el) el.textContent = text;
}

// ---- speed ----

function cycleSpeed() {
  const btn = byId('speedBtn');
  const mode = btn && SPEED_CYCLE[btn.dataset.mode] ? btn.dataset.mode : 'slow';
  setSpeed(SPEED_CYCLE[mode]);
}

// ---- Dock preference ----

function paintDock(show) {
  const btn = byId('dockBtn');
  if (!btn) return;
  btn.textContent = show ? 'Visible' : 'Hidden';
  btn.classList.toggle('active', show);
}

async function setDockVisible(show) {
  dockVisible = show;
  writePref('hud-dock', show ? '1' : '0');
  paintDock(show);
  try {
    await invokeNative('toggle_dock_icon', { show });
    pushLog('evt', 'dock icon →', show ? 'visible' : 'hidden');
  } catch (e) {
    pushLog('error', 'toggle_dock_icon failed', e);
  }
}

// ---- snap under the camera ----

async function snapUnderCamera() {
  try {
    const at = await invokeNative('align_hud_to_eyeline');
    const [x, y] = Array.isArray(at) ? at : [];
    pushLog('evt', 'HUD aligned to eyeline @ ' + fieldText(x) + ',' + fieldText(y));
    writePref('hud-eyeline-aligned', '1');
  } catch (e) {
    pushLog('warn', 'align_hud_to_eyeline failed', e);
  }
}

// ---- viewing distance ----

function applyDistance(cm) {
  const rounded = Math.round(cm);
  document.documentElement.style.setProperty('--hud-font-scale', String(cm / DISTANCE_SCALE_CM));
  settingsText('distanceLabel', rounded + ' cm');
  const slider = byId('distanceSlider');
  if (slider) slider.value = String(rounded);
}

function setDistanceManual(cm) {
  const n = Number(cm);
  if (!Number.isFinite(n)) return;
  const d = clampNumber(Math.round(n), DISTANCE_MIN_CM, DISTANCE_MAX_CM);
  writePref('hud-distance-cm', String(d));
  applyDistance(d);
}

function distanceErrorBadge(error) {
  const text = String(error);
  if (text.includes('no_face')) return 'auto: no face';
  if (text.includes('no_pupils')) return 'auto: eyes hidden';
  if (text.startsWith('out_of_band')) return 'auto: …';
  return 'auto: —';
}

// The camera is never opened while a session is live.
async function measureDistance() {
  if (!autoDistance.on || shared.sessionState !== 'idle' || autoDistance.measuring) return;
  autoDistance.measuring = true;
  try {
    const cm = await invokeNative('measure_viewing_distance_cm');
    if (!autoDistance.on) return;
    if (typeof cm === 'number' && cm >= DISTANCE_MIN_CM && cm <= DISTANCE_MAX_CM) {
      applyDistance(cm);
      settingsText('autoDistanceBadge', 'auto: ' + Math.round(cm) + 'cm');
    }
  } catch (e) {
    if (autoDistance.on) settingsText('autoDistanceBadge', distanceErrorBadge(e));
  } finally {
    autoDistance.measuring = false;
  }
}

function paintAutoDistance() {
  const btn = byId('autoDistanceBtn');
  if (!btn) return;
  btn.textContent = autoDistance.on ? '🎥 auto-scale on' : '🎥 auto-scale off';
  btn.classList.toggle('active', autoDistance.on);
}

function setAutoDistance(on) {
  autoDistance.on = on;
  writePref('hud-auto-distance', on ? '1' : '0');
  paintAutoDistance();
  if (autoDistance.timer !== null) clearInterval(autoDistance.timer);
  autoDistance.timer = null;
  if (!on) {
    settingsText('autoDistanceBadge', '');
    return;
  }
  measureDistance();
  autoDistance.timer = setInterval(measureDistance, AUTO_DISTANCE_MS);
}

// ---- opacity ----

function setOpacity(pct) {
  const n = Number(pct);
  if (!Number.isFinite(n)) return;
  const p = clampNumber(Math.round(n), 0, 100);
  const alpha = (p / 100).toFixed(2);
  const hud = byId('hud');
  if (hud) hud.style.setProperty('--hud-bg-alpha', alpha);
  const slider = byId('opacitySlider');
  if (slider) slider.value = String(p);
  settingsText('opacityLabel', p + '%');
  document.body.classList.toggle('hud-transparent', p < TRANSPARENT_BELOW_PCT);
  writePref('hud-opacity', String(p));
  callFeature('relayHudOpacity', alpha);
}

// ---- display sliders ----

function setDisplaySlider(spec, value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return;
  const v = clampNumber(Math.round(n / spec.step) * spec.step, spec.min, spec.max);
  const hud = byId('hud');
  if (hud) hud.style.setProperty(spec.prop, spec.css(v));
  const slider = byId(spec.slider);
  if (slider) slider.value = String(v);
  settingsText(spec.label, spec.text(v));
  writePref(spec.key, String(v));
}

// ---- clear window ----

function clearWindow() {
  clearStream();
  callFeature('skimOnStreamCleared');
  pushLog('evt', 'stream cleared');
}

// ---- pane divider ----

function paneSplitInEffect() {
  const split = byId('contentSplit');
  const inline = split ? parseFloat(split.style.getPropertyValue('--pane-split')) : NaN;
  if (Number.isFinite(inline)) return inline / 100;
  const stored = readPref('hud-pane-split');
  return typeof stored === 'number' ? stored / 100 : PANE_SPLIT_DEFAULT;
}

function setPaneSplit(fraction) {
  const split = byId('contentSplit');
  if (split) split.style.setProperty('--pane-split', (fraction * 100).toFixed(1) + '%');
}

function onDividerDown(e) {
  if (e.button !== 0) return;
  e.preventDefault();
  paneDrag.active = true;
  paneDrag.startX = e.clientX;
  paneDrag.startFrac = paneSplitInEffect();
  e.currentTarget.classList.add('dragging');
  document.body.style.userSelect = 'none';
}

function onDividerMove(e) {
  if (!paneDrag.active) return;
  const split = byId('contentSplit');
  const width = split ? split.getBoundingClientRect().width : 0;
  if (width <= 0) return;
  const frac = paneDrag.startFrac + (e.clientX - paneDrag.startX) / width;
  setPaneSplit(clampNumber(frac, PANE_SPLIT_MIN, PANE_SPLIT_MAX));
}

function onDividerUp() {
  if (!paneDrag.active) return;
  paneDrag.active = false;
  const divider = byId('contentDivider');
  if (divider) divider.classList.remove('dragging');
  document.body.style.userSelect = '';
  const split = byId('contentSplit');
  const value = split ? split.style.getPropertyValue('--pane-split').trim() : '';
  if (value) writePref('hud-pane-split', value);
}

// ---- wiring ----

function settingsInput(id, handler) {
  const el = byId(id);
  if (el) el.addEventListener('input', () => handler(el.value));
}

function settingsClick(id, handler) {
  const el = byId(id);
  if (el) el.addEventListener('click', handler);
}

// Windows and Linux have a taskbar where macOS has the Dock. On Linux the setting lists the HUD in
// the taskbar and the window switcher (native code sets the window's skip-taskbar state).
function bootDock() {
  if (DESKTOP === 'windows') {
    settingsText('dockRowLabel', 'Show in taskbar');
    settingsText('dockRowHint', 'Off = Velmora stays out of sight. On = shows like a normal app you can Alt-Tab to.');
  } else if (DESKTOP === 'linux') {
    settingsText('dockRowLabel', 'Show in taskbar');
    settingsText('dockRowHint', 'Off = Velmora stays off the taskbar and the window switcher. On = listed there like a normal app you can Alt-Tab to.');
  }
  if (readPref('hud-dock') === true) setDockVisible(true);
  else paintDock(false);
}

// The page's own shortcut hints (tool tips, the settings' <code> keys) in the keys of this desktop.
function bootShortcutTexts() {
  for (const el of document.querySelectorAll('[data-tip*="⌘"]')) el.dataset.tip = keysText(el.dataset.tip);
  for (const el of document.querySelectorAll('code')) {
    if (el.textContent.includes('⌘')) el.textContent = keysText(el.textContent);
  }
}

registerStartup('display settings', () => {
  settingsClick('speedBtn', cycleSpeed);
  settingsClick('dockBtn', () => setDockVisible(!dockVisible));
  bootDock();
  bootShortcutTexts();
  settingsClick('alignEyelineBtn', snapUnderCamera);
  if (readPref('hud-eyeline-aligned') !== true) setTimeout(snapUnderCamera, EYELINE_FIRST_SNAP_MS);

  applyDistance(readPref('hud-distance-cm'));
  settingsInput('distanceSlider', (v) => {
    if (autoDistance.on) setAutoDistance(false);
    setDistanceManual(v);
  });
  settingsClick('autoDistanceBtn', () => setAutoDistance(!autoDistance.on));
  if (readPref('hud-auto-distance') === true) setAutoDistance(true);
  else paintAutoDistance();

  setOpacity(readPref('hud-opacity'));
  settingsInput('opacitySlider', setOpacity);
  for (const spec of DISPLAY_SLIDERS) {
    setDisplaySlider(spec, readPref(spec.key));
    settingsInput(spec.slider, (v) => setDisplaySlider(spec, v));
  }
  settingsClick('clearStreamBtn', clearWindow);

  const stored = readPref('hud-pane-split');
  if (typeof stored === 'number') setPaneSplit(stored / 100);
  const divider = byId('contentDivider');
  if (divider) divider.addEventListener('mousedown', onDividerDown);
  window.addEventListener('mousemove', onDividerMove);
  window.addEventListener('mouseup', onDividerUp);
});
