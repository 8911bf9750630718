// Compresses a vault file's content handed over in pieces while the page is still writing it
// (gzipInPieces in gzip.js): {piece} messages, then {end}; answers {bytes} (one gzip member) or
// {error}. The pieces it held are zeroed once the member is made.

const stream = new CompressionStream('gzip');
const writer = stream.writable.getWriter();
const member = new Response(stream.readable).arrayBuffer();
member.catch(() => {});
const held = [];
// This worker's own scope (the type check knows only a window's).
const scope = /** @type {any} */ (self);

scope.onmessage = ({ data }) => {
  if (data?.piece) {
    held.push(data.piece);
    writer.write(data.piece).catch(() => {});
    return;
  }
  writer.close().catch(() => {});
  member.then(
    (bytes) => {
      for (const p of held) p.fill(0);
      scope.postMessage({ bytes }, [bytes]);
    },
    (e) => {
      for (const p of held) p.fill(0);
      scope.postMessage({ error: String(e?.message ?? e) });
    },
  );
};
