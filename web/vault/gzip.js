// Compression of a vault file's content (one gzip member), both ways through the platform's
// streams, each given the whole content as one chunk: a blob's stream hands it over in small
// pieces, each a round trip to the compressor or decompressor, which in the web view made a
// decompression several times slower. In one chunk the web view's decompressor takes 30-50 ms
// for the 9 MB content of a 2,000-entry vault, where fflate's inflate in script took 120-250 ms.
// The decompressor checks the member's trailer (its length and CRC-32) as any gzip reader does,
// and refuses what follows the member. What comes out is read from the stream's own reader: the
// web view's decompressor hands out the whole content as one chunk, which is answered as it is,
// where collecting it in a response (and copying it out again) took about as long as the
// decompression itself.

async function through(bytes, stream) {
  const writer = stream.writable.getWriter();
  // A failure of the writing side also fails the reading side, where it is answered.
  writer.write(bytes).catch(() => {});
  writer.close().catch(() => {});
  const reader = stream.readable.getReader();
  const parts = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    size += value.byteLength;
  }
  if (parts.length === 1) return parts[0];
  const out = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.byteLength;
  }
  return out;
}

/** Whether this platform has the streams. */
export const hasGzipStreams = typeof CompressionStream === 'function' && typeof DecompressionStream === 'function';

/** The bytes as one gzip member. */
export const gzipBytes = (bytes) => through(bytes, new CompressionStream('gzip'));

/** The bytes a single gzip member holds; any damage (its trailer's length and CRC-32 included) throws. */
export const gunzipBytes = (bytes) => through(bytes, new DecompressionStream('gzip'));

/** Whether two byte arrays hold the same bytes. */
export function sameBytes(a, b) {
  if (a.byteLength !== b.byteLength) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** The bytes as one gzip member, decompressed again to check that it gives them back (else it throws). */
export async function gzipChecked(content) {
  const member = await gzipBytes(content);
  const back = await gunzipBytes(member);
  const same = sameBytes(back, content);
  back.fill(0);
  if (!same) throw new Error('the compressed content does not give it back');
  return member;
}

/** A compressing and a checking worker joined by a port, or none where they cannot be had. */
function startWorkers() {
  let workers = [];
  try {
    if (hasGzipStreams && typeof Worker === 'function' && typeof MessageChannel === 'function') {
      const url = new URL('./gzip-worker.js', import.meta.url);
      workers = [new Worker(url, { type: 'module' }), new Worker(url, { type: 'module' })];
      const { port1, port2 } = new MessageChannel();
      workers[0].postMessage({ compress: port1 }, [port1]);
      workers[1].postMessage({ check: port2 }, [port2]);
    }
  } catch {
    for (const w of workers) w.terminate();
    workers = [];
  }
  return workers;
}

// The workers waiting for the next save: a worker takes a while to start (its script is loaded
// and compiled on its thread), and one that has served a save serves the next faster.
let idle = null;

/** Starts the workers of the next save ahead of it, when none are waiting. */
export function prepareCompression() {
  if (idle === null) idle = startWorkers();
}

/**
 * A compression fed while the content is still being written, so that it runs beside the
 * writing: pieces go to a worker, which compresses them in order on its own thread, and on to a
 * second one, which decompresses what the first made as it comes and compares it with them.
 * `push` hands over a copy of a piece; where `takes` is true the pieces need not be kept, and
 * `give` hands over a piece the workers take whole (its buffer is not used again here).
 * `finish(content)` answers {member, checked}: the member of all the pieces, which together are
 * `content`, and the check that it gives them back, which fails if it does not (it ends a little
 * after the member). Where no workers can be had (`takes` is false, and pieces are not wanted),
 * after `abandon` (the pieces will not make up the content), or should the compressing worker
 * fail, `finish` compresses `content` here and checks it before it answers (gzipChecked), or
 * answers null when it was given none. `cancel` ends the workers when nothing is finished.
 * Workers that served a save whole wait for the next.
 */
export function gzipInPieces() {
  let workers = idle ?? startWorkers();
  idle = null;
  const answers = workers.map(
    (w) =>
      new Promise((resolve) => {
        w.onmessage = ({ data }) => resolve(data);
        w.onerror = () => resolve({ error: 'the compression worker failed' });
      }),
  );
  let whole = workers.length === 0;
  const end = () => {
    for (const w of workers) w.terminate();
    workers = [];
  };
  const give = (piece) => {
    if (!whole) workers[0].postMessage({ piece }, [piece.buffer]);
  };
  return {
    takes: !whole,
    push: (bytes) => give(bytes.slice()),
    give,
    abandon() {
      whole = true;
      end();
    },
    cancel: end,
    async finish(content) {
      if (!whole) {
        whole = true;
        workers[0].postMessage({ end: true });
        const { bytes } = await answers[0];
        if (bytes) {
          // The check of the member ends a moment after it: it is answered beside it.
          const checked = answers[1].then(({ same }) => {
            if (same === true && idle === null) {
              for (const w of workers) w.onmessage = w.onerror = null;
              idle = workers;
              workers = [];
            }
            end();
            if (same !== true) throw new Error(same === false ? 'the compressed content does not give it back' : 'the compressed content could not be checked');
          });
          checked.catch(() => {});
          return { member: new Uint8Array(bytes), checked };
        }
      }
      end();
      return content ? { member: await gzipChecked(content), checked: Promise.resolve() } : null;
    },
  };
}
