// @vitest-environment jsdom
// The reader pane mounted on a stand-in host: what it shows for an open row, the views menu and
// the frame, the remote-image banner and "Show images", the flag control's undo, saving an
// attachment and the .eml, opening one in the preview, and late answers of a message no longer
// open.
import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import Reader from '../../mail/Reader.svelte';
import { forgetImageProxy, forgetSenderKeys } from '../../mail/reader.js';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { setApiFetch, setBaseOrigin, resetApiState } from '../../app/api.js';
import { setProfile, clearProfile } from '../../app/profile.svelte.js';
import { createBus, createHostWindow, settle, until } from '../support/fake-host.js';

const ORIGIN = 'https://app.example.test';
let target, component, win, routes, bodies, saved, served;

const json = (status, body, type = 'application/json') =>
  new Response(typeof body === 'string' ? body : JSON.stringify(body), { status, headers: { 'Content-Type': type } });

// The signature and the start of a PNG (not text: bytes above 0x7f and a NUL).
const PNG = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0xff]);

function source(html) {
  return ['Subject: s', 'Content-Type: text/html; charset=utf-8', '', html, ''].join('\r\n');
}

/** The page the reader's frame shows, as the back end serves it: { html, policy }. */
const framePage = () => served.get(target.querySelector('iframe.mail-frame')?.getAttribute('src') ?? '') ?? null;

beforeEach(() => {
  resetEvents();
  resetApiState();
  forgetImageProxy();
  forgetSenderKeys();
  setBaseOrigin(ORIGIN);
  routes = new Map();
  bodies = new Map();
  saved = [];
  served = new Map();
  setApiFetch(async (url, init = {}) => {
    const path = url.slice(ORIGIN.length);
    const route = routes.get(`${init.method ?? 'GET'} ${path.split('?')[0]}`);
    return route ? route(path) : json(404, {});
  });
  win = createHostWindow('main', createBus(), {
    store_get_body: ({ id }) => bodies.get(id) ?? '',
    store_get_headers: ({ id }) =>
      JSON.stringify({
        from: [{ name: 'Sam', email: 'sam@q.test' }],
        to: [{ name: 'Ann', email: 'ann@q.test' }, { name: null, email: 'bob@q.test' }],
        cc: [],
        source: 'smtp',
        attachments:
          id === 'm-att'
            ? [
                { id: 'att-1', filename: '../../../../tmp/tool.bin', contentType: 'application/octet-stream', sizeBytes: 2048 },
                { id: 'att-2', filename: 'docs\\notes.txt', contentType: 'text/plain', sizeBytes: 11 },
              ]
            : [],
      }),
    // The back end's GET with the session: the proxy answers a PNG's bytes as they are.
    http_get_bytes: ({ url }) => (url.startsWith(`${ORIGIN}/api/image-proxy?`) ? [...PNG] : Promise.reject('HTTP 404')),
    store_list_attachments: () => [{ id: 'x' }],
    store_attachment_b64: ({ id }) => ({ 'm-att#0': 'JVBERg==', 'm-att#1': btoa('Hello notes') })[id],
    crypto_decrypt_text: ({ armored }) => armored,
    'plugin:dialog|save': ({ defaultPath }) => `/home/ann/${defaultPath}`,
    write_file: (args) => void saved.push(['write_file', args]),
    write_text_file: (args) => void saved.push(['write_text_file', args]),
    // The back end serves the frame's page with the policy it is given as its header.
    message_frame_page: ({ html, policy }) => {
      const url = `quillmere-app://localhost/__page/${served.size}`;
      served.set(url, { html, policy });
      return url;
    },
  });
  setTransport(hostTransport(win.host));
  setProfile({ username: 'ann', permissions: { image_proxy: true }, settings: { allowImagesInMail: false, mailViewHtml: true, proxyRemoteImages: true } });
  target = document.createElement('div');
  document.body.replaceChildren(target);
});

afterEach(() => {
  if (component) unmount(component);
  component = null;
  clearProfile();
});

const row = (over = {}) => ({
  id: 'm1',
  accountId: 'mb',
  folderId: 'mb:inbox',
  from: { name: 'Sam', email: 'sam@q.test' },
  subject: 'Hello there',
  receivedAt: '2026-12-01T09:00:00Z',
  encrypted: true,
  signedOk: false,
  sigStatus: 'none',
  flag: null,
  ...over,
});

function show(props) {
  const state = $state({ ...props });
  component = mount(Reader, {
    target,
    get props() {
      return state;
    },
  });
  return state;
}
/** Waits (a bounded while) until `fn` answers something truthy: loading postal-mime takes its time. */
const q = (sel) => target.querySelector(sel);
const text = (sel) => q(sel)?.textContent.trim() ?? null;
const button = (label) => [...target.querySelectorAll('button')].find((b) => b.textContent.trim() === label || b.getAttribute('aria-label') === label);

describe('reader pane', () => {
  it('nothing open', () => {
    show({ message: null });
    expect(text('.reader-empty')).toBe('Select a message to read it');
  });

  it('headers, the plain body and the formatted view with the blocked-image banner; Show images uses the proxy', async () => {
    bodies.set('m1', 'Plain words\nsecond line');
    routes.set('GET /api/mailbox/messages/m1/raw', () =>
      json(200, { rawBlob: source('<p>Hi</p><img src="https://img.test/a.png"><a href="https://x.test/">x</a>') }),
    );
    routes.set('GET /api/image-proxy/token', () => json(200, { token: 'tk', expiresAt: Date.now() / 1000 + 3600 }));
    show({ message: row() });
    await until(() => q('iframe.mail-frame'));
    expect(text('.reader-subject')).toBe('Hello there');
    expect(text('.avatar')).toBe('SA');
    expect([...target.querySelectorAll('.line')].map((l) => l.textContent.trim())[0]).toBe('to Ann <ann@q.test>, bob@q.test');
    // The setting asks for the formatted view once the HTML is there.
    const frame = /** @type {HTMLIFrameElement} */ (q('iframe.mail-frame'));
    expect(frame.getAttribute('sandbox')).toBe('allow-popups');
    expect(frame.title).toBe('Formatted message');
    expect(frame.hasAttribute('srcdoc')).toBe(false);
    expect(framePage().policy).toContain('img-src data: cid:');
    expect(framePage().html).toContain(framePage().policy);
    expect(framePage().html).not.toContain('img.test');
    expect(text('.remote-banner')).toBe('Remote images are blocked. Show images');

    const servedBefore = served.size;
    /** @type {HTMLElement} */ (q('.remote-banner a')).click();
    await until(() => framePage()?.html.includes('data:image/png'));
    expect(q('.remote-banner')).toBeNull();
    // The frame goes straight to the page with the images: no page in between (the blocked HTML
    // under the remote policy) makes it navigate twice.
    expect([...served.values()].slice(servedBefore).map((p) => p.html.includes('data:image/png'))).toEqual([true]);
    const shown = framePage().html;
    expect(shown).toContain(`src="data:image/png;base64,${btoa(String.fromCharCode(...PNG))}"`);
    expect(shown).not.toMatch(/img\.test|image-proxy/);

    // The menu: plain text back, ticked; no "Source" for service mail.
    button('More options').click();
    flushSync();
    const items = [...target.querySelectorAll('.menu button')].map((b) => b.textContent.trim());
    expect(items).toEqual(['Plain text', '✓Formatted', 'Download .eml', 'Print…']);
    button('Plain text').click();
    flushSync();
    expect(text('.plain')).toBe('Plain words\nsecond line');
    expect(q('iframe')).toBeNull();
  });

  it.each([
    ['without the image_proxy permission', {}, { proxyRemoteImages: true }],
    ['with the proxy setting off', { image_proxy: true }, { proxyRemoteImages: false }],
  ])('%s, Show images loads each image from its own address, admitted by the frame alone', async (_, permissions, settings) => {
    setProfile({ username: 'ann', permissions, settings: { allowImagesInMail: false, mailViewHtml: true, ...settings } });
    bodies.set('m1', 'b');
    routes.set('GET /api/mailbox/messages/m1/raw', () => json(200, { rawBlob: source('<img src="https://img.test/a.png">') }));
    show({ message: row() });
    await until(() => q('.remote-banner a'));
    expect(framePage().html).not.toContain('img.test');
    expect(framePage().policy).not.toMatch(/https?:/);
    /** @type {HTMLElement} */ (q('.remote-banner a')).click();
    await until(() => framePage()?.html.includes('src="https://img.test/a.png"'));
    const page = framePage();
    expect(page.policy).toContain('img-src http: https: data: cid:');
    expect(page.html).toContain(page.policy);
    expect(page.html).not.toContain('image-proxy');
    expect(win.callsOf('http_get_bytes')).toEqual([]);

    // The print view's page is served the same way: the images shown are shown and printed.
    /** @type {HTMLElement} */ (button('More options')).click();
    flushSync();
    /** @type {HTMLElement} */ (button('Print…')).click();
    const print = await until(() => document.querySelector('iframe.print-frame'));
    expect(print.hasAttribute('srcdoc')).toBe(false);
    const printed = served.get(print.getAttribute('src') ?? '');
    expect(printed.policy).toContain('img-src http: https: data: cid:');
    expect(printed.html).toContain(printed.policy);
    expect(printed.html).toContain('src="https://img.test/a.png"');
  });

  it('without a proxy token the images stay blocked', async () => {
    bodies.set('m1', 'b');
    routes.set('GET /api/mailbox/messages/m1/raw', () => json(200, { rawBlob: source('<img src="https://img.test/a.png">') }));
    routes.set('GET /api/image-proxy/token', () => json(403, {}));
    show({ message: row() });
    await until(() => q('.remote-banner a'));
    /** @type {HTMLElement} */ (q('.remote-banner a')).click();
    await settle(20);
    flushSync();
    expect(framePage().html).not.toContain('img.test');
    expect(text('.remote-banner')).toBe('Remote images are blocked. Show images');
  });

  it('HTML of frames alone shows the text, with no formatted view to pick', async () => {
    bodies.set('m1', 'The words of it');
    let asked = 0;
    routes.set('GET /api/mailbox/messages/m1/raw', () => {
      asked++;
      return json(200, { rawBlob: source('<frameset><frame src="https://evil.test/"></frameset>') });
    });
    show({ message: row() });
    await until(() => asked > 0 && text('.plain') === 'The words of it');
    await settle(20);
    flushSync();
    expect(q('iframe')).toBeNull();
    /** @type {HTMLElement} */ (button('More options')).click();
    flushSync();
    expect([...target.querySelectorAll('.menu button')].map((b) => b.textContent.trim())).not.toContain('Formatted');
  });

  it('a flag that fails to change comes back', async () => {
    bodies.set('m1', 'b');
    const asked = [];
    const state = show({
      message: row({ flag: 'red' }),
      onflag: async (id, flag) => {
        asked.push([id, flag]);
        if (flag === 'blue') throw 'store not open';
      },
    });
    await settle();
    button('Flag').click();
    flushSync();
    button('Flag red').click();
    expect(asked).toEqual([]); // the current colour does nothing
    button('Flag').click();
    flushSync();
    button('Flag blue').click();
    flushSync();
    expect(/** @type {HTMLElement} */ (q('.flag-button')).style.color).toBe('rgb(37, 99, 235)');
    await settle();
    flushSync();
    expect(asked).toEqual([['m1', 'blue']]);
    expect(/** @type {HTMLElement} */ (q('.flag-button')).style.color).toBe('rgb(197, 32, 46)');
    // A flag the row takes later (a sync) shows.
    state.message = row({ flag: 'green' });
    flushSync();
    expect(/** @type {HTMLElement} */ (q('.flag-button')).style.color).toBe('rgb(21, 128, 61)');
    // External mail has no flag control.
    state.message = row({ id: 'ext:a:1' });
    await settle();
    flushSync();
    expect(button('Flag')).toBeUndefined();
  });

  it('an attachment the preview cannot show is saved where the user chose; a cancelled dialog writes nothing; the .eml is saved', async () => {
    bodies.set('m-att', 'b');
    routes.set('GET /api/mailbox/messages/m-att/raw', () => json(200, { rawBlob: 'From: x\r\n\r\nraw text' }));
    show({ message: row({ id: 'm-att' }) });
    await settle();
    flushSync();
    const att = /** @type {HTMLButtonElement} */ (q('.attachment'));
    expect(att.textContent.replace(/\s+/g, ' ').trim()).toBe('tool.bin 2 KB');
    expect(att.title).toBe('Open “tool.bin”');
    att.click();
    await settle();
    expect(saved).toEqual([['write_file', { path: '/home/ann/tool.bin', contentsB64: 'JVBERg==' }]]);
    expect(q('.preview-layer')).toBeNull();
    button('More options').click();
    flushSync();
    button('Download .eml').click();
    await settle();
    expect(saved[1]).toEqual(['write_text_file', { path: '/home/ann/message.eml', contents: 'From: x\r\n\r\nraw text' }]);
    win.commands['plugin:dialog|save'] = () => null;
    /** @type {HTMLButtonElement} */ (q('.attachment')).click();
    await settle();
    expect(saved).toHaveLength(2);
    expect(q('.reader-error')).toBeNull();
  });

  it('a text attachment opens in the preview layer, saves a copy of the bytes it shows, and Escape closes it', async () => {
    bodies.set('m-att', 'b');
    let release;
    const read = win.commands.store_attachment_b64;
    win.commands.store_attachment_b64 = (args) => new Promise((r) => (release = () => r(read(args))));
    const state = show({ message: row({ id: 'm-att' }) });
    await settle();
    flushSync();
    const [bin, notes] = /** @type {HTMLButtonElement[]} */ ([...target.querySelectorAll('.attachment')]);
    notes.click();
    await settle();
    flushSync();
    expect(notes.textContent).toContain('Opening…');
    expect([bin.disabled, notes.disabled]).toEqual([true, true]);
    release();
    const shown = await until(() => q('.preview-layer pre.text-viewer'));
    expect(shown.textContent).toBe('Hello notes');
    expect(q('.preview-layer').getAttribute('aria-label')).toBe('notes.txt');
    expect(text('.preview-title')).toBe('notes.txt');
    expect(notes.textContent).not.toContain('Opening…');
    expect(notes.disabled).toBe(false);
    // The list hands over a new copy of the row (marked read, a reload): the preview stays.
    state.message = row({ id: 'm-att', flag: 'red' });
    await settle();
    flushSync();
    expect(q('.preview-layer pre.text-viewer')).not.toBeNull();

    button('Save a copy…').click();
    await settle();
    expect(saved).toEqual([['write_file', { path: '/home/ann/notes.txt', contentsB64: btoa('Hello notes') }]]);
    expect(win.callsOf('store_attachment_b64')).toHaveLength(1);

    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    flushSync();
    expect(q('.preview-layer')).toBeNull();
    expect(q('.reader-subject')).not.toBeNull();

    // Opened again and closed by its button; another message opening closes it too.
    win.commands.store_attachment_b64 = read;
    notes.click();
    await until(() => q('.preview-layer'));
    button('Close preview').click();
    flushSync();
    expect(q('.preview-layer')).toBeNull();
    notes.click();
    await until(() => q('.preview-layer'));
    state.message = row({ id: 'm1', subject: 'Second' });
    await settle();
    flushSync();
    expect(text('.reader-subject')).toBe('Second');
    expect(q('.preview-layer')).toBeNull();
  });

  it.each([
    ['service mail', 'm-att', ' Check your connection and try again.'],
    ['external mail', 'ext:acc:7', ''],
  ])('an attachment that cannot be read says so for %s', async (_n, id, tail) => {
    bodies.set(id, 'b');
    win.commands.store_attachment_b64 = () => {
      throw 'no such attachment';
    };
    win.commands.store_list_attachments = () => [{ id: 'x1', filename: 'notes.txt', mime: 'text/plain', size: 11 }];
    if (id.startsWith('ext:')) win.commands.store_get_html = () => null;
    show({ message: row({ id }) });
    await until(() => [...target.querySelectorAll('.attachment')].find((b) => b.textContent.includes('notes.txt')));
    [...target.querySelectorAll('.attachment')].find((b) => b.textContent.includes('notes.txt')).click();
    await until(() => q('.reader-error'));
    expect(text('.reader-error')).toBe(`Could not open "notes.txt".${tail}`);
    expect(q('.preview-layer')).toBeNull();
    expect(saved).toEqual([]);
  });

  it("the header and the block panel name the message's own sender, not a Sent row's first recipient", async () => {
    bodies.set('m1', 'b');
    setProfile({ username: 'ann', permissions: { blocked_senders: true }, settings: {} });
    // A Sent row: the list shows its first recipient where an inbox row shows the sender.
    show({ message: row({ folderId: 'mb:sent', from: { name: 'Ann', email: 'ann@q.test' } }) });
    await settle();
    flushSync();
    expect(text('.avatar')).toBe('SA');
    expect(text('.sender')).toBe('Sam sam@q.test');
    button('Block sender').click();
    flushSync();
    const labels = [...target.querySelectorAll('.block-panel label')].map((l) => [l.textContent.trim(), l.querySelector('input').checked]);
    expect(labels).toEqual([
      ['Block sam@q.test', true],
      ['Block everyone at @q.test', false],
    ]);
    /** @type {HTMLInputElement} */ (target.querySelector('.block-panel input')).click();
    flushSync();
    button('Block').click();
    await settle();
    flushSync();
    expect(text('.block-line')).toBe('Choose what to block.');
    button('Cancel').click();
    flushSync();
    expect(q('.block-panel')).toBeNull();
  });

  it('a late body of the message before is not shown for the one open now', async () => {
    let release;
    win.commands.store_get_body = ({ id }) => (id === 'slow' ? new Promise((r) => (release = () => r('old body'))) : 'new body');
    const state = show({ message: row({ id: 'slow' }) });
    await settle();
    state.message = row({ id: 'fast', subject: 'Second' });
    await settle();
    release();
    await settle();
    flushSync();
    expect(text('.reader-subject')).toBe('Second');
    expect(text('.plain')).toBe('new body');
  });
});
