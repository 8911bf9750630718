// The "bottom" reading layout: the list row is capped at 45 % of the panes' own height. The test
// DOM computes no layout, so the rules of the stylesheet are read as written.
import { describe, it, expect } from 'vitest';
import { readFileSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const css = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../app/design/app.css'), 'utf8')
  .replace(/\/\*[\s\S]*?\*\//g, '');

function rules(selector) {
  const out = [];
  for (const [, sel, body] of css.matchAll(/([^{}]+)\{([^}]*)\}/g))
    if (sel.split(',').map((s) => s.trim()).includes(selector)) out.push(body);
  return out.join(';');
}

describe('bottom reading layout', () => {
  it('caps the list row at 45% of the panes and leaves the rest to the reader', () => {
    const rows = rules('.panes.layout-bottom').match(/grid-template-rows:\s*([^;]+)/)?.[1].trim();
    expect(rows).toBe('fit-content(45%) minmax(0, 1fr)');
  });

  it('sizes no pane by the window', () => {
    for (const sel of ['.panes', '.panes.layout-bottom', '.panes.layout-bottom > .pane-list', '.pane-list', '.pane-reader'])
      expect(rules(sel), sel).not.toMatch(/\d+(vh|dvh|svh|lvh)\b/);
  });
});

describe('text size', () => {
  it('every text of the main window is sized in rem, so the text size setting scales all of it', () => {
    const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
    const dirs = ['shell', 'app', 'mail', 'account', 'settings', 'contacts', 'vault', 'outbox', 'sync', 'docs'];
    const offenders = [];
    for (const dir of dirs) {
      for (const name of readdirSync(join(root, dir), { recursive: true })) {
        if (!/\.(svelte|css)$/.test(name) || /export-print|codec-probe/.test(name)) continue;
        const text = readFileSync(join(root, dir, name), 'utf8');
        const styles = name.endsWith('.css') ? [text] : [...text.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((m) => m[1]);
        for (const s of styles) for (const m of s.matchAll(/font-size:\s*[\d.]+px/g)) offenders.push(`${dir}/${name}: ${m[0]}`);
      }
    }
    // The page itself says 14px: the size the rem are counted from.
    expect(offenders).toEqual(['app/design/app.css: font-size: 14px']);
  });
});
