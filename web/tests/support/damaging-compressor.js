// A compressor that damages one byte in the middle of its first large chunk: installed in place
// of the platform's CompressionStream, it hands back the function that puts the real one back.
// Self-contained, so that a worker thread can run it from its source too.
export function installDamagingCompressor() {
  const Real = globalThis.CompressionStream;
  globalThis.CompressionStream = class {
    constructor(format) {
      const real = new Real(format);
      let damaged = false;
      this.writable = real.writable;
      this.readable = real.readable.pipeThrough(
        new TransformStream({
          transform(chunk, out) {
            if (!damaged && chunk.length > 32) {
              chunk = chunk.slice();
              chunk[chunk.length >> 1] ^= 0xff;
              damaged = true;
            }
            out.enqueue(chunk);
          },
        }),
      );
    }
  };
  return () => {
    globalThis.CompressionStream = Real;
  };
}
