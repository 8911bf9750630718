// The interface calls only commands the back end has, with the argument keys the back end reads.
import { describe, it, expect } from 'vitest';
import { readFileSync, readdirSync, existsSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { DECLARED } from '../../app/commands.js';
import { WEB as web, sourceFiles as sources } from '../support/sources.js';

const repo = join(web, '..');

// The command table lives with the command surface; older trees kept it under src/lib.
function tablePath() {
  const candidates = ['src/commands/commands.def', 'src/lib/commands/commands.def'].map((p) => join(repo, p));
  const found = candidates.find((p) => existsSync(p));
  if (!found) throw new Error(`no command table in ${candidates.join(', ')}`);
  return found;
}

/** name → { keys: Map(key → optional) } from lines QM_COMMAND(name, Mode, Owner, "args"). */
function readTable() {
  const table = new Map();
  const re = /^QM_COMMAND\((\w+),\s*\w+,\s*\w+,\s*"([^"]*)"\)/gm;
  for (const [, name, notation] of readFileSync(tablePath(), 'utf8').matchAll(re)) {
    const keys = new Map();
    for (const part of notation.split(',').map((p) => p.trim())) {
      const m = /^(\w+):(.+)$/.exec(part);
      if (m) keys.set(m[1], m[2].endsWith('?'));
    }
    table.set(name, keys);
  }
  return table;
}

const table = readTable();

describe('command names and keys', () => {
  it('reads a table of the expected size', () => {
    expect(table.size).toBeGreaterThan(150);
    expect(table.get('store_open')?.has('username')).toBe(true);
  });

  it('declares only commands of the table, each with exactly its argument keys', () => {
    const problems = [];
    for (const [name, keys] of DECLARED) {
      const want = table.get(name);
      if (!want) {
        problems.push(`${name}: not in the command table`);
        continue;
      }
      for (const k of keys) if (!want.has(k)) problems.push(`${name}: the table has no argument ${k}`);
      for (const [k, optional] of want) {
        if (!optional && !keys.includes(k)) problems.push(`${name}: the argument ${k} is not sent`);
      }
    }
    expect(problems).toEqual([]);
  });

  // Every folder of the interface but its tests, build output and packages.
  const areas = readdirSync(web).filter(
    (d) => !['node_modules', 'tests', 'dist'].includes(d) && statSync(join(web, d)).isDirectory(),
  );
  const files = areas.flatMap((d) => sources(join(web, d)));

  it('scans every area of the interface', () => {
    for (const d of ['shell', 'app', 'account', 'mail', 'sync', 'docs', 'files', 'chat', 'contacts', 'outbox', 'settings', 'shares', 'vault']) {
      expect(areas).toContain(d);
    }
  });

  it('every command named in the interface sources is in the table', () => {
    const named = /\b(?:invoke|fireAndForget|command)\(\s*['"]([a-z][a-z0-9_]*)['"]|\bcmd\.([a-z][a-z0-9_]*)\b/g;
    const unknown = [];
    let seen = 0;
    for (const file of files) {
      for (const m of readFileSync(file, 'utf8').matchAll(named)) {
        const name = m[1] ?? m[2];
        seen++;
        if (!table.has(name)) unknown.push(`${relative(web, file)}: ${name}`);
        else if (m[2] && !DECLARED.has(name)) unknown.push(`${relative(web, file)}: cmd.${name} is not declared`);
      }
    }
    expect(seen).toBeGreaterThan(20);
    expect(unknown).toEqual([]);
  });

  it('calls the back end\'s commands through the typed layer, whose argument keys are checked', () => {
    // A literal name handed to invoke() or fireAndForget() skips the declared keys; only the
    // desktop layer's own commands ("plugin:…") are called that way.
    const literal = /\b(?:invoke|fireAndForget)\(\s*['"`]([^'"`]*)['"`]/g;
    const found = [];
    for (const file of files) {
      if (file === join(web, 'app', 'commands.js')) continue;
      for (const m of readFileSync(file, 'utf8').matchAll(literal)) {
        if (!m[1].startsWith('plugin:')) found.push(`${relative(web, file)}: ${m[1]}`);
      }
    }
    expect(found).toEqual([]);
  });
});
