// @vitest-environment jsdom
// The composer mounted on a stand-in host: when Send is possible, the attachment cap, an outside
// account's rules, the signature following the From choice, the close question, and a send
// queued while the recipients cannot be checked.
import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import Compose from '../../mail/Compose.svelte';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents, invoke } from '../../app/bridge.js';
import { windowServices } from '../../app/startup.js';
import { createCryptoProvider } from '../../app/crypto.js';
import { setApiFetch, setBaseOrigin, resetApiState } from '../../app/api.js';
import { setProfile } from '../../app/profile.svelte.js';
import { markOffline, markOnline } from '../../app/online.svelte.js';
import { mail } from '../../mail/state.svelte.js';
import { createBus, createHostWindow, settle, until } from '../support/fake-host.js';

const ORIGIN = 'https://app.example.test';
let target, component, win, lookupFails, enqueued, closed;

const json = (status, body) => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
const mailbox = (id, address) => ({ id, label: address, address, kind: 'quillmere', locked: false, listed: true, holder: 'ann', sharedWith: [], folders: [] });

beforeEach(() => {
  resetEvents();
  resetApiState();
  markOnline();
  setBaseOrigin(ORIGIN);
  lookupFails = false;
  enqueued = [];
  closed = 0;
  setApiFetch(async (url, init = {}) => {
    const path = url.slice(ORIGIN.length);
    if (path === '/api/mailboxes/overview') {
      return json(200, { mailboxes: [{ id: 'mb1', email: 'ann@q.test', isPrimary: true, signatureBlob: 'A' }, { id: 'mb2', email: 'desk@q.test', signatureBlob: 'B' }] });
    }
    if (path === '/api/keys/lookup') {
      if (lookupFails) throw 'offline';
      return json(200, { internal: [], external: JSON.parse(init.body).emails });
    }
    return json(404, {});
  });
  win = createHostWindow('main', createBus(), {
    store_list_contacts: () => [],
    store_sync_contact_keys: () => null,
    store_reconcile_contacts: () => null,
    store_list_outbox: () => [],
    store_list_external_accounts: () => [{ id: '7', label: 'Work', email: 'w@x.test' }],
    crypto_decrypt_text: ({ armored }) => armored,
    crypto_encrypt: () => 'ARMORED',
    outbox_enqueue: (args) => (enqueued.push(args), 'op-1'),
  });
  setTransport(hostTransport(win.host));
  windowServices.crypto = createCryptoProvider(invoke);
  setProfile({ username: 'ann', primaryEmail: 'ann@q.test', publicKeyArmored: 'K', permissions: { external_accounts: true }, settings: {} });
  mail.accounts = [mailbox('mb1', 'ann@q.test'), mailbox('mb2', 'desk@q.test')];
  target = document.createElement('div');
  document.body.replaceChildren(target);
});

afterEach(() => {
  if (component) unmount(component);
  component = null;
  mail.accounts = [];
});

async function open(props = {}) {
  component = mount(Compose, { target, props: { initialFromMailboxId: 'mb1', onClose: () => (closed += 1), onSent: () => {}, ...props } });
  await settle(20);
  flushSync();
}
const q = (s) => target.querySelector(s);
const button = (text) => [...target.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
async function type(selector, value) {
  const el = q(selector);
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  await settle();
  flushSync();
}
const file = (name, size) => ({ filename: name, contentType: 'application/octet-stream', bytes: new Uint8Array(size) });

describe('sending is possible', () => {
  it('only with an address in To', async () => {
    await open({ prefill: { to: '', cc: '', bcc: 'b@x.test', subject: 's', body: 'b', bodyHtml: '' } });
    expect(q('input[aria-label="Bcc"]').value).toBe('b@x.test');
    expect(button('Send').disabled).toBe(true);
    await type('input[aria-label="To"]', 'a@x.test');
    expect(button('Send').disabled).toBe(false);
  });

  it('only while the attachments are within 12 MiB', async () => {
    await open({ prefill: { to: 'a@x.test', cc: '', bcc: '', subject: 's', body: '', bodyHtml: '' }, initialAttachments: [file('a', 12582912), file('b', 1)] });
    expect(q('.counter').textContent).toBe('12.00 MB / 12.00 MB (too large)');
    expect(button('Send').disabled).toBe(true);
    target.querySelectorAll('button[title="Remove attachment"]')[1].click();
    await settle();
    flushSync();
    expect(q('.counter').textContent).toBe('12.00 MB / 12.00 MB');
    expect(button('Send').disabled).toBe(false);
  });
});

describe('a new message', () => {
  it('gets the signature of its mailbox, which follows the From choice until the user types below it', async () => {
    await open();
    const body = () => q('textarea[aria-label="Message"]').value;
    expect(body()).toBe('\n\n-- \nA');
    const from = q('select[aria-label="From"]');
    from.value = 'mbx:mb2';
    from.dispatchEvent(new Event('change', { bubbles: true }));
    await settle(20);
    flushSync();
    expect(body()).toBe('\n\n-- \nB');
    // An outside account has none: the block goes, and so do drafts and signing.
    await type('input[aria-label="To"]', 'a@x.test');
    from.value = 'acct:7';
    from.dispatchEvent(new Event('change', { bubbles: true }));
    await settle(20);
    flushSync();
    expect(body()).toBe('');
    expect(button('Save draft')).toBeUndefined();
    expect(q('.toggle[title="Sign"]')).toBeNull();
    expect(q('.chip').textContent.trim()).toBe('Standard email.');
    // Its SMTP send has no Bcc, so a Bcc address holds the message back.
    button('Bcc').click();
    flushSync();
    await type('input[aria-label="Bcc"]', 'hidden@x.test');
    expect(button('Send').disabled).toBe(true);
    expect(q('.warning').textContent).toContain('Bcc can’t be used with it');
    await type('input[aria-label="Bcc"]', '');
    expect(button('Send').disabled).toBe(false);
    // Typed below the signature: switching back leaves the text alone.
    from.value = 'mbx:mb1';
    from.dispatchEvent(new Event('change', { bubbles: true }));
    await settle(20);
    await type('textarea[aria-label="Message"]', '\n\n-- \nA\nPS');
    from.value = 'mbx:mb2';
    from.dispatchEvent(new Event('change', { bubbles: true }));
    await settle(20);
    flushSync();
    expect(body()).toBe('\n\n-- \nA\nPS');
  });

  it('untouched but signed, closing it asks first', async () => {
    await open();
    button('Cancel').click();
    flushSync();
    expect(q('[role="alertdialog"]').textContent).toContain('It hasn’t been sent. Save it as a draft, or discard it?');
    button('Keep editing').click();
    flushSync();
    expect(q('[role="alertdialog"]')).toBeNull();
    expect(closed).toBe(0);
    button('Cancel').click();
    flushSync();
    button('Discard').click();
    expect(closed).toBe(1);
  });
});

it('offline the chip says so, and Send still queues the message', async () => {
  lookupFails = true;
  markOffline();
  await open({ prefill: { to: 'a@x.test', cc: '', bcc: '', subject: 'Hi', body: 'b', bodyHtml: '' } });
  const chip = () => q('.chip')?.textContent.trim();
  await until(() => chip() === 'Offline: recipients can’t be checked.', () => `the offline chip (it says ${chip()})`);
  button('Send').click();
  await until(() => enqueued.length > 0 && closed > 0, 'the message to be queued and the pane to close');
  expect(enqueued).toHaveLength(1);
  expect(JSON.parse(enqueued[0].payloadJson)).toMatchObject({ fromId: '', to: ['a@x.test'], subject: 'Hi', fromMailboxId: 'mb1', fromEmail: 'ann@q.test' });
  expect(closed).toBe(1);
});
