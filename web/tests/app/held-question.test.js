// A sign-out with unsaved work in another window: the main window asks "Unsaved documents"
// (Keep editing, Discard all, Save all); Save all has the other window save and waits for its
// answer; a failure asks again with its text; the automatic sign-out saves without asking.
import { describe, it, expect, beforeEach } from 'vitest';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { held, holdForOtherWindows, SAVE_ALL_REQUESTED, SAVE_ALL_DONE } from '../../app/held-question.svelte.js';
import { createBus, createHostWindow, until } from '../support/fake-host.js';

let bus, main, docs, holding, answer;

beforeEach(() => {
  resetEvents();
  held.question = null;
  bus = createBus();
  holding = ['docs'];
  answer = { ok: true, error: '' };
  main = createHostWindow('main', bus, { windows_holding_close: () => holding });
  docs = createHostWindow('docs', bus);
  docs.listening.set(SAVE_ALL_REQUESTED, 1);
  docs.saves = 0;
  docs.sink = (event, payload) => {
    if (event !== SAVE_ALL_REQUESTED) return;
    docs.saves++;
    queueMicrotask(() => bus.deliver(SAVE_ALL_DONE, { id: payload.id, label: 'docs', ...answer }, 'docs'));
  };
  setTransport(hostTransport(main.host));
});

const asked = () => until(() => held.question, 'the question');

describe('unsaved work in another window at sign-out', () => {
  it('asks nothing when no window holds anything', async () => {
    holding = [];
    expect(await holdForOtherWindows('ask')).toBe(true);
    expect(held.question).toBe(null);
  });

  it.each([
    ['keep', false],
    ['discard', true],
  ])('"%s" answers %s without saving', async (choice, go) => {
    const result = holdForOtherWindows('ask');
    const q = await asked();
    expect([q.title, q.message, q.choices.map((c) => c.label)]).toEqual(['Unsaved documents', 'Some open documents have unsaved changes.', ['Keep editing', 'Discard all', 'Save all']]);
    q.answer(choice);
    expect(await result).toBe(go);
    expect(docs.saves).toBe(0);
  });

  it('Save all has the window save; a failure asks again with its text', async () => {
    answer = { ok: false, error: '“Plan” could not be saved: Upload failed.' };
    const result = holdForOtherWindows('ask');
    (await asked()).answer('save');
    await until(() => held.question?.error, 'the question again');
    expect(held.question.error).toBe('“Plan” could not be saved: Upload failed.');
    expect(docs.saves).toBe(1);
    answer = { ok: true, error: '' };
    held.question.answer('save');
    expect(await result).toBe(true);
    expect(docs.saves).toBe(2);
  });

  it('the automatic sign-out saves without asking', async () => {
    expect(await holdForOtherWindows('save')).toBe(true);
    expect(held.question).toBe(null);
    expect(docs.saves).toBe(1);
  });
});
