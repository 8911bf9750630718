// Fetching the user's outside mail accounts (`imap_fetch`), one fetch per account at a time.
// The driver fetches every account after each sync pass without waiting for the pass before; a
// server that answers slowly must not collect a second, third ... fetch of its account behind
// the first. A fetch asked for while one of the same account runs gets the running one.
//
//   await externalFetch.fetchAccount(id);         // the count, or the running fetch's count
//   await externalFetch.fetchAll({ after });     // every account not already being fetched

import * as cmd from '../app/commands.js';

export function createExternalFetch(commands) {
  const running = new Map();

  function fetchAccount(id) {
    const key = String(id);
    const current = running.get(key);
    if (current) return current;
    const started = Promise.resolve()
      .then(() => commands.imap_fetch({ id: key }))
      .finally(() => running.delete(key));
    running.set(key, started);
    return started;
  }

  /** Every account in turn; `after` runs when at least one came in. */
  async function fetchAll({ after = async () => {} } = {}) {
    let accounts;
    try {
      accounts = await commands.store_list_external_accounts();
    } catch {
      return;
    }
    let any = false;
    for (const a of Array.isArray(accounts) ? accounts : []) {
      if (running.has(String(a.id))) continue; // an earlier pass is still at it
      try {
        await fetchAccount(a.id);
        any = true;
      } catch {
        // The next account still goes.
      }
    }
    if (any) await after();
  }

  return { fetchAccount, fetchAll, isRunning: (id) => running.has(String(id)) };
}

export const externalFetch = createExternalFetch(cmd);
