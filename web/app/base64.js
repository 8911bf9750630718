// Standard Base64 (with "=" padding) for every byte value that crosses the command boundary.

const SLICE = 32768;

function toBytes(input) {
  if (input instanceof Uint8Array) return input;
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  if (Array.isArray(input)) return Uint8Array.from(input);
  throw new TypeError('bytes expected');
}

/** Bytes (Uint8Array, ArrayBuffer, any typed-array view or an array of 0-255) to Base64. */
export function bytesToBase64(input) {
  const bytes = toBytes(input);
  // The web view's own encoder gives the same text several times faster (3 ms against 18 for
  // the 700 KB of a large vault).
  const native = /** @type {{ toBase64?: () => string }} */ (/** @type {unknown} */ (bytes));
  if (typeof native.toBase64 === 'function') return native.toBase64();
  let binary = '';
  // Convert in slices so no intermediate string or argument list grows with the input.
  for (let i = 0; i < bytes.length; i += SLICE) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + SLICE));
  }
  return btoa(binary);
}

/** Base64 text to a byte array of the decoded length. Throws on text that is not Base64. */
export function base64ToBytes(text) {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

/** Decoded length of a Base64 text: floor(length * 3 / 4) minus the trailing "=" (0, 1 or 2). */
export function base64DecodedLength(text) {
  let pad = 0;
  if (text.endsWith('==')) pad = 2;
  else if (text.endsWith('=')) pad = 1;
  return Math.floor((text.length * 3) / 4) - pad;
}

/** A Blob's bytes in Base64. */
export async function blobToBase64(blob) {
  return bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
}

export function textToBase64(text) {
  return bytesToBase64(new TextEncoder().encode(text));
}
