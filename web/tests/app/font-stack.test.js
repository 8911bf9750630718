// Where the interface's font list starts to draw: the list is read as the stylesheet writes it,
// and the family found is the one the web view would draw with, whichever families a machine has
// (here a table of machines, each with its families and the fonts they draw).
import { describe, it, expect } from 'vitest';
import { splitFamilies, firstDrawn } from '../../app/font-stack.js';

const STACK = 'system-ui, -apple-system, "Segoe UI", "Helvetica Neue", Arial, sans-serif';

describe('a font-family list', () => {
  it.each([
    ['the design stack', ` ${STACK}`, ['system-ui', '-apple-system', '"Segoe UI"', '"Helvetica Neue"', 'Arial', 'sans-serif']],
    ['a quoted family with a comma', `'A, B' ,C`, [`'A, B'`, 'C']],
    ['one family', 'sans-serif', ['sans-serif']],
    ['nothing', '', []],
  ])('%s', (_name, list, families) => {
    expect(splitFamilies(list)).toEqual(families);
  });
});

describe('the family a list draws with', () => {
  const families = splitFamilies(STACK);
  // A machine: the font each family it has draws with. The list draws with the font of its
  // first family the machine has; each font has a width of its own.
  const widths = { dejavu: 346.7, nimbus: 311.9, cantarell: 322.5 };
  function machine(fonts) {
    return (list) => widths[fonts[splitFamilies(list).find((f) => f in fonts)]];
  }

  it.each([
    ['none of the named families', { 'sans-serif': 'dejavu' }, 5],
    ['Arial, as a metric alias', { Arial: 'nimbus', 'sans-serif': 'dejavu' }, 4],
    ['the first family', { 'system-ui': 'cantarell', Arial: 'nimbus', 'sans-serif': 'dejavu' }, 0],
    ['a family with the same font as the last, before another', { '"Segoe UI"': 'dejavu', Arial: 'nimbus', 'sans-serif': 'dejavu' }, 2],
    ['a family with the same font as a later one', { '-apple-system': 'nimbus', Arial: 'nimbus', 'sans-serif': 'dejavu' }, 1],
    ['only families with the last one\'s font', { 'system-ui': 'dejavu', '"Segoe UI"': 'dejavu', 'sans-serif': 'dejavu' }, 5],
  ])('%s', (_name, fonts, expected) => {
    const first = firstDrawn(families, machine(fonts));
    expect(first).toBe(expected);
    // The list from there draws what the whole list draws.
    const full = splitFamilies(STACK).find((f) => f in fonts);
    expect(fonts[families.slice(first).find((f) => f in fonts)]).toBe(fonts[full]);
  });
});
