// A toolbar is one Tab stop; the arrow keys, Home and End move between its enabled controls.
import { describe, it, expect } from 'vitest';
import { toolbarKeys } from '../../app/toolbar-keys.js';

describe('toolbar keys', () => {
  it('keeps one Tab stop, moves with the arrows past disabled controls, and follows a press', () => {
    document.body.innerHTML = '<div role="toolbar"><button id="a">A</button><button id="b" disabled>B</button><button id="c">C</button><select id="d"><option>x</option></select></div>';
    const bar = /** @type {HTMLElement} */ (document.querySelector('[role="toolbar"]'));
    const { destroy } = toolbarKeys(bar);
    const stops = () => [...bar.querySelectorAll('button:not([disabled]), select')].filter((el) => /** @type {HTMLElement} */ (el).tabIndex === 0).map((el) => el.id);
    const key = (k) => document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
    expect(stops()).toEqual(['a']);
    /** @type {HTMLElement} */ (bar.querySelector('#a')).focus();
    key('ArrowRight');
    expect(document.activeElement?.id).toBe('c');
    expect(stops()).toEqual(['c']);
    key('End');
    expect(document.activeElement?.id).toBe('d');
    key('ArrowRight'); // a select keeps its own arrows
    expect(document.activeElement?.id).toBe('d');
    key('Home');
    expect(document.activeElement?.id).toBe('a');
    key('ArrowLeft');
    expect(document.activeElement?.id).toBe('d');
    /** @type {HTMLElement} */ (bar.querySelector('#c')).focus();
    expect(stops()).toEqual(['c']);
    destroy();
  });
});
