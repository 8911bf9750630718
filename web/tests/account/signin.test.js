// Sign-in, the ready step, lock and unlock and the session-expired card, driven through the
// main window's root against the account double (back-end commands and service endpoints).
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import App, { loadMainWindow } from '../../shell/App.svelte';
import { startUp } from '../../app/startup.js';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { resetApiState } from '../../app/api.js';
import { markOnline } from '../../app/online.svelte.js';
import { resetFrame } from '../../app/state.svelte.js';
import { clearProfile } from '../../app/profile.svelte.js';
import { session, resetSession } from '../../account/state.svelte.js';
import { resetDeviceCheck } from '../../account/device.js';
import { mail } from '../../mail/state.svelte.js';
import { createBus, createHostWindow, settle, until } from '../support/fake-host.js';
import { createAccountDouble, ARMORED_KEY, PASSPHRASE } from '../support/account-double.js';

let main, target, app, model;

beforeEach(() => {
  resetEvents();
  resetApiState();
  resetFrame();
  resetSession();
  resetDeviceCheck();
  clearProfile();
  markOnline();
  localStorage.clear();
  model = createAccountDouble();
  main = createHostWindow('main', createBus(), model.commands);
  setTransport(hostTransport(main.host));
  startUp({ origin: 'https://app.example.test' });
  target = document.createElement('div');
  document.body.replaceChildren(target);
});

afterEach(() => {
  if (app) unmount(app);
  app = null;
  vi.useRealTimers();
});

async function openWindow() {
  // The signed-in frame loads after the first paint, long before a sign-in ends.
  await loadMainWindow();
  app = mount(App, { target });
  await settle();
  flushSync();
}

const $ = (sel) => target.querySelector(sel);
const lead = () => $('.lead')?.textContent ?? '';
const errorShown = () => $('.signin-error')?.textContent ?? '';

async function type(selector, value) {
  const el = $(selector);
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

async function press(label) {
  const button = [...target.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
  if (!button) throw new Error(`no button "${label}" in: ${target.textContent}`);
  expect(button.disabled).toBe(false);
  button.click();
  await settle(20);
  flushSync();
}

async function enter(selector) {
  $(selector).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  await settle(20);
  flushSync();
}

async function lockNow() {
  $('button[aria-label="Lock now"]').click();
  await settle(20);
  flushSync();
}

const backEndCalls = () =>
  main.calls.map(([c]) => c).filter((c) => !c.startsWith('plugin:') && !['http_request', 'app_log'].includes(c));
const requests = () => model.service.requests.map((r) => `${r.method} ${r.path}`);

/** Signs in by the code and the service's key; answers the window's back-end calls from verify on. */
async function signInWithCode({ name = 'ann', passphrase = PASSPHRASE } = {}) {
  await type('input[placeholder="Username"]', name);
  await press('Continue');
  await type('input[placeholder="One-time code"]', '123456');
  await enter('input[placeholder="One-time code"]');
  const from = main.calls.length;
  await type('input[placeholder="Passphrase"]', passphrase);
  await enter('input[placeholder="Passphrase"]');
  return main.calls.slice(from);
}

describe('sign-in roads', () => {
  it('code and the service key: normalised name, token, the specified command order, main window', async () => {
    await openWindow();
    expect(document.activeElement).toBe($('input[placeholder="Username"]'));
    expect($('button.btn-primary').disabled).toBe(true);
    await type('input[placeholder="Username"]', '  Ann ');
    await press('Continue');
    expect($('input[placeholder="Username"]')).toBeNull();
    expect(lead()).toBe('Enter the code from your registered email, or from your authenticator app if this account uses one.');
    expect(document.activeElement).toBe($('input[placeholder="One-time code"]'));
    expect(main.callsOf('cached_key_present')).toEqual([{ username: 'ann' }]);
    expect(model.service.requests[0]).toMatchObject({ path: '/api/auth/request-code', body: { username: 'ann' } });

    await type('input[placeholder="One-time code"]', ' 123456 ');
    await press('Verify');
    expect(lead()).toBe('Enter your key passphrase to unlock your mailbox.');
    const verify = model.service.requests.find((r) => r.path === '/api/auth/verify');
    expect(verify).toMatchObject({ csrf: 'tok-auth', body: { username: 'ann', code: '123456' } });
    expect($('input[type="checkbox"]').checked).toBe(true);

    const from = main.calls.length;
    await type('input[placeholder="Passphrase"]', PASSPHRASE);
    await press('Unlock');
    const order = main.calls
      .slice(from)
      .map(([c, a]) => (c === 'store_kv_set' ? `store_kv_set:${a.key}` : c))
      .filter((c) => !c.startsWith('plugin:') && !['http_request', 'app_log'].includes(c));
    expect(order.slice(0, 8)).toEqual([
      'crypto_unlock',
      'cache_key',
      'store_open',
      'persist_session',
      'share_refresh',
      'set_trusted',
      'crypto_matches_account',
      'store_kv_set:identity_cache',
    ]);
    expect(main.callsOf('crypto_unlock')).toEqual([{ blob: ARMORED_KEY, passphrase: [...new TextEncoder().encode(PASSPHRASE)] }]);
    expect(main.callsOf('set_trusted')).toEqual([{ username: 'ann', trusted: true }]);
    expect(session.signedIn).toBe(true);
    expect($('.signin')).toBeNull();
    expect($('.toolbar')).not.toBeNull();
    expect(mail.messages).toHaveLength(2);
    expect(model.device.trusted.has('ann')).toBe(true);
    // The passphrase went only to the unlock command.
    const logged = JSON.stringify(main.callsOf('app_log')) + JSON.stringify(localStorage);
    expect(logged).not.toContain(PASSPHRASE);
  });

  it('a key the service does not keep is pasted: no trust box, never cached, no marker', async () => {
    model.service.user.keyStored = false;
    await openWindow();
    await type('input[placeholder="Username"]', 'ann');
    await press('Continue');
    await type('input[placeholder="One-time code"]', '123456');
    await press('Verify');
    expect(lead()).toBe("Your key isn't stored on the server. Paste your private key and enter its passphrase.");
    expect($('input[type="checkbox"]')).toBeNull();
    expect(document.activeElement).toBe($('textarea'));
    await type('textarea', `\n${ARMORED_KEY}\n`);
    await type('input[placeholder="Passphrase"]', PASSPHRASE);
    // No Enter binding in this step.
    await enter('input[placeholder="Passphrase"]');
    expect(session.signedIn).toBe(false);
    await press('Unlock');
    expect(session.signedIn).toBe(true);
    expect(main.callsOf('crypto_unlock')).toEqual([{ blob: ARMORED_KEY, passphrase: [...new TextEncoder().encode(PASSPHRASE)] }]);
    expect(main.callsOf('cache_key')).toEqual([]);
    expect(main.callsOf('set_trusted')).toEqual([]);
  });

  it('a trusted device signs in offline with the passphrase and the saved profile', async () => {
    // A first sign-in leaves the key, the marker and the saved profile.
    await openWindow();
    await signInWithCode();
    expect(session.signedIn).toBe(true);
    unmount(app);
    app = null;
    resetSession();
    resetApiState();
    startUp({ origin: 'https://app.example.test' });
    model.device.unlocked = false;
    model.service.online = false;
    model.service.requests.length = 0;
    main.calls.length = 0;

    await openWindow();
    await type('input[placeholder="Username"]', 'ANN');
    await press('Continue');
    expect(lead()).toBe('Welcome back, ann. Enter your passphrase.');
    expect($('.lead strong').textContent).toBe('ann');
    expect(model.service.requests.filter((r) => r.path === '/api/auth/request-code')).toEqual([]);
    await type('input[placeholder="Passphrase"]', 'not it');
    await press('Unlock');
    expect(errorShown()).toBe('That passphrase is incorrect. Please try again.');
    expect($('input[placeholder="Passphrase"]')).not.toBeNull();
    await type('input[placeholder="Passphrase"]', PASSPHRASE);
    await enter('input[placeholder="Passphrase"]');
    expect(session.signedIn).toBe(true);
    expect(session.offline).toBe(true);
    expect(main.callsOf('crypto_unlock_cached')).toHaveLength(2);
    expect(main.callsOf('persist_session')).toEqual([]);
    expect(main.callsOf('crypto_matches_account')).toEqual([]);
  });

  it('offline on a trusted device without saved details fails with its text and locks the key again', async () => {
    model.device.cachedKeys.set('ann', ARMORED_KEY);
    model.device.trusted.add('ann');
    model.service.online = false;
    await openWindow();
    await type('input[placeholder="Username"]', 'ann');
    await press('Continue');
    await type('input[placeholder="Passphrase"]', PASSPHRASE);
    await press('Unlock');
    expect(errorShown()).toBe(
      'You appear to be offline, and this device has no saved account details yet. Sign in once with a connection; offline sign-in works after that.',
    );
    expect(session.signedIn).toBe(false);
    expect(model.device.unlocked).toBe(false);
  });

  it('a cached key without the trust marker still asks for a code', async () => {
    model.device.cachedKeys.set('ann', ARMORED_KEY);
    await openWindow();
    await type('input[placeholder="Username"]', 'ann');
    await press('Continue');
    expect($('input[placeholder="One-time code"]')).not.toBeNull();
  });
});

describe('sign-in failures', () => {
  it.each([
    ['request-code offline', { online: false }, 'username',
      'Could not reach Quillmere. You appear to be offline. Offline sign-in works on a device where it was allowed (Settings → Security → Offline sign-in, while online).'],
    ['request-code rate limited', { status: { '/api/auth/request-code': 429 } }, 'username',
      'Too many attempts. Wait a few minutes, then try once. Retrying sooner extends the wait.'],
    ['request-code refused', { status: { '/api/auth/request-code': 503 } }, 'username', 'Could not send a code right now (HTTP 503).'],
    ['wrong code', { code: '000000' }, 'code', 'That code is incorrect or has expired.'],
    ['verify rate limited', { status: { '/api/auth/verify': 429 } }, 'code',
      'Too many attempts. Wait a few minutes, then try once. Retrying sooner extends the wait.'],
    ['verify refusal', { status: { '/api/auth/verify': 403 }, body: { '/api/auth/verify': { error: 'account_locked', message: 'This account is suspended.' } } },
      'code', 'This account is suspended.'],
    ['verify broken', { status: { '/api/auth/verify': 500 } }, 'code', 'Sign-in failed (HTTP 500).'],
    ['no anti-forgery bundle', { status: { '/api/auth/csrf-token': 502 } }, 'code', 'Sign-in is unavailable right now (HTTP 502).'],
  ])('%s', async (_, setup, failsAt, text) => {
    await openWindow();
    const apply = () => {
      if (setup.online === false) model.service.online = false;
      Object.assign(model.service.statusFor, setup.status ?? {});
      Object.assign(model.service.bodyFor, setup.body ?? {});
    };
    if (failsAt === 'username') apply();
    await type('input[placeholder="Username"]', 'ann');
    await press('Continue');
    if (failsAt === 'code') {
      apply();
      await type('input[placeholder="One-time code"]', setup.code ?? '123456');
      await press('Verify');
      expect($('input[placeholder="One-time code"]')).not.toBeNull();
    } else {
      expect($('input[placeholder="Username"]')).not.toBeNull();
    }
    expect(errorShown()).toBe(text);
  });

  it('a wrong passphrase keeps the step; the set-aside error returns to the name with it kept', async () => {
    await openWindow();
    await signInWithCode({ passphrase: 'wrong one' });
    expect(errorShown()).toBe('That passphrase is incorrect. Please try again.');
    expect(lead()).toBe('Enter your key passphrase to unlock your mailbox.');

    model.device.keyMatches = false;
    await type('input[placeholder="Passphrase"]', PASSPHRASE);
    await press('Unlock');
    expect(errorShown()).toBe(
      'This computer had an old copy of your account, made by a test version of Quillmere with a different key. It has been set aside. Sign in again to start a fresh copy.',
    );
    expect(main.callsOf('set_aside_account')).toEqual([{ username: 'ann' }]);
    expect($('input[placeholder="Username"]').value).toBe('ann');
    expect(session.signedIn).toBe(false);
  });

  it('"Start over" empties every field and puts the trust box back on', async () => {
    await openWindow();
    await type('input[placeholder="Username"]', 'ann');
    await press('Continue');
    await press('Start over');
    expect($('input[placeholder="Username"]').value).toBe('');
    await type('input[placeholder="Username"]', 'ann');
    await press('Continue');
    await type('input[placeholder="One-time code"]', '123456');
    await press('Verify');
    $('input[type="checkbox"]').click();
    flushSync();
    expect($('input[type="checkbox"]').checked).toBe(false);
    await openWindowAgainAfterStartOver();
  });
});

async function openWindowAgainAfterStartOver() {
  // A fresh screen (as after a sign-out) starts with the box ticked.
  unmount(app);
  app = null;
  await openWindow();
  await type('input[placeholder="Username"]', 'ann');
  await press('Continue');
  await type('input[placeholder="One-time code"]', '123456');
  await press('Verify');
  expect($('input[type="checkbox"]').checked).toBe(true);
}

describe('lock, unlock and the expired session', () => {
  it('locks with a cached key, keeps Escape from closing the lock screen, unlocks and lists again', async () => {
    await openWindow();
    await signInWithCode();
    expect(session.canLock).toBe(true);
    await lockNow();
    expect(session.locked).toBe(true);
    expect(main.callsOf('app_log')).toContainEqual({ line: 'lock (main window)' });
    expect(main.callsOf('crypto_lock')).toEqual([{}]);
    expect(mail.messages).toEqual([]);
    expect($('.lock-screen h2').textContent).toBe('Locked');
    expect(document.activeElement).toBe($('.lock-screen input'));
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    flushSync();
    expect($('.lock-screen')).not.toBeNull();

    await type('.lock-screen input', 'nope');
    await enter('.lock-screen input');
    expect($('.lock-error').textContent).toBe('That passphrase is incorrect.');
    const listed = main.callsOf('store_list_folder').length;
    await type('.lock-screen input', PASSPHRASE);
    await press('Unlock');
    expect(session.locked).toBe(false);
    expect($('.lock-screen')).toBeNull();
    expect(main.callsOf('store_list_folder').length).toBe(listed + 1);
    expect(mail.messages).toHaveLength(2);
    expect(main.callsOf('drive_resume')).toEqual([{}]);
  });

  it('a failure other than the passphrase shows its own text on the lock screen', async () => {
    await openWindow();
    await signInWithCode();
    await lockNow();
    main.commands.store_open = () => Promise.reject('open db file');
    await type('.lock-screen input', PASSPHRASE);
    await press('Unlock');
    expect($('.lock-error').textContent).toBe('open db file');
    expect(model.device.unlocked).toBe(false);
  });

  it('a 401 on the profile shows the main window with the card; the code runs the ready step again', async () => {
    await openWindow();
    await type('input[placeholder="Username"]', 'ann');
    await press('Continue');
    await type('input[placeholder="One-time code"]', '123456');
    await press('Verify');
    model.service.sessionValid = false;
    await type('input[placeholder="Passphrase"]', PASSPHRASE);
    await press('Unlock');
    expect(session.signedIn).toBe(true);
    expect(session.sessionExpired).toBe(true);
    expect($('.session-card strong').textContent).toBe('ann');
    expect(requests().filter((r) => r === 'POST /api/auth/request-code')).toHaveLength(2);
    expect($('.session-card .status').textContent).toBe(
      'Enter the code from your registered email, or from your authenticator app if this account uses one.',
    );
    await type('.session-card input', '999999');
    await press('Continue');
    expect($('.session-error').textContent).toBe('That code is incorrect or has expired.');
    await type('.session-card input', '123456');
    await press('Continue');
    expect(session.sessionExpired).toBe(false);
    expect($('.session-card')).toBeNull();
    expect(main.callsOf('crypto_matches_account')).toHaveLength(1);
    expect(main.callsOf('store_kv_set').filter((a) => a.key === 'identity_cache')).toHaveLength(1);
    expect(backEndCalls().filter((c) => c === 'persist_session')).toHaveLength(2);
  });

  it('"Sign out" on the lock screen returns to sign-in and keeps the key copy', async () => {
    await openWindow();
    await signInWithCode();
    await lockNow();
    await press('Sign out');
    expect(session.signedIn).toBe(false);
    expect(main.callsOf('sign_out')).toEqual([{}]);
    expect(main.callsOf('app_log')).toContainEqual({ line: 'sign-out ask=false' });
    expect($('input[placeholder="Username"]')).not.toBeNull();
    expect(model.device.cachedKeys.has('ann')).toBe(true);
  });
});

describe('settings overlay', () => {
  it('shows the Locking choice with a cached key, stores a choice, and Escape closes it back to the button', async () => {
    await openWindow();
    await signInWithCode();
    const avatar = $('button.avatar');
    avatar.focus();
    avatar.click();
    // The overlay opens on Account (it loads when first opened); the Locking choice is under Security.
    await until(() => $('.modal-card'), 'the settings overlay');
    await press('Security');
    const select = $('.modal-card select');
    expect([...select.options].map((o) => o.textContent)).toEqual([
      'Never (until close)',
      '5 minutes',
      '15 minutes',
      '1 hour',
      '24 hours',
    ]);
    expect(select.value).toBe('60');
    select.value = '5';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(model.device.kv.get('auto_lock_minutes')).toBe('5');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    flushSync();
    expect($('.modal-card')).toBeNull();
    expect(document.activeElement).toBe(avatar);
  });

  it('without a cached key there is no Lock button and Locking says why', async () => {
    await openWindow();
    await type('input[placeholder="Username"]', 'ann');
    await press('Continue');
    model.service.user.keyStored = false;
    await type('input[placeholder="One-time code"]', '123456');
    await press('Verify');
    await type('textarea', ARMORED_KEY);
    await type('input[placeholder="Passphrase"]', PASSPHRASE);
    await press('Unlock');
    expect(session.canLock).toBe(false);
    expect($('button[aria-label="Lock now"]')).toBeNull();
    $('button.avatar').click();
    await settle();
    flushSync();
    await press('Security');
    expect($('.modal-card').textContent).toContain('Locking becomes available once a cached key exists on this device.');
  });
});

describe('automatic lock in the window', () => {
  it.each([
    ['with a cached key it locks', true, () => session.locked && session.signedIn],
    ['without one it signs out', false, () => !session.signedIn],
  ])('%s after the chosen time without activity', async (_, stored, expired) => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    model.device.kv.set('auto_lock_minutes', '5');
    model.service.user.keyStored = stored;
    await openWindow();
    await type('input[placeholder="Username"]', 'ann');
    await press('Continue');
    await type('input[placeholder="One-time code"]', '123456');
    await press('Verify');
    if (!stored) await type('textarea', ARMORED_KEY);
    await type('input[placeholder="Passphrase"]', PASSPHRASE);
    await press('Unlock');
    expect(session.signedIn).toBe(true);
    vi.advanceTimersByTime(285_000);
    await settle();
    expect(expired()).toBe(false);
    vi.advanceTimersByTime(30_000);
    await settle(20);
    flushSync();
    expect(expired()).toBe(true);
    expect(main.callsOf(stored ? 'crypto_lock' : 'sign_out')).toHaveLength(1);
  });
});
