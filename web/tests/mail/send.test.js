// Sending from a service mailbox: who each copy and attachment blob is encrypted to, the outside
// copy's three forms, the request's shape, the refusal texts and a retried send. The key
// operations are a recording stand-in here ("ciphertext" that names its keys); the application's
// end-to-end test checks the same copies with gpg against the real back end.
import { describe, it, expect } from 'vitest';
import {
  buildSendRequest,
  buildRawMessage,
  buildMimeEntity,
  deliverComposed,
  sendErrorText,
  sendMailRequest,
  SEND_TEXTS,
} from '../../mail/send.js';
import { MailboxApiError } from '../../app/api.js';
import { createDrains } from '../../sync/drains.js';
import { bytesToBase64 } from '../../app/base64.js';

// "Encryption" that keeps the keys beside the text, so a test can tell who could read a copy.
const sealed = (keys, text, opts = {}) => JSON.stringify({ keys, text, sign: !!opts.sign, wildcard: !!opts.wildcard });
const crypto = {
  isUnlocked: () => true,
  encryptToKeys: async (plain, keys, opts) =>
    sealed(keys, typeof plain === 'string' ? plain : new TextDecoder().decode(plain), opts),
  encryptToKeysBinary: async (bytes, keys) => new TextEncoder().encode(sealed(keys, new TextDecoder().decode(bytes))),
  signDetachedText: async (content) => `sig(${content.length}:${content.slice(-40)})`,
};
const open = (blob) => JSON.parse(typeof blob === 'string' ? blob : new TextDecoder().decode(blob));

const ann = { username: 'ann', email: 'ann@q.test', publicKeyArmored: 'K-ann' };
const bob = { username: 'bob', email: 'bob@q.test', publicKeyArmored: 'K-bob' };
const team = { username: 'team', email: 'team@q.test', publicKeyArmored: 'K-team', memberKeys: ['K-m1', 'K-m2'] };
const file = { filename: 'a"b\\c.txt', contentType: 'text/plain', bytes: new TextEncoder().encode('hello') };
const message = (over = {}) => ({ to: [], cc: [], bcc: [], subject: 'Hi', body: 'Body', bodyHtml: '', attachments: [file], ...over });
const base = { sender: 'me@q.test', ownKey: 'K-me', displayName: 'Me' };

describe('copies and who can read them', () => {
  it('a service user and an outside address without a key: one delivery, plain outside copy', async () => {
    const { request, blobs } = await buildSendRequest(
      { ...base, message: message({ to: ['ann@q.test', 'x@out.test'] }), lookup: { internal: [ann], external: ['x@out.test'] } },
      crypto,
    );
    expect(request.internalDeliveries.map((d) => d.username)).toEqual(['ann']);
    expect(open(request.internalDeliveries[0].bodyBlob)).toMatchObject({ keys: ['K-ann'], text: 'Body', sign: true });
    expect(request.externalPlaintext).toMatchObject({ subject: 'Hi', body: 'Body', attachments: [{ contentBase64: bytesToBase64(file.bytes) }] });
    expect([request.externalEncrypted, request.externalSigned]).toEqual([null, null]);
    expect(JSON.parse(open(request.selfCopy.headersBlob).text).source).toBe('external');
    expect(open(request.selfCopy.headersBlob).keys).toEqual(['K-me']);
    // One blob for everyone, readable by the recipient and the sender.
    expect(Object.values(blobs).map((b) => open(b).keys)).toEqual([['K-ann', 'K-me']]);
  });

  it('a user only in Bcc gets a blob set of its own and nobody else sees the Bcc', async () => {
    const { request, blobs } = await buildSendRequest(
      {
        ...base,
        message: message({ to: ['ann@q.test', 'team@q.test'], bcc: ['bob@q.test'] }),
        lookup: { internal: [ann, team, bob], external: [] },
        bccOnly: ['bob'],
      },
      crypto,
    );
    const byUser = Object.fromEntries(request.internalDeliveries.map((d) => [d.username, d]));
    const keysOfBlob = (d) => open(blobs[d.attachments[0].blobKey]).keys;
    expect(keysOfBlob(byUser.ann)).toEqual(['K-ann', 'K-m1', 'K-m2', 'K-me']);
    expect(keysOfBlob(byUser.team)).toEqual(['K-ann', 'K-m1', 'K-m2', 'K-me']);
    expect(keysOfBlob(byUser.bob)).toEqual(['K-bob', 'K-me']);
    expect(Object.keys(blobs)).toHaveLength(2);
    expect(open(byUser.team.headersBlob).keys).toEqual(['K-m1', 'K-m2']);
    for (const d of request.internalDeliveries) {
      const headers = JSON.parse(open(d.headersBlob).text);
      expect(headers.bcc).toBeUndefined();
      expect(open(d.rawBlob).text).not.toMatch(/bob@q\.test/);
    }
    const self = JSON.parse(open(request.selfCopy.headersBlob).text);
    expect(self.bcc).toEqual([{ name: null, email: 'bob@q.test' }]);
    expect(self.source).toBe('quillmere');
  });

  it('signed outside copy: the signature is over exactly the MIME entity, whose last part is the key', async () => {
    const { request } = await buildSendRequest(
      { ...base, message: message({ to: ['x@out.test'] }), lookup: { internal: [], external: ['x@out.test'] }, sign: true },
      crypto,
    );
    const { signedContent, signature } = request.externalSigned;
    expect(signature).toBe(`sig(${signedContent.length}:${signedContent.slice(-40)})`);
    const parts = signedContent.split(/--qmr-[0-9a-z]+/);
    expect(parts.at(-2)).toContain('Content-Disposition: attachment; filename="publickey.asc"');
    expect(signedContent).toContain('name="a_b_c.txt"');
    expect([request.externalPlaintext, request.externalEncrypted]).toEqual([null, null]);
  });

  it('encrypted outside copy goes to the contact keys alone, with hidden key ids', async () => {
    const { request } = await buildSendRequest(
      { ...base, message: message({ to: ['x@out.test'] }), lookup: { internal: [], external: ['x@out.test'] }, outsideKeys: ['K-x'] },
      crypto,
    );
    expect(open(request.externalEncrypted.ciphertext)).toMatchObject({ keys: ['K-x'], wildcard: true, sign: false });
  });

  it('refuses what cannot be built', async () => {
    const cases = [
      [{ sender: ' ' }, 'no_primary_email'],
      [{ lookup: { internal: [], external: [] } }, 'no_recipients'],
    ];
    for (const [over, code] of cases) {
      await expect(buildSendRequest({ ...base, message: message(), lookup: { internal: [ann], external: [] }, ...over }, crypto)).rejects.toThrow(code);
    }
    await expect(
      buildSendRequest({ ...base, message: message(), lookup: { internal: [ann], external: [] } }, { ...crypto, isUnlocked: () => false }),
    ).rejects.toThrow('keyring_locked');
  });
});

describe('raw text and MIME entity', () => {
  it('keeps each header on its line, quotes the name and wraps thread ids', () => {
    const raw = buildRawMessage(
      message({ to: ['a@q.test'], cc: ['c@q.test'], bcc: ['b@q.test'], subject: 'x\r\nBcc: evil@x.test', thread: { inReplyTo: ' <id1@q> ', references: ['<r0@q>', ' ', 'id1@q'] } }),
      'me@q.test',
      'Me "Boss"',
      { now: new Date(Date.UTC(2026, 11, 14, 4, 21, 34)) },
    );
    const lines = raw.split('\r\n');
    expect(lines.slice(0, 4)).toEqual(['From: "Me \\"Boss\\"" <me@q.test>', 'To: a@q.test', 'Cc: c@q.test', 'Subject: x Bcc: evil@x.test']);
    expect(lines).toContain('Date: Mon, 14 Dec 2026 04:21:34 GMT');
    expect(lines).toContain('In-Reply-To: <id1@q>');
    expect(lines).toContain('References: <r0@q> <id1@q>');
    expect(lines.some((l) => l.startsWith('Bcc:'))).toBe(false);
    expect(lines.find((l) => l.startsWith('Message-ID:'))).toMatch(/^Message-ID: <[0-9a-f-]{36}@q\.test>$/);
  });

  it('an HTML body makes an alternative with both texts in wrapped Base64', () => {
    const long = 'x'.repeat(200);
    const entity = buildMimeEntity({ body: long, bodyHtml: '<p>é</p>', attachments: [] }, 'KEY');
    expect(entity).toMatch(/^Content-Type: multipart\/mixed; boundary="qmr-[0-9a-z]+"\r\n\r\n--qmr-/);
    expect(entity).toMatch(/Content-Type: multipart\/alternative; boundary="alt-[0-9a-z]+"/);
    expect(entity).toContain(btoa('<p>\u00c3\u00a9</p>'));
    expect(entity.split('\r\n').every((l) => l.length <= 76)).toBe(true);
    expect(entity.endsWith('--\r\n')).toBe(true);
  });
});

// A stand-in for the service: key look-up, mailbox overview and send, recording each request.
function service({ internal = [], sendStatus = [] } = {}) {
  const requests = [];
  const statuses = [...sendStatus];
  const fetch = async (path, init = {}) => {
    requests.push({ path, init });
    if (path === '/api/keys/lookup') {
      const emails = JSON.parse(init.body).emails;
      return Response.json({
        internal: internal.filter((r) => emails.includes(r.email)),
        external: emails.filter((e) => !internal.some((r) => r.email === e)),
      });
    }
    if (path === '/api/mailboxes/overview') {
      return Response.json({ mailboxes: [{ id: 'shared1', email: 'desk@q.test', grantKind: 'shared', holder: 'boss', senderName: 'Help Desk', sharedWith: [], share: { publicKeyArmored: 'K-share' } }] });
    }
    if (path === '/api/mailbox/send') {
      const s = statuses.shift() ?? 200;
      return new Response(s === 200 ? '{}' : '{"error":"busy"}', { status: s });
    }
    return new Response('', { status: 404 });
  };
  return { fetch, requests, sends: () => requests.filter((r) => r.path === '/api/mailbox/send') };
}
const profile = { username: 'me', primaryEmail: 'me@q.test', displayName: 'Me', publicKeyArmored: 'K-me' };
const deps = (svc) => ({ fetch: svc.fetch, crypto, profile, csrf: async () => ({ mailboxMutate: 'tok' }), keyForEmail: () => null });
const payload = (over = {}) => ({ fromId: '', to: ['ann@q.test'], cc: [], bcc: [], subject: 'S', body: 'B', bodyHtml: '', attachments: [], encrypt: false, sign: false, fromMailboxId: null, ...over });

describe('delivering a queued message', () => {
  it('without attachments the request is JSON with the token and the idempotency key', async () => {
    const svc = service({ internal: [ann] });
    await deliverComposed(payload(), 'op-1', deps(svc));
    const [send] = svc.sends();
    expect(send.init.headers).toMatchObject({ 'X-CSRF-Token': 'tok', 'Idempotency-Key': 'op-1', 'Content-Type': 'application/json' });
    expect(JSON.parse(send.init.body).internalDeliveries).toHaveLength(1);
  });

  it('with attachments it is a form with the JSON and one part per blob', async () => {
    const svc = service({ internal: [ann] });
    await deliverComposed(payload({ attachments: [{ filename: 'f.bin', contentType: 'application/x', bytesBase64: 'AAEC' }] }), 'op-2', deps(svc));
    const form = svc.sends()[0].init.body;
    expect(form).toBeInstanceOf(FormData);
    const request = JSON.parse(/** @type {string} */ (form.get('payload')));
    const key = request.selfCopy.attachments[0].blobKey;
    const part = /** @type {File} */ (form.get(`blobs[${key}]`));
    expect([part.name, part.type]).toEqual([`${key}.pgp`, 'application/octet-stream']);
    expect(svc.sends()[0].init.headers['Content-Type']).toBeUndefined();
  });

  it('from a shared mailbox held by another member: on-behalf line, share key on the own copy', async () => {
    const svc = service({ internal: [ann] });
    await deliverComposed(payload({ fromMailboxId: 'shared1', bodyHtml: '<p>B</p>' }), 'op-3', deps(svc));
    const request = JSON.parse(svc.sends()[0].init.body);
    expect(request.onBehalf).toBe(true);
    expect(open(request.internalDeliveries[0].bodyBlob).text).toBe('Sent by Me on behalf of Help Desk\n\nB');
    expect(open(request.selfCopy.bodyBlob).keys).toEqual(['K-me', 'K-share']);
  });

  it('a Bcc user also in To is not treated as Bcc-only', async () => {
    const svc = service({ internal: [ann, bob] });
    await deliverComposed(payload({ to: ['ann@q.test'], bcc: ['bob@q.test', 'ann@q.test'], attachments: [{ filename: 'f', contentType: 'x/y', bytesBase64: 'AA==' }] }), 'op-4', deps(svc));
    const request = JSON.parse(/** @type {string} */ (svc.sends()[0].init.body.get('payload')));
    const keys = new Set(request.internalDeliveries.map((d) => d.attachments[0].blobKey));
    expect(keys.size).toBe(2);
  });

  it('needs the token and the profile', async () => {
    const svc = service();
    await expect(deliverComposed(payload(), 'op', { ...deps(svc), csrf: async () => null })).rejects.toThrow('csrf not loaded');
    await expect(deliverComposed(payload(), 'op', { ...deps(svc), profile: { ...profile, primaryEmail: '' } })).rejects.toThrow('identity not loaded');
  });

  it('a 500 leaves the row; the next drain sends it again with the same key', async () => {
    const svc = service({ internal: [ann], sendStatus: [500] });
    const rows = [{ id: 1, opId: 'op-9', kind: 'compose', attempts: 0, payloadJson: JSON.stringify(payload()) }];
    const drains = createDrains({
      commands: {
        store_list_outbox: async () => rows.map((r) => ({ ...r })),
        outbox_remove: async ({ id }) => void rows.splice(rows.findIndex((r) => r.id === id), 1),
        outbox_bump: async ({ id }) => void (rows.find((r) => r.id === id).attempts += 1),
      },
      deliverComposed: (p, opId) => deliverComposed(p, opId, deps(svc)),
      sendErrorText,
    });
    expect((await drains.drainCompose()).permanentFailures).toEqual([]);
    expect(rows).toHaveLength(1);
    await drains.drainCompose();
    expect(rows).toHaveLength(0);
    expect(svc.sends().map((s) => s.init.headers['Idempotency-Key'])).toEqual(['op-9', 'op-9']);
  });
});

describe('refused sends', () => {
  const api = (status, body) => new MailboxApiError(status, body);
  const cases = [
    [api(409, '{"address":"ann@q.test"}'), 'ann@q.test can’t receive mail right now: their mailbox is full.'],
    [api(409, 'full'), SEND_TEXTS.someMailboxFull],
    [api(403, '{"error":"over_quota"}'), SEND_TEXTS.overQuota],
    [api(403, '{"error":"frozen"}'), 'Your account is frozen and can’t send mail.'],
    [api(403, '{"error":"forbidden"}'), 'The message was rejected.'],
    [api(413, ''), 'The message is too large to send (attachments over the limit).'],
    [api(400, '{"error":"unknown_recipient"}'), 'The message was rejected: unknown_recipient.'],
    [api(400, 'nope'), 'The message was rejected.'],
    [api(500, ''), null],
    [api(0, 'network error'), null],
    [new Error('csrf not loaded'), null],
    [new Error('permanent: 550 5.1.1 no such user'), 'The mail server refused the message: 550 5.1.1 no such user'],
    ['send failed: connection reset', null],
  ];
  it.each(cases)('%#', (error, text) => {
    expect(sendErrorText(error)).toBe(text);
  });

  it('a failed request carries the status and the answer text', async () => {
    const fetch = async () => new Response('{"address":"z@q.test"}', { status: 409 });
    const err = await sendMailRequest({}, {}, 't', 'op', fetch).catch((e) => e);
    expect(sendErrorText(err)).toBe('z@q.test can’t receive mail right now: their mailbox is full.');
    const offline = await sendMailRequest({}, {}, 't', 'op', async () => Promise.reject('offline')).catch((e) => e);
    expect(offline.status).toBe(0);
  });
});
