// The controls that steer the engine and the capture: answer source (mode), speech language, turbo,
// the microphone and system-audio mutes, the Answer button, the conversation reset, the replay of
// these on every socket open, the settings panel and the page's main keys. Each control speaks to
// the engine on the display socket; the mutes also reach the daemon, since only the daemon
// actually silences a channel.

const MODES = ['interview', 'both', 'kb', 'general'];
const LANGS = ['en-US', 'multi', 'en-IN'];
const ANSWER_EMPTY_FLASH_MS = 600;

let currentMode = 'interview';
let currentLang = 'en-US';
let turboOn = false;
let micMuted = true;
let sysMuted = false;
let answerFlashTimer = null;

// A button's label span, made when the markup has none; text outside it (an old label) goes.
function buttonLabel(btn) {
  let label = btn.querySelector('.btn-label');
  if (label) return label;
  for (const n of [...btn.childNodes]) if (n.nodeType === Node.TEXT_NODE) n.remove();
  label = document.createElement('span');
  label.className = 'btn-label';
  btn.appendChild(label);
  return label;
}

function svgPaths(ds) {
  return ds.map((d) => {
    const p = document.createElementNS(SVG_NS, 'path');
    p.setAttribute('d', d);
    return p;
  });
}

// The slashed and the plain microphone differ in shape, not only in colour.
const MIC_MUTED_PATHS = ['M2 2l20 20', 'M18.9 13.5A7 7 0 0 0 19 12v-2', 'M5 10v2a7 7 0 0 0 12 5', 'M15 9.3V5a3 3 0 0 0-5.7-1.3',
  'M9 9v3a3 3 0 0 0 5.1 2.1', 'M12 19v3'];
const MIC_ON_PATHS = ['M12 2a3 3 0 0 0-3 3v7a3 3 0 0 0 6 0V5a3 3 0 0 0-3-3z', 'M19 10v2a7 7 0 0 1-14 0v-2', 'M12 19v3'];

// ---- mode, language, turbo ----

function markOption(groupId, attr, value) {
  const group = byId(groupId);
  if (!group) return;
  for (const b of group.querySelectorAll('[data-' + attr + ']')) b.classList.toggle('active', b.dataset[attr] === value);
}

function setMode(mode) {
  if (!MODES.includes(mode)) return;
  currentMode = mode;
  writePref('hud-mode', mode);
  markOption('modeGroup', 'mode', mode);
  sendCtrl({ type: 'mode', value: mode });
}

function setLang(lang) {
  if (!LANGS.includes(lang)) return;
  currentLang = lang;
  writePref('hud-lang', lang);
  markOption('langGroup', 'lang', lang);
  sendCtrl({ type: 'lang', value: lang });
}

// The engine's word on turbo; the page never assumes its own press went through.
function setTurboState(on, reason) {
  turboOn = on === true;
  const btn = byId('turboBtn');
  if (btn) {
    buttonLabel(btn).textContent = turboOn ? 'On' : 'Off';
    btn.classList.toggle('active', turboOn);
    if (reason) btn.dataset.tip = 'TURBO — ' + reason;
  }
  pushLog('evt', 'turbo →', turboOn ? 'on' : 'off', reason || '');
}

// ---- mutes ----

function paintMicButton() {
  const btn = byId('muteBtn');
  if (!btn) return;
  buttonLabel(btn).textContent = 'Mic';
  const icon = btn.querySelector('.btn-icon');
  if (icon) icon.replaceChildren(...svgPaths(micMuted ? MIC_MUTED_PATHS : MIC_ON_PATHS));
  btn.dataset.tip = micMuted ? 'Mic OFF — your voice isn\'t captured. Click to turn on (M).'
    : 'Mic ON — your voice is captured/transcribed. Click to turn off (M).';
  btn.classList.toggle('muted', micMuted);
  btn.classList.toggle('hot', !micMuted);
}

function paintSysButton() {
  const btn = byId('sysBtn');
  if (!btn) return;
  buttonLabel(btn).textContent = sysMuted ? 'Sys PAUSED' : 'Sys Audio';
  btn.dataset.tip = sysMuted ? 'System audio PAUSED — interviewer\'s voice not captured. Click to resume.'
    : 'System audio ON — capturing the interviewer\'s voice. Click to pause.';
  btn.classList.toggle('muted', sysMuted);
  btn.classList.toggle('hot', !sysMuted);
}

// The engine keeps the last intent per channel and re-sends it to the daemon, so the channel is
// always explicit; only the daemon actually silences it.
function tellMute(channel, muted) {
  sendCtrl({ type: 'mute', channel, value: muted });
  applyDaemonMute(channel, muted, 'user');
}

// `uiOnly` paints and stores without telling the engine or the daemon.
function setMute(v, opts = {}) {
  micMuted = v === true;
  writePref('hud-mic-muted', micMuted ? '1' : '0');
  paintMicButton();
  if (!opts.uiOnly) tellMute(0, micMuted);
}

const SYS_MUTED_TEXT = 'System audio is PAUSED — the interviewer is not being transcribed.';

// A paused system-audio channel leaves the engine nothing of the other party while everything
// else looks healthy, so a live session shows the pause with its one-click undo.
function showSysMutedBanner() {
  showBillingBanner({ reason: 'sys_audio_muted', severity: 'warn', text: SYS_MUTED_TEXT, cta: 'Resume',
    onClick: resumeSysAudio });
}

// Only a live session has system audio to resume: an unmute sent off a session would reach the
// daemon and be replayed by the engine onto the next one.
function resumeSysAudio() {
  if (isLiveState(shared.sessionState)) setSysMute(false);
  else hideBillingBannerIfReason('sys_audio_muted');
}

function setSysMute(v, opts = {}) {
  sysMuted = v === true;
  writePref('hud-sys-muted', sysMuted ? '1' : '0');
  paintSysButton();
  if (opts.uiOnly) return;
  tellMute(1, sysMuted);
  if (!isLiveState(shared.sessionState)) return;
  if (sysMuted) showSysMutedBanner();
  else hideBillingBannerIfReason('sys_audio_muted');
}

function applyDaemonMute(channel, on, source) {
  if (!hasNativeBridge()) return;
  const what = 'daemon mute ch' + channel + '=' + on + ' (' + source + ')';
  invokeNative('sidecar_control', { payload: { cmd: 'mute', channel, on } })
    .then(() => pushLog('evt', what))
    .catch((e) => pushLog('warn', what + ' did NOT reach the daemon — intent pending until it attaches', String(e)));
}

// Every session starts with the system audio on and the microphone off, and both are told. Off a
// session only the buttons change: a mute sent now would be replayed by the engine onto the next
// session.
function applyCaptureSessionState(live) {
  if (live) {
    setSysMute(false);
    setMute(true);
  } else {
    callFeature('stopAutoMode');
    setSysMute(true, { uiOnly: true });
    setMute(true, { uiOnly: true });
    // the pause warning and its Resume belong to the session that ended
    hideBillingBannerIfReason('sys_audio_muted');
  }
  for (const id of ['sysBtn', 'muteBtn', 'visionBtn']) {
    const btn = byId(id);
    if (btn) btn.disabled = !live;
  }
}

// ---- Answer, reset, context length ----

function flashAnswerEmpty(btn) {
  btn.classList.remove('answer-empty');
  void btn.offsetWidth; // a fresh layout restarts the animation
  btn.classList.add('answer-empty');
  if (answerFlashTimer !== null) clearTimeout(answerFlashTimer);
  answerFlashTimer = setTimeout(() => {
    answerFlashTimer = null;
    btn.classList.remove('answer-empty');
  }, ANSWER_EMPTY_FLASH_MS);
}

function onAnswerClick() {
  const pane = byId('transcriptPane');
  if (pane && pane.querySelector('.transcript-entry.interim')) {
    pushLog('answer', 'toolbar → force_send (speech in flight)');
    sendCtrl({ type: 'force_send' });
    return;
  }
  // with the pane newest first, the first entry of the other party is their latest question; a
  // force_send would land on the engine's empty buffer and be ignored
  const entry = pane && pane.querySelector('.transcript-entry.buyer:not(.interim)');
  if (entry) {
    const question = (entry.querySelector('.txt')?.textContent ?? '').trim();
    pushLog('answer', 'toolbar → re_answer (buffer would be empty)', { q_len: question.length });
    sendCtrl({ type: 're_answer', question });
    return;
  }
  pushLog('answer', 'toolbar → nothing to answer (no interim, no INT entry)');
  const btn = byId('answerBtn');
  if (btn) flashAnswerEmpty(btn);
}

function onResetClick() {
  if (!sendCtrl({ type: 'reset_context' })) updateCtxLen(0);
}

// The engine's history holds question and answer pairs.
function updateCtxLen(n) {
  const turns = Math.floor((Number.isFinite(n) ? n : 0) / 2);
  const el = byId('ctxLen');
  if (el) el.textContent = '(' + turns + ')';
}

// After a reconnect the engine's session matches the HUD again. The system-audio mute is not
// replayed: the engine re-sends the daemon's mutes itself.
function replaySessionState() {
  sendCtrl({ type: 'mode', value: currentMode });
  sendCtrl({ type: 'lang', value: currentLang });
  sendCtrl({ type: 'mute', channel: 0, value: micMuted });
}

// ---- settings panel ----

function settingsOpen() {
  const panel = byId('settingsPanel');
  return !!panel && !panel.hidden;
}

function setSettingsOpen(open) {
  const panel = byId('settingsPanel');
  if (panel) panel.hidden = !open;
}

function showSettingsTab(tab) {
  for (const t of document.querySelectorAll('.settings-tab[data-tab]')) t.classList.toggle('active', t.dataset.tab === tab);
  for (const p of document.querySelectorAll('.settings-pane[data-pane]')) p.hidden = p.dataset.pane !== tab;
}

function onDocumentClickForSettings(ev) {
  if (!settingsOpen()) return;
  const target = ev.target instanceof Element ? ev.target : null;
  if (target && (target.closest('#settingsPanel') || target.closest('#settingsBtn'))) return;
  setSettingsOpen(false);
}

// ---- keys ----

function isTextEntry(el) {
  return el instanceof Element && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA');
}

function onControlKey(ev) {
  if (ev.repeat || isTextEntry(ev.target)) return;
  const modified = ev.ctrlKey || ev.metaKey || ev.altKey || ev.shiftKey;
  if (ev.key === ' ') {
    // with the glance reader on, a bare Space pauses it instead of asking for an answer
    if (!modified && callFeature('toggleSkimPaused') === true) ev.preventDefault();
    else if (sendCtrl({ type: 'force_send' })) ev.preventDefault();
    return;
  }
  if ((ev.key === 'm' || ev.key === 'M') && !ev.ctrlKey && !ev.metaKey && !ev.altKey) {
    const btn = byId('muteBtn');
    if (!btn || btn.disabled) return;
    setMute(!micMuted);
    ev.preventDefault();
    return;
  }
  if (ev.key === ',' && (ev.metaKey || ev.ctrlKey)) {
    setSettingsOpen(!settingsOpen());
    ev.preventDefault();
  }
}

function onOptionClick(groupId, attr, set) {
  const group = byId(groupId);
  if (!group) return;
  group.addEventListener('click', (ev) => {
    const b = ev.target instanceof Element ? ev.target.closest('[data-' + attr + ']') : null;
    if (b && group.contains(b)) set(b.dataset[attr]);
  });
}

function onClick(id, handler) {
  const el = byId(id);
  if (el) el.addEventListener('click', handler);
}

registerStartup('session controls', () => {
  currentMode = readPref('hud-mode');
  currentLang = readPref('hud-lang');
  micMuted = readPref('hud-mic-muted') !== '0';
  sysMuted = readPref('hud-sys-muted') === '1';
  markOption('modeGroup', 'mode', currentMode);
  markOption('langGroup', 'lang', currentLang);
  onOptionClick('modeGroup', 'mode', setMode);
  onOptionClick('langGroup', 'lang', setLang);
  onClick('turboBtn', () => sendCtrl({ type: 'turbo', value: !turboOn }));
  onClick('muteBtn', () => setMute(!micMuted));
  onClick('sysBtn', () => setSysMute(!sysMuted));
  onClick('answerBtn', onAnswerClick);
  onClick('resetBtnProxy', onResetClick);
  onClick('settingsBtn', (ev) => {
    ev.stopPropagation();
    setSettingsOpen(!settingsOpen());
  });
  onClick('settingsCloseBtn', () => setSettingsOpen(false));
  document.addEventListener('click', (ev) => {
    const tab = ev.target instanceof Element ? ev.target.closest('.settings-tab[data-tab]') : null;
    if (tab) showSettingsTab(tab.dataset.tab);
  });
  document.addEventListener('click', onDocumentClickForSettings);
  document.addEventListener('keydown', onControlKey);
  // no session yet: both buttons muted and disabled before the socket can open
  applyCaptureSessionState(false);
});
