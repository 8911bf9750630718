// Waiting for a window's first frame to be on the screen, for work that must not hold it back.

/**
 * Resolves once the page's next frame has been painted and the one after it begun: the web view
 * starts a frame only once the one before is on the screen, so the first frame reaches the
 * screen before the caller's work takes the page's thread (and the host's, which shows the
 * frame and serves what the work asks for). A page that does not paint (a window not shown) goes
 * on after `bound` ms.
 */
export function afterFirstPaint(bound = 100) {
  return new Promise((resolve) => {
    let frame = 0;
    const timer = setTimeout(done, bound);
    function done() {
      clearTimeout(timer);
      cancelAnimationFrame(frame);
      resolve();
    }
    // A frame's callbacks run before its paint, a timer set there after it.
    frame = requestAnimationFrame(() => (frame = requestAnimationFrame(() => setTimeout(done))));
  });
}
