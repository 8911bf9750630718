// The main window's composer: whether it is open and what it opened with, and the ways it opens
// (a new message, Reply, Reply all, Forward, a draft of the Drafts folder, a hand-over from
// another window), with deleting a draft from the list.

import * as cmd from '../app/commands.js';
import { errorText, ensureCsrfBundle, csrfHeader } from '../app/api.js';
import { profile } from '../app/profile.svelte.js';
import { connection } from '../app/online.svelte.js';
import { catalogue } from '../app/texts.js';
import { confirmDestructive } from '../app/confirm.js';
import { EVENTS, HANDOFF_COMPOSE, listen, takeHandOver } from '../app/events.js';
import { base64ToBytes } from '../app/base64.js';
import { focusWindow } from '../app/bridge.js';
import { session } from '../account/state.svelte.js';
import { onSignedOut } from '../app/session-events.js';
import { syncStatus, startPass } from '../sync/state.svelte.js';
import { ATTACHMENT_LIMIT } from '../app/handoff.js';
import { mail, installMailHooks } from './state.svelte.js';
import { ownMailbox, PLACEHOLDER_ID } from './model.js';
import { loadMessageBody, isExternalId } from './reader.js';
import {
  replyPrefill,
  replyAllPrefill,
  forwardPrefill,
  threadForReply,
  quotableHtml,
  messageHtml,
  forwardAttachments,
  draftForEditing,
} from './threading.js';
import { deleteDraft as deleteDraftRequest } from './send.js';

class Composer {
  open = $state(false);
  minimized = $state(false);
  /** Bumped on every opening, so the composer is built anew. */
  generation = $state(0);
  prefill = $state(null);
  origin = $state(null);
  thread = $state(null);
  draftId = $state(null);
  initialAttachments = $state([]);
  initialFromMailboxId = $state(null);
  handoffPending = $state(false);
}
export const composer = new Composer();

const ownMailboxId = () => ownMailbox(mail.accounts)?.id ?? null;

function open({ prefill = null, attachments = [], fromMailboxId = null, origin = null, thread = null, draftId = null } = {}) {
  if (composer.open) {
    composer.minimized = false;
    return;
  }
  Object.assign(composer, {
    open: true,
    minimized: false,
    generation: composer.generation + 1,
    prefill,
    origin,
    thread,
    draftId,
    initialAttachments: attachments,
    initialFromMailboxId: fromMailboxId,
  });
}

/** "Compose": a new message from the own mailbox. */
export function openNewMessage() {
  open({ fromMailboxId: ownMailboxId() });
}

/** The composer's onClose: forgets everything, then takes a hand-over that waited. */
export function closeComposer() {
  Object.assign(composer, { open: false, minimized: false, prefill: null, origin: null, thread: null, draftId: null, initialAttachments: [], initialFromMailboxId: null });
  if (composer.handoffPending) takeComposeHandoff();
}

/** The composer's onSent: a main sync pass. */
export function composerSent() {
  startPass();
}

/** The user's own addresses: the primary one and every account's. */
function ownAddresses() {
  return [profile.current?.primaryEmail ?? '', ...mail.accounts.map((a) => a.address)];
}

/** Reply ("reply"), Reply all ("replyAll") or Forward ("forward") on a message of the list. */
export async function openReplyLike(mode, row) {
  if (composer.open) {
    composer.minimized = false;
    return;
  }
  const id = row?.id;
  if (!id) return;
  let headers;
  try {
    const text = await cmd.store_get_headers({ id });
    if (text == null) return;
    headers = JSON.parse(text);
  } catch {
    return;
  }
  const external = isExternalId(id);
  const body = (await loadMessageBody(id)).text;
  const source = await messageHtml(id, { online: connection.online });
  const forward = mode === 'forward';
  const html = source ? quotableHtml(source.html, source.cidImages, { withImages: forward }) : null;
  const prefill = forward ? forwardPrefill(headers, body, html) : mode === 'replyAll' ? replyAllPrefill(headers, body, html, ownAddresses()) : replyPrefill(headers, body, html);
  const attachments = forward ? await forwardAttachments(id, headers, source?.cidImages ?? {}) : [];
  const account = external ? null : mail.accounts.find((a) => a.id === row.accountId);
  const fromMailboxId = account && account.id !== PLACEHOLDER_ID ? account.id : ownMailboxId();
  open({
    prefill,
    attachments,
    fromMailboxId,
    origin: external ? null : { id, kind: forward ? 'forward' : 'reply' },
    thread: forward ? null : threadForReply(headers),
  });
}

/** A plain click on a row of a Drafts folder. */
export async function openDraftForEditing(row) {
  if (composer.open) {
    composer.minimized = false;
    return;
  }
  if (!row?.id) return;
  try {
    const d = await draftForEditing(row.id);
    open({ prefill: d.prefill, attachments: d.attachments, fromMailboxId: d.fromMailboxId ?? ownMailboxId(), origin: d.origin, thread: d.thread, draftId: d.draftId });
  } catch (e) {
    syncStatus.syncError = errorText(e);
  }
}

/** A Drafts row's delete button (the list reloads after). */
export async function deleteDraftFromList(id) {
  const ok = await confirmDestructive(catalogue.compose.deleteDraft, catalogue.compose.deleteDraftConfirm);
  if (!ok) return;
  const token = csrfHeader('mailboxMutate', (await ensureCsrfBundle()) ?? undefined)?.['X-CSRF-Token'];
  if (!token) return;
  await deleteDraftRequest(id, token);
  mail.selectedIds = mail.selectedIds.filter((x) => x !== id);
  if (mail.openMessageId === id) mail.openMessageId = null;
  if (composer.open && composer.draftId === id) closeComposer();
  startPass();
}

/** Stored files handed over by another window become a new message. */
export async function takeComposeHandoff() {
  if (!session.signedIn || session.locked || composer.open) {
    composer.handoffPending = true;
    if (composer.open) composer.minimized = false;
    return;
  }
  composer.handoffPending = false;
  const value = await takeHandOver(HANDOFF_COMPOSE);
  if (!value) return;
  // The files' conversion (a document into its Word form) loads when files are handed over.
  const { filesToAttachments } = await import('../docs/send.js');
  const { attachments, refused } = await filesToAttachments(value.files, ATTACHMENT_LIMIT);
  if (refused.length) syncStatus.syncWarning = refused.join(' ');
  if (attachments.length === 0 && !value.prefill) return;
  const p = value.prefill ?? {};
  open({
    prefill: value.prefill ? { to: '', cc: '', bcc: '', subject: p.subject ?? '', body: p.body ?? '', bodyHtml: p.bodyHtml ?? '' } : null,
    attachments: attachments.map((a) => ({ filename: a.filename, contentType: a.contentType, bytes: base64ToBytes(a.bytesBase64) })),
    fromMailboxId: ownMailboxId(),
  });
  focusWindow().catch(() => {});
}

/** Installs the list's entry points and the hand-over event; answers the function that stops it. */
export function followComposeEntries() {
  installMailHooks({
    compose: (mode, row) => (mode === 'editDraft' ? openDraftForEditing(row) : openReplyLike(mode, row)),
    deleteDraft: (id) => deleteDraftFromList(id),
  });
  return listen(EVENTS.composeWith, () => takeComposeHandoff());
}

/** Signed out: the composer of that session goes, and a hand-over waiting for it too. */
onSignedOut(() => resetComposer());
export function resetComposer() {
  Object.assign(composer, { handoffPending: false });
  closeComposer();
}
