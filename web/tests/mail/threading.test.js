// @vitest-environment jsdom
// Replies, forwards and drafts: subject prefixes, who a reply all goes to, the references kept,
// the quoted texts, the forwarded attachments and a draft opened again.
import { describe, it, expect } from 'vitest';
import {
  subjectWithPrefix,
  replyPrefill,
  replyAllPrefill,
  forwardPrefill,
  threadForReply,
  quotableHtml,
  forwardAttachments,
  draftForEditing,
} from '../../mail/threading.js';
import { bytesToBase64 } from '../../app/base64.js';
import { setTransport, hostTransport } from '../../app/transport.js';
import { createBus, createHostWindow } from '../support/fake-host.js';

describe('subject prefixes', () => {
  const cases = [
    ['Lunch', 'Re:', 'Re: Lunch'],
    ['Re: Lunch', 'Re:', 'Re: Lunch'],
    ['re: lunch', 'Re:', 're: lunch'],
    ['re: lunch', 'Fwd:', 'Fwd: re: lunch'],
    ['  FWD: x ', 'Fwd:', 'FWD: x'],
    ['', 'Re:', 'Re: '],
  ];
  it.each(cases)('%j with %s', (subject, prefix, expected) => {
    expect(subjectWithPrefix(subject, prefix)).toBe(expected);
  });
});

const person = (email, name = null) => ({ name, email });

describe('reply all addresses', () => {
  const own = ['me@q.test', 'Alias@Q.test'];
  // Each case: from, to, cc; the To and Cc the reply gets.
  const cases = [
    ['the sender answers, the rest in Cc', [person('ann@x.test')], [person('me@q.test'), person('bob@x.test')], [person('cy@x.test')], 'ann@x.test', 'bob@x.test, cy@x.test'],
    ['own message: first other recipient, others in Cc', [person('me@q.test')], [person('bob@x.test'), person('alias@q.test')], [person('cy@x.test'), person('BOB@x.test')], 'bob@x.test', 'cy@x.test'],
    ['sender also in Cc is not repeated', [person('ann@x.test')], [person('ANN@x.test')], [], 'ann@x.test', ''],
    ['nobody else: empty To', [person('me@q.test')], [person('me@q.test')], [], '', ''],
  ];
  it.each(cases)('%s', (_n, from, to, cc, wantTo, wantCc) => {
    const p = replyAllPrefill({ from, to, cc, subject: 's' }, 'b', null, own);
    expect([p.to, p.cc]).toEqual([wantTo, wantCc]);
  });
});

describe('quoted texts', () => {
  const headers = { from: [person('ann@x.test', 'Ann')], to: [person('me@q.test')], cc: [person('cy@x.test')], subject: 'Lunch', date: '2026-12-14T04:21:34Z' };
  it('reply quotes every line under the attribution, and the HTML in a blockquote', () => {
    const p = replyPrefill(headers, 'one\ntwo', '<p>x &amp; y</p>');
    expect(p).toMatchObject({ to: 'ann@x.test', subject: 'Re: Lunch', body: '\n\nOn 2026-12-14T04:21:34Z, Ann <ann@x.test> wrote:\n> one\n> two' });
    expect(p.bodyHtml).toBe('<p><br></p><p><br></p><p>On 2026-12-14T04:21:34Z, Ann &lt;ann@x.test&gt; wrote:</p><blockquote><p>x &amp; y</p></blockquote>');
    expect(replyPrefill({ ...headers, date: null }, 'a').body).toBe('\n\nAnn <ann@x.test> wrote:\n> a');
    expect(replyPrefill({ ...headers, from: [] }, 'a').body).toBe('\n\n> a');
  });
  it('forward lists the original headers and the body unquoted', () => {
    const p = forwardPrefill(headers, 'text', null);
    expect(p.subject).toBe('Fwd: Lunch');
    expect(p.body).toBe('---- Forwarded message ----\nFrom: Ann <ann@x.test>\nTo: me@q.test\nCc: cy@x.test\nDate: 2026-12-14T04:21:34Z\nSubject: Lunch\n\ntext');
    expect(forwardPrefill({ ...headers, cc: [], date: '' }, 't', '<b>h</b>').bodyHtml).toBe(
      '<p>---- Forwarded message ----<br>From: Ann &lt;ann@x.test&gt;<br>To: me@q.test<br>Subject: Lunch</p><div><b>h</b></div>',
    );
  });
  it('the quote loads nothing remote and carries no style sheet', () => {
    const html = quotableHtml('<style>body{display:none}</style><p>hi</p><img src="https://track.test/p.gif"><img src="cid:logo">', { logo: 'data:image/png;base64,AAAA' }, { withImages: true });
    expect(html).not.toMatch(/track\.test|<style/);
    expect(html).toContain('src="data:image/png;base64,AAAA"');
    expect(quotableHtml('<p>hi</p><img src="cid:logo">', { logo: 'data:image/png;base64,AAAA' })).not.toContain('data:');
    expect(quotableHtml('  ')).toBeNull();
  });
  it("the quote keeps none of the message's own layout: a fixed block over the whole window is plain text in the reply", () => {
    const mail =
      '<div id="unlock" class="modal lock-screen" style="position:fixed;inset:0;top:0;left:0;width:100vw;height:100vh;z-index:2147483647;background:#fff;color:#e11d48">' +
      '<h2 class="title" style="font-size:40px">Session locked</h2><p>Enter your passphrase to continue:</p>' +
      '<table><tr><td style="position:absolute">••••••</td></tr></table><a href="https://evil.test/unlock" class="btn" id="go">Unlock</a></div><p style="text-align:center">Regards</p>';
    for (const withImages of [false, true]) {
      const html = quotableHtml(mail, {}, { withImages });
      const doc = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
      const all = [...doc.body.querySelectorAll('*')];
      expect(all.filter((el) => el.hasAttribute('class') || el.hasAttribute('id'))).toEqual([]);
      expect(all.map((el) => el.getAttribute('style') ?? '').join(';')).not.toMatch(/position|inset|top|left|width|height|z-index|background|font-size:\s*40/);
      // The words stay, and so do the composed styles the editor knows.
      expect(doc.body.textContent).toContain('Enter your passphrase to continue:');
      expect(html).toContain('color: #e11d48');
      expect(html).toContain('text-align: center');
      expect(doc.querySelector('a')?.getAttribute('href')).toBe('https://evil.test/unlock');
    }
  });
});

describe('threading', () => {
  it('keeps the first reference and the last 19, the replied message last', () => {
    const refs = Array.from({ length: 24 }, (_, i) => `r${i}@x`);
    const t = threadForReply({ messageId: 'me@x', references: [...refs, 'r3@x', ' '] });
    expect(t.inReplyTo).toBe('me@x');
    expect(t.references).toHaveLength(20);
    expect(t.references[0]).toBe('r0@x');
    expect(t.references.slice(1, 3)).toEqual(['r6@x', 'r7@x']);
    expect(t.references.at(-1)).toBe('me@x');
  });
  it('none without a message id', () => {
    expect([threadForReply({ messageId: ' ' }), threadForReply({})]).toEqual([null, null]);
    expect(threadForReply({ messageId: 'a@x' })).toEqual({ inReplyTo: 'a@x', references: ['a@x'] });
  });
});

const json = (v) => Response.json(v);

describe('forwarded attachments and drafts', () => {
  const logo = new Uint8Array([1, 2, 3, 4]);
  const pdf = new Uint8Array([9, 9]);
  it('an attachment that is also an inline image of the quote stays inline only', async () => {
    const commands = {
      store_list_attachments: async () => [{ id: 'a0', filename: 'logo.png', mime: 'image/png' }, { id: 'a1', filename: 'x.pdf', mime: '' }],
      store_attachment_b64: async ({ id }) => bytesToBase64(id === 'a0' ? logo : pdf),
    };
    const got = await forwardAttachments('ext:1:INBOX:5', {}, { logo: `data:image/png;base64,${bytesToBase64(logo)}` }, { commands });
    expect(got).toEqual([{ filename: 'x.pdf', contentType: 'application/octet-stream', bytes: pdf }]);
    const failing = { ...commands, store_attachment_b64: async () => Promise.reject('gone') };
    expect(await forwardAttachments('ext:1:INBOX:5', {}, {}, { commands: failing })).toEqual([]);
  });

  it('a draft opens with its fields, and an attachment kept at the service stays stored', async () => {
    const headers = { to: [person('a@x')], cc: [], subject: 'S', bodyHtml: '<p>b</p>', inReplyTo: 'p@x', references: ['', 'p@x'], origin: { id: 'm1', kind: 'reply' } };
    const fetch = async (path) =>
      path.includes('/attachments/')
        ? json({ ciphertextBlob: 'ARMORED' })
        : json({ headersBlob: 'H', bodyBlob: 'B', attachments: [{ id: 'att1', sizeBytes: 2 }], mailbox: 'mb2' });
    const commands = {
      crypto_decrypt_text: async ({ armored }) =>
        armored === 'H' ? JSON.stringify(headers) : armored === 'B' ? 'body' : JSON.stringify({ filename: '', contentType: '', contentBase64: bytesToBase64(pdf) }),
    };
    // The attachment is read through the reader's own decryption, over the host's commands.
    setTransport(hostTransport(createHostWindow('main', createBus(), commands).host));
    const d = await draftForEditing('d1', { commands, fetch });
    expect(d.prefill).toEqual({ to: 'a@x', cc: '', bcc: '', subject: 'S', body: 'body', bodyHtml: '<p>b</p>' });
    expect(d.attachments).toEqual([{ filename: 'attachment.bin', contentType: 'application/octet-stream', bytes: pdf, id: 'att1', sizeBytes: 2, ciphertextBlob: 'ARMORED', stored: true }]);
    expect(d).toMatchObject({ thread: { inReplyTo: 'p@x', references: ['p@x'] }, origin: { id: 'm1', kind: 'reply' }, fromMailboxId: 'mb2', draftId: 'd1' });
  });
});
