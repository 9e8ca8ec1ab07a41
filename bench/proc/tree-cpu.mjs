// CPU time of a process tree from /proc, for the node benches that compare a program with a
// baseline in the same run (the C++ benches read the same figures through proc_stats.hpp). A
// process's time is utime + stime of its /proc stat, which keeps the time of its threads that
// already ended; a process that ends inside the window is left out.
//
//   node bench/proc/tree-cpu.mjs [--settle-s 5] [--seconds 20] [--frames-trace FILE] -- PROGRAM ARGS...
// starts PROGRAM in a process group of its own under a fresh HOME, waits --settle-s, then prints
// one JSON line: the tree's CPU over --seconds as % of a core, in total and by process. With
// --frames-trace, PROGRAM appends "<ms>ms  frames N" lines (a running count of the frames its page
// drew, stamped by PROGRAM's own clock) to FILE in its HOME; the newest line at the start and at
// the end of the window give "frames": { count, seconds } drawn between the two.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const TICKS_PER_S = 100; // USER_HZ on Linux
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A process's (or, given "PID/task/TID", a thread's) name, parent and CPU ticks.
export function stat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = text.lastIndexOf(')');
    const f = text.slice(close + 2).split(' ');
    // fields after the name: state (3), ppid (4), …, utime (14), stime (15)
    return { name: text.slice(text.indexOf('(') + 1, close), ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) };
  } catch (_) {
    return null;
  }
}

// CPU ticks of one process's threads by thread name, same-named threads summed; a thread that
// ends while it is read is left out.
export function threadTicks(pid) {
  const ticks = {};
  let tasks = [];
  try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch (_) { return ticks; }
  for (const task of tasks) {
    const thread = stat(`${pid}/task/${task}`);
    if (thread) ticks[thread.name] = (ticks[thread.name] ?? 0) + thread.ticks;
  }
  return ticks;
}

export const sumTicks = (ticks) => Object.values(ticks).reduce((a, b) => a + b, 0);

// `root` and every process below it.
export function processTree(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = stat(name);
    if (!s) continue;
    if (!children.has(s.ppid)) children.set(s.ppid, []);
    children.get(s.ppid).push(Number(name));
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) ?? []));
  return out;
}

// The tree's CPU over `seconds`: { seconds, pct (of one core), processes: [{ pid, name, pct }] }.
export async function treeCpu(root, seconds) {
  const before = new Map(processTree(root).map((pid) => [pid, stat(pid)]).filter(([, s]) => s));
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const processes = [];
  for (const [pid, b] of before) {
    const a = stat(pid);
    if (!a) continue;
    processes.push({ pid, name: a.name, pct: (100 * (a.ticks - b.ticks)) / TICKS_PER_S / wall });
  }
  processes.sort((x, y) => y.pct - x.pct);
  return { seconds: wall, pct: processes.reduce((sum, p) => sum + p.pct, 0), processes };
}

// The newest "<ms>ms  frames N" line of a trace, or null.
function newestFrames(file) {
  let text = '';
  try { text = fs.readFileSync(file, 'utf8'); } catch (_) { return null; }
  const lines = [...text.matchAll(/^(\d+)ms {2}frames (\d+)$/gm)];
  const m = lines.at(-1);
  return m ? { ms: Number(m[1]), count: Number(m[2]) } : null;
}

// Frames drawn between two newest lines; null when the program reported none.
function framesBetween(start, end) {
  if (!start || !end || end.ms <= start.ms) return null;
  return { count: end.count - start.count, seconds: (end.ms - start.ms) / 1000 };
}

export function loadAverage() {
  return fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
}

async function main() {
  const args = process.argv.slice(2);
  const dash = args.indexOf('--');
  if (dash < 0 || dash === args.length - 1) {
    console.error('usage: node bench/proc/tree-cpu.mjs [--settle-s S] [--seconds S] [--frames-trace FILE] -- PROGRAM ARGS...');
    process.exit(2);
  }
  const opts = Object.fromEntries(args.slice(0, dash).reduce((acc, a, i, all) => (i % 2 ? acc : [...acc, [a, all[i + 1]]]), []));
  const settle = Number(opts['--settle-s'] ?? 5);
  const seconds = Number(opts['--seconds'] ?? 20);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tree-cpu-'));
  const child = spawn(args[dash + 1], args.slice(dash + 2), { detached: true, stdio: 'ignore', env: { ...process.env, HOME: home } });
  const ended = new Promise((r) => child.once('exit', r));
  try {
    await sleep(settle * 1000);
    if (child.exitCode !== null) throw new Error(`${args[dash + 1]} ended with status ${child.exitCode}`);
    const trace = opts['--frames-trace'] && path.join(home, opts['--frames-trace']);
    const start = trace && newestFrames(trace);
    const cpu = await treeCpu(child.pid, seconds);
    const frames = trace ? { frames: framesBetween(start, newestFrames(trace)) } : {};
    console.log(JSON.stringify({ load: loadAverage(), ...cpu, ...frames }));
  } finally {
    try { process.kill(-child.pid, 'SIGTERM'); } catch (_) {}
    await Promise.race([ended, sleep(5000)]);
    try { process.kill(-child.pid, 'SIGKILL'); } catch (_) {}
    fs.rmSync(home, { recursive: true, force: true });
  }
}

if (import.meta.url === `file://${process.argv[1]}`) await main();
