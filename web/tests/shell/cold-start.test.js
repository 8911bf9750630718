// @vitest-environment node
// What the first screen loads. The page's entry (shell/main.js) shows the first screen the built
// page holds and must stay small: no package and none of the interface beyond what tells the
// window apart, so that the screen paints before the interface (shell/start.js and the modules it
// reaches through static imports) is fetched and compiled. In that interface, the vault's KDBX engine, the Argon2 modules, the document editor's Markdown reader, the
// QR encoder and the screens that use them, the composer, Secure Send, the contacts panel, the
// documents' Word export, the signed-in frame with its panes and the window's sync runner, and
// the mail lists with the passes that fill them (the sign-in screen paints without them) are
// large and only needed later, so they must come through import() only.
import { describe, it, expect } from 'vitest';
import { readFileSync, existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { STATIC_IMPORT, WEB as web } from '../support/sources.js';

function staticGraph(entry) {
  const files = new Set();
  const packages = new Set();
  const queue = [entry];
  while (queue.length) {
    const file = queue.pop();
    if (files.has(file)) continue;
    files.add(file);
    const source = readFileSync(file, 'utf8');
    for (const [, spec] of source.matchAll(STATIC_IMPORT)) {
      if (!spec.startsWith('.')) {
        packages.add(spec.startsWith('@') ? spec.split('/').slice(0, 2).join('/') : spec.split('/')[0]);
        continue;
      }
      const target = resolve(dirname(file), spec.split('?')[0]);
      if (/\.(js|svelte)$/.test(target) && existsSync(target)) queue.push(target);
    }
  }
  return { files, packages };
}

describe('the first screen', () => {
  const { files, packages } = staticGraph(resolve(web, 'shell/start.js'));

  it('is shown by an entry that loads no package and nothing of the interface itself', () => {
    const entry = staticGraph(resolve(web, 'shell/main.js'));
    expect([...entry.packages]).toEqual([]);
    expect([...entry.files].map((f) => f.slice(web.length + 1)).sort()).toEqual([
      'app/first-paint.js', 'app/font-stack.js', 'app/start-mark.js', 'shell/main.js', 'shell/routes.js',
    ]);
  });

  it('follows the imports it is meant to (the graph is read at all)', () => {
    expect(files.has(resolve(web, 'shell/App.svelte'))).toBe(true);
    expect(files.has(resolve(web, 'app/startup.js'))).toBe(true);
    expect(packages.has('svelte')).toBe(true);
  });

  it.each(['kdbxweb', 'hash-wasm', 'marked', 'uqr'])('does not load %s at start', (name) => {
    expect(packages.has(name)).toBe(false);
  });

  it.each([
    'vault/database.js', 'vault/VaultScreen.svelte', 'docs/NotesOverlay.svelte', 'settings/SettingsOverlay.svelte',
    'mail/Compose.svelte', 'mail/SendSecure.svelte', 'contacts/ContactsPanel.svelte', 'docs/export-docx.js',
    'shell/MainWindow.svelte', 'shell/Toolbar.svelte', 'mail/Reader.svelte', 'mail/MessageList.svelte',
    'sync/driver.svelte.js', 'chat/boards.js', 'sync/transfers.js', 'mail/state.svelte.js', 'mail/model.js',
    'sync/pass.js',
  ])('does not load %s at start', (path) => {
    expect(files.has(resolve(web, path))).toBe(false);
  });
});
