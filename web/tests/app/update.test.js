import { describe, it, expect } from 'vitest';
import { releaseName, releaseNumber, manifestNumber, updateNotice, acceptLink, checkForUpdate } from '../../app/update.js';

const site = {
  domain: 'maker.example',
  home: 'https://maker.example/',
  download: 'https://maker.example/download/',
};

describe('release name and number', () => {
  it.each([
    ['2026.1110.13', 'R2026111013', 2026111013],
    ['2026.1110.135', 'R20261110135', 2026111013],
    ['2026.105.7', 'R2026010507', 2026010507],
    ['2026.1110', 'R2026111000', 2026111000],
    ['', 'R0000000', 0],
  ])('%j → %s / %i', (version, name, number) => {
    expect(releaseName(version)).toBe(name);
    expect(releaseNumber(version)).toBe(number);
  });

  it.each([
    [2026111013, 2026111013],
    ['2026111013', 0],
    [3000000000, 0],
    [2026111013.5, 0],
    [-5, 0],
    [2999123123, 2999123123],
  ])('manifest number %j counts as %i', (value, n) => {
    expect(manifestNumber(value)).toBe(n);
  });
});

describe('update notice', () => {
  const v = '2026.1110.13';
  const url = 'https://maker.example/get/Quillmere.deb';

  it.each([
    [{ latest: 2026111013, minSupported: 0 }, null],
    [{ latest: 2026120109, minSupported: 2026120109 }, 'critical'],
    [{ latest: 2026120109, minSupported: 2026111013 }, 'recommended'],
    [{ latest: 2026120109, minSupported: 2026120110 }, 'recommended'],
    [{ latest: '2026120109', minSupported: 0 }, null],
    [{ latest: 3000000000, minSupported: 0 }, null],
  ])('manifest %j gives %s', (manifest, severity) => {
    const n = updateNotice({ ...manifest, url }, v, 'deb', site);
    expect(n?.severity ?? null).toBe(severity);
    if (n) expect(n.version).toBe(`R${manifest.latest}`);
  });

  it.each([
    ['a per-format link on the site', { downloads: { deb: 'https://dl.maker.example/q.deb' }, url }, 'deb', 'https://dl.maker.example/q.deb'],
    ['a per-format link on another host', { downloads: { msi: 'https://evil.example/q.msi' }, url: 'https://maker.example/q.exe' }, 'msi', site.download],
    ['a general link with another extension', { url: 'https://maker.example/q.exe' }, 'msi', site.download],
    ['a general link with the right extension', { url: 'https://maker.example/q.msi' }, 'msi', 'https://maker.example/q.msi'],
    ['a general link over http', { url: 'http://maker.example/q.msi' }, 'msi', site.home],
    ['a look-alike host', { url: 'https://evilmaker.example/q.msi' }, 'msi', site.home],
    ['an unknown package format', { url: 'https://maker.example/q.exe' }, null, 'https://maker.example/q.exe'],
    ['a format without an extension', { url: 'https://maker.example/q.zip' }, 'snap', site.download],
    ['an AppImage', { url: 'https://maker.example/Quillmere.AppImage' }, 'appimage', 'https://maker.example/Quillmere.AppImage'],
  ])('%s', (_, links, format, link) => {
    const n = updateNotice({ latest: 2026120109, minSupported: 0, ...links }, v, format, site);
    expect(n.url).toBe(link);
  });

  it('accepts only https links on the domain or below it', () => {
    expect(acceptLink('https://MAKER.example/x', site)).toBe('https://MAKER.example/x');
    expect(acceptLink('not a url', site)).toBe(site.home);
    expect(acceptLink(42, site)).toBe(site.home);
  });
});

describe('check over the bridge', () => {
  const invokeWith = (answers) => async (cmd) => {
    const a = answers[cmd];
    if (a instanceof Error) throw a.message;
    return a;
  };

  it('gives no notice when the manifest cannot be fetched or read', async () => {
    await expect(checkForUpdate(invokeWith({ fetch_update_manifest: new Error('offline') }))).resolves.toBeNull();
    await expect(
      checkForUpdate(invokeWith({ fetch_update_manifest: '{', 'plugin:app|version': '2026.1110.13' })),
    ).resolves.toBeNull();
  });

  it('treats a failed package-format query as an unknown format', async () => {
    const n = await checkForUpdate(
      invokeWith({
        fetch_update_manifest: JSON.stringify({ latest: 2026120109, minSupported: 2026120109, url: 'https://quillmere.com/q.exe' }),
        'plugin:app|version': '2026.1110.13',
        package_format: new Error('not available'),
      }),
    );
    expect(n).toEqual({ severity: 'critical', latest: 2026120109, version: 'R2026120109', url: 'https://quillmere.com/q.exe' });
  });
});
