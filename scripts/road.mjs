// The main road through the running app, as a person takes it: sign in (the page starts the
// browser sign-in; the desktop's browser follows the back end's login page), press Start, speak
// into the computer (espeak-ng played into the default sink, the system audio), wait for the
// transcript line and the streamed answer, take screenshots, press Stop and, if asked, quit.
// Prints progress on standard error and one JSON line with what the page showed on standard out.
//
//   node scripts/road.mjs --inspector=PORT [--shots=DIR] [--sentences=N] [--quit]
//                         [--engine=PORT --engine-token=TOKEN] [--live-cpu-s=S]
//                         [--answers=N[,STYLESHEET...]]
//
// The app runs with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT. With --engine the stand-in's
// /test/state is read after each sentence (its local-run turn times; the stand-in must run with
// STUB_TEST_ROUTES=1). With --live-cpu-s, once the session is live and before anything is said, the
// CPU of the app's process tree (SONAVOX_APP_PID) over S seconds goes into the output as
// "live_cpu", with the animation frames the page drew over the same seconds (counted by the page,
// as the bench's bare window counts its own); --sentences=0 then says nothing at all. With --answers,
// once the session is live, N answers are put straight into the page in rounds (bench/road/answers.mjs)
// and their times go into the output as "answers". Every wait is bounded; a step that times out
// ends the run with status 1 and the page's last log lines.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { connectPage, pageErrors, twoFrames, until } from '../tests/e2e/helpers/webkit_inspector.mjs';
import { loadAverage, treeCpu } from '../bench/proc/tree-cpu.mjs';
import { answersInPage } from '../bench/road/answers.mjs';

const SENTENCES = [
  'How do you keep a cache consistent with the database?',
  'Tell me about a time you disagreed with your manager.',
  'What happens when you type an address into a browser?',
  'How would you design a rate limiter for an interface?',
  'Why do you want to work here?',
];

const options = Object.fromEntries(process.argv.slice(2).map((a) => {
  const [k, ...v] = a.replace(/^--/, '').split('=');
  return [k, v.length ? v.join('=') : true];
}));
const say = (line) => process.stderr.write(`[road] ${line}\n`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

if (!options.inspector) {
  say('usage: node scripts/road.mjs --inspector=PORT [--shots=DIR] [--sentences=N] [--quit]');
  process.exit(2);
}
const liveCpuSeconds = Number(options['live-cpu-s'] ?? 0) || 0;
const appPid = Number(process.env.SONAVOX_APP_PID) || 0;
if (liveCpuSeconds > 0 && !appPid) {
  say('--live-cpu-s needs the app\'s process id in SONAVOX_APP_PID');
  process.exit(2);
}
// no sentence at all only when the run is about the live session's CPU or answers put into the page
const [answerCount, ...answerSheets] = String(options.answers ?? '').split(',').filter(Boolean);
if (answerCount && !appPid) {
  say('--answers needs the app\'s process id in SONAVOX_APP_PID');
  process.exit(2);
}
const sentenceCount = Math.max(liveCpuSeconds > 0 || answerCount ? 0 : 1, Number(options.sentences ?? 1) || 0);
// A busy machine can take a while to show the app's page.
const page = await until('the app\'s page in the inspector', () => connectPage(Number(options.inspector)).catch(() => null), 120000)
  .catch((e) => {
    say(`failed: ${e.message}`);
    console.log(JSON.stringify({ failed: e.message }));
    process.exit(1);
  });
const work = mkdtempSync(join(tmpdir(), 'sonavox-road-'));
const shown = { shots: [], sentences: [] };

// A command called as the page calls it; its answer polled, since an evaluation cannot await.
let calls = 0;
async function invoke(command, args = {}, limitMs = 30000) {
  const id = ++calls;
  await page.evaluate(`((window.__road ??= {})[${id}] = { pending: true },
    window.__SONAVOX__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)}).then(
      (v) => { window.__road[${id}] = { ok: v === undefined ? null : v }; },
      (e) => { window.__road[${id}] = { err: String(e) }; }), true)`);
  const answer = await until(command, async () => {
    const a = await page.evaluate(`window.__road[${id}]`);
    return a && !a.pending ? a : null;
  }, limitMs);
  if ('err' in answer) throw new Error(`${command}: ${answer.err}`);
  return answer.ok;
}

const view = () => page.evaluate(`({ state: shared.sessionState, label: byId('startBtn').querySelector('.btn-label').textContent,
  disabled: byId('startBtn').disabled })`);
// a person's click on the Start button, as the page receives it; the daemon's channel reports
// heard from then on are this session's
const clickStart = () => page.evaluate(`(window.__roadAudio.length = 0,
  byId('startBtn').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })),
  byId('startBtn').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true })), true)`);
// What the HUD shows: the newest transcript entry, whether an answer streams, the last finished
// turn; kept small, since it is polled.
const showing = () => page.evaluate(`({
  transcript: (byId('transcriptPane').querySelector(':scope > .transcript-entry') || {}).textContent || '',
  inFlight: !!shared.aiTurnInFlight,
  lastTurn: traceWindow.length ? traceWindow[traceWindow.length - 1].id : null })`);
// The newest answer block's text (new blocks go on top when the stream flows newest first).
const newestAnswer = () => page.evaluate(`(() => {
  const blocks = byId('stream').querySelectorAll(':scope > .block.response');
  const newest = typeof isReverseFlow === 'function' && isReverseFlow() ? blocks[0] : blocks[blocks.length - 1];
  return newest ? newest.textContent : '';
})()`);

// The window on the X screen follows the page a little behind it: a screenshot waits for two
// animation frames of the page and then a moment for the window to be drawn (the picture is for a
// person; nothing is decided on it).
async function screenshot(name) {
  if (!options.shots) return;
  await twoFrames(page, 5000, say);
  await sleep(1000);
  mkdirSync(options.shots, { recursive: true });
  const file = join(options.shots, name);
  execFileSync('import', ['-window', 'root', file]);
  shown.shots.push(file);
  say(`screenshot: ${file}`);
}

async function engineState() {
  if (!options.engine) return null;
  const r = await fetch(`http://127.0.0.1:${options.engine}/test/state?token=${options['engine-token']}`);
  return r.ok ? r.json() : null;
}

async function signIn() {
  await until('the page and its bridge', () => page.evaluate("typeof window.__SONAVOX__ === 'object'"), 60000);
  const before = await invoke('get_auth_status');
  if (before.authed) {
    say(`already signed in as ${before.user_id}`);
  } else {
    // The app announces a sign-in once the whole session is in the keychain; a status read before
    // then can find the access token without the items stored after it.
    const announced = () => page.evaluate("logBuffer.filter((e) => e.level === 'auth' && e.text === 'auth-changed').length");
    const earlier = await announced();
    const started = await invoke('sign_in', {}, 60000);
    say(`sign-in opened ${started.browser_opened ? 'the browser' : 'nothing (no browser)'} at the back end's login page`);
    await until('the sign-in to finish (the app\'s auth-changed)', async () => (await announced()) > earlier, 60000);
  }
  shown.user = (await invoke('get_auth_status')).user_id;
  say(`signed in as ${shown.user}`);
  // The daemon's channel reports, as the page hears them: a sentence is spoken only once the system
  // audio reaches the daemon.
  await page.evaluate(`(window.__roadAudio = [], window.__SONAVOX__.event.listen('sidecar-event', (e) => {
    try {
      const m = typeof e.payload === 'string' ? JSON.parse(e.payload) : e.payload;
      if (m && m.type === 'audio_state') window.__roadAudio.push(m);
    } catch (_) { /* not a report */ }
  }).then(() => { window.__roadAudioHeard = true; }), true)`);
  await until('the daemon\'s events to reach the road', () => page.evaluate('window.__roadAudioHeard === true'), 10000);
  await until('the engine\'s display socket and the daemon bridge', () => page.evaluate(
    "typeof isSocketOpen === 'function' && isSocketOpen() && logBuffer.some((e) => e.text.startsWith('zarn hello')) && " +
    "logBuffer.some((e) => e.text === 'sidecar bridge attached')"), 90000);
}

async function pressStart() {
  await until('Start enabled', async () => {
    const v = await view();
    return v.state === 'idle' && !v.disabled;
  }, 30000);
  await clickStart();
  await until('the session live on the daemon\'s acknowledgement', async () => (await view()).state === 'auto', 30000);
  say('live');
  // An idle sink's monitor delivers its first audio a moment after the capture opens: a sentence
  // played before that would reach the engine cut short.
  await until('the system audio reaching the daemon (a channel report of this session with ch1 capture "ok")',
    () => page.evaluate("window.__roadAudio.some((m) => m.ch1 && m.ch1.capture === 'ok')"), 20000);
}

// Speaks one sentence into the default sink; answers when the sound ended, in wall-clock ms.
function speak(text, index) {
  const wav = join(work, `sentence-${index}.wav`);
  execFileSync('espeak-ng', ['-s', '165', '-w', wav, text]);
  execFileSync('paplay', [wav]);
  return Date.now();
}

async function oneSentence(index) {
  const text = SENTENCES[index % SENTENCES.length];
  const before = await showing();
  say(`saying: "${text}"`);
  const ended = speak(text, index);
  const seen = await until('the transcript line and the whole answer', async () => {
    const s = await showing();
    // a finished turn's trace closes on its ai_done
    return s.lastTurn !== before.lastTurn && !s.inFlight && s.transcript.includes('Heard') ? s : null;
  }, 30000);
  const answer = await newestAnswer();
  say(`transcript: ${seen.transcript.trim()}`);
  say(`answer: ${answer.trim().slice(0, 120)}`);
  const entry = { sentence: text, played_until: ended, transcript: seen.transcript, answer };
  const state = await engineState();
  if (state) {
    entry.turn = state.local_run.turns.at(-1) ?? null;
    entry.frames = state.frames;
  }
  shown.sentences.push(entry);
}

// The page's running count of its animation frames, started on the first call, with the page's
// clock: the live bench divides CPU by frames drawn.
const pageFrames = () => page.evaluate(`(() => {
  const f = (window.__roadFrames ??= { count: 0 });
  if (!f.counting) {
    f.counting = true;
    const tick = () => { f.count++; requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  }
  return { count: f.count, ms: performance.now() };
})()`);

async function liveCpu(seconds) {
  const start = await pageFrames();
  const cpu = await treeCpu(appPid, seconds);
  const end = await pageFrames();
  return { load: loadAverage(), ...cpu, frames: { count: end.count - start.count, seconds: (end.ms - start.ms) / 1000 } };
}

async function pressStop() {
  await clickStart();
  await until('idle on the daemon\'s acknowledgement', async () => (await view()).state === 'idle', 30000);
  say('stopped');
}

try {
  await signIn();
  await screenshot('1-signed-in-idle.png');
  await pressStart();
  if (liveCpuSeconds > 0) {
    shown.live_cpu = await liveCpu(liveCpuSeconds);
    say(`live session, nothing streaming: the app's tree took ${shown.live_cpu.pct.toFixed(1)} % of a core over ${liveCpuSeconds} s, ` +
      `its page drew ${shown.live_cpu.frames.count} frames`);
  }
  if (answerCount) {
    shown.answers = await answersInPage({ page, appPid, count: Number(answerCount), styleSheets: answerSheets, pageFrames, say });
  }
  for (let i = 0; i < sentenceCount; i++) {
    await oneSentence(i);
    // the paint acknowledgement leaves two animation frames after the first answer text
    if (options.engine) await until('the paint acknowledgement', async () => {
      const turn = (await engineState())?.local_run.turns.at(-1);
      if (turn?.paint_ack_at) shown.sentences.at(-1).turn = turn;
      return turn?.paint_ack_at;
    }, 5000).catch(() => say('no paint acknowledgement'));
  }
  await screenshot('2-live-transcript-and-answer.png');
  await pressStop();
  shown.session = await page.evaluate('ensureHudSessionId()');
  // The road starts signed out, so the system check at boot fails on the session, as it should;
  // every other error counts.
  Object.assign(shown, await pageErrors(page, ['syscheck auth=fail']));
  if (options.quit) {
    say('quitting');
    // the page goes with the app, so the evaluation may get no answer
    await page.evaluate("(window.__SONAVOX__.invoke('quit_app', {}).catch(() => {}), true)").catch(() => {});
  }
  console.log(JSON.stringify(shown));
} catch (e) {
  const log = await page.evaluate("logBuffer.slice(-40).map((e) => e.level + ' ' + e.text)").catch(() => []);
  say(`failed: ${e.message}\n  the page's last log lines:\n    ${log.join('\n    ')}`);
  console.log(JSON.stringify({ failed: String(e.message ?? e), ...shown }));
  process.exitCode = 1;
} finally {
  page.close();
  rmSync(work, { recursive: true, force: true });
}
