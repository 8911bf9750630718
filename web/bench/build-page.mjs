// Builds one of the measuring pages (a folder with index.html and main.js beside this file) with
// the interface's own build settings:
//
//   node web/bench/build-page.mjs <page folder> <output folder>
//
// The mail list bench builds its page in the same way (buildPage).

import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

const here = fileURLToPath(new URL('.', import.meta.url));

export async function buildPage(root, outDir) {
  await build({
    root,
    base: './',
    logLevel: 'warn',
    configFile: false,
    plugins: [svelte({ configFile: join(here, '..', 'svelte.config.js') })],
    resolve: {
      alias: [{ find: /^@fontsource\/(.*)$/, replacement: join(here, '..', 'node_modules', '@fontsource') + '/$1' }],
    },
    build: { outDir, emptyOutDir: true, target: 'es2022', reportCompressedSize: false },
  });
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [root, outDir] = process.argv.slice(2);
  if (!root || !outDir) {
    console.error('usage: build-page.mjs <page folder> <output folder>');
    process.exit(2);
  }
  await buildPage(resolve(root), resolve(outDir));
}
