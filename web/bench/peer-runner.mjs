// Runs a benchmark's peer programs for it, in a small process of its own: started once, before
// the benchmark has built up its own memory, it is asked over its IPC channel to run a program
// and answers the time from the program's start to its end. A process that starts a program is
// forked (its memory marked copy-on-write) first; the benchmark's large heap then took page
// faults for a while after each peer run, which showed in its own next figure (on a loaded
// machine a large vault's open took twice as long right after a peer had run).
//
// A program can also be kept running as a shell (keepassxc-cli open): it is started with its
// input's first line, and each line sent to it is timed from its writing to the shell's next
// prompt, in the same process, without its start and its open.
//
//   {id, program, args, input, env}           in  ->  {id, ms, stdout} or {id, error} out
//   {id, shell: {program, args, input, env}}  in  ->  {id, ms, stdout} (up to the first prompt)
//   {id, line}                                in  ->  {id, ms, stdout, stderr} (up to the next prompt)
//   {id, close: true}                         in  ->  {id, ms}

import { execFile, spawn } from 'node:child_process';

let shell = null;

function startShell(id, { program, args, input, env }) {
  const t0 = performance.now();
  const child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  shell = { child, stdout: '', stderr: '', prompt: null, waiting: null };
  const answer = (msg) => {
    const w = shell?.waiting;
    if (!w) return;
    shell.waiting = null;
    process.send({ id: w.id, ...msg });
  };
  const check = () => {
    const s = shell;
    if (!s?.waiting) return;
    // The first answer is the prompt alone (the password prompt is silenced): later answers end
    // where it comes again.
    if (s.prompt === null) {
      if (!/> $/.test(s.stdout)) return;
      s.prompt = s.stdout.slice(s.stdout.lastIndexOf('\n') + 1);
    } else if (!s.stdout.endsWith(s.prompt)) {
      return;
    }
    const out = s.stdout.slice(0, s.stdout.length - s.prompt.length);
    const err = s.stderr;
    s.stdout = '';
    s.stderr = '';
    answer({ ms: performance.now() - s.waiting.t0, stdout: out, stderr: err });
  };
  child.stdout.on('data', (d) => {
    if (shell?.child !== child) return;
    shell.stdout += d;
    check();
  });
  child.stderr.on('data', (d) => {
    if (shell?.child === child) shell.stderr += d;
  });
  child.on('error', (e) => answer({ error: `${program} ${args[0]} failed: ${e.message}` }));
  child.on('exit', (code) => {
    if (shell?.child !== child) return;
    answer({ error: `${program} ${args[0]} ended (${code}): ${shell.stderr.trim()}` });
    shell = null;
  });
  child.stdin.on('error', () => {});
  shell.waiting = { id, t0 };
  child.stdin.write(input);
}

process.on('message', (m) => {
  const { id } = m;
  if (m.shell) {
    if (shell) process.send({ id, error: 'a shell is already running' });
    else startShell(id, m.shell);
    return;
  }
  if ('line' in m) {
    if (!shell || shell.waiting) {
      process.send({ id, error: shell ? 'the shell is busy' : 'no shell is running' });
      return;
    }
    shell.waiting = { id, t0: performance.now() };
    shell.child.stdin.write(`${m.line}\n`);
    return;
  }
  if (m.close) {
    const s = shell;
    shell = null;
    if (!s) {
      process.send({ id, ms: 0 });
      return;
    }
    const t0 = performance.now();
    s.child.on('exit', () => process.send({ id, ms: performance.now() - t0 }));
    s.child.stdin.end('exit\n');
    return;
  }
  const { program, args, input, env } = m;
  const t0 = performance.now();
  const child = execFile(program, args, { timeout: 300000, maxBuffer: 64 * 1024 * 1024, env }, (err, stdout, stderr) => {
    const ms = performance.now() - t0;
    if (err) process.send({ id, error: `${program} ${args[0]} failed: ${String(stderr).trim() || err.message}` });
    else process.send({ id, ms, stdout: String(stdout) });
  });
  child.stdin.on('error', () => {});
  child.stdin.end(input);
});
