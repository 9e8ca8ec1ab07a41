// Reads and drives a page of the real app through WebKitGTK's own remote inspector: the app runs
// with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT (a test-time switch of WebKit, nothing of ours),
// which lists the inspectable pages over HTTP and speaks the inspector protocol over a WebSocket.
// The page of a web view is a target behind Target.sendMessageToTarget.
import WebSocket from 'ws';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Prints why a page script failed, with what it had read so far and the page's last log lines
// (they say where the page stopped), and makes the script's exit status a failure.
export async function reportFailure(page, error, shown = undefined) {
  const log = await page.evaluate("logBuffer.slice(-60).map((e) => e.level + ' ' + e.text)").catch(() => []);
  console.log(JSON.stringify({ failed: String(error), shown, log }, null, 1));
  process.exitCode = 1;
}

// The errors the page logged, but for those starting with one of the `expected` texts, and apart
// from them the capture a starved machine could not keep up with ("audio drops": the mixer keeps
// 80 ms per channel and drops what is older), which a busy test machine produces by design.
export async function pageErrors(page, expected = []) {
  return page.evaluate(`((expected) => {
    const drop = (e) => e.text.startsWith('audio drops');
    return {
      errors: logBuffer.filter((e) => e.level === 'error' && !drop(e) && !expected.some((t) => e.text.startsWith(t)))
        .map((e) => e.text),
      audioDrops: logBuffer.filter(drop).map((e) => e.text),
    };
  })(${JSON.stringify(expected)})`);
}

// Polls `done` until it returns a value that is not false, null or undefined.
export async function until(what, done, limitMs = 20000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    let v;
    try {
      v = await done();
    } catch (_) {
      v = null;
    }
    if (v !== false && v !== null && v !== undefined) return v;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

// Waits for two animation frames of the page, so that its last change is painted. WebKit gives a
// window that other windows cover no frames: then, after `limitMs`, `say` is told so and the caller
// goes on with the page as it stands (a snapshot paints it anyway).
export async function twoFrames(page, limitMs = 5000, say = (line) => process.stderr.write(line + '\n')) {
  await page.evaluate('(window.__framesPainted = false, ' +
    'requestAnimationFrame(() => requestAnimationFrame(() => { window.__framesPainted = true; })), true)');
  await until('two animation frames', () => page.evaluate('window.__framesPainted === true'), limitMs)
    .catch((e) => say(e.message + ' (a covered window gets none): going on with the page as it stands'));
}

// The socket path of the page whose address contains `urlPart`, from the inspector's target list.
async function findTarget(port, urlPart) {
  const html = await (await fetch(`http://127.0.0.1:${port}/`)).text();
  for (const row of html.split('<tr>')) {
    const path = /(\/socket\/\d+\/\d+\/WebPage)/.exec(row);
    if (path && row.includes(urlPart)) return path[1];
  }
  return null;
}

// `onEvent` gets each event the page sends (after a domain is enabled through `send`).
export async function connectPage(port, urlPart = 'index.html', { onEvent = null } = {}) {
  const path = await until('the page among the inspector targets', () => findTarget(port, urlPart));
  const ws = new WebSocket(`ws://127.0.0.1:${port}${path}`);
  const pending = new Map();
  let targetId = null;
  let nextId = 1;
  ws.on('message', (data) => {
    const msg = JSON.parse(String(data));
    if (msg.method === 'Target.targetCreated' && msg.params.targetInfo.type === 'page') targetId = msg.params.targetInfo.targetId;
    if (msg.method !== 'Target.dispatchMessageFromTarget') return;
    const inner = JSON.parse(msg.params.message);
    if (inner.method && onEvent) onEvent(inner);
    const waiter = pending.get(inner.id);
    if (!waiter) return;
    pending.delete(inner.id);
    waiter(inner);
  });
  // A page takes one inspector session at a time: a socket left open by a failed attempt would keep
  // every later attempt (a caller retrying) from ever getting the page, so it is closed on failure.
  try {
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    await until('the page target', () => targetId);
  } catch (e) {
    ws.terminate();
    throw e;
  }

  // Sends one inspector command to the page and returns its result. A web process on a machine at
  // full load can take many seconds to paint a snapshot: the bound is generous.
  async function send(method, params = {}) {
    const id = nextId++;
    const reply = new Promise((resolve) => pending.set(id, resolve));
    ws.send(JSON.stringify({ id: 1000000 + id, method: 'Target.sendMessageToTarget',
      params: { targetId, message: JSON.stringify({ id, method, params }) } }));
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve({ error: { message: method + ': no answer in 30 s' } }), 30000);
    });
    const answer = await Promise.race([reply, late]);
    clearTimeout(timer);
    if (answer.error) throw new Error(answer.error.message);
    return answer.result;
  }

  // Evaluates an expression in the page and returns its value (JSON-compatible values only).
  async function evaluate(expression) {
    const result = await send('Runtime.evaluate', { expression: `JSON.stringify((() => (${expression}))())`, returnByValue: true });
    if (result.wasThrown) throw new Error('page threw: ' + JSON.stringify(result.result.description ?? result.result));
    const text = result.result.value;
    return text === undefined ? undefined : JSON.parse(text);
  }

  // The page as WebKit paints it, as PNG bytes: whatever covers the window on a shared screen.
  async function screenshot() {
    const [width, height] = await evaluate('[innerWidth, innerHeight]');
    const { dataURL } = await send('Page.snapshotRect', { x: 0, y: 0, width, height, coordinateSystem: 'Viewport' });
    return Buffer.from(dataURL.slice(dataURL.indexOf(',') + 1), 'base64');
  }
  return { send, evaluate, screenshot, close: () => ws.close() };
}
