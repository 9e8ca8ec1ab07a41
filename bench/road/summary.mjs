// Summarises one run of bench/road/run.sh: per sentence, from the end of the spoken sentence (the
// capture time of its last frame with speech energy, stamped by the daemon's mixer) to the first
// painted answer text (the page's paint acknowledgement reaching the engine stand-in, sent two
// animation frames after the first answer text went into the page), split at the stand-in's first
// answer delta into the stand-in's own reaction time (mostly the pause it waits for to know the
// sentence ended) and the app's part (socket, page, paint); then the floor of the app's part in
// the same run (bench/road/floor.mjs) and the goals.
//
//   node bench/road/summary.mjs road.json [floor.json [floor-webkit.json]]
// (the floor painting where the app paints, then with WebKit's defaults)
import { readFileSync } from 'node:fs';

const run = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const floors = process.argv.slice(3).map((f) => JSON.parse(readFileSync(f, 'utf8')));
if (run.failed) {
  console.error(`the road did not finish: ${run.failed}`);
  process.exit(1);
}
const turns = run.sentences.map((s) => s.turn).filter((t) => t && t.paint_ack_at && t.first_delta_at);
const stages = {
  'end of sentence → first painted answer text (ms)': (t) => t.paint_ack_at - t.last_loud_at,
  '  the stand-in: end of sentence → its first answer delta (ms)': (t) => t.first_delta_at - t.last_loud_at,
  '    of which its pause wait: end of sentence → detection (ms)': (t) => t.detected_at - t.last_loud_at,
  '  the app: first answer delta → first painted answer text (ms)': (t) => t.paint_ack_at - t.first_delta_at,
};
// the value at floor(p% of the count) of the sorted values, as the page's own percentiles
const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(Math.floor((p / 100) * xs.length), xs.length - 1)];
const row = (name, p50, p95, goal = '', digits = 1) =>
  console.log(`${name.padEnd(66)} ${p50.toFixed(digits).padStart(8)} ${p95.toFixed(digits).padStart(8)}  ${goal}`);

const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`== whole road, ${turns.length} of ${run.sentences.length} sentences measured (load average at the end ${load})`);
console.log(`${'figure'.padEnd(66)} ${'p50'.padStart(8)} ${'p95'.padStart(8)}  goal`);
const app = turns.map((t) => t.paint_ack_at - t.first_delta_at);
for (const [name, of] of Object.entries(stages)) {
  const xs = turns.map(of);
  row(name, percentile(xs, 50), percentile(xs, 95), of === stages['  the app: first answer delta → first painted answer text (ms)'] ? 'p95 <= 100' : '');
}
const share = turns.map((t) => (t.paint_ack_at - t.first_delta_at) / (t.paint_ack_at - t.last_loud_at));
row("the app's share of the whole (ratio)", percentile(share, 50), percentile(share, 95), '', 3);
floors.forEach((floor, i) => {
  const how = floor.options.includes('app') ? 'painting where the app paints' : "with WebKit's defaults";
  console.log(`\n== the floor in the same run: a bare WebKitGTK window ${how}, text from a WebSocket, answer two frames ` +
    `after (load ${floor.load})`);
  row('  text put in during the message (ms)', percentile(floor.in_message, 50), percentile(floor.in_message, 95));
  row('  text put in at the next frame (ms)', percentile(floor.next_frame, 50), percentile(floor.next_frame, 95));
  // the app puts an answer's first text in during the message: that way is its like-for-like floor
  row("the app's part / floor, text during the message (ratio)", percentile(app, 50) / percentile(floor.in_message, 50),
    percentile(app, 95) / percentile(floor.in_message, 95), i === 0 ? 'p50 <= 1.5' : '', 2);
  row("the app's part / floor, text at the next frame (ratio)", percentile(app, 50) / percentile(floor.next_frame, 50),
    percentile(app, 95) / percentile(floor.next_frame, 95), '', 2);
});
if (turns.length < run.sentences.length) process.exitCode = 1;
