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
