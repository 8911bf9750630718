// keepassxc-cli as the vault benchmarks' peer: one process per operation, as a user runs it, with
// the master password on its standard input. Each call resolves to the milliseconds it took from
// the start of the process to its end, and throws when the program fails (so a file of ours that
// it cannot open stops the benchmark).

import { execFile, execFileSync } from 'node:child_process';

const PROGRAM = 'keepassxc-cli';

/** The peer's version, or null when it is not installed. */
export function peerVersion() {
  try {
    return execFileSync(PROGRAM, ['--version'], { encoding: 'utf8' }).trim();
  } catch {
    return null;
  }
}

function run(args, password) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const child = execFile(
      PROGRAM,
      args,
      { timeout: 300000, maxBuffer: 64 * 1024 * 1024, env: { ...process.env, QT_QPA_PLATFORM: 'offscreen' } },
      (err, stdout, stderr) => {
        const ms = performance.now() - t0;
        if (err) reject(new Error(`${PROGRAM} ${args[0]} failed: ${String(stderr).trim() || err.message}`));
        else resolve({ ms, stdout: String(stdout) });
      },
    );
    child.stdin.on('error', () => {});
    child.stdin.end(`${password}\n`);
  });
}

/** Opens the file and lists every entry of every group; resolves {ms, entries, first} (a path). */
export async function peerOpen(file, password) {
  const { ms, stdout } = await run(['ls', '-q', '-R', '-f', file], password);
  const entries = stdout.split('\n').filter((l) => l && !l.endsWith('/') && !l.endsWith('[empty]') && !l.startsWith('Recycle Bin/'));
  return { ms, entries: entries.length, first: entries[0] ?? null };
}

/** The median of the peer's save alone: its edit less its open of the same round. */
export function peerSaveMs(opens, edits) {
  const d = opens.map((o, i) => edits[i] - o).sort((a, b) => a - b);
  return d.length ? Math.max(1, d[Math.floor(d.length / 2)]) : NaN;
}

/** Opens the file, changes one entry's notes and saves it; resolves the milliseconds. */
export async function peerEdit(file, password, entryPath, notes) {
  return (await run(['edit', '-q', '--notes', notes, file, entryPath], password)).ms;
}
