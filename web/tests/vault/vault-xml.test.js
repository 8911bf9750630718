// @vitest-environment node
// The vault's XML document: what the parser keeps and refuses, what the writer escapes, and a
// vault whose fields need escaping surviving a save and a load through the engine.
import { describe, it, expect } from 'vitest';
import { createDocument, parseXml, serializeXml } from '../../vault/xml.js';
import * as vdb from '../../vault/database.js';
import { databaseXmlBytes } from '../../vault/engine.js';
import { installDamagingCompressor } from '../support/damaging-compressor.js';

const DECL = '<?xml version="1.0" encoding="utf-8" standalone="yes"?>';

describe('parsing', () => {
  it('reads elements, attributes, text, references, CDATA and drops layout', () => {
    const doc = parseXml(`\uFEFF<?xml version="1.0"?>
<!-- a comment -->
<KeePassFile>
  <Meta a="1"><Name>Bench &amp; co &lt;x&gt; &quot;q&quot; &apos;s&apos;</Name></Meta>
  <Root>
    <Value Protected='True' k="a&#10;b &#x263A;">&#233;&#x1F600;</Value>
    <Spaces>   </Spaces>
    <Raw><![CDATA[<not> & markup]]></Raw>
    <Empty/>
    <Lines>one\r\ntwo\rthree</Lines>
  </Root>
</KeePassFile>
`);
    const root = doc.documentElement;
    expect(root.tagName).toBe('KeePassFile');
    expect(root.childNodes.map((c) => c.tagName)).toEqual(['Meta', 'Root']);
    const [meta, body] = root.childNodes;
    expect(meta.getAttribute('a')).toBe('1');
    expect(meta.getAttribute('missing')).toBeNull();
    expect(meta.childNodes[0].textContent).toBe(`Bench & co <x> "q" 's'`);
    const byName = Object.fromEntries(body.childNodes.map((c) => [c.tagName, c]));
    expect(Object.keys(byName)).toEqual(['Value', 'Spaces', 'Raw', 'Empty', 'Lines']);
    expect(byName.Value.textContent).toBe('é😀');
    expect(byName.Value.getAttribute('Protected')).toBe('True');
    expect(byName.Value.getAttribute('k')).toBe('a\nb ☺');
    expect(byName.Spaces.textContent).toBe('   ');
    expect(byName.Raw.textContent).toBe('<not> & markup');
    expect(byName.Empty.textContent).toBe('');
    expect(byName.Lines.textContent).toBe('one\ntwo\nthree');
    expect(doc.getElementsByTagName('Value')).toEqual([byName.Value]);
  });

  it.each([
    ['a mismatched end tag', '<a><b></a></b>'],
    ['an element left open', '<a><b></b>'],
    ['a document type (entities are not expanded)', '<!DOCTYPE a [<!ENTITY x "xxxxxxxx">]><a>&x;</a>'],
    ['an undefined entity', '<a>&nbsp;</a>'],
    ['a reference to a character XML forbids', '<a>&#0;</a>'],
    ['a bad reference', '<a>&#xZZ;</a>'],
    ['a bare ampersand', '<a>fish & chips</a>'],
    ['two root elements', '<a/><b/>'],
    ['text outside the root', 'x<a/>'],
    ['an unquoted attribute', '<a b=c/>'],
    ['an attribute given twice', '<a b="1" b="2"/>'],
    ['"<" in an attribute', '<a b="<"/>'],
    ['no root at all', '<?xml version="1.0"?>'],
    ['an unterminated comment', '<a><!-- x</a>'],
  ])('refuses %s', (_, xml) => {
    expect(() => parseXml(xml)).toThrow();
  });
});

describe('writing', () => {
  it('escapes what needs it and reads back what it wrote', () => {
    const doc = createDocument('KeePassFile');
    const root = doc.documentElement;
    const name = root.appendChild(doc.createElement('Name'));
    name.textContent = 'a < b & c > d\r\n"quoted"';
    name.setAttribute('Note', 'say "hi" & <go>\n\tnow');
    root.appendChild(doc.createElement('Empty'));
    const pv = root.appendChild(doc.createElement('Value'));
    pv.setAttribute('Protected', 'True');
    pv.setAttribute('Protected', 'False');
    pv.setAttribute('Gone', 'x');
    pv.removeAttribute('Gone');
    pv.textContent = 'v';
    const xml = serializeXml(doc);
    expect(xml).toBe(
      `${DECL}<KeePassFile><Name Note="say &quot;hi&quot; &amp; &lt;go&gt;&#10;&#9;now">a &lt; b &amp; c &gt; d&#13;\n"quoted"</Name><Empty/><Value Protected="False">v</Value></KeePassFile>`,
    );
    const back = parseXml(xml).documentElement;
    expect(back.childNodes[0].textContent).toBe('a < b & c > d\r\n"quoted"');
    expect(back.childNodes[0].getAttribute('Note')).toBe('say "hi" & <go>\n\tnow');
    expect(serializeXml(parseXml(xml))).toBe(xml);
  });

  it('setting the text of an element replaces its children', () => {
    const doc = parseXml('<a><b>1</b><c/></a>');
    const a = doc.documentElement;
    expect(a.textContent).toBe('1');
    a.textContent = 'plain';
    expect(a.childNodes).toEqual([]);
    expect(serializeXml(doc)).toBe(`${DECL}<a>plain</a>`);
  });
});

it('a vault whose fields need escaping keeps them through save and load', async () => {
  const password = 'pw <&> "x"';
  const db = await vdb.loadVault(await vdb.createVaultBytes('R&D <team>', password), password);
  const id = vdb.newEntry(db, db.getDefaultGroup().uuid.id);
  const changes = {
    title: '<script>&amp;</script>',
    username: ' lead and trail ',
    password: 'p<>&"\'',
    notes: 'line 1\nline 2\n\n  indented\t]]> end',
    custom: { 'A&B': 'x<y', Blank: '   ' },
    tags: ['a&b', '<c>'],
  };
  vdb.applyEntryChanges(db, id, changes);
  const again = await vdb.loadVault(await vdb.serialiseVault(db), password);
  const entry = vdb.readEntries(again).find((e) => e.id === id);
  expect(entry).toMatchObject(changes);
  expect(again.meta.name).toBe('R&D <team>');
});

it('a save whose file would not open again fails instead of giving bytes back', async () => {
  const password = 'pw';
  const db = await vdb.loadVault(await vdb.createVaultBytes('Check', password), password);
  const { CryptoEngine } = await vdb.loadVaultEngine();
  const create = CryptoEngine.createAesCbc;
  // A cipher that damages one byte in the middle of what it encrypts.
  CryptoEngine.createAesCbc = () => {
    const aes = create();
    const encrypt = aes.encrypt.bind(aes);
    aes.encrypt = async (data, iv) => {
      const out = new Uint8Array(await encrypt(data, iv));
      out[out.length >> 1] ^= 1;
      return out.buffer;
    };
    return aes;
  };
  try {
    await expect(vdb.serialiseVault(db)).rejects.toThrow();
  } finally {
    CryptoEngine.createAesCbc = create;
  }
  expect((await vdb.loadVault(await vdb.serialiseVault(db), password)).meta.name).toBe('Check');
});

it("the check after a save takes the save's keys: one key derivation a save", async () => {
  const password = 'pw';
  const db = await vdb.loadVault(await vdb.createVaultBytes('Keys', password), password);
  const { CryptoEngine } = await vdb.loadVaultEngine();
  const argon2 = CryptoEngine.argon2;
  let runs = 0;
  CryptoEngine.argon2 = (...args) => {
    runs++;
    return argon2(...args);
  };
  let bytes;
  try {
    bytes = await vdb.serialiseVault(db);
  } finally {
    CryptoEngine.argon2 = argon2;
  }
  expect(runs).toBe(1);
  expect((await vdb.loadVault(bytes, password)).meta.name).toBe('Keys');
  await expect(vdb.loadVault(bytes, 'not pw')).rejects.toThrow(vdb.VaultUnlockError);
});

it('a save whose compressor damages its output fails, and the next save works', async () => {
  const password = 'pw';
  const db = await vdb.loadVault(await vdb.createVaultBytes('Gzip', password), password);
  const restore = installDamagingCompressor();
  try {
    await expect(vdb.serialiseVault(db)).rejects.toThrow();
  } finally {
    restore();
  }
  expect((await vdb.loadVault(await vdb.serialiseVault(db), password)).meta.name).toBe('Gzip');
});

/**
 * A vault with every part the writer and the reader know: histories, escapes, times, a
 * one-time link, colours, an override, auto-type, empty and protected empty fields, an
 * attachment and custom data, a custom icon, deleted objects and a group in a group.
 */
async function richVault(password) {
  const db = await vdb.loadVault(await vdb.createVaultBytes('Stream & <tree>', password), password);
  const kdbx = await vdb.loadVaultEngine();
  const top = db.getDefaultGroup().uuid.id;
  const group = vdb.newGroup(db, top, 'Work');
  const ids = [0, 1, 2].map(() => vdb.newEntry(db, group));
  ids.forEach((id, i) => {
    vdb.applyEntryChanges(db, id, {
      title: `Entry ${i} ü €`, password: `secret ${i} \u{1F511}`, notes: 'line\r\nnext\t"q"',
      custom: { 'A&B': 'x<y' }, tags: ['t1', 't2'], otp: 'otpauth://totp/X?secret=JBSWY3DPEHPK3PXP',
      expiryTime: '2030-01-02T03:04:05Z',
    });
    vdb.applyEntryChanges(db, id, { title: `Entry ${i} again` });
  });
  // One entry with every optional part the writer knows, in the format 4.1 a vault has.
  const full = vdb.findEntry(db, ids[2]);
  Object.assign(full, { fgColor: '#FF0000', bgColor: '#00FF00', overrideUrl: 'cmd://x "y"', qualityCheck: false });
  full.previousParentGroup = db.getDefaultGroup().uuid;
  full.customIcon = kdbx.KdbxUuid.random();
  full.autoType = { enabled: false, obfuscation: 1, defaultSequence: '{USERNAME}{TAB}', items: [{ window: 'Bank <x>', keystrokeSequence: '{PASSWORD}' }] };
  full.times.usageCount = 7;
  full.fields.set('Empty', '');
  full.fields.set('Secret', kdbx.ProtectedValue.fromString(''));
  const entry = vdb.findEntry(db, ids[0]);
  entry.binaries.set('key.bin', kdbx.ProtectedValue.fromBinary(new Uint8Array([1, 2, 3]).buffer));
  entry.customData = new Map([['plugin', { value: 'v' }]]);
  db.meta.customIcons.set(kdbx.KdbxUuid.random().id, { data: new Uint8Array([137, 80]).buffer, name: 'icon' });
  vdb.deleteEntry(db, ids[1]);
  vdb.deleteForever(db, ids[1]);
  vdb.deleteGroup(db, vdb.newGroup(db, top, 'Old'));
  const inner = vdb.newEntry(db, vdb.newGroup(db, group, 'Inner'));
  vdb.applyEntryChanges(db, inner, { title: 'Inner entry', password: 'inner' });
  // Entries whose fields differ in number and in which of them are protected, one of them with
  // an attachment the file refers to from its inner header.
  for (let i = 0; i < 6; i++) {
    const e = vdb.findEntry(db, vdb.newEntry(db, group));
    for (let f = 0; f < i; f++) e.fields.set(`F${f}`, f === i - 1 ? kdbx.ProtectedValue.fromString(`secret ${i}`) : `plain ${i}.${f}`);
    if (i === 3) e.binaries.set('ref.bin', await db.createBinary(new Uint8Array([4, 5, 6]).buffer));
    vdb.applyEntryChanges(db, e.uuid.id, { title: `Shape ${i}` });
  }
  vdb.prepareForSave(db);
  db.header.generateSalts();
  return { db, kdbx };
}

it('a save streams the same XML, salts included, as the engine writing its tree', async () => {
  const password = 'pw';
  const { db, kdbx } = await richVault(password);
  const decode = (b) => new TextDecoder().decode(b);
  const streamed = decode(await databaseXmlBytes(kdbx, new kdbx.KdbxFormat(db)));
  const tree = decode(await databaseXmlBytes(kdbx, new kdbx.KdbxFormat(db), { tree: true }));
  expect(streamed).toBe(tree);
  expect(streamed).toContain('<DeletedObject>');
  expect(streamed).toContain('Protected="True"');
  expect(streamed).toContain('<Association><Window>Bank &lt;x&gt;</Window>');
  expect(streamed).toContain('<Value Protected="True"/>');

  const again = await vdb.loadVault(await vdb.serialiseVault(db), password);
  expect(vdb.readEntries(again).map((e) => [e.title, e.password, e.historyCount])).toEqual(
    vdb.readEntries(db).map((e) => [e.title, e.password, e.historyCount]),
  );
});

it("a file read back is the database written, its entries read as they are parsed and those left to the engine's walk alike", async () => {
  const password = 'pw';
  const { db, kdbx } = await richVault(password);
  const again = await vdb.loadVault(await vdb.serialiseVault(db), password);
  // The same header (seeds and inner stream key): the same database writes the same XML, but
  // for empty protected values, which the engine reads back as empty text.
  const xml = async (d) => new TextDecoder().decode(await databaseXmlBytes(kdbx, new kdbx.KdbxFormat(d), { tree: true }));
  const written = await xml(db);
  expect(written).toContain('<Value Ref="0"/>');
  expect(await xml(again)).toBe(written.replaceAll('<Value Protected="True"/>', '<Value/>'));
});

it('a streamed XML is handed over in pieces that together are the whole, in order', async () => {
  const password = 'pw';
  const db = await vdb.loadVault(await vdb.createVaultBytes('Pieces', password), password);
  const kdbx = await vdb.loadVaultEngine();
  // Notes long enough that the document is handed over in several pieces, the first ones
  // before any of it is finished.
  for (let i = 0; i < 5; i++) {
    const id = vdb.newEntry(db, db.getDefaultGroup().uuid.id);
    vdb.applyEntryChanges(db, id, { title: `Entry ${i}`, password: `pw ${i}`, notes: `${i} ü `.repeat(40000) });
  }
  vdb.prepareForSave(db);
  db.header.generateSalts();
  const got = [];
  const pieces = { push: (bytes) => got.push(bytes.slice()), abandon: () => got.push('abandoned') };
  const whole = await databaseXmlBytes(kdbx, new kdbx.KdbxFormat(db), { pieces });
  expect(got.length).toBeGreaterThan(2);
  expect(got).not.toContain('abandoned');
  expect(Buffer.concat(got)).toEqual(Buffer.from(whole));
});

it("the engine's Base64 gives what the platform's gives, for every length and for loose text", async () => {
  const { ByteUtils } = await vdb.loadVaultEngine();
  const platform = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  for (let n = 0; n <= 34; n++) {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 97 + n * 13) & 255);
    const text = ByteUtils.bytesToBase64(bytes);
    expect(text).toBe(Buffer.from(bytes).toString('base64'));
    expect(ByteUtils.bytesToBase64(bytes.buffer)).toBe(text);
    expect(ByteUtils.base64ToBytes(text)).toEqual(bytes);
  }
  // Spare bits, missing padding and blanks are read as atob reads them; what it refuses fails.
  for (const text of ['QR==', 'QUJ', ' QU JD', 'QUJD\n', '+/+/', '____=', 'QU=J', 'Q', 'é===']) {
    let expected;
    try {
      expected = platform(text);
    } catch {
      expected = 'refused';
    }
    let got;
    try {
      got = ByteUtils.base64ToBytes(text);
    } catch {
      got = 'refused';
    }
    expect([text, got]).toEqual([text, expected]);
  }
});

it("reads tags, flags and a file's text as the engine's own helpers do", async () => {
  const { XmlUtils, ByteUtils } = await vdb.loadVaultEngine();
  const leaf = (text) => parseXml(`<T>${text}</T>`).documentElement;
  const tags = [
    ['', []],
    ['one', ['one']],
    ['a, b;c:d', ['a', 'b', 'c', 'd']],
    ['  a ,, ; b  ', ['a', 'b']],
    ['x\t;\ny', ['x', 'y']],
    ['ü  é', ['ü  é']],
  ];
  for (const [text, expected] of tags) expect([text, XmlUtils.getTags(leaf(text))]).toEqual([text, expected]);
  const flags = [['True', true], ['False', false], ['true', true], ['FALSE', false], ['null', null], ['yes', undefined], ['', undefined]];
  for (const [text, expected] of flags) expect([text, XmlUtils.getBoolean(leaf(text))]).toEqual([text, expected]);
  // An empty UUID's text, and any other 16 bytes', as Base64 gives them.
  expect(ByteUtils.bytesToBase64(new Uint8Array(16))).toBe('AAAAAAAAAAAAAAAAAAAAAA==');
  const one = new Uint8Array(16);
  one[15] = 1;
  expect(ByteUtils.bytesToBase64(one)).toBe(Buffer.from(one).toString('base64'));

  // A file's XML in ASCII and with other characters (a name, a note) reads back the same.
  const password = 'pw';
  const db = await vdb.loadVault(await vdb.createVaultBytes('Plain', password), password);
  const id = vdb.newEntry(db, null);
  for (const title of ['ascii only', 'Grüße € \u{1F511}']) {
    vdb.applyEntryChanges(db, id, { title, notes: 'x\ty' });
    const again = await vdb.loadVault(await vdb.serialiseVault(db), password);
    expect(vdb.readEntries(again).map((e) => [e.title, e.notes])).toEqual([[title, 'x\ty']]);
  }
});
