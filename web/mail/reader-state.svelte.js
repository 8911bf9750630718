// The reader pane's state and its loading: the open message's headers, body, formatted HTML,
// attachments and verdicts, each loaded when another message opens; the remote images, the
// views and flag menus, the attachment being saved or opened, the preview, the print page, the
// sender's key on offer and the block panel; and every action of the pane. The screen
// (Reader.svelte) shows this state and calls these actions.
//
// Each open is a load of its own (Latest): an answer that arrives after another message opened
// is dropped.

import { untrack } from 'svelte';
import * as cmd from '../app/commands.js';
import { Latest } from '../app/latest.js';
import { saveDialog } from '../app/bridge.js';
import { apiFetch } from '../app/api.js';
import { profile, hasPermission } from '../app/profile.svelte.js';
import { bytesToBase64 } from '../app/base64.js';
import { display, FONT_SCALES } from '../app/prefs.svelte.js';
import { sanitizeMailHtml, messageFrameDocument } from '../app/sanitize.js';
import {
  DOWNLOAD_FAILED_TEXT,
  isExternalId,
  loadBodyOnce,
  loadServiceHtml,
  signingKeysFor,
  ensureMessageAttachments,
  readAttachmentBytes,
  attachmentAction,
  attachmentFailureText,
  getImageProxy,
  inlineProxiedImages,
  badgesFor,
  personLabel,
  peopleLabel,
  arrivalText,
  printableMessagePage,
  servedFramePage,
  keyAttachment,
  saveSenderKey,
  KEY_TEXTS,
  blockSender,
  messageSender,
  shownFileName,
} from './reader.js';

export class ReaderState {
  // ---- the open message's state (reset whenever another opens) ----
  /** The opens of messages: what was asked for an earlier one is dropped when it comes. */
  #opens = new Latest();
  /** The frame's pages: the newest served page shows. */
  #framePages = new Latest();
  body = $state(null);
  bodySig = $state(null);
  headers = $state.raw(null);
  attachments = $state.raw([]);
  htmlBody = $state(null);
  htmlSig = $state('none');
  cidImages = $state.raw({});
  viewMode = $state('plain');
  viewPicked = $state(false);
  rawSource = $state(null);
  remoteAllowed = $state(false);
  proxy = $state.raw(null);
  proxyAsked = $state(false);
  /** What the frame shows: the sanitised HTML and whether remote content is admitted. */
  shown = $state.raw(null);
  savingId = $state(null);
  openingId = $state(null);
  /** The attachment shown in the preview layer: {entry, index, bytes}, or null. */
  preview = $state.raw(null);
  attachmentError = $state('');
  downloadError = $state('');
  menuOpen = $state(false);
  flagMenuOpen = $state(false);
  flagOverride = $state(undefined);
  printPage = $state(null);
  keySaving = $state(false);
  keyLine = $state('');
  blockOpen = $state(false);
  blockAddress = $state(true);
  blockDomain = $state(false);
  blocking = $state(false);
  blockLine = $state('');
  /** The frame's page as the back end serves it with the frame's own policy (servedFramePage). */
  framePage = $state(/** @type {{ url?: string, doc?: string } | null} */ (null));

  /**
   * @param {{ message: () => any, onflag: () => ((id: string, flag: string | null) => Promise<any>) | null }} props
   *   the pane's properties, read when they are used
   */
  constructor(props) {
    this.props = props;
    // A message opens when the open id changes; the list handing over a new copy of the same
    // row (it was marked read, flagged, or the list reloaded) keeps the view, the preview and
    // the rest.
    $effect(() => {
      const id = this.openId;
      untrack(() => this.open(id == null ? null : this.message));
    });
    // A flag the row itself takes (the list's own change, or a sync) shows from the row again.
    $effect(() => {
      void this.rowFlag;
      untrack(() => (this.flagOverride = undefined));
    });
    // A proxied image comes back through the back end as bytes, put into the page as data.
    $effect(() => {
      if (!this.remoteAllowed || !this.proxyInUse || this.proxy != null || this.proxyAsked || this.htmlBody == null) return;
      const live = this.#opens.check();
      this.proxyAsked = true;
      getImageProxy().then((p) => {
        if (live()) this.proxy = p;
      });
    });
    // The HTML shown and the policy it is shown under change together: while proxied images are
    // fetched, the frame keeps the page it has (a page in between would be a second navigation
    // of the frame, which can leave the frame on the page before).
    $effect(() => {
      const s = this.sanitized;
      const remote = this.remoteShown;
      const p = remote && this.proxyInUse ? this.proxy : null;
      const live = this.#opens.check();
      if (s == null) {
        this.shown = null;
        return;
      }
      if (!p || !s.hadRemoteContent) {
        this.shown = { html: s.html, remote };
        return;
      }
      inlineProxiedImages(s.html, p).then(
        (html) => {
          if (live() && this.sanitized === s) this.shown = { html, remote };
        },
        () => {},
      );
    });
    $effect(() => {
      const doc = this.frameDoc;
      const remote = this.shown?.remote ?? false;
      // The page shown stays until its successor is served (no flash as images arrive).
      if (doc == null) {
        this.framePage = null;
        return;
      }
      const live = this.#framePages.start();
      servedFramePage(doc, remote).then((page) => {
        if (live()) this.framePage = page;
      });
      return () => this.#framePages.drop();
    });
  }

  get message() {
    return this.props.message();
  }
  get onflag() {
    return this.props.onflag();
  }

  openId = $derived(this.message?.id ?? null);
  rowFlag = $derived(this.message?.flag ?? null);
  external = $derived(isExternalId(this.message?.id));
  settings = $derived(profile.current?.settings ?? {});
  source = $derived(this.headers?.source ?? null);
  flag = $derived(this.flagOverride !== undefined ? this.flagOverride : (this.message?.flag ?? null));
  /** The row as the store now has it: a body checked on this open updates its verdict. */
  verdictRow = $derived.by(() => {
    const message = this.message;
    const sig = this.bodySig;
    if (message == null || sig == null) return message ?? null;
    return { ...message, encrypted: message.encrypted || sig !== 'none', signedOk: sig === 'good', sigStatus: sig };
  });
  showingHtml = $derived(this.viewMode === 'formatted' && this.htmlBody != null);
  // A verdict covers only what was checked: the formatted view of a service message comes from
  // its source, which carries "Signed" only when that source verified too.
  shownSigned = $derived(!this.showingHtml || this.external || this.htmlSig === 'good');
  badges = $derived(badgesFor(this.verdictRow, { source: this.source, external: this.external, shownSigned: this.shownSigned }));
  signedPlainOnly = $derived(this.verdictRow?.signedOk === true && !this.shownSigned);
  // Remote images go through the image proxy when the account may use it and the user's image
  // privacy setting asks for it; otherwise, once allowed, they load from their own addresses,
  // which only the message frame's own policy then admits.
  proxyInUse = $derived(hasPermission('image_proxy', profile.current) && this.settings.proxyRemoteImages === true);
  remoteShown = $derived(this.remoteAllowed && (!this.proxyInUse || this.proxy != null));
  sanitized = $derived(
    this.htmlBody == null
      ? null
      : sanitizeMailHtml(this.htmlBody, {
          allowRemote: this.remoteShown,
          cidImages: this.cidImages,
          proxy: this.remoteShown && this.proxyInUse ? this.proxy : null,
        }),
  );
  showBanner = $derived(this.showingHtml && this.sanitized?.hadRemoteContent === true && !this.remoteShown);
  frameDoc = $derived(this.shown == null ? null : messageFrameDocument(this.shown.html, this.shown.remote));
  sender = $derived(messageSender(this.message, this.headers));
  /** The message's own page keeps its sizes in pixels: it grows with the text size as a whole. */
  frameZoom = $derived(String(parseFloat(FONT_SCALES[display.fontScale] ?? '14px') / 14));
  fromLabel = $derived(String(this.sender.name ?? '').trim() || String(this.sender.email ?? '').trim());
  busy = $derived(this.savingId != null || this.openingId != null);
  senderAddress = $derived(String(this.sender.email ?? '').trim());
  canBlock = $derived(!this.external && this.senderAddress !== '' && hasPermission('blocked_senders', profile.current));
  offeredKey = $derived(
    !this.external && this.senderAddress !== '' && hasPermission('contacts', profile.current)
      ? keyAttachment(this.attachments)
      : null,
  );

  reset() {
    this.body = null;
    this.bodySig = null;
    this.headers = null;
    this.attachments = [];
    this.htmlBody = null;
    this.htmlSig = 'none';
    this.cidImages = {};
    this.viewMode = 'plain';
    this.viewPicked = false;
    this.rawSource = null;
    this.remoteAllowed = this.settings.allowImagesInMail === true;
    this.proxy = null;
    this.proxyAsked = false;
    this.shown = null;
    this.savingId = null;
    this.openingId = null;
    this.preview = null;
    this.attachmentError = '';
    this.downloadError = '';
    this.menuOpen = false;
    this.flagMenuOpen = false;
    this.flagOverride = undefined;
    this.printPage = null;
    this.keySaving = false;
    this.keyLine = '';
    this.blockOpen = false;
    this.blockAddress = true;
    this.blockDomain = false;
    this.blocking = false;
    this.blockLine = '';
  }

  htmlArrived(live, html, cids, sig) {
    // HTML of which nothing can be shown (a document of frames) counts as none: the text shows.
    if (!live() || html == null || sanitizeMailHtml(html).html.trim() === '') return;
    this.htmlBody = html;
    this.cidImages = cids ?? {};
    this.htmlSig = sig ?? 'none';
    if (!this.viewPicked && this.settings.mailViewHtml === true) this.viewMode = 'formatted';
  }

  async open(row) {
    const current = this.#opens.start();
    this.reset();
    if (row == null) return;
    const id = row.id;

    const gotHeaders = cmd
      .store_get_headers({ id })
      .then((text) => (text == null ? null : JSON.parse(text)))
      .catch(() => null);
    gotHeaders.then((h) => {
      if (!current() || h == null) return;
      this.headers = h;
      if (!isExternalId(id)) {
        const list = Array.isArray(h?.attachments) ? h.attachments : [];
        this.attachments = list.map((a) => ({
          id: String(a?.id ?? ''),
          // Folders in a sender's name are not shown (nor offered when saving).
          filename: shownFileName(a?.filename),
          size: Number(a?.sizeBytes) || 0,
          contentType: String(a?.contentType ?? ''),
        }));
        if (list.length) ensureMessageAttachments(id);
      }
    });

    if (!isExternalId(id)) {
      // The source is checked against the sender's keys when there are any, so the formatted
      // view knows whether it shows signed text.
      (async () => {
        const signers = (await signingKeysFor(await gotHeaders)).keys;
        const got = await loadServiceHtml(id, signers);
        if (got) this.htmlArrived(current, got.html, got.cidImages, got.sigStatus);
      })().catch(() => {});
    }

    const loaded = await loadBodyOnce(id);
    if (!current()) return;
    this.body = loaded.text;
    if (loaded.sigStatus) this.bodySig = loaded.sigStatus;
    if (isExternalId(id) && !loaded.failed) {
      cmd
        .store_list_attachments({ messageId: id })
        .then((rows) => {
          if (!current() || !Array.isArray(rows)) return;
          this.attachments = rows.map((a) => ({
            id: String(a.id),
            filename: String(a.filename ?? ''),
            size: Number(a.size) || 0,
            contentType: String(a.mime ?? ''),
          }));
        })
        .catch(() => {});
      cmd
        .store_get_html({ id })
        .then((html) => {
          if (typeof html === 'string' && html !== '') this.htmlArrived(current, html, {}, 'none');
        })
        .catch(() => {});
    }
  }

  showImages() {
    this.remoteAllowed = true;
    if (this.proxy == null) this.proxyAsked = false;
  }

  toggleFlagMenu() {
    this.flagMenuOpen = !this.flagMenuOpen;
    this.menuOpen = false;
  }

  toggleMenu() {
    this.menuOpen = !this.menuOpen;
    this.flagMenuOpen = false;
  }

  /** Closes an open menu; whether one was open. */
  closeMenus() {
    if (!this.flagMenuOpen && !this.menuOpen) return false;
    this.flagMenuOpen = false;
    this.menuOpen = false;
    return true;
  }

  pickView(mode) {
    this.menuOpen = false;
    if (mode === 'plain' || mode === 'formatted') this.viewPicked = true;
    this.viewMode = mode;
    if (mode === 'source' && this.rawSource == null) {
      const live = this.#opens.check();
      cmd
        .store_get_raw({ id: this.message.id })
        .then((raw) => {
          if (live()) this.rawSource = typeof raw === 'string' ? raw : '';
        })
        .catch(() => {
          if (live()) this.rawSource = '';
        });
    }
  }

  async downloadEml() {
    this.menuOpen = false;
    this.downloadError = '';
    const live = this.#opens.check();
    const id = this.message.id;
    try {
      const r = await apiFetch(`/api/mailbox/messages/${encodeURIComponent(id)}/raw`);
      if (!r.ok) throw new Error(String(r.status));
      const raw = (await r.json())?.rawBlob;
      const text = await cmd.crypto_decrypt_text({ armored: raw });
      const path = await saveDialog({ defaultPath: 'message.eml' });
      if (!path) return;
      await cmd.write_text_file({ path, contents: text });
    } catch {
      if (live()) this.downloadError = DOWNLOAD_FAILED_TEXT;
    }
  }

  async openPrint() {
    this.menuOpen = false;
    const live = this.#opens.check();
    const message = this.message;
    const shown = this.htmlBody != null ? (this.shown ?? { html: this.sanitized?.html ?? null, remote: this.remoteShown }) : null;
    const remote = shown?.remote ?? this.remoteShown;
    const page = printableMessagePage(
      {
        subject: message.subject,
        fromLabel: personLabel(this.sender),
        toLabel: peopleLabel(this.headers?.to),
        date: arrivalText(message.receivedAt),
      },
      { html: shown?.html ?? null, text: this.body ?? '' },
      remote,
    );
    // Served as the reader's frame is, so that the images the user allowed show and print.
    const served = await servedFramePage(page, remote);
    if (live()) this.printPage = served;
  }

  async chooseFlag(next) {
    this.flagMenuOpen = false;
    const onflag = this.onflag;
    if (next === this.flag || !onflag) return;
    const before = this.flag;
    const live = this.#opens.check();
    const id = this.message.id;
    this.flagOverride = next;
    try {
      await onflag(id, next);
    } catch {
      if (live()) this.flagOverride = before;
    }
  }

  /** Saves an attachment where the user picks; `held` are its bytes when they were read already. */
  async saveAttachment(entry, index, held = null) {
    if (this.busy) return;
    const live = this.#opens.check();
    const id = this.message.id;
    const ext = this.external;
    this.attachmentError = '';
    this.savingId = entry.id;
    try {
      const bytes = held ?? (await readAttachmentBytes(entry, id, index));
      const path = await saveDialog({ defaultPath: entry.filename });
      if (path) await cmd.write_file({ path, contentsB64: bytesToBase64(bytes) });
    } catch {
      if (live()) this.attachmentError = attachmentFailureText('save', entry.filename, ext);
    } finally {
      if (live()) this.savingId = null;
    }
  }

  /**
   * A click opens the attachment in the preview when the preview shows its kind at its size,
   * and saves it otherwise.
   */
  async clickAttachment(entry, index) {
    if (this.busy) return;
    if (attachmentAction(entry) === 'save') return this.saveAttachment(entry, index);
    const live = this.#opens.check();
    const id = this.message.id;
    const ext = this.external;
    this.attachmentError = '';
    this.openingId = entry.id;
    let bytes;
    try {
      bytes = await readAttachmentBytes(entry, id, index);
    } catch {
      if (live()) {
        this.openingId = null;
        this.attachmentError = attachmentFailureText('open', entry.filename, ext);
      }
      return;
    }
    if (!live()) return;
    this.openingId = null;
    // The listed size may be missing or wrong: the bytes themselves have the last word.
    if (attachmentAction({ ...entry, size: bytes.byteLength }) === 'save') return this.saveAttachment(entry, index, bytes);
    this.preview = { entry, index, bytes };
  }

  savePreviewed() {
    const p = this.preview;
    if (p) this.saveAttachment(p.entry, p.index, p.bytes);
  }

  async saveKey() {
    const entry = this.offeredKey;
    if (!entry || this.keySaving) return;
    const live = this.#opens.check();
    const id = this.message.id;
    const from = this.sender;
    this.keySaving = true;
    this.keyLine = '';
    let line;
    try {
      line = await saveSenderKey(await readAttachmentBytes(entry, id, this.attachments.indexOf(entry)), from);
    } catch {
      line = KEY_TEXTS.failed;
    }
    if (!live()) return;
    this.keySaving = false;
    this.keyLine = line;
  }

  openBlock() {
    this.blockOpen = true;
    this.blockAddress = true;
    this.blockDomain = false;
    this.blockLine = '';
  }

  async confirmBlock() {
    if (this.blocking) return;
    const live = this.#opens.check();
    this.blocking = true;
    const r = await blockSender(this.senderAddress, { address: this.blockAddress, domain: this.blockDomain });
    if (!live()) return;
    this.blocking = false;
    this.blockLine = r.text;
    if (r.done) this.blockOpen = false;
  }
}
