// What the entry editor's form becomes as changes to the entry.

import { otpFromInput } from './otp.js';

/** Local midnight of a "YYYY-MM-DD" date, as ISO text. */
function localMidnight(date) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return null;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).toISOString();
}

/**
 * The changes of a form {title, username, password, url, otp, expires, expiryDate, tags,
 * notes, custom: [{name, value}]} against `entry`: custom fields from rows with a trimmed
 * non-empty name (a later row wins), tags split at commas, the code made a link, the expiry at
 * the chosen date's local midnight (the entry's own time when none is chosen, none when off).
 */
export function editorChanges(form, entry) {
  const custom = {};
  for (const row of form.custom) {
    const name = String(row.name ?? '').trim();
    if (name) custom[name] = String(row.value ?? '');
  }
  const tags = String(form.tags ?? '')
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
  let expiryTime = null;
  if (form.expires) expiryTime = (form.expiryDate && localMidnight(form.expiryDate)) || entry.expiryTime || null;
  return {
    title: form.title,
    username: form.username,
    url: form.url,
    password: form.password,
    notes: form.notes,
    custom,
    tags,
    otp: otpFromInput(form.otp, form.title),
    expires: !!form.expires,
    expiryTime,
  };
}
