// A board handed to the chat window to open: the sending window puts its id in the hand-over
// slot "chat-open", opens or focuses the chat window and announces it; the chat window takes the
// slot when it is ready (at once, or after it starts or is unlocked) and opens that board.

import * as cmd from '../app/commands.js';
import { broadcast, handOver } from '../app/events.js';

export const HANDOFF_CHAT_OPEN = 'chat-open';
export const CHAT_OPEN_EVENT = 'quillmere://chat-open';

/** Opens a board in the chat window (from another window). */
export async function openBoardInChat(boardId) {
  await handOver(HANDOFF_CHAT_OPEN, { boardId: String(boardId) });
  await cmd.open_chat_window();
  broadcast(CHAT_OPEN_EVENT);
}

/** The id of the board handed over to open, taken from its slot, or null. */
export async function takeBoardToOpen(commands = cmd) {
  let text;
  try {
    text = await commands.handoff_take({ key: HANDOFF_CHAT_OPEN });
  } catch {
    return null;
  }
  try {
    const id = typeof text === 'string' && text !== '' ? JSON.parse(text)?.boardId : null;
    return typeof id === 'string' && id !== '' ? id : null;
  } catch {
    return null;
  }
}
