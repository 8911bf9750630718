import { describe, it, expect, afterEach, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import FilePreview from '../../files/preview/FilePreview.svelte';
import { until } from '../support/fake-host.js';
import { previewKind, tooBigToPreview, mediaType, viewerKind, MiB } from '../../files/preview/kinds.js';
import { sandboxedPage, SANDBOX_CSP } from '../../app/sandboxed-page.js';
import { loadViewer } from '../../files/preview/viewers.js';

// The real loader, watched, so one test can make a viewer's chunk fail to load.
vi.mock('../../files/preview/viewers.js', async (original) => {
  const real = /** @type {any} */ (await original());
  return { ...real, loadViewer: vi.fn(real.loadViewer) };
});

describe('preview kind', () => {
  it.each([
    ['report.RTF', 'text/plain', 'unsupported'],
    ['notes', 'text/plain; charset=utf-8', 'text'],
    ['.env', 'application/pdf', 'pdf'],
    ['.env', '', 'unsupported'],
    ['archive.', 'application/zip', 'zip'],
    ['Photo.JPEG', '', 'image'],
    ['drawing', 'image/svg+xml', 'image'],
    ['mail', 'message/rfc822', 'eml'],
    ['book', 'Application/EPUB+zip ; x=1', 'epub'],
    ['letter.odt', '', 'odt'],
    ['readme', 'text/markdown', 'markdown'],
    ['styles', 'text/rtf', 'unsupported'],
    ['data', 'application/json', 'text'],
    ['clip', 'video/x-matroska', 'video'],
    ['tune', 'audio/x-whatever', 'audio'],
    ['table', 'application/vnd.ms-excel', 'sheet'],
    ['blob', 'application/octet-stream', 'unsupported'],
    ['page.html', 'text/html', 'text'],
  ])('%s typed "%s" is %s', (name, type, kind) => {
    expect(previewKind(type, name)).toBe(kind);
  });

  it('has a viewer for every kind but odt and unsupported', () => {
    expect(viewerKind('odt')).toBe('unsupported');
    expect(viewerKind('nonsense')).toBe('unsupported');
    expect(viewerKind('sheet')).toBe('sheet');
  });
});

describe('size caps', () => {
  it.each([
    ['sheet', 12 * MiB, false],
    ['sheet', 12 * MiB + 1, true],
    ['text', 8 * MiB + 1, true],
    ['image', 20 * MiB, false],
    ['pdf', 40 * MiB + 1, true],
    ['video', 250 * MiB, false],
    ['zip', 100 * MiB + 1, true],
    ['epub', 25 * MiB + 1, true],
    ['eml', 12 * MiB + 1, true],
    ['unsupported', 10 * 1024 * MiB, false],
  ])('%s of %i bytes too big: %s', (kind, size, big) => {
    expect(tooBigToPreview(kind, size)).toBe(big);
  });
});

describe('playback type', () => {
  it.each([
    ['application/octet-stream', 'clip.mov', 'video/quicktime'],
    ['Video/MP4; codecs="avc1"', 'x.bin', 'video/mp4'],
    ['', 'song.oga', 'audio/ogg'],
    ['application/x-foo', 'thing.xyz', 'application/x-foo'],
  ])('%s for %s plays as %s', (type, name, played) => {
    expect(mediaType(type, name)).toBe(played);
  });
});

describe('sandboxed page', () => {
  it('carries its own policy and the extra head after the base style', () => {
    const page = sandboxedPage('<p>x</p>', '<style>.extra{}</style>');
    const doc = new DOMParser().parseFromString(page, 'text/html');
    expect(doc.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content')).toBe(SANDBOX_CSP);
    expect(doc.querySelector('base')?.getAttribute('target')).toBe('_blank');
    const styles = [...doc.querySelectorAll('style')].map((s) => s.textContent);
    expect(styles[1]).toBe('.extra{}');
    expect(doc.body.innerHTML).toBe('<p>x</p>');
  });
});

describe('file preview host', () => {
  let component;
  afterEach(() => {
    if (component) unmount(component);
    component = null;
  });

  async function show(props) {
    const target = document.createElement('div');
    document.body.replaceChildren(target);
    component = mount(FilePreview, { target, props });
    flushSync();
    await until(() => !target.textContent.includes('Loading preview…'), 'the preview to load');
    return target;
  }

  it.each([
    ['letter.odt', 10, false, 'This file type can’t be previewed.'],
    ['big.xlsx', 12 * MiB + 1, false, 'This file is too big to preview.'],
  ])('%s shows its refusal with "Save a copy…" and loads no viewer', async (filename, size, uncapped, text) => {
    vi.mocked(loadViewer).mockClear();
    let saved = 0;
    const target = await show({ bytes: new Uint8Array(size), filename, uncapped, onDownload: () => saved++ });
    expect(target.textContent).toContain(text);
    target.querySelector('button')?.click();
    expect(saved).toBe(1);
    expect(loadViewer).not.toHaveBeenCalled();
  });

  it('shows no save button without onDownload, and an uncapped large text shows', async () => {
    const big = new Uint8Array(8 * MiB + 1).fill(0x61);
    const target = await show({ bytes: big, filename: 'a.txt', uncapped: true });
    expect(target.querySelector('pre')?.textContent?.length).toBe(8 * MiB + 1);
    const refused = await show({ bytes: new Uint8Array(1), filename: 'x.rtf' });
    expect(refused.querySelector('button')).toBeNull();
  });

  it('decodes invalid UTF-8 with replacement characters', async () => {
    const target = await show({ bytes: new Uint8Array([0x68, 0xff, 0x69]), filename: 'x.txt' });
    expect(target.querySelector('pre')?.textContent).toBe('h\uFFFDi');
  });

  it('says when a viewer cannot be loaded, and still offers the copy', async () => {
    vi.mocked(loadViewer).mockRejectedValueOnce(new Error('chunk gone'));
    let saved = 0;
    const target = await show({ bytes: new Uint8Array(3), filename: 'a.md', onDownload: () => saved++ });
    expect(target.textContent).toContain('Couldn’t load the preview.');
    target.querySelector('button')?.click();
    expect(saved).toBe(1);
  });
});
