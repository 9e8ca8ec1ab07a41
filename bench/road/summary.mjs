// Summarises one run of bench/road/run.sh: per sentence, from the end of the spoken sentence (the
// capture time of its last frame with speech energy, stamped by the daemon's mixer) to the first
// painted answer text (the page's paint acknowledgement reaching the engine stand-in, sent two
// animation frames after the first answer text went into the page), split at the stand-in's first
// answer delta into the stand-in's own reaction time (mostly the pause it waits for to know the
// sentence ended) and the app's part (socket, page, paint).
//
//   node bench/road/summary.mjs road.json
import { readFileSync } from 'node:fs';

const run = JSON.parse(readFileSync(process.argv[2], 'utf8'));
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

const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`== whole road, ${turns.length} of ${run.sentences.length} sentences measured (load average ${load})`);
console.log(`${'figure'.padEnd(66)} ${'p50'.padStart(8)} ${'p95'.padStart(8)}`);
for (const [name, of] of Object.entries(stages)) {
  const xs = turns.map(of);
  console.log(`${name.padEnd(66)} ${percentile(xs, 50).toFixed(1).padStart(8)} ${percentile(xs, 95).toFixed(1).padStart(8)}`);
}
const share = turns.map((t) => (t.paint_ack_at - t.first_delta_at) / (t.paint_ack_at - t.last_loud_at));
console.log(`${"the app's share of the whole (ratio)".padEnd(66)} ${percentile(share, 50).toFixed(3).padStart(8)} ${percentile(share, 95).toFixed(3).padStart(8)}`);
if (turns.length < run.sentences.length) process.exitCode = 1;
