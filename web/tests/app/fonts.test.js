// The document fonts: every face the font packages ship for the design's three families, each
// script subset included, woff2 only, shown with swap while loading.
import { describe, it, expect } from 'vitest';
import { readFileSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const web = (p) => join(root, p);

function faces(css) {
  return [...css.matchAll(/@font-face\s*\{([^}]*)\}/g)].map(([, body]) => {
    const get = (k) => body.match(new RegExp(`${k}:\\s*([^;]+);`))?.[1].trim();
    return {
      family: get('font-family').replace(/['"]/g, ''),
      style: get('font-style'),
      weight: get('font-weight'),
      display: get('font-display'),
      range: get('unicode-range'),
      files: [...body.matchAll(/url\(["']?([^"')]+)["']?\)/g)].map((m) => m[1].split('/').pop()),
    };
  });
}

const ours = faces(readFileSync(web('app/design/fonts.css'), 'utf8'));
const families = { inter: 'Inter', 'source-serif-4': 'Source Serif 4', 'jetbrains-mono': 'JetBrains Mono' };

describe('document fonts', () => {
  it.each(Object.entries(families))('%s: every subset the package ships, at 400 and 700, upright and italic', (pkg, family) => {
    for (const variant of ['400', '400-italic', '700', '700-italic']) {
      const shipped = faces(readFileSync(web(`node_modules/@fontsource/${pkg}/${variant}.css`), 'utf8'));
      for (const face of shipped) {
        const woff2 = face.files.find((f) => f.endsWith('.woff2'));
        const mine = ours.find((o) => o.files[0] === woff2);
        expect(mine, woff2).toBeDefined();
        expect(mine).toMatchObject({ family, style: face.style, weight: face.weight, range: face.range, display: 'swap' });
        expect(mine.files).toEqual([woff2]);
      }
      for (const script of ['latin', 'greek', 'cyrillic', 'vietnamese']) {
        expect(ours.some((o) => o.family === family && o.files[0] === `${pkg}-${script}-${variant.replace(/^(\d+)$/, '$1-normal')}.woff2`), `${family} ${variant} ${script}`).toBe(true);
      }
    }
  });

  it('names only files that exist and no other family', () => {
    for (const face of ours) {
      const pkg = Object.keys(families).find((k) => families[k] === face.family);
      expect(pkg, face.family).toBeDefined();
      expect(existsSync(web(`node_modules/@fontsource/${pkg}/files/${face.files[0]}`)), face.files[0]).toBe(true);
    }
  });
});
