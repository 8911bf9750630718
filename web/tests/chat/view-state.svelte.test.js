// The chat window's state on a stand-in host: the open conversation shows the newest read of
// its messages, also when an earlier read answers after it.
import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { ChatViewModel } from '../../chat/view-state.svelte.js';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { createBus, createHostWindow, until } from '../support/fake-host.js';

let answers, vm, scrolls, stopRoot;

beforeEach(() => {
  resetEvents();
  answers = [];
  scrolls = 0;
  const win = createHostWindow('chat', createBus(), {
    // Each read answers when the test says so.
    store_list_board_messages: () => new Promise((resolve) => answers.push(resolve)),
  });
  setTransport(hostTransport(win.host));
  stopRoot = $effect.root(() => {
    vm = new ChatViewModel({ readyCount: () => 0, nearEnd: () => false, toEnd: () => (scrolls += 1) });
  });
});

afterEach(() => stopRoot());

describe('the open conversation', () => {
  it('keeps the newest read of a board when an earlier one answers last', async () => {
    const earlier = vm.loadMessages('b1');
    await until(() => answers.length === 1, 'the first read');
    // Selecting the board reads it again.
    vm.selectedId = 'b1';
    await until(() => answers.length === 2, 'the read of the selection');
    answers[1]([{ id: 'm1' }, { id: 'm2' }]);
    await until(() => vm.messages.length === 2, 'the newest read shown');
    answers[0]([{ id: 'm1' }]);
    await earlier;
    expect(vm.messages.map((m) => m.id)).toEqual(['m1', 'm2']);
    // The board just opened went to its end once.
    expect(scrolls).toBe(1);
  });
});
