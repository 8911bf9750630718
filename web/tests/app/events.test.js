import { describe, it, expect, beforeEach } from 'vitest';
import {
  syncOutcomeText,
  takeHandOver,
  sendToCompose,
  sendToChat,
  reportActivity,
  followLockState,
  EVENTS,
} from '../../app/events.js';
import { createCryptoProvider } from '../../app/crypto.js';
import { setTransport, hostTransport } from '../../app/transport.js';
import { invoke, resetEvents, listen } from '../../app/bridge.js';
import { createBus, createHostWindow, settle } from '../support/fake-host.js';

let bus, win, slots;

beforeEach(() => {
  bus = createBus();
  slots = new Map();
  win = createHostWindow('docs', bus, {
    handoff_set: ({ key, json }) => void slots.set(key, json),
    handoff_take: ({ key }) => {
      const v = slots.get(key) ?? null;
      slots.delete(key);
      return v;
    },
    open_chat_window: () => null,
  });
  resetEvents();
  setTransport(hostTransport(win.host));
});

describe('sync outcome text', () => {
  const at = (h, m) => new Date(2026, 11, 15, h, m).toISOString();
  it.each([
    [{ ok: true, error: '', at: at(21, 7) }, 'Synced 21:07'],
    [{ ok: true, error: '2 change(s) couldn\'t reach the server yet and will be retried.', at: at(9, 5) }, "Synced 09:05 (2 change(s) couldn't reach the server yet and will be retried.)"],
    [{ ok: false, error: 'Unlock the app first.', at: at(9, 5) }, 'Unlock the app first.'],
    [{ ok: false, error: '', at: at(9, 5) }, 'Sync failed, will retry.'],
    [{ ok: true, error: '', at: 'not a time' }, 'Sync failed, will retry.'],
    [{ ok: true, error: '' }, 'Sync failed, will retry.'],
  ])('%j reads %j', (done, text) => {
    expect(syncOutcomeText(done)).toBe(text);
  });
});

describe('hand-over', () => {
  it('sets the slot before announcing it, and the receiver takes it once', async () => {
    const heard = [];
    await listen(EVENTS.composeWith, async () => heard.push(await takeHandOver('compose-with'))).ready;
    await sendToCompose([{ id: 'f1', headersBlob: 'H' }], { subject: 'Hi' });
    await settle();
    expect(heard).toEqual([{ files: [{ id: 'f1', headersBlob: 'H' }], prefill: { subject: 'Hi' } }]);
    await expect(takeHandOver('compose-with')).resolves.toBeNull();
  });

  it('opens the chat window between setting the slot and announcing it', async () => {
    await listen(EVENTS.chatSend, () => {}).ready;
    await sendToChat([{ id: 'f2', headersBlob: 'H2' }]);
    const order = win.calls.map(([c]) => c).filter((c) => c !== 'plugin:event|listen');
    expect(order).toEqual(['handoff_set', 'open_chat_window', 'plugin:event|emit']);
    expect(JSON.parse(slots.get('chat-send'))).toEqual({ files: [{ id: 'f2', headersBlob: 'H2' }] });
  });

  it.each([
    ['unreadable JSON', '{'],
    ['a value without a files list', '{"files":"x"}'],
    ['a list instead of an object', '[1]'],
    ['null', 'null'],
  ])('%s counts as nothing to do', async (_, json) => {
    slots.set('chat-send', json);
    await expect(takeHandOver('chat-send')).resolves.toBeNull();
  });

  it('a failed take counts as nothing to do', async () => {
    win.commands.handoff_take = () => Promise.reject('internal error');
    await expect(takeHandOver('chat-send')).resolves.toBeNull();
  });
});

describe('activity from a secondary window', () => {
  it('emits at most once per 10 s however many presses there are', () => {
    let now = 1_000_000;
    const sent = [];
    const target = new EventTarget();
    const stop = reportActivity(target, () => now, () => sent.push(now));
    for (let i = 0; i < 20; i++) {
      target.dispatchEvent(new Event(i % 2 ? 'keydown' : 'mousedown'));
      now += 400;
    }
    expect(sent).toHaveLength(1);
    now = 1_000_000 + 10_000;
    target.dispatchEvent(new Event('keydown'));
    expect(sent).toHaveLength(2);
    stop();
    now += 20_000;
    target.dispatchEvent(new Event('keydown'));
    expect(sent).toHaveLength(2);
  });
});

describe('lock state of a secondary window', () => {
  function follow(unlockedAtStart) {
    let unlocked = unlockedAtStart;
    win.commands.crypto_is_unlocked = () => unlocked;
    const log = [];
    const crypto = createCryptoProvider(invoke);
    const stop = followLockState({
      crypto,
      onReady: () => log.push('ready'),
      onLocked: () => log.push('locked'),
    });
    return { log, stop, crypto, setUnlocked: (v) => (unlocked = v) };
  }

  it('opens locked, loads on unlock, locks and comes back', async () => {
    const f = follow(false);
    await settle();
    expect(f.log).toEqual(['locked']);
    f.setUnlocked(true);
    bus.deliver(EVENTS.lockState, false, null);
    await settle();
    expect(f.log).toEqual(['locked', 'ready']);
    expect(f.crypto.isUnlocked()).toBe(true);
    f.setUnlocked(false);
    bus.deliver(EVENTS.lockState, true, null);
    await settle();
    expect(f.log).toEqual(['locked', 'ready', 'locked']);
    expect(f.crypto.isUnlocked()).toBe(false);
    bus.deliver(EVENTS.lockState, true, null);
    await settle();
    expect(f.log).toEqual(['locked', 'ready', 'locked']);
    f.stop();
  });

  it('opens ready when the key is unlocked', async () => {
    const f = follow(true);
    await settle();
    expect(f.log).toEqual(['ready']);
    f.stop();
  });

  it('a failed key query shows the locked state', async () => {
    win.commands.crypto_is_unlocked = () => Promise.reject('internal error');
    const log = [];
    followLockState({ crypto: createCryptoProvider(invoke), onReady: () => log.push('ready'), onLocked: () => log.push('locked') });
    await settle();
    expect(log).toEqual(['locked']);
  });
});
