// Runs a benchmark's peer programs for it, in a small process of its own: started once, before
// the benchmark has built up its own memory, it is asked over its IPC channel to run a program
// and answers the time from the program's start to its end. A process that starts a program is
// forked (its memory marked copy-on-write) first; the benchmark's large heap then took page
// faults for a while after each peer run, which showed in its own next figure (on a loaded
// machine a large vault's open took twice as long right after a peer had run).
//
//   {id, program, args, input, env} in  ->  {id, ms, stdout} or {id, error} out

import { execFile } from 'node:child_process';

process.on('message', ({ id, program, args, input, env }) => {
  const t0 = performance.now();
  const child = execFile(program, args, { timeout: 300000, maxBuffer: 64 * 1024 * 1024, env }, (err, stdout, stderr) => {
    const ms = performance.now() - t0;
    if (err) process.send({ id, error: `${program} ${args[0]} failed: ${String(stderr).trim() || err.message}` });
    else process.send({ id, ms, stdout: String(stdout) });
  });
  child.stdin.on('error', () => {});
  child.stdin.end(input);
});
