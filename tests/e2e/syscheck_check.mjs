// Drives the system check in the real HUD page through WebKit's inspector: the check the page runs
// at boot must pass against the real keychain, PulseAudio, engine and back-end stand-in; then the
// stand-in's language-model upstream goes down, the check is run again from the page, the overlay
// shows the blocking failure (saved as a screenshot), the upstream comes back and the person's
// click on Retry passes the check again and opens Start. Prints one JSON line with what it saw.
// Usage: node syscheck_check.mjs <inspector port> <back-end base address> <screenshot.png>
import fs from 'node:fs';
import { connectPage, until, reportFailure, twoFrames } from './helpers/webkit_inspector.mjs';

const [inspectorPort, backend, screenshotPath] = process.argv.slice(2);

async function upstream(state) {
  const r = await fetch(`${backend}/test/upstream`, { method: 'POST', body: JSON.stringify(state) });
  if (!r.ok) throw new Error('upstream: HTTP ' + r.status);
}

const page = await connectPage(inspectorPort);
const shown = {};
// [level, "id=status", detail] of each result the page logged
const results = () => page.evaluate(`logBuffer.map((e) => [e.level, /^syscheck (\\w+=\\w+) \\(\\d+ms\\) ?(.*)$/.exec(e.text)])
  .filter(([, m]) => m).map(([level, m]) => [level, m[1], m[2]])`);
const overlay = () => page.evaluate(`({ shown: !byId('systemCheckScreen').hidden, state: document.querySelector('.syscheck-modal').dataset.state,
  heading: byId('syscheckHeading').textContent, phase: byId('syscheckPhase').textContent,
  error: byId('syscheckError').hidden ? null : [byId('syscheckErrorTitle').textContent, byId('syscheckErrorMsg').textContent,
    byId('syscheckFix').hidden ? null : byId('syscheckFix').textContent],
  start: [byId('startBtn').disabled, byId('startBtn').dataset.tip], passed: shared.syscheckPassed })`);

try {
  await until('the boot check passed', () => page.evaluate('shared.syscheckPassed === true'), 90000);
  shown.boot = await results();
  shown.bootPhases = await page.evaluate("logBuffer.filter((e) => e.text.startsWith('trace syscheck') || e.text.startsWith('syscheck: ')).map((e) => e.text)");
  await until('the overlay gone after the pass', async () => !(await overlay()).shown, 5000);
  shown.afterBoot = await overlay();

  await upstream({ name: 'gemini', status: 503 });
  await upstream({ name: 'deepgram', status: 404 });
  await page.evaluate('(logBuffer.length = 0, runSystemCheck(), true)');
  await until('the blocking failure', async () => (await overlay()).error !== null, 60000);
  shown.failed = await overlay();
  shown.failedResults = await results();
  await twoFrames(page);
  fs.writeFileSync(screenshotPath, await page.screenshot());

  await upstream({ name: 'gemini', status: null });
  await page.evaluate("(byId('syscheckRetry').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true })), true)");
  await until('the check passed again', () => page.evaluate('shared.syscheckPassed === true'), 60000);
  await until('the overlay gone again', async () => !(await overlay()).shown, 5000);
  shown.retried = await overlay();
  shown.errors = await page.evaluate("logBuffer.filter((e) => e.level === 'error' && !e.text.startsWith('syscheck gemini=')).map((e) => e.text)");
  console.log(JSON.stringify(shown));
} catch (e) {
  await reportFailure(page, e, shown);
} finally {
  page.close();
}
