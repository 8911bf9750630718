// The interface's own source files and the imports written in them, for the tests that look at
// the tree as a whole (the command names, what the first screen loads, the rows of folders).
import { readdirSync, readFileSync, statSync, existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

/** The web folder (as a path: the test DOM's URL does not make file paths). */
export const WEB = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

/** Every .js and .svelte file under `dir`, at any depth. */
export function sourceFiles(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).flatMap((entry) => {
    const p = join(dir, entry);
    if (statSync(p).isDirectory()) return sourceFiles(p);
    return /\.(js|svelte)$/.test(entry) ? [p] : [];
  });
}

// Static imports only: `import x from '…'`, `import '…'`, `export … from '…'`.
export const STATIC_IMPORT = /(?:^|[\n;])\s*(?:import|export)\s+(?:[^'"();]*?\sfrom\s+)?['"]([^'"]+)['"]/g;
// What loads later: `import('…')` and `new URL('…', import.meta.url)` (workers, assets).
const LATE_IMPORT = /\bimport\(\s*['"]([^'"]+)['"]\s*\)|\bnew URL\(\s*['"]([^'"]+)['"]\s*,\s*import\.meta\.url/g;

/**
 * The files `file` imports from the tree by a relative path, static or late, as absolute paths
 * (a query such as `?url` dropped); packages are left out.
 */
export function relativeImports(file) {
  const source = readFileSync(file, 'utf8');
  const specs = [...source.matchAll(STATIC_IMPORT)].map((m) => m[1]);
  for (const m of source.matchAll(LATE_IMPORT)) specs.push(m[1] ?? m[2]);
  return specs.filter((s) => s.startsWith('.')).map((s) => resolve(dirname(file), s.split('?')[0]));
}
