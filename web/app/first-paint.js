// Waiting for a window's first paint, for work that must not hold it back.

/**
 * Resolves once the page has painted: its first contentful paint, or the end of the next frame,
 * whichever comes first. A page that does not paint (a window not shown) goes on after `bound` ms.
 */
export function afterFirstPaint(bound = 100) {
  return new Promise((resolve) => {
    let observer = null;
    let frame = 0;
    const timer = setTimeout(done, bound);
    function done() {
      clearTimeout(timer);
      cancelAnimationFrame(frame);
      observer?.disconnect();
      resolve();
    }
    // A frame's callbacks run before its paint, a timer set there after it.
    frame = requestAnimationFrame(() => setTimeout(done));
    if (globalThis.PerformanceObserver?.supportedEntryTypes?.includes('paint')) {
      observer = new PerformanceObserver((list) => {
        if (list.getEntriesByName('first-contentful-paint').length > 0) done();
      });
      observer.observe({ type: 'paint', buffered: true });
    }
  });
}
