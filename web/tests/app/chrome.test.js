import { describe, it, expect } from 'vitest';
import { screenFor, statusChip, avatarInitials, settingsButtonText, panesLayout, allInboxesUnread } from '../../app/chrome.js';
import { routeFor } from '../../shell/router.js';

describe('main window frame', () => {
  it('a critical update hides sign-in and the main window alike', () => {
    expect(screenFor({ requiredUpdate: { severity: 'critical' }, signedIn: false })).toBe('update');
    expect(screenFor({ requiredUpdate: { severity: 'critical' }, signedIn: true })).toBe('update');
    expect(screenFor({ requiredUpdate: null, signedIn: false })).toBe('signin');
    expect(screenFor({ requiredUpdate: null, signedIn: true })).toBe('main');
  });

  it.each([
    [{ online: false, syncError: 'boom', syncWarning: 'w' }, 'Offline'],
    [{ online: true, syncError: 'boom', syncWarning: 'w' }, 'Sync failed'],
    [{ online: true, syncError: '', syncWarning: 'w' }, 'Some changes pending'],
    [{ online: true, syncError: '', syncWarning: '' }, null],
  ])('status chip for %j is %s', (state, text) => {
    expect(statusChip(state)?.text ?? null).toBe(text);
  });

  it.each([
    ['annika', 'AN'],
    ['a', 'A'],
    ['', '·'],
    [undefined, '·'],
    ['élise', 'ÉL'],
  ])('user name %j shows %s', (name, initials) => {
    expect(avatarInitials(name)).toBe(initials);
  });

  it('the settings button says when the store needs attention', () => {
    expect(settingsButtonText(false)).toEqual({ label: 'Settings', title: 'Settings' });
    expect(settingsButtonText(true).label).toBe('Settings: this device’s store needs attention');
  });

  it.each([
    [{ readingLayout: 'side' }, 'layout-side'],
    [{ readingLayout: 'bottom' }, 'layout-bottom'],
    [{ readingLayout: 'bottom', focusReading: true }, 'layout-focus'],
    [{ readingLayout: 'bottom', focusReading: true, allInboxesView: true }, 'layout-all-inboxes'],
  ])('panes for %j', (state, cls) => {
    expect(panesLayout(state)).toBe(cls);
  });

  it('counts unread mail of inbox folders over all accounts', () => {
    const accounts = [
      { folders: [{ glyph: 'inbox', unread: 2 }, { glyph: 'sent', unread: 5 }] },
      { folders: [{ glyph: 'inbox', unread: 3 }] },
      {},
    ];
    expect(allInboxesUnread(accounts)).toBe(5);
  });

  it.each([
    ['#docwindow', '#docwindow'],
    ['#fileswindow', '#fileswindow'],
    ['#chatwindow', '#chatwindow'],
    ['#codecprobe', '#codecprobe'],
    ['', null],
    ['#DocWindow', null],
    ['#docwindow?x', null],
    ['#constructor', null],
  ])('fragment %j routes to %s', (hash, route) => {
    expect(routeFor(hash)).toBe(route);
  });
});
