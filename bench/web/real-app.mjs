// The real Sonavox for the web benches: signed out under a private home, so it launches no engine
// of its own, pointed at a given engine stand-in, with WebKit's inspector on a free port.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from '../../tests/web/helpers/engine.mjs';

export async function launchRealApp(exe, engine) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'sonavox-bench-'));
  const inspector = await freePort();
  const app = spawn(exe, [], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'), ZARN_BUN_PORT: String(engine.port), ZARN_WS_TOKEN: engine.token,
      SONAVOX_RESOURCE_DIR: path.join(home, 'no-resources'), WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspector}`,
      NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11' },
    stdio: 'ignore',
  });
  const exited = new Promise((r) => app.once('exit', r));
  return {
    inspector,
    pid: app.pid,
    async stop() {
      app.kill('SIGTERM');
      await exited;
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}
