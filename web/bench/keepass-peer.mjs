// keepassxc-cli as the vault benchmarks' peer: one process per operation, as a user runs it, with
// the master password on its standard input. Each call resolves to the milliseconds it took from
// the start of the process to its end, and throws when the program fails (so a file of ours that
// it cannot open stops the benchmark). The processes are started by a small helper process
// (peer-runner.mjs), started when this module is loaded, so that the benchmark's own process
// never forks with a large heap (see there why).

import { execFileSync, fork } from 'node:child_process';

const PROGRAM = 'keepassxc-cli';

const runner = fork(new URL('./peer-runner.mjs', import.meta.url), [], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
const waiting = new Map();
let next = 1;
// The helper keeps the benchmark's process alive only while it runs something for it.
const hold = (on) => {
  for (const h of [runner, runner.channel]) on ? h?.ref() : h?.unref();
};
hold(false);
runner.on('message', ({ id, ms, stdout, stderr, error }) => {
  const w = waiting.get(id);
  waiting.delete(id);
  if (waiting.size === 0) hold(false);
  if (error) w.reject(new Error(error));
  else w.resolve({ ms, stdout, stderr });
});
runner.on('exit', () => {
  for (const w of waiting.values()) w.reject(new Error('the peer runner ended'));
  waiting.clear();
});

/** The peer's version, or null when it is not installed. */
export function peerVersion() {
  try {
    return execFileSync(PROGRAM, ['--version'], { encoding: 'utf8' }).trim();
  } catch {
    return null;
  }
}

const env = () => ({ ...process.env, QT_QPA_PLATFORM: 'offscreen' });

function ask(message) {
  return new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, { resolve, reject });
    hold(true);
    runner.send({ id, ...message });
  });
}

const run = (args, password) => ask({ program: PROGRAM, args, input: `${password}\n`, env: env() });

/** Opens the file and lists every entry of every group; resolves {ms, entries, first} (a path). */
export async function peerOpen(file, password) {
  const { ms, stdout } = await run(['ls', '-q', '-R', '-f', file], password);
  const entries = stdout.split('\n').filter((l) => l && !l.endsWith('/') && !l.endsWith('[empty]') && !l.startsWith('Recycle Bin/'));
  return { ms, entries: entries.length, first: entries[0] ?? null };
}


/** Opens the file, changes one entry's notes and saves it; resolves the milliseconds. */
export async function peerEdit(file, password, entryPath, notes) {
  return (await run(['edit', '-q', '--notes', notes, file, entryPath], password)).ms;
}

const quoted = (text) => `"${String(text).replace(/(["\\])/g, '\\$1')}"`;

/**
 * The peer's save alone: the file opened once in the peer's own shell (keepassxc-cli open), in
 * which each `save(entryPath, notes)` changes one entry's notes (the peer keeps the old version in
 * the entry's history) and writes the whole file, as its edit command does; resolves the
 * milliseconds from the command's line to the shell's next prompt, without the process's start
 * and the file's open that a process per edit spends first. One shell at a time; `close()` ends it.
 */
export async function peerShell(file, password) {
  await ask({ shell: { program: PROGRAM, args: ['open', '-q', file], input: `${password}\n`, env: env() } });
  return {
    async save(entryPath, notes) {
      const { ms, stdout, stderr } = await ask({ line: `edit --notes ${quoted(notes)} ${quoted(entryPath)}` });
      if (!/Successfully edited/.test(stdout)) throw new Error(`keepassxc-cli edit failed: ${String(stderr || stdout).trim()}`);
      return ms;
    },
    close: () => ask({ close: true }),
  };
}
