// The interface's outbox drains over an in-memory outbox with the store commands' behaviour.
import { describe, it, expect } from 'vitest';
import { createDrains, MAX_ATTEMPTS, CHAT_CLOSED_TEXT, CHAT_CANT_SEND_TEXT } from '../../sync/drains.js';

function outbox(rows) {
  let next = 1;
  const list = rows.map((r) => ({ id: next++, opId: `op${next}`, attempts: 0, lastAttemptAt: null, ...r }));
  return {
    list,
    store_list_outbox: async () => list.map((r) => ({ ...r })),
    outbox_remove: async ({ id }) => {
      const i = list.findIndex((r) => r.id === id);
      if (i >= 0) list.splice(i, 1);
      return null;
    },
    outbox_bump: async ({ id }) => {
      const r = list.find((x) => x.id === id);
      if (r) r.attempts += 1;
      return null;
    },
    outbox_enqueue: async ({ kind, payloadJson }) => {
      const r = { id: next++, opId: `op${next}`, attempts: 0, lastAttemptAt: null, kind, payloadJson };
      list.push(r);
      return r.opId;
    },
  };
}

const httpError = (status, message = `HTTP ${status}`) => Object.assign(new Error(message), { status });
const row = (kind, payload, extra = {}) => ({ kind, payloadJson: typeof payload === 'string' ? payload : JSON.stringify(payload), ...extra });

describe('compose drain', () => {
  // Each case: the failures of the deliveries by subject, the rows left and their attempts.
  const cases = [
    { name: 'all delivered', fail: {}, left: [], calls: ['a', 'b', 'c'] },
    { name: 'refused mail is removed and reported, later mail goes', fail: { a: httpError(413) }, left: [], calls: ['a', 'b', 'c'], permanent: ['a'] },
    { name: 'permanent: from an outside server counts an attempt and goes on', fail: { a: new Error('permanent: 550 no such user') }, left: [['a', 1]], calls: ['a', 'b', 'c'] },
    { name: 'offline stops the drain without counting', fail: { b: new Error('network down') }, left: [['b', 0], ['c', 0]], calls: ['a', 'b'] },
    { name: 'a server failure stops the drain and counts one attempt', fail: { b: httpError(500) }, left: [['b', 1], ['c', 0]], calls: ['a', 'b'] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const box = outbox(['a', 'b', 'c'].map((s) => row('compose', { subject: s, to: [] })));
      const calls = [];
      const drains = createDrains({
        commands: box,
        deliverComposed: async (p) => {
          calls.push(p.subject);
          if (c.fail[p.subject]) throw c.fail[p.subject];
        },
        sendErrorText: (e) => (e?.status === 413 ? 'Too large.' : null),
      });
      const { permanentFailures } = await drains.drainCompose();
      expect(calls).toEqual(c.calls);
      expect(box.list.map((r) => [JSON.parse(r.payloadJson).subject, r.attempts])).toEqual(c.left);
      expect(permanentFailures.map((f) => f.message)).toEqual((c.permanent ?? []).map(() => 'Too large.'));
    });
  }

  it('a mail that keeps failing is tried three times, then skipped so later mail is sent', async () => {
    const box = outbox([row('compose', { subject: 'stuck' }), row('compose', { subject: 'next' })]);
    const sent = [];
    const drains = createDrains({
      commands: box,
      deliverComposed: async (p) => {
        if (p.subject === 'stuck') throw httpError(502);
        sent.push(p.subject);
      },
    });
    for (let i = 0; i < MAX_ATTEMPTS; i++) await drains.drainCompose();
    expect(sent).toEqual([]);
    expect(box.list[0].attempts).toBe(MAX_ATTEMPTS);
    await drains.drainCompose();
    expect(sent).toEqual(['next']);
    expect(box.list.map((r) => r.attempts)).toEqual([MAX_ATTEMPTS]);
    // The user's "Retry now" gives it one more try.
    await drains.drainCompose({ force: true });
    expect(box.list.map((r) => r.attempts)).toEqual([MAX_ATTEMPTS + 1]);
  });

  it('outside mail that may already have gone stays queued with its mark and waits for the user', async () => {
    const box = outbox([row('compose', { fromId: 'ext1', subject: 'maybe' }), row('compose', { fromId: 'ext1', subject: 'next' })]);
    const calls = [];
    let answer = new Error('send failed: DATA: timed out; the message may already have been delivered');
    const drains = createDrains({
      commands: box,
      deliverExternal: async (p) => {
        calls.push(p.subject);
        if (p.subject === 'maybe' && answer) throw answer;
      },
    });
    await drains.drainCompose();
    // The next mail still goes; the uncertain one is kept, marked, and not tried again by itself.
    expect(calls).toEqual(['maybe', 'next']);
    expect(box.list.map((r) => JSON.parse(r.payloadJson))).toEqual([{ fromId: 'ext1', subject: 'maybe', mayHaveBeenDelivered: true }]);
    await drains.drainCompose();
    expect(calls).toEqual(['maybe', 'next']);
    // "Retry now" tries it; failing the same way keeps the one marked row.
    await drains.drainCompose({ force: true });
    expect(calls).toEqual(['maybe', 'next', 'maybe']);
    expect(box.list).toHaveLength(1);
    answer = null;
    await drains.drainCompose({ force: true });
    expect(box.list).toEqual([]);
  });

  it('outside-account mail goes through its own delivery; unreadable rows are removed; two drains never send a row twice', async () => {
    const box = outbox([row('compose', '{not json'), row('compose', { fromId: 'ext1', subject: 'x' }), row('mark_read', { id: 'm' })]);
    let external = 0;
    let release;
    const gate = new Promise((r) => (release = r));
    const drains = createDrains({
      commands: box,
      deliverExternal: async () => {
        external += 1;
        await gate;
      },
      deliverComposed: async () => {
        throw new Error('not this one');
      },
    });
    const first = drains.drainCompose();
    await new Promise((r) => setTimeout(r, 0));
    expect(await drains.drainCompose()).toEqual({ permanentFailures: [] });
    release();
    await first;
    expect(external).toBe(1);
    expect(box.list.map((r) => r.kind)).toEqual(['mark_read']);
  });
});

describe('contact drain', () => {
  it('delivers contact rows, counts attempts on service failures and stops when offline', async () => {
    const box = outbox([
      row('contact_create', { id: 'local:1', blob: 'b' }),
      row('board_send', { boardId: 'x' }),
      row('contact_update', { id: 'c2', blob: 'b' }),
      row('contact_delete', { id: 'c3' }, { attempts: 3 }),
      row('contact_delete', { id: 'c4' }),
      row('contact_delete', { id: 'c5' }),
    ]);
    const seen = [];
    const drains = createDrains({
      commands: box,
      deliverContact: async (kind, p) => {
        seen.push(p.id);
        if (p.id === 'c2') throw httpError(409);
        if (p.id === 'c5') throw new Error('offline');
      },
    });
    expect(await drains.drainContacts('tok')).toEqual({ pushed: 2 });
    expect(seen).toEqual(['local:1', 'c2', 'c4', 'c5']);
    expect(box.list.map((r) => [r.kind, r.attempts])).toEqual([
      ['board_send', 0], ['contact_update', 1], ['contact_delete', 3], ['contact_delete', 0],
    ]);
  });

  it('asks for no token when nothing is queued', async () => {
    let asked = false;
    const drains = createDrains({ commands: outbox([row('compose', {})]) });
    expect(await drains.drainContacts(() => { asked = true; })).toEqual({ pushed: 0 });
    expect(asked).toBe(false);
  });
});

describe('board drain', () => {
  const cases = [
    { name: 'a 404 read mark is dropped, the rest go', read: { r1: httpError(404) }, send: {}, left: [], sent: ['s1', 's2'] },
    { name: 'a 500 read mark ends the read marks, sends still run', read: { r1: httpError(500) }, send: {}, left: ['r1', 'r2'], sent: ['s1', 's2'] },
    { name: 'no recipients removes the send with the closed-chat text', read: {}, send: { s1: Object.assign(new Error('x'), { code: 'no_recipients' }) }, left: [], sent: ['s2'], permanent: [CHAT_CLOSED_TEXT] },
    { name: 'an empty message is refused with its text', read: {}, send: { s1: Object.assign(new Error('x'), { code: 'empty_message' }) }, left: [], sent: ['s2'], permanent: [CHAT_CANT_SEND_TEXT] },
    { name: 'a locked key ends the drain, rows stay', read: {}, send: { s1: new Error('keyring_locked') }, left: ['s1', 's2'], sent: [] },
    { name: 'an unknown server failure stops the sends and counts an attempt', read: {}, send: { s1: httpError(503) }, left: ['s1', 's2'], sent: [], attempts: [1, 0] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const box = outbox([
        row('board_send', { boardId: 's1' }),
        row('board_mark_read', { boardId: 'r1' }),
        row('board_send', { boardId: 's2' }),
        row('board_mark_read', { boardId: 'r2' }),
      ]);
      const sent = [];
      const drains = createDrains({
        commands: box,
        boardToken: async () => 'tok',
        deliverBoardRead: async (p) => {
          if (c.read[p.boardId]) throw c.read[p.boardId];
        },
        deliverBoardSend: async (p, opId) => {
          expect(opId).toMatch(/^op/);
          if (c.send[p.boardId]) throw c.send[p.boardId];
          sent.push(p.boardId);
        },
      });
      const { permanentFailures } = await drains.drainBoards();
      expect(sent).toEqual(c.sent);
      const left = box.list.map((r) => JSON.parse(r.payloadJson).boardId);
      expect(left.sort()).toEqual([...c.left].sort());
      if (c.attempts) expect(box.list.filter((r) => r.kind === 'board_send').map((r) => r.attempts)).toEqual(c.attempts);
      expect(permanentFailures.map((f) => f.message)).toEqual(c.permanent ?? []);
    });
  }

  it('calls during a run share one follow-up run', async () => {
    const box = outbox([row('board_send', { boardId: 'a' })]);
    let runs = 0;
    let release;
    const drains = createDrains({
      commands: {
        ...box,
        store_list_outbox: async () => {
          runs += 1;
          if (runs === 1) await new Promise((r) => (release = r));
          return box.list.map((r) => ({ ...r }));
        },
      },
      boardToken: async () => 'tok',
      deliverBoardSend: async () => ({}),
    });
    const first = drains.drainBoards();
    const second = drains.drainBoards();
    const third = drains.drainBoards();
    expect(second).toBe(third);
    await new Promise((r) => setTimeout(r, 0));
    release();
    await Promise.all([first, second, third]);
    expect(runs).toBe(2);
  });
});

describe('contact delivery', () => {
  it('sends what each kind needs and nothing where there is nothing to send', async () => {
    const { createContactDelivery } = await import('../../contacts/contacts-delivery.js');
    const requests = [];
    const answers = { 'POST /api/contacts': [200, { id: 'srv-1' }], 'DELETE /api/contacts/gone': [404, {}], 'PUT /api/contacts/c%2F1': [500, {}] };
    const fetch = async (path, init) => {
      const key = `${init.method} ${path}`;
      requests.push([key, init.headers['Idempotency-Key'], init.headers['X-CSRF-Token']]);
      const [status, body] = answers[key] ?? [200, {}];
      return { ok: status < 300, status, json: async () => body };
    };
    const calls = [];
    const commands = {
      store_list_contacts: async () => [{ id: 'local:a', blob: 'A' }],
      store_promote_contact: async (a) => void calls.push(['promote', a]),
      store_clear_contact_pending: async (a) => void calls.push(['clear', a]),
    };
    const deliver = createContactDelivery({ fetch, commands });
    await deliver('contact_create', { id: 'local:a', blob: 'old' }, 'op1', 'tok');
    await deliver('contact_create', { id: 'local:removed' }, 'op2', 'tok');
    await deliver('contact_update', { id: 'c2' }, 'op3', 'tok');
    await deliver('contact_delete', { id: 'gone' }, 'op4', 'tok');
    await expect(deliver('contact_update', { id: 'c/1', blob: 'B' }, 'op5', 'tok')).rejects.toMatchObject({ status: 500 });
    expect(requests).toEqual([
      ['POST /api/contacts', 'op1', 'tok'],
      ['DELETE /api/contacts/gone', 'op4', 'tok'],
      ['PUT /api/contacts/c%2F1', 'op5', 'tok'],
    ]);
    expect(calls).toEqual([['promote', { localId: 'local:a', serverId: 'srv-1' }]]);
  });
});
