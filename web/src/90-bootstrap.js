// The engine connection at load: the address from the native side, the app's version, the daemon's
// event bridge, then the socket. The last feature to start, so every control is set up and the
// idle session rendered before any socket exists.

// The address from the native side, then the app's version; when the address cannot be had, the
// page keeps its own and no version is known (the version checks are then skipped).
async function resolveEngineAddress() {
  trace('boot', 'awaiting get_zarn_ws_url');
  let url;
  try {
    url = await invokeNative('get_zarn_ws_url');
  } catch (e) {
    pushLog('warn', 'get_zarn_ws_url failed, using default', String(e));
    return;
  }
  trace('boot', 'get_zarn_ws_url RESOLVED');
  if (typeof url === 'string' && url !== '') {
    setWsUrl(url);
    pushLog('evt', 'display address', maskTokens(url));
  }
  try {
    shared.hudAppVersion = fieldText(await invokeNative('get_app_version')) || null;
  } catch (e) {
    pushLog('warn', 'get_app_version failed', String(e));
  }
}

async function bootstrapWs() {
  if (hasNativeBridge()) await resolveEngineAddress();
  // before any socket exists: the daemon's first events must find their listener
  try {
    await callFeature('attachSidecarListener');
  } catch (e) {
    pushLog('warn', 'daemon event bridge failed', String(e));
  }
  connect();
}

// The first frame after the page's load, reported to native code through the boot trace: start-up
// is measured to the moment the HUD is painted with its content, not to the end of native setup.
function reportFirstPaint() {
  const report = () => requestAnimationFrame(() => trace('paint', 'first paint'));
  if (document.readyState === 'complete') report();
  else window.addEventListener('load', report, { once: true });
}

registerStartup('first paint', reportFirstPaint);

registerStartup('engine connection', () => {
  trace('boot', 'main.js executed; session UI rendered');
  return bootstrapWs();
});
