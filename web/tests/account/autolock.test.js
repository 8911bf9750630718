// The automatic lock (setting and watch) and the device check, with a controlled clock.
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { resetApiState, installDeviceRevokedHandler } from '../../app/api.js';
import { startUp } from '../../app/startup.js';
import { setProfile, clearProfile } from '../../app/profile.svelte.js';
import { overlays, resetFrame } from '../../app/state.svelte.js';
import { session, resetSession } from '../../account/state.svelte.js';
import {
  autoLock,
  armAutoLock,
  parseAutoLock,
  autoLockLabel,
  loadAutoLockSetting,
  chooseAutoLock,
  AUTO_LOCK_CHOICES,
} from '../../account/autolock.svelte.js';
import {
  deviceCheck,
  dueDeviceCheck,
  revokedDeviceWipe,
  unregisterDevice,
  setDeviceClock,
  resetDeviceCheck,
  DEVICE_REMOVED_NOTICE,
} from '../../account/device.js';
import { createBus, createHostWindow, settle } from '../support/fake-host.js';
import { createAccountDouble } from '../support/account-double.js';

let bus, main, model;

beforeEach(() => {
  resetEvents();
  resetApiState();
  resetFrame();
  resetSession();
  resetDeviceCheck();
  model = createAccountDouble();
  model.device.storeOpenFor = 'ann';
  bus = createBus();
  main = createHostWindow('main', bus, model.commands);
  setTransport(hostTransport(main.host));
  startUp({ origin: 'https://app.example.test' });
  setProfile({ username: 'ann', accountType: 'personal' });
});

afterEach(() => {
  vi.useRealTimers();
  clearProfile();
});

describe('automatic-lock setting', () => {
  it.each([
    ['5', 5],
    ['1440', 1440],
    ['0', 0],
    ['30', null],
    ['15 ', 15],
    ['1e1', null],
    ['sixty', null],
    ['', null],
  ])('stored %j reads as %j', (text, n) => {
    expect(parseAutoLock(text)).toBe(n);
  });

  it('labels, load keeping the held value for anything else, and choose storing the decimal text', async () => {
    expect(AUTO_LOCK_CHOICES.map(autoLockLabel)).toEqual(['Never (until close)', '5 minutes', '15 minutes', '1 hour', '24 hours']);
    autoLock.minutes = 60;
    model.device.kv.set('auto_lock_minutes', '30');
    await expect(loadAutoLockSetting()).resolves.toBe(60);
    model.device.kv.set('auto_lock_minutes', '15');
    await expect(loadAutoLockSetting()).resolves.toBe(15);
    chooseAutoLock(1440);
    await settle();
    expect(model.device.kv.get('auto_lock_minutes')).toBe('1440');
    chooseAutoLock(7);
    expect(autoLock.minutes).toBe(1440);
  });
});

describe('automatic-lock watch', () => {
  function arm(minutes) {
    vi.useFakeTimers();
    const t0 = Date.now();
    const expired = [];
    const disarm = armAutoLock({ minutes, onExpire: () => expired.push(Date.now() - t0) });
    return { expired, disarm };
  }

  it('with 5 minutes and no activity it expires at the first 15 s tick at or after 5 minutes, once', () => {
    const { expired, disarm } = arm(5);
    vi.advanceTimersByTime(299_999);
    expect(expired).toEqual([]);
    vi.advanceTimersByTime(60_000);
    expect(expired).toEqual([300_000]);
    disarm();
  });

  it('input in this window and activity events of the others keep it unlocked; the first input after a long absence expires', async () => {
    const { expired, disarm } = arm(5);
    for (let i = 0; i < 10; i++) {
      vi.advanceTimersByTime(60_000);
      if (i % 2) window.dispatchEvent(new KeyboardEvent('keydown'));
      else await main.host.invoke('plugin:event|emit', { event: 'quillmere://activity', payload: null }).then(() => vi.advanceTimersByTime(0));
    }
    expect(expired).toEqual([]);
    // Asleep: no tick ran (the clock jumps), then the first move expires before it counts.
    vi.setSystemTime(Date.now() + 3_600_000);
    window.dispatchEvent(new MouseEvent('mousemove'));
    expect(expired).toHaveLength(1);
    disarm();
  });

  it('disarming removes the listeners and the interval', () => {
    const { expired, disarm } = arm(5);
    disarm();
    vi.advanceTimersByTime(3_600_000);
    window.dispatchEvent(new KeyboardEvent('keydown'));
    expect(expired).toEqual([]);
  });
});

describe('device check', () => {
  it('makes and keeps a device id, registers with the devices token, and is due only hourly', async () => {
    let now = 1_000_000;
    setDeviceClock(() => now);
    await deviceCheck();
    const id = model.device.kv.get('device_id');
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const post = model.service.requests.find((r) => r.method === 'POST' && r.path === '/api/devices');
    expect(post).toMatchObject({ csrf: 'tok-dev', body: { deviceId: id, name: 'test-host' } });
    now += 3_599_999;
    dueDeviceCheck();
    await settle();
    expect(model.service.requests.filter((r) => r.path === '/api/devices')).toHaveLength(2);
    now += 1;
    dueDeviceCheck();
    await settle();
    expect(model.service.requests.filter((r) => r.path === '/api/devices')).toHaveLength(4);
    expect(model.device.kv.get('device_id')).toBe(id);
  });

  it.each([
    ['its record revoked in the list', (m) => (m.service.devices = [{ id: 'd1', deviceId: 'this-one', revokedAt: '2026-12-01T00:00:00Z' }])],
    ['the revoked 401', (m) => {
      m.service.statusFor['/api/devices'] = 401;
      m.service.bodyFor['/api/devices'] = { error: 'device_revoked' };
    }],
  ])('a device revoked by %s is wiped once and the sign-in screen says why', async (_, revoke) => {
    model.device.kv.set('device_id', 'this-one');
    revoke(model);
    session.signedIn = true;
    overlays.settings = true;
    installDeviceRevokedHandler(() => revokedDeviceWipe());
    localStorage.clear();
    localStorage.setItem('quillmere.docsWindow.tabs', '["Plans"]');
    localStorage.setItem('quillmere.reader.pos.doc-1', '3');
    localStorage.setItem('other', 'kept');
    await deviceCheck();
    await settle();
    expect(main.callsOf('wipe_account')).toEqual([{ username: 'ann', revoked: true }]);
    expect(Object.keys(localStorage)).toEqual(['other']);
    expect(session.signedIn).toBe(false);
    expect(overlays.settings).toBe(false);
    expect(session.signInNotice).toBe(DEVICE_REMOVED_NOTICE);
    expect(model.service.requests.filter((r) => r.method === 'POST')).toEqual([]);
  });

  it('a failing store, an unreachable service or no token end the check silently', async () => {
    main.commands.store_kv_get = () => Promise.reject('store not open');
    await deviceCheck();
    expect(model.service.requests).toEqual([]);
    main.commands.store_kv_get = model.commands.store_kv_get;
    model.service.online = false;
    await deviceCheck();
    model.service.online = true;
    model.service.statusFor['/api/auth/csrf-token'] = 500;
    await deviceCheck();
    expect(model.service.requests.filter((r) => r.method === 'POST')).toEqual([]);
    expect(main.callsOf('wipe_account')).toEqual([]);
  });

  it('un-registering deletes this device record, unless it is already revoked', async () => {
    model.device.kv.set('device_id', 'this-one');
    model.service.devices = [
      { id: 'd7', deviceId: 'this-one', revokedAt: null },
      { id: 'd8', deviceId: 'other', revokedAt: null },
    ];
    await unregisterDevice();
    expect(model.service.requests.at(-1)).toMatchObject({ method: 'DELETE', path: '/api/devices/d7', csrf: 'tok-dev' });
    model.service.devices[0].revokedAt = '2026-12-01T00:00:00Z';
    model.service.requests.length = 0;
    await unregisterDevice();
    expect(model.service.requests.map((r) => r.method)).toEqual(['GET']);
  });
});
