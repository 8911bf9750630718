// The message being written in the composer: its fields, where it goes from, its attachments,
// encryption and signing, the recipient suggestions and the encryption verdict, the saved drafts
// (by hand, every few seconds, before the application quits and when the composer goes), sending
// and the offer to save new recipients as contacts. The screen (Compose.svelte) shows this state
// and calls these actions.

import { untrack, tick } from 'svelte';
import { listen, closeWindow } from '../app/bridge.js';
import { errorText, ensureCsrfBundle, currentCsrfBundle, csrfHeader } from '../app/api.js';
import { profile, hasPermission } from '../app/profile.svelte.js';
import { connection } from '../app/online.svelte.js';
import { t } from '../app/i18n.js';
import * as cmd from '../app/commands.js';
import { bytesToBase64 } from '../app/base64.js';
import { runAction } from '../app/action.js';
import { holdSignOut } from '../app/session-events.js';
import { askHeld } from '../app/held-question.svelte.js';
import { contacts } from '../contacts/contacts.svelte.js';
import { emptyRecord, MAX_EMAILS } from '../contacts/record.js';
import { mail } from './state.svelte.js';
import { sanitizeComposedHtml, htmlToPlainText, plainToHtml } from '../app/richtext.js';
import { lookupRecipientKeys } from '../app/recipients.js';
import { encryptForDraft, buildDraftPayload, saveDraft, deleteDraft, mailboxSignature } from './send.js';
import {
  ATTACHMENT_CAP,
  AUTOSAVE_MS,
  VERDICT_DELAY_MS,
  COMPOSE_TEXTS,
  splitRecipients,
  suggestionsFor,
  takeSuggestion,
  ambiguousAddresses,
  attachmentBytes,
  signatureBlock,
  swapSignature,
  ownMailboxes,
  parseFrom,
  fromOptions,
  encryptionVerdict,
  outgoingMessage,
  composePayload,
  queueCompose,
  composerSnapshot,
  hasContent,
  isChanged,
  newRecipientsOffer,
} from './compose.js';

const CLOSE_REQUESTED = 'quillmere://close-requested';
const noSuggestions = () => ({ field: null, list: [], at: -1 });

export class Draft {
  // ---- fields ----
  to = $state('');
  cc = $state('');
  bcc = $state('');
  showCc = $state(false);
  showBcc = $state(false);
  subject = $state('');
  body = $state('');
  bodyHtml = $state('');
  rich = $state(false);
  attachments = $state.raw([]);
  from = $state('mbx:');
  encrypt = $state(false);
  sign = $state(false);
  currentDraftId = $state(null);
  sending = $state(false);
  saving = $state(false);
  done = $state(false);
  discarded = $state(false);
  error = $state('');
  savedNote = $state('');
  closeDialog = $state(false);
  offer = $state.raw(null);
  saved = $state({});
  picking = $state(false);
  externalAccounts = $state.raw([]);
  verdict = $state({ state: 'none', label: '' });
  suggest = $state(noSuggestions());
  lastSnapshotSaved = $state('');
  lastSignature = '';
  signatureHandled = false;
  lastFromMailbox = 'mbx:';
  quitting = false;

  /**
   * @param {() => { prefill?: any, origin?: any, thread?: any, draftId?: string | null, initialAttachments?: any[],
   *   initialFromMailboxId?: string | null, onClose?: () => void, onSent?: () => void }} props the composer's properties
   *   (a function giving them, read where they are used)
   * @param {{ unminimize: () => void }} view shows the composer again when it was minimised
   */
  constructor(props, { unminimize }) {
    this.propsOf = props;
    this.unminimize = unminimize;
    const prefill = untrack(() => this.props.prefill ?? null);
    const initial = untrack(() => this.props.initialAttachments ?? []);
    const fromId = untrack(() => this.props.initialFromMailboxId ?? '');
    const start = {
      to: prefill?.to ?? '',
      cc: prefill?.cc ?? '',
      bcc: prefill?.bcc ?? '',
      subject: prefill?.subject ?? '',
      body: prefill?.body ?? '',
      bodyHtml: prefill?.bodyHtml ?? '',
      attachmentCount: initial.length,
    };
    const startRich = start.bodyHtml !== '' || untrack(() => profile.current?.settings?.composeRichDefault === true);
    // Opening fills an empty HTML body from the plain one; that is what "unchanged" compares with.
    if (startRich && start.bodyHtml === '') start.bodyHtml = plainToHtml(start.body);
    this.start = start;
    this.to = start.to;
    this.cc = start.cc;
    this.bcc = start.bcc;
    this.showCc = start.cc.trim() !== '';
    this.showBcc = start.bcc.trim() !== '';
    this.subject = start.subject;
    this.body = start.body;
    this.bodyHtml = start.bodyHtml;
    this.rich = startRich;
    this.attachments = [...initial];
    this.from = `mbx:${fromId}`;
    this.lastFromMailbox = `mbx:${fromId}`;
    this.currentDraftId = untrack(() => this.props.draftId ?? null);
    this.signatureHandled = prefill != null;

    // Encryption can only stay on while every address has a contact key.
    $effect(() => {
      if (!this.allKeyed && this.encrypt) this.encrypt = false;
    });
    // A known own mailbox replaces the bare "mbx:" choice.
    $effect(() => {
      if (this.from === 'mbx:' && this.mailboxes.length) this.from = `mbx:${this.mailboxes[0].id}`;
    });
    // A new message's signature follows the From choice.
    $effect(() => {
      const value = this.from;
      if (this.props.prefill != null || !untrack(() => this.signatureHandled) || value === this.lastFromMailbox) return;
      const previous = this.lastFromMailbox;
      this.lastFromMailbox = value;
      const next = parseFrom(value, untrack(() => this.mailboxes));
      const prev = parseFrom(previous, untrack(() => this.mailboxes));
      if (next.accountId === '' && prev.accountId === '' && next.mailboxId === prev.mailboxId) return;
      const fetchSig = next.accountId !== '' ? Promise.resolve('') : mailboxSignature(next.mailboxId);
      fetchSig.then((sig) => {
        if (this.from !== value) return;
        const plain = swapSignature(this.body, this.lastSignature, sig);
        if (plain === null) return;
        if (this.rich) {
          const html = swapSignature(this.bodyHtml, this.lastSignature, sig, { html: true });
          if (html === null) return;
          this.bodyHtml = html;
        }
        this.body = plain;
        this.lastSignature = sig;
      });
    });
    // The encryption verdict, once the addresses have stopped changing for a moment.
    $effect(() => {
      const list = this.addresses;
      const external = !this.serviceMailbox;
      const enc = this.encrypt;
      const base = { external, addresses: list, encrypt: enc, keyFor: this.keyFor };
      if (external || list.length === 0) {
        this.verdict = encryptionVerdict({ ...base, lookup: null });
        return;
      }
      const timer = setTimeout(async () => {
        let lookup = null;
        try {
          lookup = await lookupRecipientKeys(list);
        } catch {
          lookup = null;
        }
        this.verdict = encryptionVerdict({ ...base, lookup, online: connection.online });
      }, VERDICT_DELAY_MS);
      return () => clearTimeout(timer);
    });
    // Autosave of a service message.
    $effect(() => {
      const snap = this.snapshot;
      if (!this.serviceMailbox) return;
      const timer = setTimeout(async () => {
        if (this.saving || this.sending || this.done || this.discarded || !this.content || snap === this.lastSnapshotSaved) return;
        await runAction((on) => (this.saving = on), async () => {
          this.currentDraftId = await this.saveComposerDraft();
          this.lastSnapshotSaved = snap;
          const now = new Date();
          const two = (n) => String(n).padStart(2, '0');
          this.savedNote = t('compose.draftSavedAt', { time: `${two(now.getHours())}:${two(now.getMinutes())}` });
          this.onSent();
        }, () => {
          // Autosave is silent; the next change tries again.
        });
      }, AUTOSAVE_MS);
      return () => clearTimeout(timer);
    });
    // The main window closing (quitting the application) while a draft is being written: the
    // draft is saved first and the window closed again; when it cannot be saved, the close
    // question is asked. Only an unsaved draft holds the close.
    $effect(() => {
      if (!this.holdsQuit) return;
      return listen(CLOSE_REQUESTED, () => this.closeForQuit());
    });
    // Signing out while a message is being written: the draft is saved first, as quitting does;
    // when it cannot be (or the message goes from an outside account) the close question asks.
    $effect(() => {
      if (!this.holdsSignOut) return;
      return holdSignOut((how) => this.closeForSignOut(how));
    });
  }

  get props() {
    return this.propsOf();
  }

  onClose() {
    (this.props.onClose ?? (() => {}))();
  }
  onSent() {
    (this.props.onSent ?? (() => {}))();
  }

  mailboxes = $derived(ownMailboxes(mail.accounts));
  chosen = $derived(parseFrom(this.from, this.mailboxes, profile.current?.primaryEmail ?? ''));
  serviceMailbox = $derived(this.chosen.accountId === '');
  options = $derived(fromOptions(this.mailboxes, this.externalAccounts, profile.current?.primaryEmail ?? ''));
  showFrom = $derived(this.mailboxes.length > 1 || this.externalAccounts.length > 0);
  addresses = $derived([...splitRecipients(this.to), ...splitRecipients(this.cc), ...splitRecipients(this.bcc)]);
  keyFor = (a) => contacts.keyForEmail(a);
  keyed = $derived(this.addresses.filter((a) => this.keyFor(a.toLowerCase())));
  allKeyed = $derived(this.addresses.length > 0 && this.keyed.length === this.addresses.length);
  ambiguous = $derived(ambiguousAddresses(this.addresses, contacts.list));
  used = $derived(attachmentBytes(this.attachments));
  overCap = $derived(this.used > ATTACHMENT_CAP);
  // An outside account's SMTP send has no Bcc: such a message is not sent rather than sent without it.
  externalBcc = $derived(!this.serviceMailbox && splitRecipients(this.bcc).length > 0);
  canSend = $derived(
    splitRecipients(this.to).length > 0 && !this.sending && !this.overCap && this.ambiguous.length === 0 && !this.externalBcc,
  );
  content = $derived(hasContent(this.fields()));
  changed = $derived(isChanged(this.fields(), this.start));
  onBehalf = $derived.by(() => {
    const box = this.mailboxes.find((m) => m.id === this.chosen.mailboxId);
    if (!box || !box.holder || box.holder === profile.current?.username) return '';
    const me = String(profile.current?.displayName ?? '').trim() || profile.current?.primaryEmail || '';
    return `Sent by ${me} on behalf of ${box.address}`;
  });
  snapshot = $derived(composerSnapshot(this.fields()));
  holdsQuit = $derived(
    !this.done && !this.discarded && this.serviceMailbox && this.changed && this.content && this.snapshot !== this.lastSnapshotSaved,
  );
  holdsSignOut = $derived(this.serviceMailbox ? this.holdsQuit : !this.done && !this.discarded && this.changed && this.content);
  title = $derived(this.currentDraftId ? COMPOSE_TEXTS.editDraft : COMPOSE_TEXTS.newMessage);

  fields() {
    const { to, cc, bcc, subject, body, bodyHtml, rich, attachments } = this;
    return { to, cc, bcc, subject, body, bodyHtml, rich, attachments };
  }

  // ---- opening ----

  /** The composer has been mounted: the outside accounts, the contacts and the signature load. */
  load() {
    contacts.load();
    if (hasPermission('external_accounts', profile.current)) {
      cmd
        .store_list_external_accounts()
        .then((list) => (this.externalAccounts = Array.isArray(list) ? list : []))
        .catch(() => {});
    }
    if (!this.signatureHandled) {
      const asked = this.from;
      mailboxSignature(this.props.initialFromMailboxId ?? null).then((sig) => {
        if (this.from === asked && sig && this.body.trim() === '' && htmlToPlainText(this.bodyHtml).trim() === '') {
          this.body = signatureBlock(sig);
          if (this.rich) this.bodyHtml = plainToHtml(this.body);
          this.lastSignature = sig;
        }
        this.signatureHandled = true;
        this.lastFromMailbox = asked;
      });
    }
    this.lastSnapshotSaved = composerSnapshot(this.fields());
  }

  /** The composer is removed while still being written: the draft is kept at the service. */
  leave() {
    if (!this.done && !this.discarded && this.serviceMailbox && this.changed && this.content) this.saveComposerDraft().catch(() => {});
  }

  // ---- recipients ----

  setField(name, value) {
    if (name === 'to') this.to = value;
    else if (name === 'cc') this.cc = value;
    else this.bcc = value;
  }
  fieldValue(name) {
    return name === 'to' ? this.to : name === 'cc' ? this.cc : this.bcc;
  }
  onRecipientInput(name) {
    this.suggest = { field: name, list: suggestionsFor(this.fieldValue(name), contacts.list), at: -1 };
  }
  hideSuggestions() {
    this.suggest = noSuggestions();
  }
  take(name, s) {
    this.setField(name, takeSuggestion(this.fieldValue(name), s.address));
    this.hideSuggestions();
  }
  onRecipientKey(name, e) {
    const suggest = this.suggest;
    if (suggest.field !== name || suggest.list.length === 0) return;
    const n = suggest.list.length;
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      suggest.at = (suggest.at + 1) % n;
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      suggest.at = (suggest.at - 1 + n) % n;
    } else if (e.key === 'Enter' || e.key === 'Tab') {
      e.preventDefault();
      this.take(name, suggest.list[Math.max(suggest.at, 0)]);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      this.hideSuggestions();
    }
  }

  // ---- attachments ----

  addAttachment(a) {
    this.attachments = [...this.attachments, a];
    if (!this.serviceMailbox) return;
    encryptForDraft(a, profile.current?.publicKeyArmored)
      .then((enc) => {
        if (this.attachments.includes(a)) this.attachments = this.attachments.map((x) => (x === a ? enc : x));
      })
      .catch(() => {});
  }
  async onFiles(e) {
    const input = e.currentTarget;
    for (const f of [...(input.files ?? [])]) {
      this.addAttachment({ filename: f.name, contentType: f.type || 'application/octet-stream', bytes: new Uint8Array(await f.arrayBuffer()) });
    }
    input.value = '';
  }
  removeAttachment(a) {
    this.attachments = this.attachments.filter((x) => x !== a);
  }

  // ---- rich and plain ----

  setRich(on) {
    if (on) {
      if (this.bodyHtml === '' || htmlToPlainText(this.bodyHtml).trim() === '') this.bodyHtml = plainToHtml(this.body);
    } else {
      this.body = htmlToPlainText(sanitizeComposedHtml(this.bodyHtml));
    }
    this.rich = on;
  }

  // ---- drafts ----

  async saveComposerDraft() {
    const p = profile.current;
    const bundle = currentCsrfBundle() ?? (await ensureCsrfBundle());
    const token = csrfHeader('mailboxMutate', bundle ?? undefined)?.['X-CSRF-Token'];
    if (!p?.primaryEmail || !token) return this.currentDraftId;
    const encrypted = [];
    const next = [];
    for (const a of this.attachments) {
      if (a.ciphertextBlob) {
        encrypted.push(a);
        next.push(a);
        continue;
      }
      try {
        const enc = await encryptForDraft(a, p.publicKeyArmored);
        encrypted.push(enc);
        next.push(enc);
      } catch {
        next.push(a);
      }
    }
    this.attachments = next;
    const { origin = null, thread = null } = this.props;
    const message = outgoingMessage({ ...this.fields(), attachments: encrypted, origin, thread, serviceMailbox: true });
    const chosen = this.chosen;
    const draft = await buildDraftPayload(message, chosen.address || p.primaryEmail, p.publicKeyArmored, p.displayName, encrypted);
    const id = await saveDraft(
      { draft, mailboxId: chosen.mailboxId, replaceId: this.currentDraftId, keepAttachmentIds: encrypted.filter((a) => a.stored).map((a) => a.id) },
      token,
    );
    this.attachments = this.attachments.map((a) => (a.ciphertextBlob ? { ...a, stored: true } : a));
    return id;
  }

  async saveByHand() {
    if (!this.content || this.saving || this.sending) return;
    this.error = '';
    await runAction((on) => (this.saving = on), async () => {
      this.currentDraftId = await this.saveComposerDraft();
      this.done = true;
      this.onSent();
      this.onClose();
    }, (e) => {
      this.error = errorText(e);
    });
  }

  async closeForQuit() {
    if (this.quitting) return;
    this.quitting = true;
    try {
      this.currentDraftId = await this.saveComposerDraft();
      this.lastSnapshotSaved = this.snapshot;
    } catch {
      this.quitting = false;
      this.unminimize();
      this.closeDialog = true;
      return;
    }
    // The listener goes with the saved state; the window is asked to close once more.
    await tick();
    closeWindow().catch(() => {});
  }

  /** Saves the draft for a sign-out; true when it was saved (else the failure is in `error`). */
  async saveForSignOut() {
    this.error = '';
    try {
      this.currentDraftId = await this.saveComposerDraft();
      this.lastSnapshotSaved = this.snapshot;
      return true;
    } catch (e) {
      this.error = errorText(e);
      return false;
    }
  }

  /** The session is ending: true when it may (the draft is saved, or the user let it go). */
  async closeForSignOut(how) {
    if (this.serviceMailbox && (await this.saveForSignOut())) return true;
    if (how !== 'ask') return true;
    this.unminimize();
    // The question of closing the composer, asked above everything (also above the lock screen).
    for (;;) {
      const service = this.serviceMailbox;
      const choice = await askHeld({
        title: COMPOSE_TEXTS.closeTitle,
        message: service ? COMPOSE_TEXTS.closeService : COMPOSE_TEXTS.closeExternal,
        choices: [
          { id: 'keep', label: 'Keep editing' },
          ...(service ? [{ id: 'save', label: 'Save draft' }] : []),
          { id: 'discard', label: 'Discard', danger: true },
        ],
        error: this.error,
      });
      if (choice === 'discard') {
        this.discard();
        return true;
      }
      if (choice !== 'save') return false;
      if (await this.saveForSignOut()) return true;
    }
  }

  async dropHeldDraft() {
    const id = this.currentDraftId;
    if (!id) return;
    this.currentDraftId = null;
    try {
      const token = csrfHeader('mailboxMutate', (await ensureCsrfBundle()) ?? undefined)?.['X-CSRF-Token'];
      if (token) await deleteDraft(id, token);
    } catch {
      // The draft stays at the service.
    }
  }

  // ---- sending ----

  async send() {
    if (!this.canSend) return;
    this.error = '';
    await runAction((on) => (this.sending = on), async () => {
      const { origin = null, thread = null } = this.props;
      const serviceMailbox = this.serviceMailbox;
      const chosen = this.chosen;
      const message = outgoingMessage({ ...this.fields(), origin, thread, serviceMailbox });
      const payload = composePayload(message, this.encrypt, chosen.accountId, serviceMailbox && this.sign, chosen.mailboxId, chosen.address, bytesToBase64);
      await queueCompose(payload);
      this.done = true;
      this.dropHeldDraft();
      this.onSent();
      const p = profile.current;
      const list = hasPermission('contacts', p) && p?.settings?.autoSaveContacts !== false ? newRecipientsOffer(this.to, contacts.list) : [];
      if (list.length) this.offer = list.map((o) => ({ ...o, target: 'new' }));
      else this.onClose();
    }, (e) => {
      this.error = errorText(e);
    });
  }

  async saveOffered(row) {
    try {
      if (row.target === 'new') {
        await contacts.add({ ...emptyRecord(), name: row.name.trim() || row.address, emails: [row.address] });
      } else {
        const c = contacts.list.find((x) => x.id === row.target);
        if (c && c.emails.length < MAX_EMAILS) await contacts.update(c.id, { ...c, emails: [...c.emails, row.address] });
      }
      this.saved = { ...this.saved, [row.address]: true };
    } catch {
      // Saving a contact from here fails silently.
    }
  }

  // ---- closing ----

  requestClose() {
    if (this.closeDialog) return;
    if (this.changed && this.content) this.closeDialog = true;
    else {
      this.discarded = true;
      this.onClose();
    }
  }
  discard() {
    this.discarded = true;
    this.closeDialog = false;
    this.dropHeldDraft();
    this.onClose();
  }
  async saveFromDialog() {
    this.closeDialog = false;
    await this.saveByHand();
  }
  /** Escape on the composer: the close question goes, a finished offer closes, else it asks. */
  escape() {
    if (this.closeDialog) this.closeDialog = false;
    else if (this.offer) this.onClose();
    else this.requestClose();
  }
}
