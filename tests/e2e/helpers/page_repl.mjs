// Evaluates expressions in the real app's pages for a C++ test, through WebKit's inspector.
// Usage: node page_repl.mjs <inspector port>
// stdin:  one JSON object per line: {"page": "index.html", "expr": "..."}; the expression may give
//         a promise, which is awaited in the page. {"page": ..., "shot": "out.png"} saves the page
//         as WebKit painted it.
// stdout: one JSON object per request, in order: {"value": ...} or {"error": "..."}.
import fs from 'node:fs';
import readline from 'node:readline';
import { connectPage, until } from './webkit_inspector.mjs';

const [inspectorPort] = process.argv.slice(2);
const pages = new Map();
let asks = 0;

function page(urlPart) {
  if (!pages.has(urlPart)) pages.set(urlPart, connectPage(inspectorPort, urlPart));
  return pages.get(urlPart);
}

// The inspector returns only plain values: a promise is settled into a page global and read back.
async function ask({ page: urlPart, expr, shot }) {
  const p = await page(urlPart);
  if (shot) {
    fs.writeFileSync(shot, await p.screenshot());
    return { value: true };
  }
  const slot = `__repl${++asks}`;
  await p.evaluate(`(Promise.resolve().then(() => (${expr})).then(
    (v) => { window.${slot} = { value: v === undefined ? null : v }; },
    (e) => { window.${slot} = { error: String(e) }; }), true)`);
  const settled = await until(expr, () => p.evaluate(`window.${slot} || null`), 20000);
  await p.evaluate(`(delete window.${slot}, true)`);
  return settled;
}

// A page that stopped answering (its web process ended and the page was loaded again in a new one)
// is reached through a new inspector session on the next request.
async function forget(urlPart) {
  const p = pages.get(urlPart);
  pages.delete(urlPart);
  (await p?.catch(() => null))?.close();
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  let answer;
  let request = {};
  try {
    request = JSON.parse(line);
    answer = await ask(request);
  } catch (e) {
    answer = { error: String(e && e.message ? e.message : e) };
    if (/no answer in/.test(answer.error)) await forget(request.page);
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
for (const p of pages.values()) (await p.catch(() => null))?.close();
