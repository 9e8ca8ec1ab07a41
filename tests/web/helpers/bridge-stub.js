// Injected before the page's own script: a stand-in for the app's window.__SONAVOX__ bridge.
// It records every call, answers from a script of replies set by the test (a result, a function of
// the call's arguments that gives it, or an error text), and fires app events the way native code
// delivers them ({event, payload}).
(() => {
  const calls = [];
  // A ready machine by default: the system check finds nothing that blocks a session.
  const replies = { run_system_check: { result: [] } };
  const listeners = new Map();
  const held = new Map(); // command → calls waiting for the test to release them
  let nextId = 1;
  function invoke(cmd, args = {}) {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
    if (held.has(cmd)) return new Promise((resolve, reject) => held.get(cmd).push({ resolve, reject }));
    const r = replies[cmd];
    if (r && 'error' in r) return Promise.reject(r.error);
    if (!r) return Promise.resolve(null);
    return Promise.resolve(typeof r.result === 'function' ? r.result(args ?? {}) : r.result);
  }
  window.__SONAVOX__ = {
    invoke,
    event: {
      listen(event, handler) {
        const id = nextId++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, handler);
        calls.push({ cmd: 'plugin:event|listen', args: { event } });
        return Promise.resolve(() => listeners.get(event)?.delete(id));
      },
      emit(event, payload) { return invoke('plugin:event|emit', { event, payload }); },
      emitTo(label, event, payload) { return invoke('plugin:event|emit_to', { label, event, payload }); },
    },
    window: {
      label: 'hud',
      startDragging: () => invoke('plugin:window|start_dragging'),
      startResizeDragging: (direction) => invoke('plugin:window|start_resize_dragging', { direction }),
      outerPosition: () => Promise.resolve({ x: 0, y: 0 }),
      scaleFactor: () => Promise.resolve(1),
      hide: () => invoke('plugin:window|hide'),
      show: () => invoke('plugin:window|show'),
    },
    opener: { openUrl: (url) => invoke('plugin:opener|open_url', { url }) },
    deepLink: { getCurrent: () => Promise.resolve(null) },
  };
  window.__bridge = {
    calls,
    reply(cmd, result) { replies[cmd] = { result }; },
    fail(cmd, error) { replies[cmd] = { error }; },
    // calls of `cmd` wait until release(cmd, result) or release(cmd, undefined, error)
    hold(cmd) { held.set(cmd, []); },
    release(cmd, result, error) {
      const waiting = held.get(cmd) || [];
      held.delete(cmd);
      for (const w of waiting) (error !== undefined ? w.reject(error) : w.resolve(result));
    },
    fire(event, payload) {
      for (const h of (listeners.get(event) || new Map()).values()) h({ event, payload });
    },
  };
})();
