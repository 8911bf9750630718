import { describe, it, expect, beforeEach } from 'vitest';
import { setTransport, hostTransport } from '../../app/transport.js';
import { invoke, listen, once, emit, emitTo, resetEvents } from '../../app/bridge.js';
import { createBus, createHostWindow, settle } from '../support/fake-host.js';

let bus, main;

beforeEach(() => {
  bus = createBus();
  main = createHostWindow('main', bus);
  resetEvents();
  setTransport(hostTransport(main.host));
});

describe('invoke', () => {
  it('passes the command and its arguments through and answers the value', async () => {
    main.commands.store_kv_get = ({ key }) => `value of ${key}`;
    await expect(invoke('store_kv_get', { key: 'font_scale' })).resolves.toBe('value of font_scale');
    expect(main.callsOf('store_kv_get')).toEqual([{ key: 'font_scale' }]);
  });

  it('sends an empty object when no arguments are given', async () => {
    main.commands.persist_session = () => null;
    await expect(invoke('persist_session')).resolves.toBeNull();
    expect(main.callsOf('persist_session')).toEqual([{}]);
  });

  it.each([
    ['a plain text', () => Promise.reject('store not open'), 'store not open'],
    ['an Error object', () => Promise.reject(new Error('locked')), 'locked'],
    ['a synchronous throw', () => { throw new Error('bad'); }, 'bad'],
    ['a non-text value', () => Promise.reject({ code: 7 }), '{"code":7}'],
  ])('rejects with a plain text when the host fails with %s', async (_, fail, text) => {
    main.commands.some_command = fail;
    const reason = await invoke('some_command').catch((e) => e);
    expect(typeof reason).toBe('string');
    expect(reason).toBe(text);
  });

  it('rejects with a text when there is no host at all', async () => {
    setTransport(hostTransport(undefined));
    const reason = await invoke('store_open', { username: 'a' }).catch((e) => e);
    expect(typeof reason).toBe('string');
  });
});

describe('events', () => {
  it('asks the host once per event and stops when the last listener goes', async () => {
    const got = [];
    const a = listen('quillmere://files-synced', (e) => got.push(['a', e.payload]));
    const b = listen('quillmere://files-synced', (e) => got.push(['b', e.payload]));
    await a.ready;
    expect(main.callsOf('plugin:event|listen')).toEqual([{ event: 'quillmere://files-synced' }]);

    bus.deliver('quillmere://files-synced', 1, null);
    a();
    a();
    bus.deliver('quillmere://files-synced', 2, null);
    expect(main.callsOf('plugin:event|unlisten')).toEqual([]);
    b();
    await settle();
    expect(main.callsOf('plugin:event|unlisten')).toEqual([{ event: 'quillmere://files-synced' }]);
    bus.deliver('quillmere://files-synced', 3, null);
    expect(got).toEqual([['a', 1], ['b', 1], ['b', 2]]);
  });

  it('delivers an emitted event to the sender too, with its source', async () => {
    const got = [];
    await listen('quillmere://sync-done', (e) => got.push(e)).ready;
    await emit('quillmere://sync-done', { ok: true, error: '', at: 'x' });
    await settle();
    expect(got).toEqual([
      { event: 'quillmere://sync-done', payload: { ok: true, error: '', at: 'x' }, source: 'main' },
    ]);
  });

  it('emitTo reaches only the named window', async () => {
    const files = createHostWindow('files', bus);
    const filesGot = [];
    files.listening.set('quillmere://activity', 1);
    files.host.setEventSink((ev, p) => filesGot.push(ev));
    const mainGot = [];
    await listen('quillmere://activity', (e) => mainGot.push(e.event)).ready;
    await emitTo('files', 'quillmere://activity');
    await settle();
    expect(filesGot).toEqual(['quillmere://activity']);
    expect(mainGot).toEqual([]);
  });

  it('once hears one delivery only', async () => {
    let n = 0;
    await once('quillmere://drive-state', () => n++).ready;
    bus.deliver('quillmere://drive-state', false, null);
    bus.deliver('quillmere://drive-state', true, null);
    expect(n).toBe(1);
  });

  it('keeps delivering to other listeners when one throws', async () => {
    const got = [];
    const orig = console.error;
    console.error = () => {};
    listen('quillmere://lock-state', () => {
      throw new Error('boom');
    });
    await listen('quillmere://lock-state', (e) => got.push(e.payload)).ready;
    bus.deliver('quillmere://lock-state', true, null);
    console.error = orig;
    expect(got).toEqual([true]);
  });
});
