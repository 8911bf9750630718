// The chat view's state and its actions: the list of chats from the local store, the open
// conversation (read again on every re-read of the list) with its draft and pending
// attachments, the attachment preview, the dialogs to start, rename, extend, forward and send a
// handed-over file, and leaving, deleting and blocking. The screen (ChatView.svelte) shows this
// state and calls these actions; it keeps the message list's scrolling and the file input.

import { tick, untrack } from 'svelte';
import * as cmd from '../app/commands.js';
import { errorText, loadCsrfBundle } from '../app/api.js';
import { EVENTS, HANDOFF_CHAT, broadcast, listen, takeHandOver } from '../app/events.js';
import { confirmDestructive } from '../app/confirm.js';
import { saveDialog } from '../app/bridge.js';
import { connection } from '../app/online.svelte.js';
import { profile } from '../app/profile.svelte.js';
import { bytesToBase64, base64ToBytes } from '../app/base64.js';
import { contacts } from '../contacts/contacts.svelte.js';
import { previewKind, tooBigToPreview } from '../files/preview/kinds.js';
import * as boards from './boards.js';
import { CHAT_OPEN_EVENT, takeBoardToOpen } from './open.js';
import { filesToAttachments, ATTACHMENT_LIMIT } from '../docs/send.js';
import { runAction } from '../app/action.js';
import { Latest } from '../app/latest.js';
import { POLL_MS, boardDisplayName, boardPeople, canSend, isOpenBoard, parseJsonList } from './view.js';

export const TEXTS = Object.freeze({
  profileLoading: 'Your account details are still loading.',
  queued: 'Message queued. It sends when you’re back online.',
  offlineStart: 'Starting a chat needs a connection. You appear to be offline.',
  groupName: 'A group chat needs a name.',
  keyNotLoaded: 'Your key isn’t loaded. Unlock first.',
  pickChat: 'Pick a chat.',
  pickPerson: 'Pick at least one person.',
  newChatMissing: 'The new chat could not be found on this device yet. Try again.',
  notAContact: (u) => `${u} is not on your contact list with a Quillmere address.`,
  leaveShared: 'Leave this group? The chat and its messages are removed for you; the others keep it.',
  leaveKeep: 'Leave this group? You keep the messages you have, but you will not receive new ones.',
  leaveRemove: 'Also remove this chat and your copies of its messages?',
  deleteChat: 'Delete this chat and your copies of its messages? Other members keep theirs. This cannot be undone.',
  block: (u) => `Block ${u}? They will no longer be able to chat with you, and this chat will be removed.`,
});

const ignore = (p) => Promise.resolve(p).catch(() => {});
const announce = () => broadcast(EVENTS.boardsChanged, { source: 'chat' });
const pull = () => boards.pullBoards().catch(() => {});
const pendingOf = (filename, contentType, bytes) => ({ filename, contentType: contentType || 'application/octet-stream', bytesBase64: bytesToBase64(bytes), size: bytes.length });
const outgoing = (list) => list.map(({ filename, contentType, bytesBase64 }) => ({ filename, contentType, bytesBase64 }));

async function saveAttachment(filename, bytes) {
  const path = await saveDialog({ defaultPath: filename });
  if (path) await cmd.write_file({ path, contentsB64: bytesToBase64(bytes) });
}

/** An attachment's bytes: the local copy when there is one, otherwise fetched from the service. */
async function attachmentBytes(a) {
  const cached = await cmd.store_board_attachment({ id: a.id }).catch(() => null);
  return cached?.contentB64 ? { bytes: base64ToBytes(cached.contentB64), cached: true } : { bytes: (await boards.fetchBoardAttachment(a)).bytes, cached: false };
}

export class ChatViewModel {
  list = $state([]);
  listLoaded = $state(false);
  selectedId = $state(null);
  refresh = $state(0);
  refusals = $state('');
  startError = $state('');

  messages = $state([]);
  shownFor = null;
  // Each read of the open conversation is a load of its own: the newest one shows, also when two
  // reads of the same board answer out of order. A board just opened scrolls to its end once
  // one of its reads shows.
  #loads = new Latest();
  #toEndOnShow = false;
  draft = $state('');
  pending = $state([]);
  sending = $state(false);
  convError = $state('');
  notice = $state('');
  working = $state(false);

  /** Dialogs: null, or {kind, ...}. */
  dialog = $state(null);
  /** The attachment shown in the preview: {filename, contentType, bytes}, or null. */
  previewing = $state(null);
  pickingFiles = $state(false);

  self = $derived(profile.current?.username ?? '');
  selected = $derived(this.list.find((b) => b.id === this.selectedId) ?? null);
  offline = $derived(!connection.online);
  openBoards = $derived(this.list.filter((b) => isOpenBoard(b, this.self)));
  canSendNow = $derived(canSend({ row: this.selected, self: this.self, sending: this.sending, text: this.draft, attachments: this.pending }));

  /**
   * @param {{ readyCount: () => number, nearEnd: () => boolean, toEnd: () => void }} view
   *   the window's ready count (bumped each time the window becomes ready), and the message
   *   list's scrolling: whether it shows its end, and a scroll to the end
   */
  constructor(view) {
    this.view = view;
    $effect(() => {
      if (view.readyCount() > 0) untrack(() => this.start());
    });
    // The open conversation follows the selection and every re-read of the list.
    $effect(() => {
      const id = this.selectedId;
      void this.refresh;
      if (id) untrack(() => this.loadMessages(id));
    });
  }

  get ready() {
    return this.view.readyCount() > 0;
  }

  async readList() {
    try {
      this.list = (await cmd.store_list_boards()) ?? [];
    } catch {
      // The list keeps what it showed.
    }
    this.listLoaded = true;
    this.refresh += 1;
  }

  async start() {
    try {
      this.startError = '';
      await loadCsrfBundle();
      if (!profile.current) throw new Error(TEXTS.profileLoading);
      await this.readList();
      ignore(pull().then(() => this.readList()));
      await this.takeFiles();
      await this.takeBoard();
    } catch (e) {
      this.startError = errorText(e);
    }
  }

  /** The list follows the boards pass, hand-overs and boards passed to open, and the service is
   *  asked again on focus and every POLL_MS while the window shows. Answers the function that
   *  stops all of it. */
  listen() {
    const stops = [
      listen(EVENTS.boardsSynced, () => this.readList()),
      listen(EVENTS.chatSend, () => {
        if (this.ready) ignore(this.takeFiles());
      }),
      listen(CHAT_OPEN_EVENT, () => {
        if (this.ready) ignore(this.takeBoard());
      }),
    ];
    const onFocus = () => {
      if (this.ready) ignore(pull());
    };
    window.addEventListener('focus', onFocus);
    const timer = setInterval(() => {
      if (this.ready && document.visibilityState !== 'hidden') ignore(pull());
    }, POLL_MS);
    return () => {
      for (const s of stops) s();
      window.removeEventListener('focus', onFocus);
      clearInterval(timer);
    };
  }

  // A board another window passed to open: selected once the list holds it (after one pull when
  // this device does not have it yet).
  async takeBoard() {
    const id = await takeBoardToOpen();
    if (!id) return;
    await this.readList();
    if (!this.list.some((b) => b.id === id)) {
      await pull();
      await this.readList();
    }
    if (this.list.some((b) => b.id === id)) this.selectedId = id;
  }

  async takeFiles() {
    const value = await takeHandOver(HANDOFF_CHAT);
    if (!value) return;
    const { attachments, refused } = await filesToAttachments(value.files, ATTACHMENT_LIMIT);
    this.refusals = refused.join(' ');
    if (attachments.length) this.dialog = { kind: 'send-in-chat', attachment: attachments[0], tab: 'existing', choice: null, people: [], name: '', error: '' };
  }

  async loadMessages(id) {
    const live = this.#loads.start();
    if (this.shownFor !== id) {
      this.shownFor = id;
      this.messages = [];
      this.draft = '';
      this.pending = [];
      this.convError = '';
      this.notice = '';
      this.#toEndOnShow = true;
    }
    const nearEnd = this.view.nearEnd();
    let rows = [];
    try {
      rows = (await cmd.store_list_board_messages({ boardId: id })) ?? [];
    } catch {
      return;
    }
    if (!live() || this.selectedId !== id) return;
    const added = rows.length > this.messages.length;
    const toEnd = this.#toEndOnShow || (added && nearEnd);
    this.#toEndOnShow = false;
    this.messages = rows;
    const board = this.list.find((b) => b.id === id);
    if (board && board.unread > 0) {
      board.unread = 0;
      await ignore(boards.markBoardRead(id));
      announce();
    }
    if (toEnd) {
      await tick();
      this.view.toEnd();
    }
  }

  // ---- the conversation ----

  async sendNow() {
    if (!this.canSendNow) return;
    const id = this.selected.id;
    this.convError = '';
    this.notice = '';
    await runAction((on) => (this.sending = on), async () => {
      await boards.sendBoardMessage(id, this.draft, outgoing(this.pending), null);
      this.draft = '';
      this.pending = [];
      if (connection.online) {
        await this.loadMessages(id);
        announce();
        ignore(pull().then(() => this.readList()));
      } else {
        this.notice = TEXTS.queued;
      }
    }, (e) => {
      this.convError = errorText(e);
    });
  }

  /** Files picked on this device (File objects) added to the pending attachments. */
  async attachFiles(files) {
    for (const f of files) {
      const bytes = new Uint8Array(await f.arrayBuffer());
      this.pending = [...this.pending, pendingOf(f.name, f.type, bytes)];
    }
  }

  /** A file picked from Files ({filename, contentType, bytes}) added to the pending attachments. */
  addPicked(f) {
    this.pending = [...this.pending, pendingOf(f.filename, f.contentType, f.bytes)];
  }

  removePending(i) {
    this.pending = this.pending.filter((_, j) => j !== i);
  }

  async saveShown() {
    try {
      await saveAttachment(this.previewing.filename, this.previewing.bytes);
    } catch (e) {
      this.convError = errorText(e);
    }
  }

  async openAttachment(message, a) {
    try {
      const { bytes, cached } = await attachmentBytes(a);
      if (!cached) ignore(cmd.store_put_board_attachment({ id: a.id, boardMessageId: message.id, filename: a.filename, mime: a.contentType, contentB64: bytesToBase64(bytes) }));
      if (tooBigToPreview(previewKind(a.contentType, a.filename), bytes.length)) await saveAttachment(a.filename, bytes);
      else this.previewing = { filename: a.filename, contentType: a.contentType || '', bytes };
    } catch (e) {
      this.convError = errorText(e);
    }
  }

  async closeConversation() {
    this.selectedId = null;
    this.shownFor = null;
    await ignore(pull());
    await this.readList();
    announce();
  }

  /** The list read again after a pull, and the other windows told. */
  async pullAndAnnounce() {
    await ignore(pull());
    await this.readList();
    announce();
  }

  async leave() {
    const row = this.selected;
    const shared = !!boards.readMembersJson(row).extras.share;
    try {
      if (shared) {
        if (!(await confirmDestructive('Leave group', TEXTS.leaveShared))) return;
        // Removed on the service too: a chat only left stays listed there, and the next pull
        // would bring it back.
        await boards.leaveBoard(row.id, { local: false });
        await boards.deleteBoard(row.id).catch(() => cmd.store_delete_board({ id: row.id }));
        await this.closeConversation();
        return;
      }
      if (!(await confirmDestructive('Leave group', TEXTS.leaveKeep))) return;
      await boards.leaveBoard(row.id, { local: false });
      if (await confirmDestructive('Leave group', TEXTS.leaveRemove)) {
        await boards.deleteBoard(row.id).catch(() => cmd.store_delete_board({ id: row.id }));
        await this.closeConversation();
      } else {
        await this.pullAndAnnounce();
      }
    } catch (e) {
      this.convError = errorText(e);
    }
  }

  async remove() {
    const row = this.selected;
    if (!(await confirmDestructive('Delete chat', TEXTS.deleteChat))) return;
    try {
      await boards.deleteBoard(row.id);
      await this.closeConversation();
    } catch (e) {
      this.convError = errorText(e);
    }
  }

  async block(username) {
    const row = this.selected;
    if (!(await confirmDestructive('Block', TEXTS.block(username)))) return;
    await runAction((on) => (this.working = on), async () => {
      await boards.blockUser(username);
      await boards.deleteBoard(row.id).catch(() => cmd.store_delete_board({ id: row.id }));
      await this.closeConversation();
    }, (e) => {
      this.convError = errorText(e);
    });
  }

  // ---- dialogs ----

  async loadContacts(d) {
    await runAction((on) => (d.loading = on), async () => {
      d.contacts = await contacts.serviceContacts(this.self);
    }, (e) => {
      d.loadError = connection.online ? errorText(e) : TEXTS.offlineStart;
      d.contacts = [];
    });
  }

  openStart() {
    this.dialog = { kind: 'start', contacts: [], loading: true, loadError: '', chosen: [], name: '', error: '', busy: false };
    this.loadContacts(this.dialog);
  }

  toggle(d, username) {
    d.chosen = d.chosen.includes(username) ? d.chosen.filter((u) => u !== username) : [...d.chosen, username];
  }

  async startChat() {
    const d = this.dialog;
    if (d.chosen.length > 1 && d.name.trim() === '') {
      d.error = TEXTS.groupName;
      return;
    }
    d.busy = true;
    d.error = '';
    try {
      const id = await boards.createBoard(d.contacts.filter((c) => d.chosen.includes(c.username)), d.name);
      this.dialog = null;
      await ignore(pull());
      await this.readList();
      this.selectedId = id ?? null;
    } catch (e) {
      d.error = errorText(e);
      d.busy = false;
    }
  }

  openRename() {
    this.dialog = { kind: 'rename', name: this.selected?.label ?? '', placeholder: boardDisplayName(this.selected, this.self), error: '' };
  }

  async saveRename() {
    const d = this.dialog;
    try {
      await boards.renameBoard(this.selected.id, d.name);
      this.dialog = null;
      await this.pullAndAnnounce();
    } catch (e) {
      d.error = errorText(e);
    }
  }

  openAdd() {
    const extras = boards.readMembersJson(this.selected).extras;
    this.dialog = { kind: 'add', contacts: [], loading: true, loadError: '', choice: '', name: '', error: '', busy: false, share: !!extras.share, history: extras.historyVisible !== false };
    this.loadContacts(this.dialog);
  }

  async setHistory(d, value) {
    try {
      await boards.setBoardHistoryVisible(this.selected.id, value);
      d.history = value;
    } catch (e) {
      d.error = errorText(e);
    }
  }

  async addSomeone() {
    const d = this.dialog;
    const row = this.selected;
    const person = d.contacts.find((c) => c.username === d.choice);
    if (!person) return;
    const needsName = !row.label && boardPeople(row, this.self).active.length === 1;
    if (needsName && d.name.trim() === '') {
      d.error = TEXTS.groupName;
      return;
    }
    d.busy = true;
    try {
      await boards.addBoardMember(row.id, person, d.name);
      this.dialog = null;
      await this.pullAndAnnounce();
    } catch (e) {
      d.error = errorText(e);
      d.busy = false;
    }
  }

  openForward(message) {
    this.dialog = { kind: 'forward', message, error: '', busy: false };
  }

  async forwardTo(target) {
    const d = this.dialog;
    d.busy = true;
    try {
      const atts = [];
      for (const a of parseJsonList(d.message.attachmentsJson)) {
        const { bytes } = await attachmentBytes(a);
        atts.push({ filename: a.filename, contentType: a.contentType, bytesBase64: bytesToBase64(bytes) });
      }
      await boards.sendBoardMessage(target.id, d.message.body, atts, d.message.forwardedFrom || d.message.sender);
      this.dialog = null;
      announce();
      ignore(pull().then(() => this.readList()));
    } catch (e) {
      d.error = errorText(e);
      d.busy = false;
    }
  }

  sendInChatProblem(d) {
    if (!profile.current) return TEXTS.keyNotLoaded;
    if (d.tab === 'existing') return d.choice ? '' : TEXTS.pickChat;
    if (d.people.length === 0) return TEXTS.pickPerson;
    if (d.people.length > 1 && d.name.trim() === '') return TEXTS.groupName;
    return '';
  }

  async sendInChat() {
    const d = this.dialog;
    const problem = this.sendInChatProblem(d);
    if (problem) {
      d.error = problem;
      return;
    }
    d.busy = true;
    try {
      let boardId = d.choice;
      if (d.tab === 'new') {
        const chosen = [];
        for (const u of d.people) {
          const c = d.contacts.find((x) => x.username === u);
          if (!c) throw new Error(TEXTS.notAContact(u));
          chosen.push(c);
        }
        boardId = await boards.createBoard(chosen, d.name);
        let rows = (await cmd.store_list_boards()) ?? [];
        if (!rows.some((b) => b.id === boardId)) {
          await pull();
          rows = (await cmd.store_list_boards()) ?? [];
        }
        if (!rows.some((b) => b.id === boardId)) throw new Error(TEXTS.newChatMissing);
      }
      await boards.sendBoardMessage(boardId, '', outgoing([d.attachment]), null);
      this.dialog = null;
      await this.readList();
      this.selectedId = boardId;
      announce();
    } catch (e) {
      d.error = errorText(e);
      d.busy = false;
    }
  }

  sendInChatTab(d, tab) {
    d.tab = tab;
    d.error = '';
    if (tab === 'new' && !d.contactsLoaded) {
      d.contactsLoaded = true;
      this.loadContacts(d);
    }
  }

  /** A person ticked or unticked for a new chat in the send-in-chat dialog. */
  togglePerson(d, username) {
    d.people = d.people.includes(username) ? d.people.filter((u) => u !== username) : [...d.people, username];
  }
}
