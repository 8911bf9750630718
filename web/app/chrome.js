// Pure decisions of the main window's frame: which screen shows, the status chip, the settings
// button and the pane arrangement.

/** "update" (Update required), "signin", or "main". */
export function screenFor({ requiredUpdate, signedIn }) {
  if (requiredUpdate) return 'update';
  if (!signedIn) return 'signin';
  return 'main';
}

export const OFFLINE_TITLE =
  "Can't reach the server: you're offline. Changes are queued and sync when you reconnect.";

/** The one status chip of the toolbar, or null. */
export function statusChip({ online, syncError = '', syncWarning = '' }) {
  if (!online) return { kind: 'offline', text: 'Offline', title: OFFLINE_TITLE };
  if (syncError) return { kind: 'failed', text: 'Sync failed', title: syncError };
  if (syncWarning) return { kind: 'pending', text: 'Some changes pending', title: syncWarning };
  return null;
}

/** The first two characters of the user name in upper case, "·" for an empty name. */
export function avatarInitials(username) {
  const chars = [...String(username ?? '')].slice(0, 2).join('');
  return chars === '' ? '·' : chars.toUpperCase();
}

export function settingsButtonText(storeNeedsAttention) {
  return storeNeedsAttention
    ? {
        label: 'Settings: this device’s store needs attention',
        title: 'This device’s store needs attention. Open Settings › This device',
      }
    : { label: 'Settings', title: 'Settings' };
}

/** The class of the panes grid: all inboxes, focus, or the reading layout. */
export function panesLayout({ readingLayout = 'side', focusReading = false, allInboxesView = false }) {
  if (allInboxesView) return 'layout-all-inboxes';
  if (focusReading) return 'layout-focus';
  return readingLayout === 'bottom' ? 'layout-bottom' : 'layout-side';
}

/** The unread badge of All Inboxes: unread counts of every inbox folder of every account. */
export function allInboxesUnread(accounts) {
  let sum = 0;
  for (const a of accounts ?? []) {
    for (const f of a?.folders ?? []) {
      if (f?.glyph === 'inbox' && Number.isFinite(f.unread)) sum += f.unread;
    }
  }
  return sum;
}

/** The tool bar's drive button: its icon and tooltip by the drive's status. */
export function driveButtonLook(status) {
  if (status?.attached === true) {
    return { icon: 'drive-on', title: `Detach the Quillmere drive (attached at ${status.mountpoint ?? ''})` };
  }
  return { icon: 'drive', title: 'Attach Quillmere drive: your selected folders as a drive on this computer' };
}
