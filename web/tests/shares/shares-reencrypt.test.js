// A file encrypted again for a share while someone else changes it: fetched and done once more,
// and a second change fails the step.
import { describe, it, expect, beforeEach } from 'vitest';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetApiState, FileVersionConflictError } from '../../app/api.js';
import { resetEvents } from '../../app/bridge.js';
import { startUp } from '../../app/startup.js';
import { reencryptFile } from '../../shares/shares.js';
import { createBus, createHostWindow } from '../support/fake-host.js';

let win, file, conflicts;

beforeEach(() => {
  resetEvents();
  resetApiState();
  file = { version: 4, patches: [] };
  win = createHostWindow('files', createBus(), {
    net_set_base: () => null,
    crypto_decrypt_text: () => JSON.stringify({ filename: 'a.txt', sizeBytes: 3 }),
    crypto_encrypt: ({ recipients }) => `header for ${recipients[0]}`,
    crypto_decrypt_binary_b64: () => 'YWJj',
    crypto_encrypt_binary_b64: () => 'eHl6',
    http_request: ({ req }) => {
      if (req.method === 'GET' && req.url.endsWith('/api/files/f1')) {
        return { status: 200, headers: [], body: JSON.stringify({ id: 'f1', headersBlob: 'H', ciphertextBlob: 'C', version: file.version }) };
      }
      return { status: 404, headers: [], body: '{"error":"not_found"}' };
    },
    http_request_multipart: ({ req }) => {
      const expected = Number(req.fields.find(([n]) => n === 'expectedVersion')?.[1]);
      file.patches.push(expected);
      if (conflicts > 0) {
        conflicts -= 1;
        file.version += 1; // changed elsewhere meanwhile
        return { status: 409, headers: [], body: JSON.stringify({ currentVersion: file.version }) };
      }
      return { status: 200, headers: [['X-File-Version', String(file.version + 1)]], body: '{}' };
    },
  });
  setTransport(hostTransport(win.host));
  startUp({ origin: 'https://app.example.test' });
});

describe('re-encrypting a file', () => {
  it('one change meanwhile: fetched again and sent with the new version', async () => {
    conflicts = 1;
    await reencryptFile('f1', 'SHARE-KEY', { filesMutate: 't' });
    expect(file.patches).toEqual([4, 5]);
    expect(win.callsOf('crypto_encrypt').at(-1).recipients).toEqual(['SHARE-KEY']);
  });

  it('a second change fails the step', async () => {
    conflicts = 2;
    await expect(reencryptFile('f1', 'SHARE-KEY', { filesMutate: 't' })).rejects.toBeInstanceOf(FileVersionConflictError);
    expect(file.patches).toEqual([4, 5]);
  });
});
