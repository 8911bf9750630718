import { describe, it, expect, afterEach } from 'vitest';
import { mount, unmount, flushSync, createRawSnippet } from 'svelte';
import { profileFromMe, setProfile, clearProfile } from '../../app/profile.svelte.js';
import { setTransport, hostTransport } from '../../app/transport.js';
import { createBus, createHostWindow, settle } from '../support/fake-host.js';
import SettingsOverlay from '../../settings/SettingsOverlay.svelte';
import { AccountApiError } from '../../app/api.js';
import {
  railSections,
  accountSize,
  deviceSize,
  storageShare,
  sendLimitsText,
  signInMethod,
  localMailProtocols,
  confirmedByTyping,
  externalEmailError,
  twoFactorError,
  keypairBackupName,
} from '../../settings/overlay.js';
import { qrSvg } from '../../settings/qr.js';
import {
  folderChoices,
  bestPracticeWarns,
  uploadLine,
  questionTexts,
  leftOnDiskLine,
  activityState,
  unsentCount,
  noticeLines,
} from '../../settings/overlay-drive.svelte.js';
import Boundary from '../../settings/overlayBoundary.svelte';
import Appearance from '../../settings/overlayAppearance.svelte';
import { probeMedia, probeImage, probeReport, MEDIA_FORMATS } from '../../app/CodecProbe.svelte';

const profile = (permissions) => profileFromMe({ username: 'ann', accountType: 'personal', permissions });

describe('the rail', () => {
  it.each([
    [{}, false, []],
    [{ external_accounts: true, blocked_senders: true }, false, ['blocked-senders', 'mail-accounts']],
    [{ drive: true }, false, []],
    [{ drive: true }, true, ['drive', 'drive-activity']],
    [{ drive: 'true' }, true, []],
  ])('permissions %o with drive support %s add %o to the sections always listed', (perms, drive, extra) => {
    const keys = railSections(profile(perms), drive).map((s) => s.key);
    const always = ['account', 'mailboxes', 'domains', 'contact-form', 'mail-behavior', 'security', 'appearance', 'about'];
    expect(keys.filter((k) => !always.includes(k))).toEqual(extra);
    expect(keys[0]).toBe('account');
    expect(keys.slice(-2)).toEqual(['appearance', 'about']);
  });
});

describe('texts of the account and device blocks', () => {
  it.each([
    [0, '0 B', '0 B'],
    [1023, '1023 B', '1023 B'],
    [1536, '2 KB', '1.5 KB'],
    [10 * 1024 + 512, '11 KB', '11 KB'],
    [5.25 * 1024 ** 2, '5.3 MB', '5.3 MB'],
    [3 * 1024 ** 3, '3.00 GB', '3.0 GB'],
    [20 * 1024 ** 4, '20480.00 GB', '20 TB'],
  ])('%d bytes read %s in the facts and %s on this device', (n, account, device) => {
    expect(accountSize(n)).toBe(account);
    expect(deviceSize(n)).toBe(device);
  });

  it('fills the storage bar to a rounded share, capped, and empty for a zero limit', () => {
    expect([storageShare(1, 3), storageShare(5, 4), storageShare(5, 0)]).toEqual([33, 100, 0]);
  });

  it('names the send limits and the sign-in methods', () => {
    expect(sendLimitsText({ hourly: 100, daily: null })).toBe('100 per hour, unlimited per day');
    expect(sendLimitsText({ hourly: 5, daily: 50 })).toBe('5 per hour, 50 per day');
    expect(signInMethod({ method: 'totp', client: 'ios' })).toBe('authenticator code · iPhone app');
    expect(signInMethod({ method: 'email', client: 'web' })).toBe('email code');
  });

  it('maps the service codes of the e-mail change and the two-factor set-up, and anything else', () => {
    expect(externalEmailError(new AccountApiError(400, 'same_as_current'))).toBe('That is already your current email address.');
    expect(externalEmailError(new AccountApiError(400, 'odd'))).toBe('Could not change email (odd).');
    expect(externalEmailError('network error')).toBe('Could not reach the server.');
    expect(twoFactorError(new AccountApiError(400, 'invalid_code'))).toBe('That code was not accepted. Try the next one your app shows.');
    expect(twoFactorError(new AccountApiError(429, 'rate_limited'))).toBe('Too many attempts. Wait a while, then try again.');
    expect(twoFactorError(new AccountApiError(500, 'boom'))).toBe('Something went wrong (boom).');
  });

  it('names each external protocol once in the order met, POP3 as POP; only YES confirms', () => {
    expect(localMailProtocols([{ protocol: 'imap' }, { protocol: 'pop3' }, { protocol: 'IMAP' }])).toEqual(['IMAP', 'POP']);
    expect(localMailProtocols(null)).toEqual([]);
    expect(['yes', ' YES ', 'Yes'].map(confirmedByTyping)).toEqual([true, true, true]);
    expect(['', 'ye', 'yes!', 'y e s'].map(confirmedByTyping)).toEqual([false, false, false, false]);
  });

  it('filters the user name of the keypair backup as for the key files', () => {
    expect(keypairBackupName('../ann/x')).toBe('quillmere-keypair-..annx.asc');
    expect(keypairBackupName('')).toBe('quillmere-keypair-account.asc');
  });

  it('draws the QR code with a white ground and one path, 10 units a module and a one-module border', () => {
    const svg = qrSvg('otpauth://totp/Quillmere:ann?secret=JBSWY3DPEHPK3PXP&issuer=Quillmere');
    expect(svg).toMatch(/^<svg xmlns="http:\/\/www.w3.org\/2000\/svg" viewBox="0 0 (\d+) \1">/);
    const size = Number(svg.match(/viewBox="0 0 (\d+)/)[1]);
    // 70 bytes at level L fit version 4: 33 modules and the border.
    expect(size).toBe((33 + 2) * 10);
    expect(svg.match(/<rect fill="white"/g)).toHaveLength(1);
    expect(svg.match(/<path fill="black"/g)).toHaveLength(1);
  });
});

describe('the error boundary', () => {
  let component;
  afterEach(() => {
    if (component) unmount(component);
    component = null;
  });

  it('shows what failed and builds the content again on Try again', () => {
    let fail = true;
    const target = document.createElement('div');
    document.body.replaceChildren(target);
    const children = createRawSnippet(() => ({
      render: () => {
        if (fail) throw new TypeError('no details');
        return '<p class="content">fine</p>';
      },
    }));
    const logged = [];
    const error = console.error;
    console.error = (...a) => logged.push(a[0]);
    try {
      component = mount(Boundary, { target, props: { label: 'Two-factor', children } });
      flushSync();
    } finally {
      console.error = error;
    }
    expect(target.querySelector('h3').textContent).toBe('Two-factor');
    expect(target.querySelector('.error').textContent).toBe('This section failed to load: TypeError: no details');
    expect(logged).toContain('[settings:Two-factor]');
    fail = false;
    target.querySelector('button').click();
    flushSync();
    expect(target.querySelector('.content')?.textContent).toBe('fine');
  });
});

describe('the Appearance section', () => {
  it.each([
    [true, true],
    [false, false],
  ])('with the reading focus %s the layout buttons are disabled: %s', (focusReading, disabled) => {
    const target = document.createElement('div');
    document.body.replaceChildren(target);
    const c = mount(Appearance, { target, props: { focusReading } });
    flushSync();
    const buttons = [...target.querySelectorAll('button')];
    const layout = buttons.filter((b) => ['Side', 'Bottom'].includes(b.textContent.trim()));
    expect(layout.map((b) => b.disabled)).toEqual([disabled, disabled]);
    expect(target.textContent.includes('Leave Focus mode to change the layout.')).toBe(disabled);
    expect(buttons.filter((b) => b.textContent.trim() === 'Aa').map((b) => b.title)).toEqual(['Normal', 'Large', 'Larger']);
    unmount(c);
  });
});

describe('drive texts', () => {
  const rows = [
    { id: 'd', parentId: null, name: 'Desktop drive' },
    { id: 'v', parentId: null, name: 'Vault' },
    { id: 'vc', parentId: 'v', name: 'inside vault' },
    { id: 'n', parentId: null, name: 'Notes', kind: 'notesRoot' },
    { id: 'nc', parentId: 'n', name: 'a note folder' },
    { id: 'b', parentId: null, name: 'beta' },
    { id: 'a2', parentId: 'b', name: 'Zed' },
    { id: 'a1', parentId: 'b', name: 'alpha' },
    { id: 'o', parentId: 'gone', name: 'Orphan' },
  ];

  it('lists the folders as a tree by name, without the notes and Vault folders, shared files last', () => {
    const choices = folderChoices(rows, { sharedFiles: true });
    expect(choices.map((c) => [c.name, c.depth])).toEqual([
      ['beta', 0],
      ['alpha', 1],
      ['Zed', 1],
      ['Desktop drive', 0],
      ['Orphan', 0],
      ['Files shared with me', 0],
    ]);
    expect(bestPracticeWarns(choices, ['d'])).toBe(false);
    expect(bestPracticeWarns(choices, ['d', 'a1'])).toBe(true);
    expect(bestPracticeWarns(choices, [])).toBe(false);
  });

  it('reads the upload line of three files of 1 MB with the second half sent', () => {
    const MB = 1024 * 1024;
    const progress = { done: 1, total: 3, doneBytes: MB, totalBytes: 3 * MB };
    expect(uploadLine(progress, { name: 'b.txt', sentBytes: MB / 2 })).toBe('Uploading b.txt (2 of 3): 1.5 MB of 3.0 MB…');
    expect(uploadLine(progress, null)).toBe('Uploading 2 of 3 files (1.0 MB of 3.0 MB)…');
    expect(uploadLine({ done: 0, total: 1, totalBytes: 0, current: { name: 'a' } })).toBe('Uploading a…');
    expect(uploadLine({ ...progress, done: 3 })).toBeNull();
    expect(uploadLine({ ...progress, problems: [{ id: 'x', reason: 'r' }] })).toBeNull();
    // A run that ended short of its total (a row dropped on the way) is over all the same.
    expect(uploadLine({ done: 0, total: 1, doneBytes: 0, totalBytes: 0, problems: [] })).toBeNull();
  });

  it('counts unsent files and queued changes in the quit question and the Drive section', () => {
    const report = { files: ['a.txt'], pending: 2 };
    const t = questionTexts('quit', { answered: true, unknown: false, report, waiting: false });
    expect(t.body).toBe('3 files not in Quillmere yet:');
    expect(t.queued).toBe('2 changes queued in the app');
    expect(t.after).toBe('If you quit now, they stay on this computer and are sent when you open Quillmere and attach the drive again.');
    const sent = questionTexts('sign out', { answered: true, unknown: false, report: { files: [], pending: 0 }, waiting: false });
    expect([sent.title, sent.keep, sent.remove]).toEqual([
      'Remove the drive from this computer?',
      'Sign out, keep the drive',
      'Sign out and remove the drive',
    ]);
    expect(unsentCount({ files: [], pending: 1 })).toBe('1 file');
    expect(leftOnDiskLine({ files: ['a', 'b'], pending: 0 }, true)).toBe(
      '2 files on it aren’t in Quillmere yet: a, b. Attach the drive so they’re sent, then remove it.',
    );
    expect(leftOnDiskLine(null, false)).toBe('Quillmere couldn’t tell whether everything on the drive has been sent.');
    expect(activityState({ state: 'attention', why: '' })).toBe('Needs attention');
    expect(activityState({ state: 'queued' })).toBe('Waiting to upload');
  });
});

describe('the drive notices', () => {
  it('lists them in their order with their texts; the queued count only without an upload line', () => {
    const lines = noticeLines(
      {
        topLevel: 'a.txt',
        viewOnly: { name: 'b.txt', copy: 'b (copy).txt' },
        progress: { done: 0, total: 2, doneBytes: 0, totalBytes: 0 },
        queued: 4,
        problems: [
          { id: '1', name: 'c.txt', reason: 'too big' },
          { id: '2', name: '', reason: 'refused' },
        ],
      },
      { openRecords: [{ files: [{ path: '/d/e.odt', program: 'writer' }] }], waitingForSpace: 1 },
    );
    expect(lines.map((l) => [l.key, l.dismiss])).toEqual([
      ['topLevel', true],
      ['viewOnly', true],
      ['upload', false],
      ['problems', true],
      ['space', false],
      ['openAtDetach', true],
    ]);
    expect(lines.map((l) => l.text)).toEqual([
      '“a.txt” can’t be stored at the top of the drive. With several folders, the drive’s top level only holds those folders. Put files inside one of them.',
      '“b.txt” is view only, so your changes were kept as “b (copy).txt” in your Files.',
      'Uploading 1 of 2 files…',
      '2 files need your attention: c.txt: too big; A file: refused.',
      'Quillmere storage is full: 1 file not uploaded. It goes by itself once you free space or add storage.',
      'The drive was detached while this file was open: /d/e.odt (writer). Changes not saved in its program are lost.',
    ]);
    const quiet = noticeLines({ topLevel: null, viewOnly: { name: 'f' }, progress: null, queued: 2, problems: null }, { waitingForSpace: 3 });
    expect(quiet.map((l) => l.text)).toEqual([
      '“f” stays on this computer. That folder is view only, so it won’t reach Quillmere.',
      'Preparing 2 files…',
      'Quillmere storage is full: 3 files not uploaded. They go by themselves once you free space or add storage.',
    ]);
  });
});

describe('the codec probe', () => {
  const doc = { createElement: (tag) => ({ canPlayType: (t) => (tag === 'video' && t.includes('avc1') ? 'probably' : '') }) };
  const h264 = MEDIA_FORMATS[0];

  it('answers the element alone without capability queries, and marks a failing query', async () => {
    expect(await probeMedia(h264, { doc, capabilities: undefined })).toBe('probably');
    expect(await probeMedia(MEDIA_FORMATS[7], { doc, capabilities: undefined })).toBe('no');
    const failing = { decodingInfo: async () => Promise.reject(new Error('x')) };
    expect(await probeMedia(h264, { doc, capabilities: failing })).toBe('probably | mc:error');
    const efficient = { decodingInfo: async () => ({ supported: true, powerEfficient: true }) };
    expect(await probeMedia(h264, { doc, capabilities: efficient })).toBe('probably | mc:supported,efficient');
    // Audio never asks.
    expect(await probeMedia(MEDIA_FORMATS[7], { doc, capabilities: failing })).toBe('no');
  });

  it('tells an image that loads with no width from one that decodes', async () => {
    const image = (width, ok = true) => () => {
      const img = { naturalWidth: width, onload: null, onerror: null };
      Object.defineProperty(img, 'src', { set: () => queueMicrotask(() => (ok ? img.onload() : img.onerror())) });
      return img;
    };
    expect(await probeImage({ url: 'x' }, { makeImage: image(0) })).toBe('loads but 0×0');
    expect(await probeImage({ url: 'x' }, { makeImage: image(2) })).toBe('decodes');
    expect(await probeImage({ url: 'x' }, { makeImage: image(0, false) })).toBe('no');
    const report = probeReport([{ label: 'A', result: 'no' }], { nav: { userAgent: 'u', platform: 'p' }, now: new Date(0) });
    expect(report).toEqual({ userAgent: 'u', platform: 'p', probedAt: '1970-01-01T00:00:00.000Z', results: { A: 'no' } });
  });
});

describe('the version shown', () => {
  it('reads as the release name in the rail and in About', async () => {
    const win = createHostWindow('main', createBus(), {});
    setTransport(hostTransport(win.host));
    setProfile(profile({}));
    const target = document.createElement('div');
    document.body.replaceChildren(target);
    const c = mount(SettingsOverlay, { target, props: {} });
    try {
      await settle();
      flushSync();
      expect(target.querySelector('.rail .version')?.textContent).toBe('vR2026111013');
      /** @type {HTMLElement} */ (target.querySelector('[data-section="about"]')).click();
      flushSync();
      expect(target.querySelector('.about .version')?.textContent).toBe('Version R2026111013');
    } finally {
      unmount(c);
      clearProfile();
    }
  });
});
