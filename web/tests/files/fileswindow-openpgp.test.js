// The files window does not load OpenPGP.js (some 400 KB) to start: only a share that needs to
// read key ids loads it.
import { describe, it, expect, vi } from 'vitest';

const loaded = vi.hoisted(() => ({ count: 0 }));
vi.mock('openpgp', async (original) => {
  loaded.count += 1;
  return await original();
});

describe('the files window and OpenPGP.js', () => {
  it('loads it only when a share reads key ids', async () => {
    await import('../../files/FilesWindow.svelte');
    await import('../../shares/ShareDialog.svelte');
    expect(loaded.count).toBe(0);
    const { stillOnOwnKey } = await import('../../shares/shares.js');
    // An unreadable key fails the check, after the library loaded for it.
    await expect(stillOnOwnKey({ kind: 'folder', id: 'f' }, 'not a key')).rejects.toThrow();
    expect(loaded.count).toBe(1);
  });
});
