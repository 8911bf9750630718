// The sync pass's order of steps and the main window driver's outcomes, triggers and retries.
import { describe, it, expect } from 'vitest';
import { createSyncPass, createDriver, fetchStructure, UNLOCK_FIRST_TEXT, RETRY_DELAYS_MS } from '../../sync/pass.js';
import { installSyncRunners, startPass } from '../../sync/state.svelte.js';
import { until } from '../support/fake-host.js';

function passWith(fail = null) {
  const order = [];
  const step = (name, value) => async () => {
    order.push(name);
    if (fail === name) throw new Error(`${name} broke`);
    return value;
  };
  const pass = createSyncPass({
    commands: {
      sync_push: step('push', { pushed: 1, dropped: 0, failed: 0, lastError: null }),
      store_replace_structure: step('replace', null),
      sync_pull: step('pull', { changes: 2, tombstones: 0 }),
    },
    drains: { drainCompose: step('compose', {}), drainBoards: step('boards-drain', {}) },
    structure: step('structure', { accounts: [], authoritative: true }),
    filesStep: step('files', { waitingForSpace: 3 }),
    contactsStep: step('contacts', []),
    boardsStep: step('boards', null),
  });
  return { pass, order };
}

describe('sync pass', () => {
  const all = ['push', 'compose', 'boards-drain', 'structure', 'replace', 'pull', 'files', 'contacts', 'boards'];
  it.each([
    [null, all, true],
    ['push', ['push'], false],
    ['compose', all.slice(0, 2), false],
    ['structure', all.slice(0, 4), false],
    ['pull', all.slice(0, 6), false],
    ['boards-drain', all, true],
    ['files', all, true],
    ['contacts', all, true],
  ])('failing step %s', async (fail, steps, ok) => {
    const { pass, order } = passWith(fail);
    const run = pass();
    if (ok) expect((await run).waitingForSpace).toBe(fail === 'files' ? 0 : 3);
    else await expect(run).rejects.toThrow(`${fail} broke`);
    expect(order).toEqual(steps);
  });

  it('structure: a 403 falls back to the primary mailbox; folder names decrypt or show a placeholder', async () => {
    const answers = {
      '/api/mailboxes/overview': { status: 403 },
      '/api/mailbox/folders?mailbox=mb1': { status: 200, body: { folders: [{ id: 1, headersBlob: 'good', parentId: null }, { id: 2, headersBlob: 'bad', parentId: 1 }] } },
    };
    const fetch = async (path) => {
      const a = answers[path];
      return { ok: a.status < 300, status: a.status, json: async () => a.body };
    };
    const decrypt = async (b) => {
      if (b !== 'good') throw new Error('no key');
      return JSON.stringify({ name: 'Inbox' });
    };
    const s = await fetchStructure({ fetch, decrypt, profile: { primaryMailboxId: 'mb1', primaryEmail: 'a@q.test' } });
    expect(s.authoritative).toBe(false);
    expect(s.accounts[0]).toMatchObject({ id: 'mb1', label: 'a@q.test', locked: false, listed: true });
    expect(s.accounts[0].folders).toEqual([{ id: '1', name: 'Inbox', parentId: null }, { id: '2', name: '(folder)', parentId: '1' }]);
  });
});

function driverWith({ result, error, canSync = true, t = { now: 100_000 } } = {}) {
  const emitted = [];
  const logs = [];
  const timers = [];
  const state = { syncError: '', syncWarning: '' };
  let passes = 0;
  const driver = createDriver({
    pass: async () => {
      passes += 1;
      if (error) throw error;
      return result;
    },
    state,
    commands: { app_log: async ({ line }) => void logs.push(line) },
    emit: (event, payload) => emitted.push([event, payload]),
    now: () => t.now,
    setTimer: (fn, ms) => (timers.push({ fn, ms }), timers.length),
    clearTimer: () => {},
    canSync: () => canSync,
  });
  return { driver, emitted, logs, timers, state, t, passes: () => passes };
}

describe('driver', () => {
  it('push failures without a text give a warning that starts with the count; ok stays true', async () => {
    const h = driverWith({ result: { push: { failed: 2, lastError: null }, pull: {}, waitingForSpace: 0 } });
    await h.driver.startMainPass();
    expect(h.emitted[0][0]).toBe('quillmere://sync-done');
    expect(h.emitted[0][1]).toMatchObject({ ok: true });
    expect(h.emitted[0][1].error).toMatch(/^2 change\(s\) couldn't reach the server yet/);
    expect(h.emitted[0][1].at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(h.logs).toEqual(['sync start', 'sync end']);
  });

  it('a failed pass reports its text and retries on a growing back-off, never at once', async () => {
    const h = driverWith({ error: new Error('Mailbox API error (500)') });
    await h.driver.startMainPass();
    expect(h.emitted[0][1]).toMatchObject({ ok: false, error: 'Mailbox API error (500)' });
    expect(h.state.syncError).toBe('Mailbox API error (500)');
    expect(h.logs).toEqual(['sync start', 'sync error: Mailbox API error (500)']);
    for (let i = 0; i < RETRY_DELAYS_MS.length + 1; i++) await h.timers[i].fn();
    expect(h.timers.map((x) => x.ms)).toEqual([...RETRY_DELAYS_MS, 60_000, 60_000]);
    expect(h.passes()).toBe(RETRY_DELAYS_MS.length + 2);
  });

  it('overlapping triggers run one pass; a locked request is answered at once', async () => {
    const h = driverWith({ result: { push: {}, pull: {}, waitingForSpace: 0 } });
    await Promise.all([h.driver.startMainPass(), h.driver.startMainPass(), h.driver.onRequest(null)]);
    expect(h.passes()).toBe(1);
    const locked = driverWith({ canSync: false });
    locked.driver.onRequest(null);
    expect(locked.emitted[0][1]).toMatchObject({ ok: false, error: UNLOCK_FIRST_TEXT });
    expect(locked.passes()).toBe(0);
  });

  it('focus 29 s after the last pass started does nothing, at 30 s it runs one', async () => {
    const h = driverWith({ result: { push: {}, pull: {}, waitingForSpace: 0 } });
    await h.driver.startMainPass();
    h.t.now += 29_000;
    h.driver.onFocus();
    expect(h.passes()).toBe(1);
    h.t.now += 1_000;
    h.driver.onFocus(true);
    expect(h.passes()).toBe(1);
    await h.driver.onFocus();
    expect(h.passes()).toBe(2);
  });
});

describe('one runner', () => {
  function gatedDriver() {
    const runs = [];
    let active = 0;
    let most = 0;
    const gates = [];
    const state = { syncError: '', syncWarning: '' };
    const emitted = [];
    const driver = createDriver({
      pass: async ({ force }) => {
        active += 1;
        most = Math.max(most, active);
        runs.push(force);
        await new Promise((r) => gates.push(r));
        active -= 1;
        return { push: {}, pull: {}, waitingForSpace: 0 };
      },
      state,
      commands: { app_log: async () => null },
      emit: (event, payload) => emitted.push(payload),
      setTimer: () => 0,
      clearTimer: () => {},
    });
    const open = async () => {
      await new Promise((r) => setTimeout(r, 0));
      gates.shift()?.();
      await new Promise((r) => setTimeout(r, 0));
    };
    return { driver, runs, most: () => most, open, emitted };
  }

  it('a forced pass waits for the running one and then runs alone; triggers meanwhile share a pass', async () => {
    const h = gatedDriver();
    const first = h.driver.startMainPass();
    const forced = [h.driver.runForced(), h.driver.runForced()];
    h.driver.onRequest(null);
    h.driver.onRequest('files');
    await h.open();
    await first;
    await h.open();
    await h.open();
    const outcomes = await Promise.all(forced);
    expect(h.most()).toBe(1);
    expect(h.runs).toEqual([false, true, true]);
    expect(outcomes.every((o) => o.ok)).toBe(true);
    expect(h.emitted.length).toBe(h.runs.length);
  });

  it('the locked upload run never starts beside a pass, and a pass waits for it', async () => {
    let release;
    const order = [];
    const driver = createDriver({
      pass: async () => (order.push('pass'), { push: {}, pull: {}, waitingForSpace: 0 }),
      state: {},
      commands: { app_log: async () => null },
      emit: () => {},
      lockedTransfers: () => new Promise((r) => (release = () => (order.push('locked'), r()))),
    });
    expect(driver.startLockedRun()).not.toBeNull();
    expect(driver.startLockedRun()).toBeNull();
    const pass = driver.startMainPass();
    expect(driver.startLockedRun()).toBeNull();
    await new Promise((r) => setTimeout(r, 0));
    expect(order).toEqual([]);
    release();
    await pass;
    expect(order).toEqual(['locked', 'pass']);
  });
});

describe('the session entry', () => {
  it('a pass asked for before the runner is installed starts once, when it is; a runner taken away drops it', async () => {
    installSyncRunners({ pass: null });
    startPass();
    startPass();
    let passes = 0;
    installSyncRunners({ pass: () => (passes += 1) });
    await until(() => passes > 0, 'the pass asked for earlier');
    await new Promise((r) => setTimeout(r, 0));
    expect(passes).toBe(1);

    installSyncRunners({ pass: null });
    startPass();
    installSyncRunners({ pass: null });
    installSyncRunners({ pass: () => (passes += 1) });
    startPass();
    await until(() => passes > 1, 'the pass asked of the new runner');
    await new Promise((r) => setTimeout(r, 0));
    expect(passes).toBe(2);
    installSyncRunners({ pass: null });
  });
});
