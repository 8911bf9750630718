// The outbox rows the interface delivers itself: queued mail, contact changes, chat read marks and
// chat messages. Each drain reads the outbox once, keeps its own kinds in queueing order and
// delivers them one by one through the delivery functions it is given (the composer, contacts and
// chat modules own how a single operation goes out).
//
// A row is tried at most MAX_ATTEMPTS times. A failure that never reached the service (offline,
// status 0) stops the drain and leaves the row untouched. An unknown failure the service did
// answer also stops the drain, so that later messages do not overtake it, but it counts an
// attempt: a row that keeps failing is skipped after three tries and no longer holds back every
// later row. A forced drain (the user's "Retry now") gives such rows one more try each.
//
// An outside server that took a whole message but gave no answer may have delivered it
// (MAY_HAVE_GONE in the error): the mail stays queued, marked `mayHaveBeenDelivered` in its
// payload, and is tried again only by a forced drain, so the user sees the outbox's note about
// it before any second delivery.

import * as cmd from '../app/commands.js';

export const MAX_ATTEMPTS = 3;
export const CHAT_CLOSED_TEXT = 'This chat is closed. There is nobody left to receive this.';
export const CHAT_CANT_SEND_TEXT = 'This message can’t be sent.';

// The end of the error text of an outside send whose message may already have been delivered.
export const MAY_HAVE_GONE = 'the message may already have been delivered';

const CONTACT_PREFIX = 'contact_';

/** The HTTP status a failure carries; 0 when it never reached the service. */
export function failureStatus(error) {
  const s = Number(error?.status);
  return Number.isInteger(s) && s > 0 ? s : 0;
}

function parsePayload(row) {
  try {
    return { ok: true, value: JSON.parse(row.payloadJson) };
  } catch {
    return { ok: false, value: null };
  }
}

const ignore = (p) => Promise.resolve(p).catch(() => {});

/**
 * @param {object} d
 * @param {object} [d.commands] the outbox commands (store_list_outbox, outbox_enqueue, outbox_remove, outbox_bump)
 * @param {(payload: any, opId: string) => Promise<unknown>} [d.deliverComposed]
 * @param {(payload: any, opId: string) => Promise<unknown>} [d.deliverExternal]
 * @param {(error: unknown) => string | null} [d.sendErrorText] user text of a refused mail
 * @param {(kind: string, payload: any, opId: string, token: unknown) => Promise<unknown>} [d.deliverContact]
 * @param {() => Promise<unknown | null>} [d.boardToken] null when the profile is not loaded
 * @param {(payload: any, token: unknown) => Promise<unknown>} [d.deliverBoardRead]
 * @param {(payload: any, opId: string, token: unknown) => Promise<any>} [d.deliverBoardSend]
 * @param {(sent: any, payload: any) => Promise<unknown>} [d.storeBoardMessage]
 * @param {(error: unknown) => string | null} [d.boardErrorText] user text of a refused chat message
 */
export function createDrains(d) {
  const c = d.commands ?? cmd;
  let composeRunning = false;
  let contactsRunning = false;
  /** @type {Promise<any> | null} */
  let boardRun = null;
  /** @type {Promise<any> | null} */
  let boardFollowUp = null;

  /** The rows of the given kinds in queueing order; unreadable rows are removed on the way. */
  async function rowsOf(test) {
    const rows = await c.store_list_outbox();
    const mine = [];
    for (const row of Array.isArray(rows) ? rows : []) {
      if (!test(row.kind)) continue;
      const p = parsePayload(row);
      if (!p.ok) {
        await ignore(c.outbox_remove({ id: row.id }));
        continue;
      }
      mine.push({ row, payload: p.value });
    }
    return mine;
  }

  async function drainCompose({ force = false } = {}) {
    if (composeRunning) return { permanentFailures: [] };
    composeRunning = true;
    const permanentFailures = [];
    try {
      for (const { row, payload } of await rowsOf((k) => k === 'compose')) {
        if (!force && ((row.attempts ?? 0) >= MAX_ATTEMPTS || payload?.mayHaveBeenDelivered === true)) continue;
        try {
          if (payload?.fromId) await d.deliverExternal(payload, row.opId);
          else await d.deliverComposed(payload, row.opId);
          await c.outbox_remove({ id: row.id });
          continue;
        } catch (error) {
          const refused = d.sendErrorText?.(error) ?? null;
          if (refused) {
            await ignore(c.outbox_remove({ id: row.id }));
            permanentFailures.push({ opId: row.opId, message: refused });
            continue;
          }
          const text = error instanceof Error ? error.message : String(error);
          if (payload?.fromId && text.includes(MAY_HAVE_GONE)) {
            // Queued again with the mark (the new row first, so the mail is never lost).
            if (payload.mayHaveBeenDelivered !== true) {
              await c.outbox_enqueue({ kind: row.kind, payloadJson: JSON.stringify({ ...payload, mayHaveBeenDelivered: true }) });
              await c.outbox_remove({ id: row.id });
            }
            continue;
          }
          if (text.includes('permanent:')) {
            await ignore(c.outbox_bump({ id: row.id }));
            continue;
          }
          if (failureStatus(error) > 0) await ignore(c.outbox_bump({ id: row.id }));
          break;
        }
      }
    } finally {
      composeRunning = false;
    }
    return { permanentFailures };
  }

  /** @param {unknown} token the contacts anti-forgery token, or a function that gives it */
  async function drainContacts(token, { force = false } = {}) {
    if (contactsRunning) return { pushed: 0 };
    contactsRunning = true;
    let pushed = 0;
    try {
      const rows = await rowsOf((k) => typeof k === 'string' && k.startsWith(CONTACT_PREFIX));
      if (rows.length === 0) return { pushed: 0 };
      const t = typeof token === 'function' ? await token() : token;
      for (const { row, payload } of rows) {
        if (!force && (row.attempts ?? 0) >= MAX_ATTEMPTS) continue;
        try {
          await d.deliverContact(row.kind, payload, row.opId, t);
          await c.outbox_remove({ id: row.id });
          pushed += 1;
        } catch (error) {
          if (failureStatus(error) === 0) break;
          await ignore(c.outbox_bump({ id: row.id }));
        }
      }
    } finally {
      contactsRunning = false;
    }
    return { pushed };
  }

  async function boardDrainOnce(force) {
    const permanentFailures = [];
    const rows = await rowsOf((k) => k === 'board_mark_read' || k === 'board_send');
    if (rows.length === 0) return { permanentFailures };
    const token = await d.boardToken();
    if (token == null) return { permanentFailures };
    for (const { row, payload } of rows.filter((r) => r.row.kind === 'board_mark_read')) {
      try {
        await d.deliverBoardRead(payload, token);
        await c.outbox_remove({ id: row.id });
      } catch (error) {
        if (failureStatus(error) === 404) {
          await ignore(c.outbox_remove({ id: row.id }));
          continue;
        }
        break;
      }
    }
    for (const { row, payload } of rows.filter((r) => r.row.kind === 'board_send')) {
      if (!force && (row.attempts ?? 0) >= MAX_ATTEMPTS) continue;
      try {
        const sent = await d.deliverBoardSend(payload, row.opId, token);
        await c.outbox_remove({ id: row.id });
        if (d.storeBoardMessage) await ignore(d.storeBoardMessage(sent, payload));
      } catch (error) {
        const code = error?.code ?? (error instanceof Error ? error.message : String(error));
        if (code === 'keyring_locked') break;
        const composition = code === 'no_recipients' ? CHAT_CLOSED_TEXT
          : code === 'empty_message' || code === 'no_share' ? CHAT_CANT_SEND_TEXT : null;
        const refused = composition ?? d.boardErrorText?.(error) ?? null;
        if (refused) {
          await ignore(c.outbox_remove({ id: row.id }));
          permanentFailures.push({ opId: row.opId, message: refused });
          continue;
        }
        if (failureStatus(error) > 0) await ignore(c.outbox_bump({ id: row.id }));
        break;
      }
    }
    return { permanentFailures };
  }

  /** One run at a time; calls during a run share one follow-up run and its result. */
  function drainBoards({ force = false } = {}) {
    if (!boardRun) {
      boardRun = boardDrainOnce(force).finally(() => {
        boardRun = null;
      });
      return boardRun;
    }
    if (!boardFollowUp) {
      const running = boardRun;
      boardFollowUp = running
        .catch(() => {})
        .then(() => {
          boardFollowUp = null;
          return drainBoards({ force });
        });
    }
    return boardFollowUp;
  }

  return { drainCompose, drainContacts, drainBoards };
}
