// @vitest-environment jsdom
// Files sent in mail or chat: the check before sending, files read from the store into
// attachments (documents as their Word form), and a document turned into a new mail.
import { describe, it, expect } from 'vitest';
import { unzipSync, strFromU8 } from 'fflate';
import { sendCheck, sendTooltip, safeTitle, fileToAttachment, filesToAttachments, documentToMail, DOCX_MIME } from '../../docs/send.js';
import { newDocument, serializeDocument } from '../../docs/format.js';
import { base64ToBytes, bytesToBase64 } from '../../app/base64.js';

const MiB = 1048576;
const enc = (t) => new TextEncoder().encode(t);

/** A document's file bytes; `image` (raw bytes) goes in as a figure. */
function qdocBytes(title, bodyHtml, image = null) {
  const doc = { ...newDocument(title, '2026-03-01T08:00:00Z'), bodyHtml };
  if (image) {
    doc.bodyHtml += '<figure><img data-ref="i1" alt="pic"></figure>';
    doc.media = [{ id: 'i1', type: 'image/png', data: bytesToBase64(image) }];
  }
  return enc(serializeDocument(doc));
}

/** A PNG-looking image of `size` bytes (its header gives 10 × 10 pixels). */
function png(size) {
  const b = new Uint8Array(size);
  b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52, 0, 0, 0, 10, 0, 0, 0, 10]);
  for (let i = 24; i < size; i++) b[i] = (i * 7919) & 0xff;
  return b;
}

describe('the check before sending', () => {
  it.each([
    ['report.pdf', 13 * MiB, 'Over the 12 MB attachment limit.'],
    ['report.pdf', 12 * MiB, null],
    ['Passwords.KDBX', 10, 'A password vault can only leave through the Vault’s own export.'],
    ['Big plan.qdoc', 20 * MiB, null],
  ])('%s of %i bytes', (name, size, refusal) => {
    expect(sendCheck(name, size)).toBe(refusal);
    expect(sendTooltip('Send in mail', name, size)).toBe(refusal ?? 'Send in mail');
  });
});

describe('file-name-safe titles', () => {
  it.each([
    ['a/b:c', 'x.qdoc', 'a b c'],
    ['  Plan\t\tfor  *2026*?  ', 'x.qdoc', 'Plan for 2026'],
    ['...', 'Meeting notes.qdoc', 'Meeting notes'],
    ['.hidden.', 'x.qdoc', 'hidden'],
    ['', '', 'Document'],
    ['x'.repeat(130), 'x.qdoc', 'x'.repeat(120)],
  ])('%j', (title, filename, safe) => expect(safeTitle(title, filename)).toBe(safe));
});

describe('files as attachments', () => {
  it('turns a document into its Word form named by its title', () => {
    const { attachment } = fileToAttachment({ filename: 'plan.qdoc', contentType: '', bytes: qdocBytes('a/b:c', '<p>Hello Word</p>') });
    expect(attachment.filename).toBe('a b c.docx');
    expect(attachment.contentType).toBe(DOCX_MIME);
    const parts = unzipSync(attachment.bytes);
    expect(strFromU8(parts['word/document.xml'])).toContain('Hello Word');
  });

  it('measures a document by its Word form against the limit', () => {
    // Stored as Base64 the image makes the file larger than the limit; in Word it fits.
    const fits = fileToAttachment({ filename: 'a.qdoc', bytes: qdocBytes('Fits', '<p>x</p>', png(0.9 * MiB)) }, MiB);
    expect(fits.refusal).toBeUndefined();
    expect(qdocBytes('Fits', '<p>x</p>', png(0.9 * MiB)).length).toBeGreaterThan(MiB);
    const over = fileToAttachment({ filename: 'b.qdoc', bytes: qdocBytes('Over', '<p>x</p>', png(1.5 * MiB)) }, MiB);
    expect(over.refusal).toBe('Converted to Word it is 1.5 MB, over the 1 MB attachment limit.');
  });

  it.each([
    ['broken.qdoc', enc('<qdoc version="1"><meta>'), 'This document can’t be read, so it can’t be converted.'],
    ['keys.kdbx', enc('x'), 'A password vault can only leave through the Vault’s own export.'],
    ['big.bin', new Uint8Array(MiB + 1), 'Over the 1 MB attachment limit.'],
  ])('refuses %s', (filename, bytes, refusal) => {
    expect(fileToAttachment({ filename, contentType: 'application/octet-stream', bytes }, MiB)).toEqual({ refusal });
  });

  it('reads the handed-over files from the store, collecting the refusals without stopping', async () => {
    const files = {
      f1: { header: { filename: 'notes.txt', contentType: '', sizeBytes: 5 }, bytes: enc('hello') },
      f2: { header: { filename: 'Vault.kdbx', contentType: '', sizeBytes: 5 }, bytes: enc('vault') },
      f3: { header: { filename: 'huge.iso', contentType: 'application/x-iso9660-image', sizeBytes: 13 * MiB }, bytes: null },
      f4: { header: { filename: 'Plan.qdoc', contentType: 'application/vnd.quillmere.qdoc+xml', sizeBytes: 300 }, bytes: qdocBytes('Plan', '<p>p</p>') },
      f5: { header: { filename: 'gone.txt', sizeBytes: 3 }, bytes: null },
    };
    const decrypted = [];
    const invoke = async (name, args) => {
      if (name === 'crypto_decrypt_text') {
        if (args.armored === 'bad') throw 'decryption failed';
        return JSON.stringify(files[args.armored].header);
      }
      if (name === 'store_file_decrypt_bin') {
        decrypted.push(args.id);
        const b = files[args.id].bytes;
        if (!b) throw 'file content not stored';
        return [...b];
      }
      throw new Error(`unexpected ${name}`);
    };
    const handed = ['f1', 'f2', 'f3', 'bad', 'f4', 'f5'].map((id) => ({ id, headersBlob: id }));
    const { attachments, refused } = await filesToAttachments(handed, 12 * MiB, invoke);
    expect(attachments.map((a) => [a.filename, a.contentType, a.size])).toEqual([
      ['notes.txt', 'application/octet-stream', 5],
      ['Plan.docx', DOCX_MIME, expect.any(Number)],
    ]);
    expect(new TextDecoder().decode(base64ToBytes(attachments[0].bytesBase64))).toBe('hello');
    expect(refused).toEqual([
      'Vault.kdbx: A password vault can only leave through the Vault’s own export.',
      'huge.iso: Over the 12 MB attachment limit.',
      'One file could not be read from this device’s store.',
      'One file could not be read from this device’s store.',
    ]);
    // Refused by name or size before anything was decrypted.
    expect(decrypted).toEqual(['f1', 'f4', 'f5']);
  });
});

describe('a document as a new mail', () => {
  it('puts its images inline, drops missing ones and takes the subject from the title', () => {
    const doc = {
      ...newDocument('  Trip report ', '2026-03-01T08:00:00Z'),
      bodyHtml: '<h2>Day one</h2><p>We <strong>went</strong> <a href="https://x.test">there</a>.</p><figure><img data-ref="i1" alt="a"></figure><figure><img data-ref="i9" alt="b"></figure>',
      media: [{ id: 'i1', type: 'image/png', data: 'iVBORw0KGgo=' }],
    };
    const mail = documentToMail(doc);
    expect(mail.subject).toBe('Trip report');
    expect(mail.bodyHtml).toContain('<img alt="a" src="data:image/png;base64,iVBORw0KGgo=">');
    expect(mail.bodyHtml).not.toContain('data-ref');
    expect(mail.bodyHtml).not.toContain('alt="b"');
    expect(mail.body).toBe('Day one\n\nWe went there (https://x.test).');
    expect('subject' in documentToMail({ ...doc, meta: { ...doc.meta, title: '  ' } })).toBe(false);
  });
});
