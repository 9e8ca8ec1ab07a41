// Page core: element lookup, guarded storage, the native bridge and guarded calls between features.
// Every feature file may be missing (later work, or a page opened in a plain browser), so nothing
// here assumes another file or the bridge exists.

function byId(id) {
  return document.getElementById(id);
}

// Local storage can be missing or throw (disabled, quota, sandboxed page): reads give null,
// writes are skipped and report false.
function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, String(value));
    return true;
  } catch (_) {
    return false;
  }
}

function nativeBridge() {
  const b = window.__SONAVOX__;
  return b && typeof b.invoke === 'function' ? b : null;
}

function hasNativeBridge() {
  return nativeBridge() !== null;
}

// Resolves with the command's JSON result; rejects with the error text, or with
// "native bridge unavailable" when the page runs outside the app.
function invokeNative(cmd, args = {}) {
  const b = nativeBridge();
  if (!b) return Promise.reject('native bridge unavailable');
  try {
    return Promise.resolve(b.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Calls a page feature by name when it is present. A feature that is missing is skipped and
// gives undefined; one that throws is logged and gives undefined, so one broken feature never
// stops the caller.
function callFeature(name, ...args) {
  const fn = globalThis[name];
  if (typeof fn !== 'function') return undefined;
  try {
    return fn(...args);
  } catch (e) {
    if (typeof pushLog === 'function' && name !== 'pushLog') pushLog('error', name + ' threw', e);
    return undefined;
  }
}

// Engine fields are untrusted: only strings and numbers become text, anything else is empty.
function fieldText(v) {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return '';
}
