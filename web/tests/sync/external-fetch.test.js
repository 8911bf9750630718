// Outside accounts are fetched one fetch per account at a time, however often passes end.
import { describe, it, expect } from 'vitest';
import { createExternalFetch } from '../../sync/external-fetch.js';

// imap_fetch calls that stay open until the test settles them.
function server(accounts) {
  const calls = [];
  const commands = {
    store_list_external_accounts: async () => accounts,
    imap_fetch: ({ id }) =>
      new Promise((resolve, reject) => {
        calls.push({ id, resolve, reject });
      }),
  };
  return { commands, calls };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('outside account fetches', () => {
  it('a pass that ends while an account is still fetching starts no second fetch of it', async () => {
    const { commands, calls } = server([{ id: 1 }, { id: 2 }]);
    const f = createExternalFetch(commands);
    let after = 0;
    const first = f.fetchAll({ after: async () => { after += 1; } });
    await settle();
    expect(calls.map((c) => c.id)).toEqual(['1']); // account 1 hangs

    // Ten more passes end meanwhile: account 1 is skipped, account 2 is fetched once.
    const more = Array.from({ length: 10 }, () => f.fetchAll({ after: async () => { after += 1; } }));
    await settle();
    expect(calls.map((c) => c.id)).toEqual(['1', '2']);
    calls[1].resolve(3);
    await Promise.all(more);
    expect(after).toBe(1);

    // A fetch asked for directly (a folder action) joins the running one.
    const joined = f.fetchAccount('1');
    expect(calls).toHaveLength(2);
    calls[0].resolve(5);
    expect(await joined).toBe(5);
    expect(f.isRunning('1')).toBe(false);
    // The first pass goes on to account 2, which is free again by now.
    await settle();
    expect(calls.map((c) => c.id)).toEqual(['1', '2', '2']);
    calls[2].resolve(1);
    await first;
    expect(after).toBe(2);

    // A failed fetch frees its account as well.
    const next = f.fetchAll();
    await settle();
    expect(calls.map((c) => c.id)).toEqual(['1', '2', '2', '1']);
    calls[3].reject(new Error('LIST timed out after 120s'));
    await settle();
    expect(f.isRunning('1')).toBe(false);
    calls[4].resolve(0);
    await next;
    expect(f.isRunning('2')).toBe(false);
  });
});
