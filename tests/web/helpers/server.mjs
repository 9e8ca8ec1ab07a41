// A static server for web/ on 127.0.0.1 with an ephemeral port. main.js is joined from web/src by
// scripts/join-web into a private temporary folder when the server starts, exactly as the app
// build joins it.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const WEB = path.join(REPO, 'web');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// `extraSources` ({file name: text}) joins more feature files in among web/src's, in file-name
// order, as if they were part of the page.
export function joinMainJs(extraSources = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonavox-web-'));
  const out = path.join(dir, 'main.js');
  const args = [out];
  if (Object.keys(extraSources).length) {
    const src = path.join(dir, 'src');
    fs.cpSync(path.join(WEB, 'src'), src, { recursive: true });
    for (const [name, text] of Object.entries(extraSources)) fs.writeFileSync(path.join(src, name), text);
    args.push(src);
  }
  execFileSync(path.join(REPO, 'scripts/join-web'), args);
  return { dir, out };
}

export async function startServer({ extraSources = {} } = {}) {
  const joined = joinMainJs(extraSources);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    const file = rel === 'main.js' ? joined.out : path.join(WEB, rel);
    if (!file.startsWith(WEB + path.sep) && file !== joined.out) {
      res.writeHead(403).end();
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(data);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    async close() {
      await new Promise((resolve) => server.close(resolve));
      fs.rmSync(joined.dir, { recursive: true, force: true });
    },
  };
}
