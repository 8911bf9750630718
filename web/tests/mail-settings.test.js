// The mail settings pages: the blocklist operations, the requests' error families, the
// overrides sent, and the pages' rules that show on screen.
import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { mount, unmount, flushSync, tick } from 'svelte';
import { createBlocklist, normaliseBlockValue, readEntries } from '../settings/blocklist.js';
import { createSettingsApi, mailboxSettingsError, overridesBody } from '../settings/settings-api.js';
import { DomainsApiError, MailboxApiError } from '../app/api.js';
import Mailboxes from '../settings/Mailboxes.svelte';
import BlockedSenders from '../settings/BlockedSenders.svelte';
import { setProfile, profileFromMe } from '../app/profile.svelte.js';

const json = (status, body) => new Response(body === undefined ? '' : JSON.stringify(body), { status });
const settle = async () => {
  for (let i = 0; i < 10; i++) {
    await tick();
    await new Promise((r) => setTimeout(r, 0));
  }
  flushSync();
};

// A service holding the blocklist blob and the plain entries, and a crypto that wraps text.
function blocklistService() {
  const held = { blob: null, entries: null, puts: 0 };
  const fetch = async (path, init = {}) => {
    if (init.method === 'PUT') {
      const body = JSON.parse(init.body);
      Object.assign(held, { blob: body.blob, entries: body.entries, puts: held.puts + 1 });
      return json(200, {});
    }
    return json(200, { blob: held.blob });
  };
  const crypto = {
    encryptToKeys: async (text, keys) => `enc(${keys.join()}):${text}`,
    decryptText: async (blob) => blob.slice(blob.indexOf(':') + 1),
  };
  return { held, list: createBlocklist({ fetch, crypto: () => crypto }) };
}

describe('blocklist', () => {
  it.each([
    ['  Someone@Example.ORG ', 'address', 'someone@example.org'],
    ['@Example.COM', 'domain', 'example.com'],
    ['@@twice.org', 'domain', '@twice.org'],
    ['@kept.org', 'address', '@kept.org'],
  ])('normalises %j as %s to %j', (value, type, want) => {
    expect(normaliseBlockValue(value, type)).toBe(want);
  });

  it('reads only well-formed entries', () => {
    expect(readEntries({ value: 'x' })).toEqual([]);
    expect(readEntries([{ value: 'a@b' }, { value: '' }, { value: 3 }, null, { value: 'd.org', type: 'domain', addedAt: 'T' }])).toEqual([
      { value: 'a@b', type: 'address', addedAt: '' },
      { value: 'd.org', type: 'domain', addedAt: 'T' },
    ]);
  });

  it('adds new entries once, encrypts the list to the own key and sends the plain values beside it', async () => {
    const { held, list } = blocklistService();
    expect(await list.readBlocklist()).toEqual([]);
    await list.addToBlocklist([{ value: '@Spam.Example', type: 'domain' }, { value: 'spam.example', type: 'domain' }], 'OWN', 'tok', () => 'T1');
    await list.addToBlocklist([{ value: 'SPAM.example', type: 'domain' }, { value: ' ', type: 'address' }], 'OWN', 'tok', () => 'T2');
    expect(held.blob.startsWith('enc(OWN):')).toBe(true);
    expect(held.entries).toEqual([{ value: 'spam.example', type: 'domain' }]);
    expect(await list.readBlocklist()).toEqual([{ value: 'spam.example', type: 'domain', addedAt: 'T1' }]);
  });
});

describe('settings requests', () => {
  it.each([
    ['no answer', () => Promise.reject(new Error('down')), 0, 'network_error'],
    ['a refusal with a code', async () => json(409, { error: 'too_soon' }), 409, 'too_soon'],
    ['a refusal without one', async () => new Response('oops', { status: 502 }), 502, 'http_502'],
  ])('a domain request failing with %s', async (_name, fetch, status, code) => {
    const api = createSettingsApi({ fetch });
    const e = await api.checkDomain('d/1', 'tok').catch((x) => x);
    expect(e).toBeInstanceOf(DomainsApiError);
    expect([e.status, e.code, e.message]).toEqual([status, code, `Domains API error (${status}: ${code})`]);
  });

  it('a mailbox refusal carries the answer text and its code; ids are escaped in paths', async () => {
    const paths = [];
    const api = createSettingsApi({
      fetch: async (path) => (paths.push(path), json(400, { error: 'invalid_settings' })),
    });
    const e = await api.saveMailboxSettings('a/b', {}, 'tok').catch((x) => x);
    expect(e).toBeInstanceOf(MailboxApiError);
    expect([e.status, e.code, e.message]).toEqual([400, 'invalid_settings', '{"error":"invalid_settings"}']);
    expect(paths).toEqual(['/api/mailboxes/a%2Fb/settings']);
    expect(mailboxSettingsError(e.code)).toBe('Out-of-office needs both a subject and a body.');
    expect(mailboxSettingsError('whatever')).toBe('Something went wrong. Please try again.');
  });

  it('overrides: Default and blank send null; image privacy only with its permission', () => {
    const form = {
      itemsPerPage: ' ',
      sessionTimeoutMinutes: '30',
      emailNotifications: 'on',
      allowImagesInMail: 'off',
      autoSaveContacts: 'default',
      composeRichDefault: 'default',
      mailViewHtml: 'default',
      proxyRemoteImages: 'off',
    };
    expect(overridesBody(form, false)).toEqual({
      itemsPerPage: null,
      sessionTimeoutMinutes: 30,
      emailNotifications: true,
      allowImagesInMail: false,
      autoSaveContacts: null,
      composeRichDefault: null,
      mailViewHtml: null,
      proxyRemoteImages: null,
    });
    expect(overridesBody(form, true).proxyRemoteImages).toBe(false);
  });
});

describe('settings pages', () => {
  let target, component;
  beforeEach(() => {
    target = document.createElement('div');
    document.body.replaceChildren(target);
    setProfile(profileFromMe({ username: 'ann', publicKeyArmored: 'OWN', permissions: { mailboxes: true } }));
  });
  afterEach(() => {
    if (component) unmount(component);
    component = null;
  });

  it('a mailbox that cannot be removed before tomorrow says so and its Remove is disabled', async () => {
    const tomorrow = new Date(Date.now() + 86400000).toISOString();
    const api = {
      listMailboxes: async () => ({
        mailboxes: [
          { id: 'p', email: 'ann@x.org', isPrimary: true },
          { id: 'm', email: 'new@x.org', isPrimary: false, removableFrom: tomorrow, ooo: {} },
        ],
        domains: [],
      }),
    };
    component = mount(Mailboxes, { target, props: { api } });
    await settle();
    const card = target.querySelector('.mailbox-card');
    expect(card.textContent).toContain(`Can be removed from ${new Date(tomorrow).toLocaleDateString()}`);
    expect([...card.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Remove').disabled).toBe(true);
    expect(target.textContent).toContain('No room for more mailboxes on your domains.');
  });

  it('blocking a domain typed with "@" and capitals stores it plainly; blocking it again only clears the field', async () => {
    const { held, list } = blocklistService();
    component = mount(BlockedSenders, { target, props: { list, token: () => 'tok' } });
    await settle();
    expect(target.textContent).toContain('You haven’t blocked anyone yet.');
    const select = target.querySelector('select');
    select.selectedIndex = 1;
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    const input = target.querySelector('input');
    const block = async (v) => {
      input.value = v;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      target.querySelector('form').dispatchEvent(new Event('submit', { cancelable: true }));
      await settle();
    };
    await block('@Example.COM');
    expect(held.entries).toEqual([{ value: 'example.com', type: 'domain' }]);
    expect(target.querySelector('.value').textContent).toBe('@example.com');
    await block('example.com');
    expect(held.puts).toBe(1);
    expect(input.value).toBe('');
  });
});
