// The application's version as a release name and number, and the update check against the
// manifest the back end fetches from the maker's web site.

import { MAKER_DOMAIN, MAKER_HOME, MAKER_DOWNLOAD } from './config.js';
import * as cmd from './commands.js';

const MAX_RELEASE = 2999123123;

function versionParts(text) {
  const parts = String(text ?? '').split('.');
  const num = (i) => {
    const n = parseInt(parts[i] ?? '', 10);
    return Number.isFinite(n) && n >= 0 ? n : 0;
  };
  const year = num(0);
  const m = num(1);
  const h = num(2);
  const extra = h > 23 ? h % 10 : null;
  return { year, month: Math.floor(m / 100), day: m % 100, hour: h > 23 ? Math.floor(h / 10) : h, extra };
}

const two = (n) => String(n).padStart(2, '0');

/** "2026.1110.13" → "R2026111013"; "2026.1110.135" → "R20261110135". */
export function releaseName(version) {
  const v = versionParts(version);
  return `R${v.year}${two(v.month)}${two(v.day)}${two(v.hour)}${v.extra ?? ''}`;
}

/** "2026.1110.13" → 2026111013 (the extra digit is not part of it). */
export function releaseNumber(version) {
  const v = versionParts(version);
  return ((v.year * 100 + v.month) * 100 + v.day) * 100 + v.hour;
}

/** A manifest number counts only as an integer in 1..2999123123; anything else is 0. */
export function manifestNumber(value) {
  return Number.isInteger(value) && value > 0 && value <= MAX_RELEASE ? value : 0;
}

const EXTENSIONS = { dmg: '.dmg', msi: '.msi', deb: '.deb', rpm: '.rpm', appimage: '.AppImage' };

/** A link on the maker's web site over https is used unchanged; anything else becomes the home page. */
export function acceptLink(link, site = { domain: MAKER_DOMAIN, home: MAKER_HOME }) {
  if (typeof link !== 'string' || link === '') return site.home;
  let url;
  try {
    url = new URL(link);
  } catch {
    return site.home;
  }
  const host = url.hostname.toLowerCase();
  const domain = site.domain.toLowerCase();
  if (url.protocol !== 'https:') return site.home;
  if (host !== domain && !host.endsWith('.' + domain)) return site.home;
  return link;
}

/** The download link of a notice for this package format. */
export function chooseLink(manifest, format, site = { domain: MAKER_DOMAIN, home: MAKER_HOME, download: MAKER_DOWNLOAD }) {
  const downloads = manifest?.downloads;
  if (format && downloads && typeof downloads === 'object' && !Array.isArray(downloads)) {
    const own = downloads[format];
    if (typeof own === 'string' && own !== '') {
      const accepted = acceptLink(own, site);
      if (accepted !== site.home) return accepted;
    }
  }
  const general = acceptLink(manifest?.url, site);
  if (format && general !== site.home) {
    const ext = EXTENSIONS[format];
    if (!ext || !general.endsWith(ext)) return site.download;
  }
  return general;
}

/** The notice for a parsed manifest, the running version and the package format, or null. */
export function updateNotice(manifest, version, format, site) {
  const latest = manifestNumber(manifest?.latest);
  const minimum = manifestNumber(manifest?.minSupported);
  const current = releaseNumber(version);
  let severity = null;
  if (minimum > current && latest >= minimum) severity = 'critical';
  else if (latest > current) severity = 'recommended';
  if (!severity) return null;
  return { severity, latest, version: `R${latest}`, url: chooseLink(manifest, format, site) };
}

/**
 * Runs the check over the bridge. Any failure to read the manifest or the version gives no
 * notice; a failed package-format query counts as an unknown format.
 */
export async function checkForUpdate(invoke) {
  let manifest, version;
  try {
    const text = await cmd.fetch_update_manifest({}, invoke);
    manifest = typeof text === 'string' ? JSON.parse(text) : text;
    version = await invoke('plugin:app|version');
  } catch {
    return null;
  }
  let format = null;
  try {
    format = (await cmd.package_format({}, invoke)) ?? null;
  } catch {
    format = null;
  }
  if (typeof format !== 'string' || format === '') format = null;
  return updateNotice(manifest, version, format);
}
