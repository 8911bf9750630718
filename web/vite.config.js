import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const fontsAlias = [{ find: /^@fontsource\/(.*)$/, replacement: here('./node_modules/@fontsource/') + '$1' }];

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

// The main window's first screen is part of the built page: the window's root rendered to HTML
// at build time, in the page's <div id="app">, hidden and busy. The page's entry shows it in the
// main window, which paints it as soon as the stylesheet is there, and the interface fetched and
// compiled after that paint takes it over (hydrates it, keeping what was typed into its fields)
// instead of drawing it again, and ends the busy state; other windows drop it. The screen is the
// root's state before any start-up step has run, so that state must be what the window shows
// first (a screen that differs is drawn anew by the hydration, not taken over).
const firstScreen = {
  name: 'qm-first-screen',
  apply: 'build',
  transformIndexHtml: {
    order: 'post',
    async handler(html, { bundle }) {
      const mark = '<div id="app"></div>';
      if (!html.includes(mark)) throw new Error(`index.html has no ${mark} for the first screen`);
      const { createServer } = await import('vite');
      const server = await createServer({
        configFile: false,
        root: here('.'),
        plugins: [svelte()],
        resolve: { alias: fontsAlias },
        server: { middlewareMode: true, hmr: false, ws: false },
        appType: 'custom',
        logLevel: 'error',
      });
      let body;
      try {
        const { render } = await server.ssrLoadModule('svelte/server');
        const { default: App } = await server.ssrLoadModule('/shell/App.svelte');
        body = render(App).body;
      } finally {
        await server.close();
      }
      // The files it names (the logo) by their built names.
      for (const file of Object.values(bundle ?? {})) {
        if (file.type !== 'asset') continue;
        for (const name of file.originalFileNames ?? []) body = body.replaceAll(`"/${name}"`, `"/${file.fileName}"`);
      }
      for (const [, url] of body.matchAll(/\s(?:src|href)="([^"]*)"/g)) {
        if (!Object.hasOwn(bundle ?? {}, url.replace(/^\//, ''))) throw new Error(`the first screen names ${url}, which the build does not hold`);
      }
      // Its styles: those of the interface's chunk and of the chunks it imports, named beside the
      // page's own stylesheet (the interface's loader finds them there and does not ask again).
      // The interface's chunks are named as module preloads: fetched while the first screen
      // paints, they are at hand when the entry imports them (measured: the screen live about
      // 10 ms sooner, its first paint no later). They come after the entry: the web view asks
      // for the page's files in the order it names them, and the entry, which the first paint
      // waits for, came behind 160 KB of chunks it does not wait for.
      const start = Object.values(bundle ?? {}).find((c) => c.type === 'chunk' && c.moduleIds.includes(here('./shell/start.js')));
      if (!start) throw new Error('the build has no chunk for shell/start.js');
      const styles = new Set();
      const seen = new Set();
      const visit = (chunk) => {
        if (seen.has(chunk.fileName)) return;
        seen.add(chunk.fileName);
        for (const css of chunk.viteMetadata?.importedCss ?? []) if (!html.includes(`/${css}"`)) styles.add(css);
        for (const name of chunk.imports) visit(bundle[name]);
      };
      visit(start);
      const links = [...styles].map((css) => `<link rel="stylesheet" crossorigin href="/${css}">`);
      const preloads = [];
      for (const name of seen) if (!html.includes(`/${name}"`)) preloads.push(`<link rel="modulepreload" crossorigin href="/${name}">`);
      const entry = /^(\s*)(<script type="module"[^>]*><\/script>)$/m;
      if (!entry.test(html)) throw new Error('index.html has no module script on a line of its own');
      const page = html
        .replace(/^(\s*)(<link rel="stylesheet"[^>]*>)$/m, (line, indent) => [line, ...links.map((l) => indent + l)].join('\n'))
        .replace(entry, (line, indent) => [line, ...preloads.map((l) => indent + l)].join('\n'));
      return page.replace(mark, `<div id="app" hidden aria-busy="true">${body}</div>`);
    },
  },
};

export default defineConfig({
  plugins: [svelte(), stylesheetsFirst, firstScreen],
  resolve: {
    alias: fontsAlias,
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
