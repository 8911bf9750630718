// The photo gallery: its arithmetic (wrap-around, the kept set, zoom limits, swipes) and the
// component itself with a stand-in loader: what it keeps in memory while moving, one image,
// Escape while zoomed, and swipes just under and at the threshold.
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import Gallery from '../../files/Gallery.svelte';
import { stepIndex, clampIndex, keptSet, loadOrder, wheelScale, doubleClickScale, swipeOf } from '../../files/gallery-rules.js';

describe('arithmetic', () => {
  it.each([
    [0, -1, 5, 4],
    [4, 1, 5, 0],
    [2, 7, 5, 4],
    [0, 1, 0, 0],
  ])('step from %i by %i of %i is %i', (i, step, n, want) => expect(stepIndex(i, step, n)).toBe(want));

  it.each([
    [9, 3, 2],
    [-2, 3, 0],
    [1, 0, 0],
  ])('index %i clamped to %i items is %i', (i, n, want) => expect(clampIndex(i, n)).toBe(want));

  it('keeps k = min(40, ⌊n/2⌋) on each side, wrapping, and loads nearest first', () => {
    const kept = [...keptSet(0, 100)].sort((a, b) => a - b);
    expect(kept).toEqual([...Array.from({ length: 41 }, (_, i) => i), ...Array.from({ length: 40 }, (_, i) => 60 + i)]);
    expect([...keptSet(1, 3)].sort()).toEqual([0, 1, 2]);
    expect(loadOrder(0, 5).slice(0, 5)).toEqual([0, 1, 4, 2, 3]);
  });

  it.each([
    [1, -100, 1.15],
    [7.5, -100, 8],
    [1.1, 100, 1],
  ])('wheel from %f (deltaY %i) gives %f', (s, dy, want) => expect(wheelScale(s, dy)).toBeCloseTo(want));

  it.each([
    [3, 800, 400, 1],
    [1, 800, 400, 2],
    [1, 4000, 100, 8],
    [1, 0, 400, 2],
    [1, 300, 400, 1],
  ])('double click at %f (natural %i, shown %i) gives %f', (s, nat, shown, want) => expect(doubleClickScale(s, nat, shown)).toBe(want));

  it.each([
    [-39, 0, null],
    [-40, 0, 'next'],
    [40, 10, 'previous'],
    [-50, 60, null],
  ])('swipe %i,%i is %s', (dx, dy, want) => expect(swipeOf(dx, dy)).toBe(want));
});

describe('the component', () => {
  let target, component, loads, revoked, urls, closed;

  beforeEach(() => {
    loads = [];
    revoked = new Set();
    urls = new Map();
    closed = 0;
    let n = 0;
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => `blob:g/${++n}`);
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation((u) => revoked.add(u));
    target = document.createElement('div');
    document.body.replaceChildren(target);
  });
  afterEach(() => {
    if (component) unmount(component);
    component = null;
    vi.restoreAllMocks();
  });

  // The header of a 1 × 1 PNG: a thumbnail is made only of an image whose size can be read.
  const PNG_1X1 = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52, 0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0];
  const items = (n) => Array.from({ length: n }, (_, i) => ({ id: `p${i}`, filename: `p${i}.png`, contentType: 'image/png', sizeBytes: 3 }));
  const settle = async () => {
    for (let i = 0; i < 200; i++) await Promise.resolve();
    flushSync();
  };
  function open(list, extra = {}) {
    component = mount(Gallery, {
      target,
      props: {
        items: list,
        onClose: () => closed++,
        load: async (item) => {
          loads.push(Number(item.id.slice(1)));
          return new Uint8Array(PNG_1X1);
        },
        ...extra,
      },
    });
  }
  const button = (label) => target.querySelector(`button[aria-label="${label}"]`);
  const counter = () => target.querySelector('.gallery-counter').textContent;
  const key = (k) => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
    flushSync();
  };
  const pointer = (type, x, y, id = 1) => {
    target.querySelector('.gallery-zoom').dispatchEvent(new PointerEvent(type, { pointerId: id, clientX: x, clientY: y, bubbles: true }));
    flushSync();
  };

  it('with 100 images keeps 81 around the current one and moves the window with it', async () => {
    open(items(100));
    await settle();
    expect(loads).toHaveLength(81);
    expect(loads.slice(0, 3)).toEqual([0, 1, 99]);
    expect(new Set(loads)).toEqual(keptSet(0, 100));
    expect(counter()).toBe('1 / 100');

    loads = [];
    target.querySelectorAll('.gallery-thumb')[50].click();
    await settle();
    expect(counter()).toBe('51 / 100');
    expect(target.querySelectorAll('.gallery-thumb')[50].getAttribute('aria-current')).toBe('true');
    // 95 is dropped with its object URL and 90 stays loaded; only 41 to 59 were not there yet.
    expect(target.querySelectorAll('.gallery-thumb')[95].querySelector('img')).toBe(null);
    expect(target.querySelectorAll('.gallery-thumb')[90].querySelector('img')).not.toBe(null);
    expect([...loads].sort((a, b) => a - b)).toEqual(Array.from({ length: 19 }, (_, i) => 41 + i));
    expect(loads.slice(0, 3)).toEqual([50, 51, 49]);
    expect(revoked.size).toBe(19);

    unmount(component);
    component = null;
    expect(revoked.size).toBe(19 + 81);
  });

  it('with one image the arrows are disabled and the slideshow does not start', async () => {
    open(items(1));
    await settle();
    expect(button('Previous photo').disabled).toBe(true);
    expect(button('Next photo').disabled).toBe(true);
    expect(button('Play slideshow').disabled).toBe(true);
    key(' ');
    key('ArrowRight');
    expect(button('Play slideshow').getAttribute('aria-pressed')).toBe('false');
    expect(counter()).toBe('1 / 1');
  });

  it('steps with the slideshow, and stops it on a navigation', async () => {
    vi.useFakeTimers();
    try {
      open(items(3));
      await settle();
      key(' ');
      expect(button('Pause slideshow').getAttribute('aria-pressed')).toBe('true');
      vi.advanceTimersByTime(10000);
      flushSync();
      expect(counter()).toBe('3 / 3');
      key('ArrowRight');
      expect(counter()).toBe('1 / 3');
      expect(button('Play slideshow').getAttribute('aria-pressed')).toBe('false');
      vi.advanceTimersByTime(10000);
      flushSync();
      expect(counter()).toBe('1 / 3');
    } finally {
      vi.useRealTimers();
    }
  });

  it('Escape while zoomed resets the zoom and keeps the gallery open; then it closes', async () => {
    open(items(3));
    await settle();
    target.querySelector('.gallery-zoom').dispatchEvent(new WheelEvent('wheel', { deltaY: -100, bubbles: true, cancelable: true }));
    flushSync();
    expect(Number(target.querySelector('.gallery-zoom').dataset.scale)).toBeCloseTo(1.15);
    key('Escape');
    expect(target.querySelector('.gallery-zoom').dataset.scale).toBe('1');
    expect(closed).toBe(0);
    key('Escape');
    expect(closed).toBe(1);
  });

  it('a swipe of 39 px does nothing, one of 40 px goes to the next image', async () => {
    open(items(3));
    await settle();
    pointer('pointerdown', 200, 100);
    pointer('pointerup', 161, 100);
    expect(counter()).toBe('1 / 3');
    pointer('pointerdown', 200, 100);
    pointer('pointerup', 160, 100);
    expect(counter()).toBe('2 / 3');
    pointer('pointerdown', 200, 100);
    pointer('pointerup', 250, 100);
    expect(counter()).toBe('1 / 3');
  });

  it('an image declaring more pixels than a preview decodes gets no thumbnail', async () => {
    const be32 = (n) => [(n >>> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff];
    const header = (w, h) => new Uint8Array([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52, ...be32(w), ...be32(h), 8, 2, 0, 0, 0]);
    open(items(2), { load: async (item) => (item.id === 'p0' ? header(20000, 20000) : header(64, 64)) });
    await settle();
    const thumbs = target.querySelectorAll('.gallery-thumb');
    expect(thumbs[0].querySelector('img')).toBe(null);
    expect(thumbs[0].textContent.trim()).toBe('p0.png');
    expect(thumbs[1].querySelector('img')).not.toBe(null);
    expect(URL.createObjectURL).toHaveBeenCalledTimes(1);
  });

  it('shows a failed image by name, and no photos without items', async () => {
    open(items(2), { load: async () => Promise.reject(new Error('gone')) });
    await settle();
    expect(target.querySelector('.gallery-stage').textContent.trim()).toBe('Could not open p0.png.');
    unmount(component);
    open([]);
    await settle();
    expect(target.querySelector('.gallery-stage').textContent.trim()).toBe('No photos here.');
    expect(counter()).toBe('0 / 0');
  });
});
