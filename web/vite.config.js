import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));

// The built page names its stylesheets before its main script, so the web view asks for them
// first: the first layout waits for the styles, and a main script that runs before they have
// arrived lays the screen out without them and again once they come.
const stylesheetsFirst = {
  name: 'qm-stylesheets-first',
  transformIndexHtml: {
    order: 'post',
    handler(html) {
      const links = html.match(/^\s*<link rel="stylesheet"[^>]*>\n/gm) ?? [];
      const script = html.search(/^\s*<script type="module"/m);
      if (links.length === 0 || script === -1) return html;
      let rest = html;
      for (const link of links) rest = rest.replace(link, '');
      const at = rest.search(/^\s*<script type="module"/m);
      return rest.slice(0, at) + links.join('') + rest.slice(at);
    },
  },
};

export default defineConfig({
  plugins: [svelte(), stylesheetsFirst],
  resolve: {
    alias: [{ find: /^@fontsource\/(.*)$/, replacement: here('./node_modules/@fontsource/') + '$1' }],
    // Unit tests mount components as the web view does, not as server-side rendering.
    ...(process.env.VITEST ? { conditions: ['browser'] } : {}),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Every asset is a file of its own: the host serves them from its embedded table.
    assetsInlineLimit: 0,
    target: 'es2022',
    reportCompressedSize: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
    // The suite runs beside the back end's tests in one parallel run, on machines that may be
    // busy or have 2 cores: a test or hook that works for seconds (Argon2, uploads, vaults) gets
    // room for that. A passing test never waits for the bound.
    testTimeout: 120000,
    hookTimeout: 120000,
  },
});
