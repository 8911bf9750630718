// @vitest-environment jsdom
// The composer's decisions: recipients and suggestions, the attachment cap, signatures, the
// encryption chip, the message built from the fields, change tracking, the new-recipients offer
// and queueing.
import { describe, it, expect } from 'vitest';
import {
  splitRecipients,
  suggestionsFor,
  takeSuggestion,
  ambiguousAddresses,
  counterText,
  ATTACHMENT_CAP,
  swapSignature,
  signatureBlock,
  encryptionVerdict,
  outgoingMessage,
  hasContent,
  isChanged,
  newRecipientsOffer,
  queueCompose,
  parseFrom,
  fromOptions,
} from '../../mail/compose.js';

describe('recipients', () => {
  const cases = [
    ['a@x, b@x;c@x  d@x', ['a@x', 'b@x', 'c@x', 'd@x']],
    [' ,; ', []],
    ['Ann Lee <ann@x>, bob@x', ['ann@x', 'bob@x']],
    ['"Lee, Ann" <ann@x>', ['"Lee', 'ann@x']],
  ];
  it.each(cases)('%j', (field, expected) => {
    expect(splitRecipients(field)).toEqual(expected);
  });

  const people = [
    { name: 'Ann Lee', emails: ['ann@x.test', 'lee@work.test'] },
    { name: '', emails: ['annex@y.test'] },
    { name: 'Bob', emails: ['bob@x.test'] },
  ];
  it('suggests by address or label, leaving out what the field has', () => {
    expect(suggestionsFor('bob@x.test, ann', people).map((s) => s.label)).toEqual(['Ann Lee <ann@x.test>', 'Ann Lee <lee@work.test>', 'annex@y.test']);
    expect(suggestionsFor('ann@x.test, lee', people).map((s) => s.address)).toEqual(['lee@work.test']);
    expect(suggestionsFor('a@b, ', people)).toEqual([]);
    const many = Array.from({ length: 9 }, (_, i) => ({ name: '', emails: [`p${i}@x`] }));
    expect(suggestionsFor('p', many)).toHaveLength(6);
  });
  it('taking a suggestion replaces the typed piece', () => {
    expect(takeSuggestion('bo', 'bob@x.test')).toBe('bob@x.test, ');
    expect(takeSuggestion('a@x,bo', 'bob@x.test')).toBe('a@x,bob@x.test, ');
    expect(takeSuggestion('a@x bo', 'bob@x.test')).toBe('a@x bob@x.test, ');
  });
  it('an address on two contacts is ambiguous', () => {
    const dup = [...people, { name: 'Other', emails: ['ANN@x.test'] }];
    expect(ambiguousAddresses(['Ann@x.test', 'bob@x.test', 'ann@x.test'], dup)).toEqual(['Ann@x.test']);
  });
});

it('the counter shows the cap and what is over it', () => {
  expect(counterText(0)).toBe('0 B / 12.00 MB');
  expect(counterText(1536)).toBe('1.5 KB / 12.00 MB');
  expect(counterText(ATTACHMENT_CAP)).toBe('12.00 MB / 12.00 MB');
  expect(counterText(ATTACHMENT_CAP + 1)).toBe('12.00 MB / 12.00 MB (too large)');
});

describe('signatures', () => {
  it('switching mailboxes swaps the trailing block only while it is still last', () => {
    expect(swapSignature(signatureBlock('A'), 'A', 'B')).toBe('\n\n-- \nB');
    expect(swapSignature(`${signatureBlock('A')}\nmore`, 'A', 'B')).toBeNull();
    expect(swapSignature('hi', '', 'B')).toBe('hi\n\n-- \nB');
    expect(swapSignature(`x${signatureBlock('A')}`, 'A', '')).toBe('x');
    expect(swapSignature('<br><br>-- <br>A &amp; co', 'A & co', 'B', { html: true })).toBe('<br><br>-- <br>B');
  });
  it('an untouched new message with an inserted signature counts as changed', () => {
    const initial = { to: '', cc: '', bcc: '', subject: '', body: '', bodyHtml: '', attachmentCount: 0 };
    const s = { ...initial, body: signatureBlock('A'), attachments: [] };
    expect([hasContent(s), isChanged(s, initial)]).toEqual([true, true]);
    expect(hasContent({ ...initial, body: '  ', attachments: [] })).toBe(false);
  });
});

describe('encryption chip', () => {
  const keyed = (e) => (e === 'k@out.test' ? 'KEY' : null);
  const cases = [
    ['external account', { external: true, addresses: ['a@x'] }, 'standard'],
    ['no recipients', { external: false, addresses: [] }, 'none'],
    ['only service users', { addresses: ['a@q'], lookup: { internal: [{}], external: [] } }, 'encrypted'],
    ['outside with key and toggle', { addresses: ['k@out.test'], lookup: { internal: [], external: ['K@out.test'] }, encrypt: true }, 'encrypted'],
    ['outside with key, toggle off', { addresses: ['k@out.test'], lookup: { internal: [], external: ['k@out.test'] }, encrypt: false }, 'standard'],
    ['outside without key', { addresses: ['n@out.test'], lookup: { internal: [], external: ['n@out.test'] }, encrypt: true }, 'standard'],
  ];
  it.each(cases)('%s', (_n, input, state) => {
    expect(encryptionVerdict({ external: false, lookup: null, encrypt: false, keyFor: keyed, ...input }).state).toBe(state);
  });
  it('a failed classification reads offline or checking', () => {
    expect(encryptionVerdict({ addresses: ['a@x'], lookup: null, online: false, keyFor: keyed })).toEqual({ state: 'unknown', label: 'Offline: recipients can’t be checked.' });
    expect(encryptionVerdict({ addresses: ['a@x'], lookup: null, online: true, keyFor: keyed }).label).toBe('Checking recipients…');
  });
});

describe('the message', () => {
  it('rich mode sends the sanitised HTML and its plain form; an empty editor sends the plain body', () => {
    const s = { to: 'a@x', cc: '', bcc: 'b@x', subject: ' Hi ', body: 'plain', bodyHtml: '<p onclick="x()">Hi <b>there</b></p>', rich: true, attachments: [] };
    expect(outgoingMessage(s)).toMatchObject({ to: ['a@x'], bcc: ['b@x'], subject: 'Hi', body: 'Hi there', bodyHtml: '<p>Hi <b>there</b></p>' });
    expect(outgoingMessage({ ...s, bodyHtml: '<p><br></p>' })).toMatchObject({ body: 'plain', bodyHtml: '' });
    expect(outgoingMessage({ ...s, origin: { id: 'm', kind: 'reply' }, serviceMailbox: false }).origin).toBeUndefined();
  });
  it('From choices', () => {
    const boxes = [{ id: 'm1', address: 'me@q.test' }];
    expect(parseFrom('mbx:m1', boxes, 'p@q')).toEqual({ accountId: '', mailboxId: 'm1', address: 'me@q.test' });
    expect(parseFrom('mbx:', boxes, 'p@q')).toEqual({ accountId: '', mailboxId: null, address: 'p@q' });
    expect(parseFrom('acct:7', boxes, 'p@q')).toEqual({ accountId: '7', mailboxId: null, address: '' });
    expect(fromOptions([], [{ id: 7, label: 'Work', email: 'w@x' }], 'p@q').map((o) => o.label)).toEqual(['Quillmere · p@q', 'Work · w@x']);
  });
});

it('offers the To recipients that no contact has, with a name', () => {
  const offer = newRecipientsOffer('Ann Lee <Ann.Lee@x.test>, bob_ray-o@y.test, known@x.test, BOB_RAY-O@y.test', [{ emails: ['Known@x.test'] }]);
  expect(offer).toEqual([
    { address: 'ann.lee@x.test', name: 'Ann Lee' },
    { address: 'bob_ray-o@y.test', name: 'Bob Ray O' },
  ]);
});

describe('queueing', () => {
  const commands = { outbox_enqueue: async () => 'op-7' };
  it('a refusal of this message fails with its text; staying queued counts as sent', async () => {
    await expect(queueCompose({}, { commands, drain: async () => ({ permanentFailures: [{ opId: 'op-7', message: 'too big' }] }) })).rejects.toThrow('too big');
    await expect(queueCompose({}, { commands, drain: async () => ({ permanentFailures: [{ opId: 'op-1', message: 'other' }] }) })).resolves.toBe('op-7');
  });
});
