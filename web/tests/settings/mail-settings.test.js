// The mail settings pages: the blocklist operations, the requests' error families, the
// overrides sent, and the pages' rules that show on screen.
import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { mount, unmount, flushSync, tick } from 'svelte';
import { createBlocklist, normaliseBlockValue, readEntries } from '../../app/blocklist.js';
import { createSettingsApi, mailboxSettingsError, overridesBody } from '../../settings/settings-api.js';
import { DomainsApiError, MailboxApiError } from '../../app/api.js';
import Mailboxes from '../../settings/Mailboxes.svelte';
import BlockedSenders from '../../settings/BlockedSenders.svelte';
import { setProfile, profileFromMe } from '../../app/profile.svelte.js';
import MailAccounts from '../../settings/MailAccounts.svelte';
import {
  certificateFingerprint,
  fillServers,
  incomingPort,
  looksLikeCertificate,
  newForm,
  PASSWORD_AGAIN_TEXT,
  statusText,
} from '../../settings/mail-accounts.js';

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

describe('mail accounts page', () => {
  let target, component;
  beforeEach(() => {
    target = document.createElement('div');
    document.body.replaceChildren(target);
  });
  afterEach(() => {
    if (component) unmount(component);
    component = null;
  });

  it.each([
    ['imap', 'tls', 993],
    ['imap', 'starttls', 143],
    ['pop3', 'tls', 995],
    ['pop3', 'starttls', 110],
    ['pop3', 'none', 110],
  ])('%s with %s listens on %i', (protocol, security, port) => {
    expect(incomingPort(protocol, security)).toBe(port);
  });

  it('fills empty server names from the address only when it has a domain', () => {
    const f = { ...newForm(), protocol: 'pop3' };
    expect(fillServers({ ...f, email: 'ann@mail.example' })).toMatchObject({ inHost: 'pop.mail.example', smtpHost: 'smtp.mail.example' });
    expect(fillServers({ ...f, email: 'ann', inHost: '' })).toMatchObject({ inHost: '', smtpHost: '' });
    expect(fillServers({ ...f, email: 'a@b.example', inHost: 'kept' }).inHost).toBe('kept');
  });

  it('statuses and the certificate words', async () => {
    expect(statusText({ kind: 'fetched', count: 1 })).toBe('1 message fetched');
    expect(statusText({ kind: 'fetched', count: 2 })).toBe('2 messages fetched');
    expect(looksLikeCertificate({ kind: 'error', text: 'TLS handshake failed: UnknownIssuer' })).toBe(true);
    expect(looksLikeCertificate({ kind: 'error', text: 'authentication failed' })).toBe(false);
    expect(await certificateFingerprint([1, 2, 3])).toBe(
      '03:90:58:C6:F2:C0:CB:49:2C:53:3B:0A:4D:14:EF:77:CC:0F:78:AB:CC:CE:D5:28:7D:84:A1:A2:01:1C:FB:81',
    );
  });

  // The back end's account commands over one stored account.
  function backEnd() {
    const calls = [];
    const stored = {
      id: 'x1', label: 'Work', email: 'ann@work.example', protocol: 'imap', inHost: 'imap.work.example', inPort: 993,
      inSecurity: 'tls', inUsername: 'ann', smtpHost: 'smtp.work.example', smtpPort: 587, smtpSecurity: 'starttls', smtpUsername: 'ann',
    };
    let pinned = false;
    const commands = {
      store_list_external_accounts: async () => [stored],
      store_has_external_key: async () => false,
      store_update_external_account: async (a) => void calls.push(['update', a]),
      imap_test_connection: async () => {
        calls.push(['test']);
        if (!pinned) throw new Error('TLS handshake failed: certificate verify failed');
        return null;
      },
      imap_probe_certificate: async (a) => (calls.push(['probe', a]), [1, 2, 3]),
      store_set_pinned_cert: async (a) => {
        calls.push(['pin', a]);
        pinned = true;
      },
    };
    return { calls, commands };
  }
  const button = (label) => [...target.querySelectorAll('button')].find((b) => b.textContent.trim() === label);

  it('saving an edit with both password fields empty sends empty passwords, which keep the stored ones', async () => {
    const { calls, commands } = backEnd();
    component = mount(MailAccounts, { target, props: { commands } });
    await settle();
    button('Edit').click();
    await settle();
    expect([...target.querySelectorAll('input[type="password"]')].map((i) => [i.value, i.placeholder])).toEqual([
      ['', 'leave blank to keep current'],
      ['', ''],
    ]);
    target.querySelector('form').dispatchEvent(new Event('submit', { cancelable: true }));
    await settle();
    const [, update] = calls.find((c) => c[0] === 'update');
    expect(update.id).toBe('x1');
    expect(update.account).toMatchObject({ inPassword: '', smtpPassword: '', smtpUsername: 'ann', smtpHost: 'smtp.work.example' });
    expect(target.querySelector('form')).toBeNull();
  });

  // The stored account listens on TLS 993 and sends over STARTTLS 587. Each row changes the form,
  // then saves with empty passwords: the fields say whether that keeps the stored password, and
  // a save that would lose one asks for it instead.
  it.each([
    ['nothing', {}, 'leave blank to keep current', null],
    ['SMTP STARTTLS 587 to TLS 465', { smtpSecurity: 'tls', smtpPort: 465 }, 'leave blank to keep current', null],
    ['incoming port', { inPort: 1993 }, 'leave blank to keep current', null],
    ['incoming host in capitals', { inHost: 'IMAP.work.example' }, 'leave blank to keep current', null],
    ['incoming host', { inHost: 'imap.other.example' }, 'enter it again', PASSWORD_AGAIN_TEXT],
    ['user name', { inUsername: 'bob' }, 'enter it again', PASSWORD_AGAIN_TEXT],
    ['SMTP host', { smtpHost: 'smtp.other.example' }, 'enter it again', PASSWORD_AGAIN_TEXT],
    ['incoming to plain text', { inSecurity: 'none', inPort: 143 }, 'enter it again', PASSWORD_AGAIN_TEXT],
    ['SMTP to plain text', { smtpSecurity: 'none', smtpPort: 25 }, 'enter it again', PASSWORD_AGAIN_TEXT],
  ])('an edit of %s: the password field and the save', async (_, change, placeholder, refusal) => {
    const { calls, commands } = backEnd();
    component = mount(MailAccounts, { target, props: { commands } });
    await settle();
    button('Edit').click();
    await settle();
    const field = (name) => [...target.querySelectorAll('label.field')].find((l) => l.textContent.trim().startsWith(name));
    const set = (name, value, how = 'input') => {
      const el = field(name).querySelector('input, select');
      el.value = String(value);
      el.dispatchEvent(new Event(how, { bubbles: true }));
    };
    const labels = {
      inHost: ['Incoming server'], inUsername: ['Username'], smtpHost: ['SMTP server'],
      inSecurity: ['Security', 'change'], smtpSecurity: ['SMTP security', 'change'],
    };
    for (const [key, value] of Object.entries(change)) {
      if (key === 'inPort' && !change.inSecurity) {
        const port = target.querySelector('input[type="number"]');
        port.value = String(value);
        port.dispatchEvent(new Event('input', { bubbles: true }));
      } else if (!key.endsWith('Port')) {
        set(labels[key][0], value, labels[key][1]);
      }
    }
    await settle();
    const password = target.querySelector('input[type="password"]');
    expect(password.placeholder).toBe(placeholder);

    target.querySelector('form').dispatchEvent(new Event('submit', { cancelable: true }));
    await settle();
    const update = calls.find((c) => c[0] === 'update');
    if (refusal) {
      expect(update).toBeUndefined();
      expect(target.querySelector('form').textContent).toContain(refusal);
      password.value = 'typed again';
      password.dispatchEvent(new Event('input', { bubbles: true }));
      await settle();
      target.querySelector('form').dispatchEvent(new Event('submit', { cancelable: true }));
      await settle();
      const [, sent] = calls.find((c) => c[0] === 'update');
      expect(sent.account).toMatchObject({ inPassword: 'typed again', smtpPassword: 'typed again' });
    } else {
      expect(update[1].account).toMatchObject({ inPassword: '', smtpPassword: '' });
    }
    expect(target.querySelector('form')).toBeNull();
  });

  it('a certificate failure offers the check; trusting pins the bytes and tests again', async () => {
    const { calls, commands } = backEnd();
    component = mount(MailAccounts, { target, props: { commands } });
    await settle();
    button('Test').click();
    await settle();
    expect(target.querySelector('.account-status').textContent).toBe('TLS handshake failed: certificate verify failed');
    button('Check this server’s certificate…'.replace('’', "'")).click();
    await settle();
    expect(target.querySelector('.fingerprint').textContent).toMatch(/^03:90:58:C6/);
    button('Trust this certificate').click();
    await settle();
    expect(calls.map((c) => c[0])).toEqual(['test', 'probe', 'pin', 'test']);
    expect(calls[1][1]).toEqual({ host: 'imap.work.example', port: 993, security: 'tls' });
    expect(calls[2][1]).toEqual({ id: 'x1', der: [1, 2, 3] });
    expect(target.querySelector('.account-status').textContent).toBe('Connected');
  });
});

describe('settings saves', () => {
  it('a save without the token, refused, failed otherwise, and done', async () => {
    const { saveSettings } = await import('../../settings/settings-api.js');
    const { SettingsApiError } = await import('../../app/api.js');
    const texts = { saved: 'Saved.', refused: (s) => `Server error (${s}).` };
    expect(await saveSettings(async () => {}, texts)).toBe('Session not ready. Try again in a moment.');
    const api = await import('../../app/api.js');
    api.setApiFetch(async () => json(200, { settingsMutate: 'tok' }));
    await api.loadCsrfBundle();
    const seen = [];
    expect(await saveSettings(async (t) => void seen.push(t), texts)).toBe('Saved.');
    expect(await saveSettings(async () => { throw new SettingsApiError(500); }, texts)).toBe('Server error (500).');
    expect(await saveSettings(async () => { throw new Error('x'); }, texts)).toBe('Could not save. Please try again.');
    expect(seen).toEqual(['tok']);
  });
});
