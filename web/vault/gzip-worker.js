// Compresses a vault file's content handed over in pieces while the page is still writing it,
// and checks that the member gives the content back (gzipInPieces in gzip.js). Two of these run
// side by side, joined by a message port given in their first message, and serve one save after
// the other (a worker that has served a save runs the next one faster):
// - {compress: port}: takes {piece} messages, then {end}; compresses the pieces in order, hands
//   each piece on to the port as it comes, and the compressed bytes as they come, then {end};
//   answers {bytes} (the member) or {error}.
// - {check: port}: decompresses the compressed bytes from the port as they come and compares
//   them with the pieces from the port, in order; answers {same} once the member has ended, and
//   zeroes the pieces.

// This worker's own scope (the type check knows only a window's).
const scope = /** @type {any} */ (self);

/** One save's compression: `piece(bytes)` in order, then `end()`, which resolves the member. */
function compression(port) {
  const stream = new CompressionStream('gzip');
  const writer = stream.writable.getWriter();
  const reader = stream.readable.getReader();
  const made = (async () => {
    const chunks = [];
    let size = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      size += value.length;
      port.postMessage({ packed: value.slice() });
    }
    const member = new Uint8Array(size);
    let at = 0;
    for (const c of chunks) {
      member.set(c, at);
      at += c.length;
    }
    return member;
  })();
  // The check hears of the end whatever happens to the compression.
  const ended = made.finally(() => port.postMessage({ end: true }));
  ended.catch(() => {});
  // The compressor is given copies, which it may hold until it ends (a platform's stream may
  // still be reading a chunk once its write has resolved); they are zeroed then.
  const copies = [];
  let writing = Promise.resolve();
  return {
    piece(piece) {
      const copy = piece.slice();
      copies.push(copy);
      port.postMessage({ piece }, [piece.buffer]);
      writing = writing.then(() => writer.write(copy));
      writing.catch(() => {});
    },
    end: () =>
      writing
        .then(() => writer.close())
        .then(() => ended)
        .finally(() => {
          for (const c of copies) c.fill(0);
        }),
  };
}

function compressor(port) {
  let job = null;
  scope.onmessage = ({ data }) => {
    if (data?.piece) {
      job ??= compression(port);
      job.piece(data.piece);
      return;
    }
    const done = (job ?? compression(port)).end();
    job = null;
    done.then(
      (member) => scope.postMessage({ bytes: member.buffer }, [member.buffer]),
      (e) => scope.postMessage({ error: String(e?.message ?? e) }),
    );
  };
}

/** One save's check: `piece`, `packed` and `end` as they come from the port; `same` resolves. */
function comparison() {
  const held = [];
  let waiting = null;
  // Every piece comes before the end of the compressed bytes.
  let ended = false;
  const inflate = new DecompressionStream('gzip');
  const writer = inflate.writable.getWriter();
  let fed = Promise.resolve();
  const feed = (step) => {
    fed = fed.then(step);
    fed.catch(() => {});
  };
  /** Piece `i` once it has come; undefined when there is none. */
  const pieceAt = async (i) => {
    while (held[i] === undefined && !ended) await new Promise((resolve) => (waiting = resolve));
    return held[i];
  };
  const same = (async () => {
    const reader = inflate.readable.getReader();
    let piece = 0;
    let at = 0;
    let equal = true;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      for (let i = 0; equal && i < value.length; ) {
        const p = await pieceAt(piece);
        if (p === undefined) {
          equal = false;
          break;
        }
        const n = Math.min(value.length - i, p.length - at);
        for (let j = 0; j < n; j++) {
          if (value[i + j] !== p[at + j]) {
            equal = false;
            break;
          }
        }
        i += n;
        at += n;
        if (at === p.length) {
          piece++;
          at = 0;
        }
      }
      value.fill(0);
    }
    return equal && at === 0 && piece === held.length;
  })().then(
    (equal) => equal,
    () => false,
  );
  return {
    piece(p) {
      held.push(p);
      waiting?.();
    },
    packed: (bytes) => feed(() => writer.write(bytes)),
    end() {
      ended = true;
      waiting?.();
      feed(() => writer.close());
      return same.finally(() => {
        for (const p of held) p.fill(0);
      });
    },
  };
}

function checker(port) {
  let job = null;
  port.onmessage = ({ data }) => {
    job ??= comparison();
    if (data.piece) job.piece(data.piece);
    else if (data.packed) job.packed(data.packed);
    else if (data.end) {
      job.end().then((same) => scope.postMessage({ same }));
      job = null;
    }
  };
}

scope.onmessage = ({ data }) => {
  if (data?.compress) compressor(data.compress);
  else if (data?.check) checker(data.check);
};
