import { describe, it, expect, vi, afterEach } from 'vitest';
import { afterFirstPaint } from '../../app/first-paint.js';

afterEach(() => vi.unstubAllGlobals());

describe('afterFirstPaint', () => {
  it('goes on once the frame after the next one has begun', async () => {
    let frames = 0;
    vi.stubGlobal('requestAnimationFrame', (cb) => setTimeout(() => (frames++, cb(0))));
    await afterFirstPaint(60000);
    expect(frames).toBe(2);
  });

  it('goes on after its bound in a page that does not paint (a window not shown)', async () => {
    vi.stubGlobal('requestAnimationFrame', () => 1);
    const began = performance.now();
    await afterFirstPaint(30);
    expect(performance.now() - began).toBeGreaterThanOrEqual(25);
  });
});
