// Stored files sent as mail or chat attachments, and notes and documents turned into a new mail.
// The sending window hands the files over (by id) to the main window's composer or the chat
// window; the receiving window reads them from the local store and turns them into attachments,
// a qdoc document into its Word form.

import { invoke as bridgeInvoke } from '../app/bridge.js';
import { bytesToBase64 } from '../app/base64.js';
import { sendToCompose, sendToChat } from '../app/events.js';
import { sendCheck, limitText, ATTACHMENT_LIMIT, UNREADABLE_TEXT } from '../app/handoff.js';
import { VAULT_REFUSAL, isVaultFile } from '../app/vault-names.js';
import { decryptHeader, OCTET_STREAM } from '../app/files-model.js';
import { htmlToPlainText } from '../app/richtext.js';
import { parseDocument, fileKind, noteBaseName, DocumentFormatError } from './format.js';
import { exportDocx } from './export-docx.js';
import * as cmd from '../app/commands.js';

export { sendCheck, limitText, ATTACHMENT_LIMIT };

export const DOCX_MIME = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
export const UNREADABLE_DOCUMENT = 'This document can’t be read, so it can’t be converted.';
export const UNCONVERTIBLE_DOCUMENT = 'This document can’t be converted.';

/** The tooltip of a "Send in mail" / "Send in chat" button: the refusal, else the label. */
export function sendTooltip(label, filename, size, limit = ATTACHMENT_LIMIT) {
  return sendCheck(filename, size, limit) ?? label;
}

// Backslash, slash, colon, asterisk, question mark, double quote, angle brackets, vertical bar
// and the control characters.
const UNSAFE_IN_NAMES = /[\\/:*?"<>|\u0000-\u001f\u007f]/g;

/** A document's title as a file name: unsafe characters as blanks; else the file's base name; else "Document". */
export function safeTitle(title, filename) {
  const cleaned = String(title ?? '')
    .replace(UNSAFE_IN_NAMES, ' ')
    .replace(/\s+/g, ' ')
    .trim()
    .replace(/^\.+|\.+$/g, '')
    .trim();
  if (cleaned) return [...cleaned].slice(0, 120).join('');
  return noteBaseName(filename).trim() || 'Document';
}

/**
 * One decrypted file ({filename, contentType, bytes}) as an attachment, or its refusal:
 * {attachment: {filename, contentType, bytes}} or {refusal}.
 */
export function fileToAttachment(file, limit = ATTACHMENT_LIMIT) {
  if (isVaultFile(file.filename)) return { refusal: VAULT_REFUSAL };
  let attachment = { filename: file.filename, contentType: file.contentType || OCTET_STREAM, bytes: file.bytes };
  const converted = fileKind(file.filename) === 'qdoc';
  if (converted) {
    try {
      const { doc } = parseDocument(new TextDecoder().decode(file.bytes));
      attachment = { filename: `${safeTitle(doc.meta.title, file.filename)}.docx`, contentType: DOCX_MIME, bytes: exportDocx(doc).bytes };
    } catch (e) {
      return { refusal: e instanceof DocumentFormatError ? UNREADABLE_DOCUMENT : UNCONVERTIBLE_DOCUMENT };
    }
  }
  if (attachment.bytes.length > limit) {
    const limitShown = `${limitText(limit)} attachment limit.`;
    return {
      refusal: converted
        ? `Converted to Word it is ${limitText(attachment.bytes.length)}, over the ${limitShown}`
        : `Over the ${limitShown}`,
    };
  }
  return { attachment };
}

/**
 * Handed-over files ({id, headersBlob}) read from the local store and turned into attachments
 * {filename, contentType, bytesBase64, size}; each refusal adds "{filename}: {reason}", and a
 * file that cannot be read adds the store's text. One refusal never stops the others.
 */
export async function filesToAttachments(files, limit = ATTACHMENT_LIMIT, invoke = bridgeInvoke) {
  const attachments = [];
  const refused = [];
  for (const f of Array.isArray(files) ? files : []) {
    let header;
    let bytes;
    try {
      header = await decryptHeader(invoke, f.headersBlob);
    } catch {
      refused.push(UNREADABLE_TEXT);
      continue;
    }
    const filename = String(header?.filename ?? 'file');
    // Too large as it is: refused before its content is decrypted.
    const early = sendCheck(filename, Number(header?.sizeBytes) || 0, limit);
    if (early) {
      refused.push(`${filename}: ${early}`);
      continue;
    }
    try {
      const raw = await cmd.store_file_decrypt_bin({ id: f.id }, invoke);
      bytes = raw instanceof Uint8Array ? raw : Uint8Array.from(raw ?? []);
    } catch {
      refused.push(UNREADABLE_TEXT);
      continue;
    }
    const made = fileToAttachment({ filename, contentType: header?.contentType, bytes }, limit);
    if (made.refusal) {
      refused.push(`${filename}: ${made.refusal}`);
      continue;
    }
    const a = made.attachment;
    attachments.push({ filename: a.filename, contentType: a.contentType, bytesBase64: bytesToBase64(a.bytes), size: a.bytes.length });
  }
  return { attachments, refused };
}

/**
 * A document as a new mail's fields: {body, bodyHtml, subject?}. Its images go inline as data
 * URLs; an image the document does not hold is left out.
 */
export function documentToMail(doc) {
  const body = new DOMParser().parseFromString(`<!doctype html><body>${doc.bodyHtml ?? ''}</body>`, 'text/html').body;
  const images = new Map((doc.media ?? []).map((m) => [m.id, m]));
  for (const img of [...body.querySelectorAll('img')]) {
    const ref = img.getAttribute('data-ref');
    if (ref === null) continue;
    const m = images.get(ref);
    if (!m) {
      img.remove();
      continue;
    }
    img.setAttribute('src', `data:${m.type};base64,${m.data}`);
    img.removeAttribute('data-ref');
  }
  const bodyHtml = body.innerHTML;
  const prefill = { body: htmlToPlainText(bodyHtml), bodyHtml };
  const subject = String(doc.meta?.title ?? '').trim();
  return subject ? { subject, ...prefill } : prefill;
}

const handed = (file) => [{ id: file.id, headersBlob: file.headersBlob }];

/** "Send in mail": the file to the main window's composer, as an attachment of a new message. */
export const sendFileInMail = (file) => sendToCompose(handed(file));

/** "Send in chat": the file to the chat window, which asks where it goes. */
export const sendFileInChat = (file) => sendToChat(handed(file));

/** "Convert to mail": a new message with these fields and no files. */
export const convertToMail = (prefill) => sendToCompose([], prefill);
