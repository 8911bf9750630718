// Compression of a vault file's content (one gzip member), both ways through the platform's
// streams, each given the whole content as one chunk: a blob's stream hands it over in small
// pieces, each a round trip to the compressor or decompressor, which in the web view made a
// decompression several times slower. In one chunk the web view's decompressor takes 30-50 ms
// for the 9 MB content of a 2,000-entry vault, where fflate's inflate in script took 120-250 ms.
// The decompressor checks the member's trailer (its length and CRC-32) as any gzip reader does,
// and refuses what follows the member.

async function through(bytes, stream) {
  const source = new ReadableStream({
    start(controller) {
      controller.enqueue(bytes);
      controller.close();
    },
  });
  return new Uint8Array(await new Response(source.pipeThrough(stream)).arrayBuffer());
}

/** Whether this platform has the streams. */
export const hasGzipStreams = typeof CompressionStream === 'function' && typeof DecompressionStream === 'function';

/** The bytes as one gzip member. */
export const gzipBytes = (bytes) => through(bytes, new CompressionStream('gzip'));

/** The bytes a single gzip member holds; any damage (its trailer's length and CRC-32 included) throws. */
export const gunzipBytes = (bytes) => through(bytes, new DecompressionStream('gzip'));

/**
 * A compression fed while the content is still being written, so that it runs beside the
 * writing: `push` hands a piece (copied at once) to a worker, which compresses the pieces in
 * order on its own thread; `finish(content)` answers the member of all the pieces, which
 * together are `content`. Where no worker can be had, after `abandon` (the pieces will not make
 * up the content), or should the worker fail, `finish` compresses `content` here in one chunk.
 * `cancel` ends the worker when nothing is finished.
 */
export function gzipInPieces() {
  let worker = null;
  try {
    if (hasGzipStreams && typeof Worker === 'function') worker = new Worker(new URL('./gzip-worker.js', import.meta.url), { type: 'module' });
  } catch {
    worker = null;
  }
  const answer = worker
    ? new Promise((resolve) => {
        worker.onmessage = ({ data }) => resolve(data);
        worker.onerror = () => resolve({ error: 'the compression worker failed' });
      })
    : null;
  let whole = worker === null;
  const end = () => {
    worker?.terminate();
    worker = null;
  };
  return {
    push(bytes) {
      if (whole) return;
      const piece = bytes.slice();
      worker.postMessage({ piece }, [piece.buffer]);
    },
    abandon() {
      whole = true;
      end();
    },
    cancel: end,
    async finish(content) {
      if (!whole) {
        worker.postMessage({ end: true });
        const { bytes } = await answer;
        end();
        if (bytes) return new Uint8Array(bytes);
      }
      end();
      return gzipBytes(content);
    },
  };
}
