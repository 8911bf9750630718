// @vitest-environment jsdom
// The reader's loaders over a stand-in host and service: bodies with their verdicts, the four
// sentences when a body cannot be had, sender keys, attachments, the image proxy's token and
// the proxied images, mail sources and the printable page.
import { describe, it, expect, beforeEach } from 'vitest';
import {
  loadMessageBody,
  loadBodyOnce,
  forgetSenderKeys,
  readAttachmentBytes,
  getImageProxy,
  forgetImageProxy,
  inlineProxiedImages,
  sniffImageType,
  parseMessageSource,
  printableMessagePage,
  badgesFor,
  sizeLabel,
  avatarText,
  attachmentAction,
  BODY_TEXTS,
  keyAttachment,
  saveSenderKey,
  KEY_TEXTS,
  blockSender,
  BLOCK_TEXTS,
} from '../../mail/reader.js';
import { sanitizeMailHtml } from '../../app/sanitize.js';
import { setApiFetch, setBaseOrigin, resetApiState } from '../../app/api.js';
import { setTransport, hostTransport } from '../../app/transport.js';
import { createBus, createHostWindow } from '../support/fake-host.js';

const ORIGIN = 'https://app.example.test';
// The stand-in key commands: an "armored" text is JSON {text, signer}; a signature verifies when
// its signer is among the keys given.
const seal = (text, signer = null) => JSON.stringify({ text, signer });
const open = (armored) => JSON.parse(armored);

let win, store, routes, requests;

function json(status, body, headers = { 'Content-Type': 'application/json' }) {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status, headers });
}

beforeEach(() => {
  resetApiState();
  forgetSenderKeys();
  forgetImageProxy();
  setBaseOrigin(ORIGIN);
  store = { bodies: new Map(), sigs: new Map(), attachments: new Map() };
  routes = new Map();
  requests = [];
  setApiFetch(async (url, init = {}) => {
    const path = url.slice(ORIGIN.length);
    requests.push([init.method ?? 'GET', path, init.body ?? null]);
    const route = routes.get(`${init.method ?? 'GET'} ${path.split('?')[0]}`);
    if (route === 'offline') throw 'Could not reach Quillmere. Check your connection and try again.';
    return route ? route(path, init) : json(404, { error: 'not_found' });
  });
  win = createHostWindow('main', createBus(), {
    store_get_body: ({ id }) => store.bodies.get(id) ?? '',
    store_set_body: ({ id, body }) => void store.bodies.set(id, body),
    store_set_message_sig: ({ id, sigStatus }) => void store.sigs.set(id, sigStatus),
    store_attachment_b64: ({ id }) => {
      if (!store.attachments.has(id)) throw 'attachment not found';
      return store.attachments.get(id);
    },
    crypto_decrypt_text: ({ armored }) => open(armored).text,
    crypto_decrypt_text_verified: ({ armored, signers }) => {
      const { text, signer } = open(armored);
      return { text, sig: signer == null ? 'none' : signers.includes(signer) ? 'good' : 'failed' };
    },
    crypto_decrypt_binary_b64: ({ ciphertextB64 }) => ciphertextB64.split('').reverse().join(''),
  });
  setTransport(hostTransport(win.host));
});

/** A service message from `from` whose headers and body are signed by the given keys. */
function serviceMessage(id, { from = 'sam@q.test', source = 'quillmere', headerSigner = null, bodySigner = null, body = 'Hello' } = {}) {
  const headers = { from: [{ name: 'Sam', email: from }], source, subject: 's' };
  routes.set(`GET /api/mailbox/messages/${id}`, () =>
    json(200, { headersBlob: seal(JSON.stringify(headers), headerSigner), bodyBlob: seal(body, bodySigner) }),
  );
}

function keysFor(entry) {
  routes.set('POST /api/keys/lookup', () => json(200, { internal: entry ? [entry] : [], external: [] }));
}

describe('message bodies', () => {
  // Each case: who signed the headers and the body, the keys the service gives, the verdict.
  const verdicts = [
    ['both signed by the sender', 'K1', 'K1', { publicKeyArmored: 'K1' }, 'good'],
    ['body signed by another key', 'K1', 'X', { publicKeyArmored: 'K1' }, 'failed'],
    ['headers signed by another key', 'X', 'K1', { publicKeyArmored: 'K1' }, 'failed'],
    ['only the body signed', null, 'K1', { publicKeyArmored: 'K1' }, 'none'],
    ['unsigned', null, null, { publicKeyArmored: 'K1' }, 'none'],
    ['signer keys win over the account key', 'S', 'S', { signerKeys: ['S'], memberKeys: ['M'], publicKeyArmored: 'K1' }, 'good'],
    ['member keys before the account key', 'M', 'M', { signerKeys: [], memberKeys: ['M'], publicKeyArmored: 'K1' }, 'good'],
    ['sender unknown to the service', 'K1', 'K1', null, 'none'],
  ];
  it.each(verdicts)('%s', async (_n, headerSigner, bodySigner, entry, verdict) => {
    serviceMessage('m1', { headerSigner, bodySigner });
    keysFor(entry);
    expect(await loadMessageBody('m1')).toEqual({ text: 'Hello', sigStatus: verdict });
    expect(store.bodies.get('m1')).toBe('Hello');
    expect(store.sigs.get('m1')).toBe(verdict === 'none' ? undefined : verdict);
  });

  it('asks for keys only for mail between users of the service', async () => {
    serviceMessage('m1', { source: 'smtp', headerSigner: 'K1', bodySigner: 'K1' });
    keysFor({ publicKeyArmored: 'K1' });
    expect((await loadMessageBody('m1')).sigStatus).toBe('none');
    expect(requests.some(([, p]) => p === '/api/keys/lookup')).toBe(false);
  });

  it('keeps a sender key per address, and asks again once when a signature fails against it', async () => {
    keysFor({ publicKeyArmored: 'OLD' });
    serviceMessage('m1', { from: 'Sam@Q.test', headerSigner: 'OLD', bodySigner: 'OLD' });
    expect((await loadMessageBody('m1')).sigStatus).toBe('good');
    serviceMessage('m2', { from: 'sam@q.test', headerSigner: 'OLD', bodySigner: 'OLD' });
    expect((await loadMessageBody('m2')).sigStatus).toBe('good');
    expect(requests.filter(([, p]) => p === '/api/keys/lookup')).toHaveLength(1);
    // The sender changed keys: the cached one fails, the fresh one verifies.
    keysFor({ publicKeyArmored: 'NEW' });
    serviceMessage('m3', { headerSigner: 'NEW', bodySigner: 'NEW' });
    expect((await loadMessageBody('m3')).sigStatus).toBe('good');
    // A forger stays "failed" after the second look.
    serviceMessage('m4', { headerSigner: 'NEW', bodySigner: 'FORGED' });
    expect((await loadMessageBody('m4')).sigStatus).toBe('failed');
  });

  it('a failed key look-up verifies nothing and is not kept', async () => {
    serviceMessage('m1', { headerSigner: 'K1', bodySigner: 'K1' });
    routes.set('POST /api/keys/lookup', () => json(503, { error: 'x' }));
    expect((await loadMessageBody('m1')).sigStatus).toBe('none');
    keysFor({ publicKeyArmored: 'K1' });
    store.bodies.clear();
    expect((await loadMessageBody('m1')).sigStatus).toBe('good');
  });

  it('a stored body is answered without a download', async () => {
    store.bodies.set('m1', 'kept');
    expect(await loadMessageBody('m1')).toEqual({ text: 'kept', sigStatus: null });
    expect(requests).toEqual([]);
  });

  // Each case: the id, whether the window is online, how the download fails, the sentence.
  const failures = [
    ['m9', true, 'status', BODY_TEXTS.serviceOnline],
    ['m9', false, 'offline', BODY_TEXTS.serviceOffline],
    ['ext:a:1', true, 'command', BODY_TEXTS.externalOnline],
    ['ext:a:1', false, 'command', BODY_TEXTS.externalOffline],
  ];
  it.each(failures)('%s online=%s failing by %s: a sentence that is not stored', async (id, online, how, text) => {
    if (how === 'offline') routes.set(`GET /api/mailbox/messages/${id}`, 'offline');
    if (how === 'status') routes.set(`GET /api/mailbox/messages/${id}`, () => json(500, {}));
    win.commands.imap_fetch_body = () => {
      throw 'connect imap.example.test:993';
    };
    const got = await loadMessageBody(id, { online: () => online });
    expect(got.text).toBe(text);
    expect(store.bodies.has(id)).toBe(false);
  });

  it('a body refused for its size shows the refusal, is not stored, and is not decrypted again', async () => {
    const refusal = 'decrypted output exceeds 16 MiB and was refused (possible decompression bomb)';
    const calls = [];
    for (const name of ['crypto_decrypt_text', 'crypto_decrypt_text_verified']) {
      const inner = win.commands[name];
      win.commands[name] = (args) => {
        calls.push([name, args.limitMib]);
        if (open(args.armored).text === 'bomb') throw refusal;
        return inner(args);
      };
    }
    for (const [id, keys] of [['b1', null], ['b2', { publicKeyArmored: 'K1' }]]) {
      calls.length = 0;
      requests.length = 0;
      serviceMessage(id, { body: 'bomb' });
      keysFor(keys);
      const first = await loadMessageBody(id, { online: () => true });
      expect(first).toMatchObject({ text: refusal, failed: true });
      expect(calls.filter(([, limit]) => limit === 16).length).toBe(1);
      expect(store.bodies.has(id)).toBe(false);
      const before = requests.length;
      calls.length = 0;
      expect((await loadMessageBody(id)).text).toBe(refusal);
      expect(calls).toEqual([]);
      expect(requests.length).toBe(before);
    }
  });

  it('an external body comes from the back end', async () => {
    win.commands.imap_fetch_body = ({ id }) => `body of ${id}`;
    expect((await loadMessageBody('ext:a:1')).text).toBe('body of ext:a:1');
  });

  it('the reader and the list opening one message share one download', async () => {
    serviceMessage('m1');
    keysFor(null);
    const [a, b] = await Promise.all([loadBodyOnce('m1'), loadBodyOnce('m1')]);
    expect(a).toBe(b);
    expect(requests.filter(([, p]) => p === '/api/mailbox/messages/m1')).toHaveLength(1);
  });
});

describe('attachments', () => {
  it('a service attachment is read from the store by message and index, else downloaded', async () => {
    store.attachments.set('m1#1', 'c3RvcmVk');
    expect(new TextDecoder().decode(await readAttachmentBytes({ id: 'att-b' }, 'm1', 1))).toBe('stored');
    routes.set('GET /api/mailbox/attachments/att-a', () => json(200, { format: 'binary', ciphertextBase64: '=QWZ3F2Y' }));
    expect(new TextDecoder().decode(await readAttachmentBytes({ id: 'att-a', filename: 'a' }, 'm1', 0))).toBe('cawed');
  });
});

describe('image proxy', () => {
  const now = 1_800_000_000_000;
  function tokenRoute(expiresIn, answers) {
    let n = 0;
    routes.set('GET /api/image-proxy/token', async () => {
      n++;
      answers?.push(n);
      await new Promise((r) => setTimeout(r, 5));
      return json(200, { token: `t${n}`, expiresAt: now / 1000 + expiresIn });
    });
  }

  it.each([
    [299, 't2'],
    [301, 't1'],
  ])('a token %i s from its end is %s', async (left, second) => {
    tokenRoute(left);
    expect(await getImageProxy({ now: () => now })).toEqual({ endpoint: `${ORIGIN}/api/image-proxy`, token: 't1' });
    expect((await getImageProxy({ now: () => now }))?.token).toBe(second);
  });

  it('concurrent callers share one request', async () => {
    const asked = [];
    tokenRoute(3600, asked);
    const got = await Promise.all([getImageProxy(), getImageProxy(), getImageProxy()]);
    expect(asked).toEqual([1]);
    expect(got.map((g) => g?.token)).toEqual(['t1', 't1', 't1']);
  });

  it.each([
    ['refused', () => json(403, { error: 'forbidden' })],
    ['token not text', () => json(200, { token: 5, expiresAt: 1 })],
    ['expiry not a number', () => json(200, { token: 't', expiresAt: '1' })],
    ['not JSON', () => json(200, 'nope')],
    ['offline', 'offline'],
  ])('%s gives null', async (_n, route) => {
    routes.set('GET /api/image-proxy/token', route);
    expect(await getImageProxy()).toBeNull();
  });

  it('proxied images come back through the back end as bytes made data, failures and non-images go', async () => {
    const proxy = { endpoint: `${ORIGIN}/api/image-proxy`, token: 'tok' };
    const mail =
      '<img src="https://a.test/ok.png"><img src="https://a.test/missing.png"><img src="https://a.test/page.html">' +
      '<img srcset="https://a.test/ok.png 1x, https://a.test/missing.png 2x">' +
      '<p style="background:url(https://a.test/ok.png)">x</p><style>b{background:url(//a.test/missing.png)}</style>' +
      '<img src="https://a.test/logo.svg">';
    const { html } = sanitizeMailHtml(mail, { allowRemote: true, proxy });
    // A PNG and a JPEG are bytes no text answer keeps; an SVG is known by its text.
    const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff, 0xfe];
    const svg = [...new TextEncoder().encode('<svg xmlns="http://www.w3.org/2000/svg"/>')];
    const asked = [];
    win.commands.http_get_bytes = ({ url }) => {
      asked.push(url);
      const q = new URL(url).searchParams;
      if (!url.startsWith(`${ORIGIN}/api/image-proxy?`) || q.get('t') !== 'tok') return Promise.reject('HTTP 403');
      if (q.get('u').endsWith('ok.png')) return png;
      if (q.get('u').endsWith('logo.svg')) return svg;
      if (q.get('u').endsWith('page.html')) return [...new TextEncoder().encode('<p>hello')];
      return Promise.reject('HTTP 404');
    };
    const out = await inlineProxiedImages(html, proxy);
    const data = `data:image/png;base64,${btoa(String.fromCharCode(...png))}`;
    expect(out).not.toMatch(/https?:|\/\/a\.test|image-proxy/);
    expect(out.split(data)).toHaveLength(4); // src, srcset and the style attribute
    expect(out).toContain(`<img src="${data}"><img><img>`);
    expect(out).toContain(`srcset="${data} 1x"`);
    expect(out).toContain('b{background:url()}');
    expect(out).toContain(`<img src="data:image/svg+xml;base64,${btoa(String.fromCharCode(...svg))}">`);
    // Each address is fetched once.
    expect(asked.filter((u) => u.includes('ok.png'))).toHaveLength(1);
  });

  it.each([
    ['PNG', [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'image/png'],
    ['JPEG', [0xff, 0xd8, 0xff, 0xe0], 'image/jpeg'],
    ['GIF', [...'GIF89a'].map((c) => c.charCodeAt(0)), 'image/gif'],
    ['WebP', [...'RIFF\0\0\0\0WEBP'].map((c) => c.charCodeAt(0)), 'image/webp'],
    ['SVG after a declaration', [...new TextEncoder().encode('<?xml version="1.0"?>\n<svg>')], 'image/svg+xml'],
    ['HTML', [...new TextEncoder().encode('<html><svg>')], null],
  ])('knows a %s by its bytes', (_, bytes, type) => {
    expect(sniffImageType(Uint8Array.from(bytes))).toBe(type);
  });
});

describe('mail sources', () => {
  it('the HTML part with its inline images by content id, in lower case without brackets', async () => {
    const png = 'iVBORw0KGgo=';
    const source = [
      'From: Sam Vale <sam@q.test>',
      'To: Ann <ann@q.test>, bob@q.test',
      'Subject: Logo',
      'MIME-Version: 1.0',
      'Content-Type: multipart/related; boundary="b"',
      '',
      '--b',
      'Content-Type: text/html; charset=utf-8',
      '',
      '<p>Hi <img src="cid:logo.part1"></p>',
      '--b',
      'Content-Type: image/png',
      'Content-ID: <Logo.Part1>',
      'Content-Transfer-Encoding: base64',
      '',
      png,
      '--b--',
      '',
    ].join('\r\n');
    const parsed = await parseMessageSource(source);
    expect(parsed.cidImages).toEqual({ 'logo.part1': `data:image/png;base64,${png}` });
    expect([parsed.subject, parsed.fromLabel, parsed.toLabel]).toEqual(['Logo', 'Sam Vale <sam@q.test>', 'Ann <ann@q.test>, bob@q.test']);
    const { html } = sanitizeMailHtml(parsed.html, { cidImages: parsed.cidImages });
    expect(html).toContain(`<img src="data:image/png;base64,${png}">`);
  });

  it('a blank HTML part counts as none', async () => {
    const parsed = await parseMessageSource('Subject: x\r\nContent-Type: text/html\r\n\r\n   \r\n');
    expect(parsed.html).toBeNull();
  });
});

describe("the sender's key", () => {
  it('the first attachment that is a key by type or name', () => {
    const list = [
      { filename: 'a.txt', contentType: 'text/plain' },
      { filename: 'KEY.ASC', contentType: 'application/octet-stream' },
      { filename: 'b', contentType: 'application/pgp-keys' },
    ];
    expect(keyAttachment(list)?.filename).toBe('KEY.ASC');
    expect(keyAttachment([{ filename: 'x.keys', contentType: '' }])).toBeNull();
  });

  function contactStore(rows) {
    const calls = [];
    return {
      calls,
      loaded: false,
      list: [],
      async load() {
        calls.push(['load']);
        this.loaded = true;
        this.list = rows;
      },
      async add(record) {
        calls.push(['add', record]);
      },
      async update(id, record) {
        calls.push(['update', id, record]);
      },
    };
  }
  const parse = async (armored) => {
    if (!armored.startsWith('-----BEGIN PGP PUBLIC KEY BLOCK-----')) throw 'not a key';
    return { userIds: [], fingerprint: 'ab', isPrivate: false };
  };
  const keyText = '-----BEGIN PGP PUBLIC KEY BLOCK-----\nxx\n-----END PGP PUBLIC KEY BLOCK-----\n';
  const bytes = (t) => new TextEncoder().encode(t);

  it('a sender who is not a contact becomes one, named by the sender, with the key', async () => {
    const store = contactStore([{ id: 'c1', name: 'Other', emails: ['o@q.test'], phone: '', note: '', category: '', publicKeyArmored: '' }]);
    expect(await saveSenderKey(bytes(keyText), { name: 'Sam Vale', email: 'sam@q.test' }, { store, parse })).toBe(KEY_TEXTS.saved);
    expect(store.calls).toEqual([
      ['load'],
      ['add', { name: 'Sam Vale', emails: ['sam@q.test'], phone: '', note: '', category: '', publicKeyArmored: keyText.trim() }],
    ]);
  });

  it("a contact with the sender's address gets the key, the rest of it kept", async () => {
    const sam = { id: 'c2', name: 'Sammy', emails: ['x@q.test', 'SAM@q.test'], phone: '1', note: 'n', category: 'Work', publicKeyArmored: 'old' };
    const store = contactStore([sam]);
    expect(await saveSenderKey(bytes(keyText), { name: '', email: 'sam@Q.test' }, { store, parse })).toBe(KEY_TEXTS.saved);
    expect(store.calls[1]).toEqual(['update', 'c2', { name: 'Sammy', emails: ['x@q.test', 'SAM@q.test'], phone: '1', note: 'n', category: 'Work', publicKeyArmored: keyText.trim() }]);
  });

  it('refusals and failures', async () => {
    const store = contactStore([]);
    expect(await saveSenderKey(bytes('hello'), { email: 'sam@q.test' }, { store, parse })).toBe(KEY_TEXTS.notAKey);
    expect(store.calls).toEqual([]);
    store.add = async () => {
      throw new Error('Your account details are still loading.');
    };
    expect(await saveSenderKey(bytes(keyText), { email: 'sam@q.test' }, { store, parse })).toBe(KEY_TEXTS.failed);
  });
});

describe('blocking the sender', () => {
  const list = (fail = false) => {
    const added = [];
    return {
      added,
      addToBlocklist: async (entries, key, token) => {
        if (fail) throw new Error('503');
        added.push({ entries, key, token });
      },
    };
  };
  const ready = { ownKey: () => 'OWN', token: async () => 'tok' };
  // Each case: the address, what is ticked, the deps, the text, whether the panel closes, the entries.
  it.each([
    ['address only', 'Sam@Q.test', { address: true, domain: false }, ready, BLOCK_TEXTS.done, true, [{ value: 'Sam@Q.test', type: 'address' }]],
    ['address and domain', 'sam@q.test', { address: true, domain: true }, ready, BLOCK_TEXTS.done, true, [{ value: 'sam@q.test', type: 'address' }, { value: 'q.test', type: 'domain' }]],
    ['nothing ticked', 'sam@q.test', { address: false, domain: false }, ready, BLOCK_TEXTS.nothing, false, null],
    ['no own key yet', 'sam@q.test', { address: true, domain: false }, { ...ready, ownKey: () => null }, BLOCK_TEXTS.notReady, false, null],
    ['no token', 'sam@q.test', { address: true, domain: false }, { ...ready, token: async () => null }, BLOCK_TEXTS.notReady, false, null],
  ])('%s', async (_n, address, ticked, deps, text, done, entries) => {
    const l = list();
    expect(await blockSender(address, ticked, { ...deps, list: l })).toEqual({ text, done });
    expect(l.added).toEqual(entries ? [{ entries, key: 'OWN', token: 'tok' }] : []);
  });

  it('a failed write says so and keeps the panel', async () => {
    expect(await blockSender('sam@q.test', { address: true, domain: false }, { ...ready, list: list(true) })).toEqual({ text: BLOCK_TEXTS.failed, done: false });
  });
});

describe('what the pane shows', () => {
  const row = (over) => ({ encrypted: true, signedOk: false, sigStatus: 'none', ...over });
  // Each case: the row, the headers' source, external, shown text signed, the badge labels.
  it.each([
    ['encrypted outside mail', row({}), null, false, true, ['Encrypted']],
    ['mail between users', row({}), 'quillmere', false, true, []],
    ['external mail', row({}), null, true, true, []],
    ['good signature', row({ signedOk: true, sigStatus: 'good' }), 'quillmere', false, true, ['Signed']],
    ['good signature, unsigned formatted view', row({ signedOk: true, sigStatus: 'good' }), 'quillmere', false, false, []],
    ['failed signature', row({ sigStatus: 'failed' }), 'quillmere', false, true, ['Signature invalid']],
  ])('%s', (_n, r, source, external, shownSigned, labels) => {
    expect(badgesFor(r, { source, external, shownSigned }).map((b) => b.label)).toEqual(labels);
  });

  // A click opens what the preview can show at its size and saves the rest.
  const MiB = 1048576;
  it.each([
    ['text by extension', 'notes.txt', '', 100, 'open'],
    ['text by type when the name has no extension', 'notes', 'text/plain; charset=utf-8', 100, 'open'],
    ['an image at its cap', 'photo.JPG', 'application/octet-stream', 20 * MiB, 'open'],
    ['an image one byte over its cap', 'photo.jpg', 'image/jpeg', 20 * MiB + 1, 'save'],
    ['a spreadsheet one byte over its cap', 'sheet.xlsx', '', 12 * MiB + 1, 'save'],
    ['a video far above the other caps', 'clip.mov', 'application/octet-stream', 200 * MiB, 'open'],
    ['rich text whatever its type', 'report.RTF', 'text/plain', 10, 'save'],
    ['an OpenDocument text (no viewer)', 'letter.odt', 'application/vnd.oasis.opendocument.text', 10, 'save'],
    ['an unknown kind', 'setup.exe', 'application/octet-stream', 10, 'save'],
    ['a dot file goes by its type', '.env', 'application/zip', 10, 'open'],
  ])('attachment click: %s', (_n, filename, contentType, size, action) => {
    expect(attachmentAction({ filename, contentType, size })).toBe(action);
  });

  it('sizes and avatars', () => {
    expect([0, 1023, 1024, 1048575, 1048576, 5347738].map(sizeLabel)).toEqual(['0 B', '1023 B', '1 KB', '1023 KB', '1.0 MB', '5.1 MB']);
    expect([{ name: 'robin ash', email: 'r@q' }, { name: '', email: 'x@q' }, { name: ' ', email: '' }].map(avatarText)).toEqual(['RO', 'X@', '?']);
  });

  it('the printable page escapes what it is given and has its own policy', () => {
    const page = printableMessagePage(
      { subject: '<script>x</script> & co', fromLabel: 'A <a@q>', toLabel: 'b@q', date: 'today' },
      { html: null, text: '<b>not bold</b>' },
      false,
    );
    expect(page).toContain("img-src data: cid:; font-src data:; media-src data:");
    expect(page).toContain('<title>&lt;script&gt;x&lt;/script&gt; &amp; co</title>');
    expect(page).toContain('A &lt;a@q&gt;');
    expect(page).toContain('&lt;b&gt;not bold&lt;/b&gt;</pre>');
    expect(page).not.toContain('<script>');
  });
});
