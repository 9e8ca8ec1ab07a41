// The display socket's messages, sent by the Bun engine stand-in on a real socket: every message
// type the engine sends and what it changes on the page, malformed frames, and what the page sends
// back, key for key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchHud, pauseClockSoon } from './helpers/hud.mjs';
import { startEngine, waitFor } from './helpers/engine.mjs';
import { connectedPage } from './helpers/display.mjs';

let hud;
let engine;
before(async () => { [hud, engine] = await Promise.all([launchHud({ clock: true }), startEngine()]); });
after(async () => { await Promise.all([hud.close(), engine.stop()]); });

const Q = { type: 'transcript', isFinal: true, segments: [{ speaker: 1, text: 'How do you shard a database?' }] };
const START = { type: 'ai_start', prompt: 'How do you shard a database?', turnId: 7 };

// What a row looks at: the answer stream, the pane, the banner, the shared turn state and the hooks
// and native calls the page made, each as plain values.
function observe() {
  flushHeldText();
  const blocks = [...stream.querySelectorAll(':scope > .block')].map((b) => ({
    cls: [...b.classList].filter((c) => !/^(fresh|aged-\d)$/.test(c)).join(' '),
    text: b.textContent,
  }));
  const pane = [...transcriptPane.querySelectorAll('.transcript-entry')].map((e) => e.className + '|' + e.textContent);
  const bar = byId('billingBanner');
  return {
    blocks, pane,
    banner: bar.hidden ? null : { severity: bar.dataset.severity, text: byId('billingText').textContent, cta: byId('billingCta').textContent },
    inFlight: shared.aiTurnInFlight,
    hooks: window.__hooks.filter((h) => !['noteTranscriptActivity', 'replaySessionState', 'attachSidecarListener'].includes(h[0])),
    // the window features' calls (events between windows, the first-launch snap, the stealth asked for at
    // start) are not the socket's
    native: window.__bridge.calls.filter((c) => !/^(get_zarn_ws_url|get_app_version|get_auth_status|boot_trace|read_env|get_session_status|run_system_check|set_capturable|plugin:event\|listen)$/.test(c.cmd) &&
      !/^(hud:\/\/|click-through-disabled$)/.test(c.args?.event ?? '')).map((c) => c.cmd),
    summary: { turns: shared.sessionSummary.turnCount, answerChars: shared.sessionSummary.answerChars,
      transcriptChars: shared.sessionSummary.transcriptChars, ttft: shared.sessionSummary.ttftMs,
      errors: shared.sessionSummary.errors.map((e) => e.kind) },
    engine: shared.lastTurnEngine,
    ws: logBuffer.filter((e) => e.level === 'ws' || e.level === 'evt' || e.level === 'warn' || e.level === 'error')
      .map((e) => e.level + ' ' + e.text).filter((t) => !/status →|display address|zarn hello|reverse flow →|skim window →|"paint_ack"|transcript surface/.test(t) && t !== 'ws ← hello'),
  };
}

// A row whose change a timer of the page undoes (the faded draft goes 240 ms later): its frames go
// to the dispatcher with the page's clock paused, so that a slow machine cannot let the timer fire
// before the observation.
const PAUSED = { paused: true };

// Each row: what the stand-in sends (after `setup` frames), and the parts of the observation it
// changes. Parts not named must equal the observation of a page that received nothing.
const ROWS = [
  ['hello, another protocol: error banner with a restart button', [], [{ type: 'hello', server_version: '9.9', proto: 2, role: 'display' }],
    { banner: { severity: 'err', text: 'The Velmora engine is a different version — please update or restart the app.', cta: 'Restart' },
      ws: ['error proto mismatch hud=1 zc=2'] }],
  ['answer.draft.start: a draft block headed by the trigger', [], [{ type: 'answer.draft.start', draftId: 'd', triggerText: 'how do you' }],
    { blocks: [{ cls: 'block draft active', text: 'Drafting from partial…❯ how do you' }], ws: ['ws ← answer.draft.start'] }],
  ['answer.draft.token: text into that draft', [{ type: 'answer.draft.start', draftId: 'd', triggerText: 'how' }],
    [{ type: 'answer.draft.token', draftId: 'd', delta: 'Partial answer' }, { type: 'answer.draft.token', draftId: 'other', delta: 'lost' }],
    { blocks: [{ cls: 'block draft active', text: 'Drafting from partial…❯ howPartial answer' }], ws: ['ws ← answer.draft.start'] }],
  ['answer.draft.done: nothing', [{ type: 'answer.draft.start', draftId: 'd', triggerText: 'how' }], [{ type: 'answer.draft.done', draftId: 'd' }],
    { blocks: [{ cls: 'block draft active', text: 'Drafting from partial…❯ how' }], ws: ['ws ← answer.draft.start', 'ws ← answer.draft.done'] }],
  ['answer.draft.cancel: the draft fades', [{ type: 'answer.draft.start', draftId: 'd', triggerText: 'how' }], [{ type: 'answer.draft.cancel', draftId: 'd' }],
    { blocks: [{ cls: 'block draft active fading', text: 'Drafting from partial…❯ how' }], ws: ['ws ← answer.draft.start', 'ws ← answer.draft.cancel'] },
    PAUSED],
  ['ai_start: a new answer block with its prompt, a turn in flight', [], [START],
    { blocks: [{ cls: 'block active response', text: '❯ How do you shard a database?' }], inFlight: true, ws: ['ws ← ai_start'] }],
  ['ai_delta: answer text, counted', [START], [{ type: 'ai_delta', text: 'By **key** range.' }],
    { blocks: [{ cls: 'block active response', text: 'By key range.❯ How do you shard a database?' }], inFlight: true,
      summary: { turns: 0, answerChars: 17, transcriptChars: 0, ttft: [], errors: [] }, ws: ['ws ← ai_start'] }],
  ['ai_delta provisional: a provisional card, not counted', [START], [{ type: 'ai_delta', text: 'Card prose', provisional: true, cardIdx: 0 }],
    { blocks: [{ cls: 'block active response', text: 'Card prose❯ How do you shard a database?' }], inFlight: true, ws: ['ws ← ai_start'] }],
  ['ai_card: a finished card, counted', [START], [{ type: 'ai_card', idx: 0, card: { type: 'story', a: 'Shard by tenant.' } }],
    { blocks: [{ cls: 'block active response', text: 'Shard by tenant.❯ How do you shard a database?' }], inFlight: true,
      summary: { turns: 0, answerChars: 39, transcriptChars: 0, ttft: [], errors: [] }, ws: ['ws ← ai_start', 'ws ← ai_card'] }],
  ['ai_ttft: latency samples and the turn engine', [START], [{ type: 'ai_ttft', ttftMs: 420, engine: 'fast', firstByteMs: 90 }],
    { blocks: [{ cls: 'block active response', text: '❯ How do you shard a database?' }], inFlight: true,
      summary: { turns: 0, answerChars: 0, transcriptChars: 0, ttft: [420], errors: [] }, engine: { engine: 'fast', cached: false, cosine: null },
      ws: ['ws ← ai_start', 'ws ← ai_ttft'] }],
  ['ai_done: the block ends with its latency, the turn is counted and saved', [Q, START, { type: 'ai_delta', text: 'Answer.' }],
    [{ type: 'ai_done', latencyMs: 1820, engine: 'deck', cached: true, cosine: 0.91 }],
    { blocks: [{ cls: 'block response', text: 'Answer.❯ How do you shard a database?1.8s' }],
      pane: ['transcript-entry buyer|INT · HH:MMHow do you shard a database?Re-answer'], native: ['persist_transcript', 'persist_turn'],
      summary: { turns: 1, answerChars: 7, transcriptChars: 28, ttft: [], errors: [] },
      ws: ['ws ← transcript', 'ws ← ai_start', 'ws ← ai_done'] }],
  ['ai_validation: a warning line on the open answer', [START], [{ type: 'ai_validation', status: 'warn', message: 'unsure' }],
    { blocks: [{ cls: 'block active response', text: '❯ How do you shard a database?⚠ unsure' }], inFlight: true, ws: ['ws ← ai_start', 'ws ← ai_validation'] }],
  ['ai_validation: a passed check', [START], [{ type: 'ai_validation', status: 'ok' }],
    { blocks: [{ cls: 'block active response', text: '❯ How do you shard a database?✓ validated' }], inFlight: true, ws: ['ws ← ai_start', 'ws ← ai_validation'] }],
  ['ai_cancelled: the open answer collapses and its turn is over', [START, { type: 'ai_delta', text: 'Half' }], [{ type: 'ai_cancelled' }],
    { blocks: [{ cls: 'block response superseded-collapsed', text: 'Half❯ How do you shard a database?' }],
      summary: { turns: 0, answerChars: 4, transcriptChars: 0, ttft: [], errors: [] }, ws: ['ws ← ai_start', 'ws ← ai_cancelled'] }],
  ['ai_error: the turn ends, the error goes to its handler', [START], [{ type: 'ai_error', reason: 'x', message: 'boom' }],
    { blocks: [{ cls: 'block active response', text: '❯ How do you shard a database?' }],
      hooks: [['handleAiError', { type: 'ai_error', reason: 'x', message: 'boom' }]], ws: ['ws ← ai_start', 'ws ← ai_error'] }],
  ['context_reset: the context length is 0', [], [{ type: 'context_reset' }], { hooks: [['updateCtxLen', 0]], ws: ['ws ← context_reset'] }],
  ['turbo_state: the engine\'s word on turbo', [], [{ type: 'turbo_state', enabled: true, reason: 'fast lane' }],
    { hooks: [['setTurboState', true, 'fast lane']], ws: ['ws ← turbo_state'] }],
  ['mode_auto_state: auto, restored', [], [{ type: 'mode_auto_state', enabled: true, restored: true }],
    { hooks: [['applyEngineAutoMode', true]], ws: ['ws ← mode_auto_state', 'evt auto restored after send'] }],
  ['mode_auto_state: manual', [], [{ type: 'mode_auto_state', enabled: false }], { hooks: [['applyEngineAutoMode', false]], ws: ['ws ← mode_auto_state'] }],
  ['ctrl_ack: logged only', [], [{ type: 'ctrl_ack', ok: true, ctrl: 'mode' }, { type: 'ctrl_ack', ok: false, reason: 'busy' }],
    { ws: ['ws ← ctrl_ack', 'ws ctrl_ack ok mode', 'ws ← ctrl_ack', 'ws ctrl_ack fail busy'] }],
  ['transcript, interim: a live entry', [], [{ type: 'transcript', isFinal: false, segments: [{ speaker: 1, text: 'how do' }] }],
    { pane: ['transcript-entry buyer interim|INT · livehow do'], ws: ['ws ← transcript'] }],
  ['transcript, final, text only: one entry of speaker 0, saved', [], [{ type: 'transcript', isFinal: true, text: 'I think so' }],
    { pane: ['transcript-entry rep|ME · HH:MMI think so'], native: ['persist_transcript'],
      summary: { turns: 0, answerChars: 0, transcriptChars: 10, ttft: [], errors: [] }, ws: ['ws ← transcript "I think so"'] }],
  ['asr_gap: the measured gap in the pane', [Q], [{ type: 'asr_gap', gap_ms: 1530, lane: 'sm', frames_dropped: 3 }],
    { pane: ['transcript-entry transcript-gap|1.5s of speech was not captured — sm reconnected',
      'transcript-entry buyer|INT · HH:MMHow do you shard a database?'], native: ['persist_transcript'],
      summary: { turns: 0, answerChars: 0, transcriptChars: 28, ttft: [], errors: ['asr_gap:1530ms'] },
      ws: ['ws ← transcript', 'ws ← asr_gap', 'warn asr gap 1530ms sm frames=3'] }],
  ['proxy_degraded: a warning banner for the surface', [], [{ type: 'proxy_degraded', surface: 'asr', detail: 'dg down' }],
    { banner: { severity: 'warn', text: 'Transcription offline — reconnecting. Deck answers still live.', cta: 'Open' },
      ws: ['ws ← proxy_degraded', 'warn proxy_degraded asr dg down'] }],
  ['proxy_recovered: only its own surface\'s banner goes', [{ type: 'proxy_degraded', surface: 'gen' }],
    [{ type: 'proxy_recovered', surface: 'asr' }],
    { banner: { severity: 'warn', text: 'AI generation offline — reconnecting. Deck answers still live.', cta: 'Open' },
      ws: ['ws ← proxy_degraded', 'warn proxy_degraded gen ', 'ws ← proxy_recovered', 'evt proxy_recovered asr'] }],
  ['token_expiring: the token is swapped at once between turns', [], [{ type: 'token_expiring', seconds_left: 60 }],
    { native: ['zarn_swap_token'], ws: ['ws ← token_expiring', 'warn token_expiring seconds_left=60 expired=false',
      'evt token re-mint → hot-swap (no restart)', 'evt token hot-swapped ok'] }],
  ['mute_replay: only well-formed mutes reach the daemon', [], [{ type: 'mute_replay', reason: 'attach', mutes: [
    { channel: 0, value: true }, { channel: 1, value: false }, { value: true }, { channel: 0 }, { channel: 1, value: 'false' },
    { channel: 2, value: false }, { channel: '0', value: false }, null, 'x'] }],
    { hooks: [['applyDaemonMute', 0, true, 'replay'], ['applyDaemonMute', 1, false, 'replay'], ['applyDaemonMute', 0, true, 'replay']],
      ws: ['ws ← mute_replay', 'evt mute_replay (attach) [{"channel":0,"value":true},{"channel":1,"value":false},{"value":true},{"channel":0},' +
        '{"channel":1,"value":"false"},{"channel":2,"value":false},{"channel":"0","value":false},null,"x"]'] }],
  ['velmora_status: signed out, and a knowledge-base sync asked for', [], [{ type: 'velmora_status', state: 'revoked', kb_version: 'v7' }],
    { hooks: [['enterSignInState', 'revoked']], native: ['plugin:event|emit'], ws: ['ws ← velmora_status'] }],
  ['dg_ready: nothing; deck_miss_started is taken in front of the dispatcher', [], [{ type: 'dg_ready' }, { type: 'deck_miss_started', reason: 'r' }],
    { ws: ['ws ← dg_ready'] }],
  ['start / token / end: the older stream contract', [], [{ type: 'start', prompt: 'legacy' }, { type: 'token', text: 'old way' }, { type: 'end', latencyMs: 950 }],
    { blocks: [{ cls: 'block response', text: 'old way❯ legacy950ms' }], ws: ['ws ← start', 'ws ← token "old way"', 'ws ← end'] }],
  ['clear: the stream is emptied', [START, { type: 'ai_delta', text: 'gone' }], [{ type: 'clear' }],
    { inFlight: true, summary: { turns: 0, answerChars: 4, transcriptChars: 0, ttft: [], errors: [] }, ws: ['ws ← ai_start', 'ws ← clear'] }],
  ['an unknown type with text: the text is shown', [], [{ type: 'weird', text: 'x' }],
    { blocks: [{ cls: 'block active response', text: 'x' }], ws: ['ws ← weird "x"'] }],
  ['an unknown type without text: nothing', [], [{ type: 'weird' }], { ws: ['ws ← weird'] }],
  ['a frame that is not JSON: shown in the open answer', [], ['hello world'],
    { blocks: [{ cls: 'block active response', text: 'hello world' }], ws: ['ws raw ← hello world'] }],
];

async function observation(page) {
  const o = await page.evaluate(observe);
  const hhmm = await page.evaluate(() => clockText());
  o.pane = o.pane.map((e) => e.replace(hhmm, 'HH:MM'));
  return o;
}

test('every message type the engine sends, and what it changes on the page', async () => {
  const blank = await observation(await connectedPage(hud, engine, { storage: { 'hud-speed': 'fast' } }));
  for (const [name, setup, frames, changes, { paused } = {}] of ROWS) {
    const page = await connectedPage(hud, engine, { storage: { 'hud-speed': 'fast' } });
    if (setup.length) await page.deliver(setup);
    if (paused) {
      await pauseClockSoon(page);
      await page.evaluate((fs) => { for (const f of fs) handleMessage(JSON.stringify(f)); }, frames);
    } else {
      await page.deliver(frames);
    }
    const got = await observation(page);
    // one clock for the whole browser: the next row's page runs in real time again
    if (paused) await page.clock.resume();
    assert.deepEqual(got, { ...blank, ...changes }, name);
    assert.deepEqual(page.errors, [], name);
    await page.close();
  }
});

test('malformed frames and unknown types change nothing and raise no page error', async () => {
  const page = await connectedPage(hud, engine, { storage: { 'hud-speed': 'fast' } });
  await page.deliver([START, { type: 'ai_delta', text: 'kept' }]);
  const before = await observation(page);
  const frames = ['42', 'null', '[]', '""', '{"type":null}', '{"type":{"x":1}}', '{"type":"__proto__"}', '{"type":"toString"}',
    '{"type":"constructor","text":5}', '{"type":"ai_delta","text":{"a":1}}', '{"type":"ai_delta","text":null}',
    '{"type":"transcript","segments":"x"}', '{"type":"transcript","isFinal":true,"segments":[null,7,"s"]}',
    '{"type":"ai_card","card":"str"}', '{"type":"ai_card","card":[1]}', '{"type":"mute_replay","mutes":{"0":true}}',
    '{"type":"answer.draft.token","draftId":{},"delta":"x"}', '{"type":"asr_gap","gap_ms":"9999","lane":{}}',
    '{"type":"ai_done","latencyMs":"fast"}', '{"type":"token_expiring","seconds_left":"soon"}', '{"type":"hello","proto":"2"}'];
  await page.deliver(frames);
  const after = await observation(page);
  assert.equal(after.blocks[0].text, before.blocks[0].text);
  assert.deepEqual(after.pane, before.pane);
  assert.equal(after.banner, null);
  assert.deepEqual(page.errors, []);
  assert.equal(await page.evaluate(() => logBuffer.filter((e) => e.level === 'error').length), 0);
});

test('two ai_done for one turn count once; a continuation keeps the turn open; ai_cancelled after the end leaves the answer', async () => {
  const page = await connectedPage(hud, engine, { storage: { 'hud-speed': 'fast' } });
  await page.deliver([Q, START, { type: 'ai_delta', text: 'One.' }, { type: 'ai_done', mode: 'continuation', historyLen: 4 }]);
  assert.equal(await page.evaluate(() => shared.aiTurnInFlight && shared.currentBlock.classList.contains('active')), true);
  await page.deliver([{ type: 'ai_start', mode: 'continuation' }, { type: 'ai_delta', text: 'Two.' },
    { type: 'ai_done', latencyMs: 900 }, { type: 'ai_done', latencyMs: 905 }, { type: 'ai_cancelled' }]);
  const r = await page.evaluate(() => ({
    text: shared.currentBlock.querySelector('.body').textContent, metas: shared.currentBlock.querySelectorAll('.meta').length,
    cls: shared.currentBlock.className.replace(/ fresh/, ''), turns: shared.sessionSummary.turnCount,
    buttons: transcriptPane.querySelectorAll('.reanswer-btn').length,
    traces: __hudTraces.window.length,
    ctx: window.__hooks.filter((h) => h[0] === 'updateCtxLen').map((h) => h[1]),
  }));
  assert.deepEqual(r, { text: 'One.\nTwo.', metas: 1, cls: 'block response', turns: 1, buttons: 1, traces: 1, ctx: [4] });
  assert.deepEqual(await page.calls('persist_turn').then((c) => c.length), 1);
});

test('what the page sends: exact messages, key for key; nothing while the socket is closed', async () => {
  const page = await connectedPage(hud, engine, { storage: { 'hud-speed': 'fast' } });
  const start = (await engine.received()).length;
  const sent = await page.evaluate(async () => {
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]);
    const r = [
      sendCtrl({ type: 're_answer', question: 'What is X?', hints: { prior_card_types: ['story'], include_code: true } }),
      sendCtrl({ type: 're_answer', question: 'What is X?' }), // the same question within 1200 ms
      sendCtrl({ type: 'mode', value: 'kb' }),
      sendVisionFrame(png, { mode: 'auto', w: 640, h: 360, hash: '00ff00ff00ff00ff', ts: 1767600000000, diff: 12, forced: false,
        skipped_since: 2 }),
      sendVisionFrame(png.buffer, { mode: 'manual', w: 10, h: 10, hash: '0000000000000000', ts: 1, forced: true, skipped_since: 0 }),
    ];
    return r;
  });
  assert.deepEqual(sent, [true, false, true, true, true]);
  // sent by the page is not yet received by the stand-in: a loaded machine shows the difference
  const raw = await waitFor('six frames at the stand-in', async () => {
    const { display_received: r } = await engine.state();
    return r.length >= start + 6 && r;
  });
  assert.deepEqual(raw.slice(start), [
    { text: '{"type":"re_answer","question":"What is X?","hints":{"prior_card_types":["story"],"include_code":true}}' },
    { text: '{"type":"mode","value":"kb"}' },
    { text: '{"type":"vision_frame","mode":"auto","w":640,"h":360,"hash":"00ff00ff00ff00ff","ts":1767600000000,"diff":12,' +
      '"forced":false,"skipped_since":2,"bytesLen":7}' },
    { binary: 7 },
    { text: '{"type":"vision_frame","mode":"manual","w":10,"h":10,"hash":"0000000000000000","ts":1,"diff":null,' +
      '"forced":true,"skipped_since":0,"bytesLen":7}' },
    { binary: 7 },
  ]);
  assert.deepEqual(await page.evaluate(() => logBuffer.filter((e) => e.level === 'reanswer').map((e) => e.text.replace(/\d+/, 'N'))),
    ['duplicate suppressed (two surfaces, one question) {"ms_since":N}']);

  await page.evaluate(() => startMock()); // closes the socket and keeps it closed
  const closed = await page.evaluate(() => [sendCtrl({ type: 'force_send' }), sendVisionFrame(new Uint8Array([1]), { mode: 'manual' }),
    logBuffer.filter((e) => e.text.startsWith('ctrl dropped')).map((e) => e.text)]);
  await page.evaluate(() => stopMock());
  assert.deepEqual(closed, [false, false, ['ctrl dropped (ws not open) {"type":"force_send"}']]);
  assert.equal((await engine.received()).length, start + 6, 'nothing sent while closed');
});
