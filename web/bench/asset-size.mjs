// Sizes of the interface's build output as the host embeds it: raw and Brotli-compressed
// (quality 11), per file and in total, the entry chunk (what every window evaluates first; the
// main window paints the first screen the page holds after it) and the module preloads the page
// names (the interface the entry imports, which takes that screen over; everything else loads
// through import() when needed), and the stylesheets the first paint waits for (the web view
// reads a file from the host in several reads when it is large, and a host held between two of
// them held the first paint: the largest of them is printed).
//
//   node web/bench/asset-size.mjs [dist folder, default build/web/dist]

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const dist = process.argv[2] ?? fileURLToPath(new URL('../../build/web/dist', import.meta.url));
const rows = [];
(function walk(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else {
      const bytes = readFileSync(path);
      const br = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
      rows.push({ file: relative(dist, path), raw: bytes.length, br });
    }
  }
})(dist);
rows.sort((a, b) => b.raw - a.raw);
for (const r of rows) console.log(`${String(r.raw).padStart(9)} ${String(r.br).padStart(9)}  ${r.file}`);
const sum = (k) => rows.reduce((s, r) => s + r[k], 0);
console.log(`${String(sum('raw')).padStart(9)} ${String(sum('br')).padStart(9)}  total of ${rows.length} files (raw, brotli)`);
const html = rows.some((r) => r.file === 'index.html') ? readFileSync(join(dist, 'index.html'), 'utf8') : '';
for (const [, src] of html.matchAll(/<script[^>]*type="module"[^>]*src="\/?([^"]+)"/g)) {
  const r = rows.find((row) => row.file === src);
  if (r) console.log(`${String(r.raw).padStart(9)} ${String(r.br).padStart(9)}  entry chunk ${r.file}`);
}
const preloads = [...html.matchAll(/<link rel="modulepreload"[^>]*href="\/?([^"]+)"/g)]
  .map(([, href]) => rows.find((row) => row.file === href))
  .filter(Boolean);
if (preloads.length > 0) {
  const total = (k) => preloads.reduce((s, r) => s + r[k], 0);
  console.log(`${String(total('raw')).padStart(9)} ${String(total('br')).padStart(9)}  the interface's ${preloads.length} preloaded chunks`);
}
const sheets = [...html.matchAll(/<link rel="stylesheet"[^>]*href="\/?([^"]+)"/g)]
  .map(([, href]) => rows.find((row) => row.file === href))
  .filter(Boolean);
if (sheets.length > 0) {
  const total = (k) => sheets.reduce((s, r) => s + r[k], 0);
  const largest = Math.max(...sheets.map((r) => r.raw));
  console.log(`${String(total('raw')).padStart(9)} ${String(total('br')).padStart(9)}  the ${sheets.length} stylesheets the first paint waits for (the largest ${largest} bytes)`);
}
