import { describe, it, expect, beforeEach } from 'vitest';
import {
  profileFromMe,
  hasPermission,
  refreshProfile,
  refreshProfileWithFallback,
  readSavedProfile,
  saveProfileCopy,
  currentProfile,
  setProfile,
  clearProfile,
} from '../../app/profile.svelte.js';
import { setApiFetch, setBaseOrigin, resetApiState } from '../../app/api.js';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { createBus, createHostWindow } from '../support/fake-host.js';

let win, kv;

beforeEach(() => {
  resetApiState();
  resetEvents();
  clearProfile();
  setBaseOrigin('https://app.example.test');
  kv = new Map();
  win = createHostWindow('main', createBus(), {
    store_kv_get: ({ key }) => kv.get(key) ?? null,
    store_kv_set: ({ key, value }) => void kv.set(key, value),
  });
  setTransport(hostTransport(win.host));
});

describe('profile record', () => {
  it('takes defaults for what the answer leaves out', () => {
    const p = profileFromMe({ username: 'ann', accountType: 'personal', publicKeyArmored: 'K', displayName: 'Ann' });
    expect(p).toEqual({
      username: 'ann',
      primaryEmail: '',
      primaryMailboxId: null,
      publicKeyArmored: 'K',
      displayName: 'Ann',
      accountType: 'personal',
      permissions: {},
      settings: {
        allowImagesInMail: false,
        composeRichDefault: false,
        mailViewHtml: false,
        autoSaveContacts: true,
        proxyRemoteImages: true,
      },
      trustedDeviceExpiryDays: 0,
    });
  });

  it('reads the effective mail settings strictly', () => {
    const p = profileFromMe({
      settings: {
        effective: {
          allowImagesInMail: 'true',
          composeRichDefault: true,
          mailViewHtml: 1,
          autoSaveContacts: false,
          proxyRemoteImages: 0,
        },
      },
    });
    expect(p.settings).toEqual({
      allowImagesInMail: false,
      composeRichDefault: true,
      mailViewHtml: false,
      autoSaveContacts: false,
      proxyRemoteImages: true,
    });
  });

  it.each([
    [true, true],
    ['true', false],
    [1, false],
    [undefined, false],
  ])('a flag whose value is %j reads %s', (value, expected) => {
    const p = profileFromMe({ username: 'a', permissions: { drive: value } });
    expect(hasPermission('drive', p)).toBe(expected);
  });

  it('has no permissions without a profile', () => {
    expect(hasPermission('notes')).toBe(false);
  });
});

describe('loading and the saved copy', () => {
  it('refresh clears first, sets the profile on 2xx and answers the status', async () => {
    setProfile({ username: 'old', accountType: 'x', permissions: {} });
    let answer = [200, '{"username":"ann","accountType":"personal","permissions":{"notes":true}}'];
    setApiFetch(async () => new Response(answer[1], { status: answer[0] }));
    await expect(refreshProfile()).resolves.toBe(200);
    expect(currentProfile().username).toBe('ann');
    expect(hasPermission('notes')).toBe(true);

    answer = [401, '{}'];
    await expect(refreshProfile()).resolves.toBe(401);
    expect(currentProfile()).toBeNull();
  });

  it('saves the copy and falls back to it when the service cannot be reached', async () => {
    setProfile(profileFromMe({ username: 'ann', accountType: 'personal' }));
    await saveProfileCopy();
    expect(JSON.parse(kv.get('identity_cache')).username).toBe('ann');

    clearProfile();
    setApiFetch(async () => {
      throw 'Could not reach Quillmere. Check your connection and try again.';
    });
    const p = await refreshProfileWithFallback();
    expect(p.username).toBe('ann');
  });

  it.each([
    ['no copy', undefined],
    ['an empty value', ''],
    ['unreadable JSON', '{'],
    ['a copy without accountType', '{"username":"ann"}'],
    ['a copy whose username is not a text', '{"username":5,"accountType":"personal"}'],
  ])('%s counts as no saved copy', async (_, value) => {
    if (value !== undefined) kv.set('identity_cache', value);
    await expect(readSavedProfile()).resolves.toBeNull();
    setApiFetch(async () => new Response('', { status: 503 }));
    await expect(refreshProfileWithFallback()).resolves.toBeNull();
  });

  it('a store that is not open reads as no copy', async () => {
    win.commands.store_kv_get = () => Promise.reject('store not open');
    await expect(readSavedProfile()).resolves.toBeNull();
  });
});
