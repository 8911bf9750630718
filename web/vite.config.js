import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig({
  plugins: [svelte()],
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
