// The page's preferences and markers in local storage. This table is the one list of keys the
// front end uses; each key parses its stored text and falls back to its default when the value is
// absent, invalid, or storage fails.

function prefOneOf(values) {
  return (raw) => (values.includes(raw) ? raw : undefined);
}

function prefIntRange(lo, hi) {
  return (raw) => {
    if (raw === null || !/^\s*-?\d+(\.\d+)?\s*$/.test(raw)) return undefined;
    const n = Number(raw);
    return n >= lo && n <= hi ? n : undefined;
  };
}

function prefNonNegative(raw) {
  if (raw === null || !/^\s*\d+(\.\d+)?\s*$/.test(raw)) return undefined;
  return Number(raw);
}

// A stored delay that is not a positive number switches its feature off (0).
function prefDelayOrOff(raw) {
  if (raw === null) return undefined;
  const n = raw.trim() === '' ? NaN : Number(raw);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

function prefSwitch(onValue) {
  return (raw) => (raw === null ? undefined : raw === onValue);
}

function prefSwitchOffBy(offValue) {
  return (raw) => (raw === null ? undefined : raw !== offValue);
}

function prefPercent(lo, hi) {
  return (raw) => {
    const m = raw === null ? null : /^\s*(\d+(?:\.\d+)?)\s*%?\s*$/.exec(raw);
    if (!m) return undefined;
    const n = Number(m[1]);
    return n >= lo && n <= hi ? n : undefined;
  };
}

const PREFS = {
  'hud-speed': { parse: prefOneOf(['fast', 'med', 'slow']), dflt: 'slow' },
  'hud-question-stall-ms': { parse: prefDelayOrOff, dflt: 15000 },
  'SVC_DEBUG_CLICKS': { parse: prefSwitch('1'), dflt: false },
  'hud-scroll-log-layout': { parse: prefSwitch('1'), dflt: false },
  'hud-report-raw': { parse: prefOneOf(['1', '0']), dflt: '0' },
  'vm-report-signin-sent': { parse: (raw) => (raw === null ? undefined : raw), dflt: null },
  'hud-idle-stop-ms': { parse: prefNonNegative, dflt: 300000 },
  'hud-asr-starve-ms': { parse: prefNonNegative, dflt: 25000 },
  'hud-idle-rms-floor': { parse: prefNonNegative, dflt: 12 },
  'hud-mode': { parse: prefOneOf(['interview', 'both', 'kb', 'general']), dflt: 'interview' },
  'hud-lang': { parse: prefOneOf(['multi', 'en-US', 'en-IN']), dflt: 'en-US' },
  'hud-mic-muted': { parse: prefOneOf(['1', '0']), dflt: '1' },
  'hud-sys-muted': { parse: prefOneOf(['1', '0']), dflt: '0' },
  'hud-reverse': { parse: prefOneOf(['1', '0']), dflt: '1' },
  'hud-skim-on': { parse: prefSwitchOffBy('0'), dflt: true },
  'hud-skim-loop': { parse: prefSwitchOffBy('0'), dflt: true },
  'hud-skim-hold': { parse: prefSwitchOffBy('0'), dflt: true },
  'hud-skim-wpm': { parse: prefIntRange(60, 400), dflt: 150 },
  'hud-skim-ms': { parse: prefIntRange(200, 3000), dflt: null },
  'hud-skim-window': { parse: prefIntRange(3, 9), dflt: 6 },
  'hud-skim-size': { parse: prefIntRange(70, 180), dflt: 100 },
  'hud-skim-height': { parse: prefIntRange(40, 200), dflt: 140 },
  'hud-text-weight': { parse: prefIntRange(300, 800), dflt: 600 },
  'hud-opacity': { parse: prefIntRange(0, 100), dflt: 35 },
  'hud-distance-cm': { parse: prefIntRange(40, 80), dflt: 65 },
  'hud-auto-distance': { parse: prefSwitch('1'), dflt: false },
  'hud-eyeline-aligned': { parse: prefSwitch('1'), dflt: false },
  'hud-dock': { parse: prefSwitch('1'), dflt: false },
  'hud-pane-split': { parse: prefPercent(15, 85), dflt: null },
  'hud-transcript-window': { parse: prefOneOf(['1', '0']), dflt: '1' },
  'hud-transcript-surface': { parse: prefOneOf(['window', 'both']), dflt: 'window' },
  'hud-beat-overlay': { parse: prefSwitch('1'), dflt: false },
};

// The stored value of a key, parsed, or the key's default.
function readPref(key) {
  const spec = PREFS[key];
  if (!spec) return null;
  const v = spec.parse(storageGet(key));
  return v === undefined ? spec.dflt : v;
}

// Stores a value as text; false when storage refused it (the caller keeps its in-memory value).
function writePref(key, value) {
  return storageSet(key, value);
}
