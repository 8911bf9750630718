import { describe, it, expect } from 'vitest';
import { t, lookup } from '../../app/i18n.js';
import { catalogue } from '../../app/texts.js';

function leaves(node, prefix = '') {
  return Object.entries(node).flatMap(([k, v]) =>
    typeof v === 'string' ? [prefix + k] : leaves(v, `${prefix}${k}.`),
  );
}

describe('text catalogue', () => {
  it('holds the 118 keys, each a text', () => {
    const keys = leaves(catalogue);
    expect(keys).toHaveLength(118);
    for (const k of keys) expect(typeof t(k)).toBe('string');
  });

  it('fails on a missing key and on a key that is a section', () => {
    expect(() => t('vault.nope')).toThrow('i18n: missing key vault.nope');
    expect(() => t('vault.save.more')).toThrow('i18n: missing key vault.save.more');
    expect(() => t('nothing')).toThrow('i18n: missing key nothing');
    expect(() => t('vault.strength')).toThrow('i18n: key vault.strength did not resolve to a string');
    expect(() => t('vault.toString')).toThrow('i18n: missing key vault.toString');
    expect(t('vault.strength.fair')).toBe('Fair: longer is stronger');
  });

  it.each([
    ['vault.shown', { shown: 3 }, '3 of {total}'],
    ['vault.shown', { shown: 0, total: false }, '0 of false'],
    ['vault.wasIn', { group: '' }, 'was in '],
    ['notes.moveFolderTitle', { name: 'Work' }, 'Move “Work”'],
    ['vault.codeSeconds', undefined, '{seconds} s'],
  ])('%s with %j gives %j', (key, values, text) => {
    expect(t(key, values)).toBe(text);
  });

  it('leaves braces that do not enclose a word as written', () => {
    expect(lookup({ a: { b: '{x} { y} {} {z-1}' } }, 'a.b', { x: 1, y: 2, z: 3 })).toBe('1 { y} {} {z-1}');
  });
});
