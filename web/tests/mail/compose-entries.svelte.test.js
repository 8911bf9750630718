// @vitest-environment jsdom
// The main window's ways into the composer on a stand-in host: a reply from the list with its
// sending mailbox, origin and thread, and a hand-over from another window that waits while the
// composer is open and opens it once that one closes.
import { describe, it, expect, beforeEach } from 'vitest';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { setApiFetch, setBaseOrigin, resetApiState } from '../../app/api.js';
import { setProfile } from '../../app/profile.svelte.js';
import { markOffline } from '../../app/online.svelte.js';
import { session } from '../../account/state.svelte.js';
import { mail } from '../../mail/state.svelte.js';
import { composer, openNewMessage, openReplyLike, closeComposer, takeComposeHandoff } from '../../mail/compose-state.svelte.js';
import { createBus, createHostWindow, until } from '../support/fake-host.js';

const ORIGIN = 'https://app.example.test';
let slot;

beforeEach(() => {
  resetEvents();
  resetApiState();
  setBaseOrigin(ORIGIN);
  setApiFetch(async () => new Response('{}', { status: 404 }));
  slot = null;
  const win = createHostWindow('main', createBus(), {
    store_get_headers: () =>
      JSON.stringify({ from: [{ name: 'Sam', email: 'sam@x.test' }], to: [{ name: null, email: 'ann@q.test' }], subject: 'Lunch', messageId: 'm2@x', references: ['m1@x'] }),
    store_get_body: () => 'Noon?',
    handoff_take: () => {
      const v = slot;
      slot = null;
      return v;
    },
    'plugin:window|set_focus': () => null,
  });
  setTransport(hostTransport(win.host));
  setProfile({ username: 'ann', primaryEmail: 'ann@q.test', permissions: {}, settings: {} });
  mail.accounts = [
    { id: 'mb1', kind: 'quillmere', address: 'ann@q.test', listed: true, locked: false, folders: [] },
    { id: 'mb2', kind: 'quillmere', address: 'desk@q.test', listed: true, locked: false, folders: [] },
  ];
  Object.assign(session, { signedIn: true, locked: false });
  closeComposer();
  composer.handoffPending = false;
});

it('a reply goes from the mailbox of its row, with its origin and thread', async () => {
  markOffline();
  await openReplyLike('reply', { id: 'msg-1', accountId: 'mb2' });
  expect(composer).toMatchObject({
    open: true,
    initialFromMailboxId: 'mb2',
    origin: { id: 'msg-1', kind: 'reply' },
    thread: { inReplyTo: 'm2@x', references: ['m1@x', 'm2@x'] },
    prefill: { to: 'sam@x.test', subject: 'Re: Lunch', body: '\n\nSam <sam@x.test> wrote:\n> Noon?', bodyHtml: '' },
  });
});

describe('a hand-over from another window', () => {
  it('waits while the composer is open and opens it once that one closes', async () => {
    openNewMessage();
    const first = composer.generation;
    composer.minimized = true;
    slot = JSON.stringify({ files: [], prefill: { subject: 'From notes', body: 'Text' } });
    await takeComposeHandoff();
    expect([composer.handoffPending, composer.minimized, composer.generation]).toEqual([true, false, first]);
    closeComposer();
    // The hand-over loads the files' conversion first: a cold load takes a while.
    await until(() => composer.open, 'the handed-over message in the composer');
    expect(composer).toMatchObject({ open: true, handoffPending: false, initialFromMailboxId: 'mb1', prefill: { subject: 'From notes', body: 'Text' } });
    expect(composer.generation).toBe(first + 1);
  });

  it('while locked it only waits; nothing to hand over opens nothing', async () => {
    session.locked = true;
    slot = JSON.stringify({ files: [] , prefill: { body: 'x' } });
    await takeComposeHandoff();
    expect([composer.open, composer.handoffPending]).toEqual([false, true]);
    session.locked = false;
    slot = JSON.stringify({ files: [] });
    await takeComposeHandoff();
    expect(composer.open).toBe(false);
  });
});
