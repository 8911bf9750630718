// The request shim: a fetch-compatible function whose requests the back end carries out through
// its proxy commands (http_request, http_request_multipart). The interface has no network access
// of its own.

import { bytesToBase64, blobToBase64 } from './base64.js';

/** Headers of a fetch init in any of its three forms, as [name, value] pairs. */
export function headerPairs(headers) {
  if (!headers) return [];
  if (typeof Headers !== 'undefined' && headers instanceof Headers) return [...headers.entries()];
  if (Array.isArray(headers)) return headers.map(([n, v]) => [String(n), String(v)]);
  if (typeof headers === 'object') return Object.entries(headers).map(([n, v]) => [n, String(v)]);
  return [];
}

function isBinaryBody(body) {
  return (
    (typeof Blob !== 'undefined' && body instanceof Blob) ||
    body instanceof ArrayBuffer ||
    ArrayBuffer.isView(body)
  );
}

async function bodyBase64(body) {
  if (typeof Blob !== 'undefined' && body instanceof Blob) return blobToBase64(body);
  return bytesToBase64(body);
}

async function multipartRequest(url, init) {
  const fields = [];
  const files = [];
  for (const [name, value] of init.body.entries()) {
    if (typeof value === 'string') {
      fields.push([name, value]);
    } else {
      files.push({
        name,
        filename: value.name || 'blob',
        mime: value.type || 'application/octet-stream',
        dataB64: await blobToBase64(value),
      });
    }
  }
  return {
    method: init.method || 'POST',
    url,
    headers: headerPairs(init.headers).filter(([n]) => n.toLowerCase() !== 'content-type'),
    fields,
    files,
  };
}

async function plainRequest(url, init) {
  const req = { method: init.method || 'GET', url, headers: headerPairs(init.headers) };
  const body = init.body;
  if (typeof body === 'string') req.body = body;
  else if (body != null && isBinaryBody(body)) req.bodyB64 = await bodyBase64(body);
  return req;
}

function responseFrom(reply) {
  const headers = new Headers();
  for (const pair of reply?.headers ?? []) {
    try {
      headers.append(pair[0], pair[1]);
    } catch {
      // A header the web view refuses to hold is left out.
    }
  }
  const status = reply?.status ?? 0;
  if (!Number.isInteger(status) || status < 200 || status > 599) {
    throw `unexpected HTTP status ${status}`;
  }
  const body = status === 204 || status === 205 || status === 304 ? null : (reply?.body ?? '');
  return new Response(body, { status, headers });
}

/**
 * Creates the shim. `invoke` is the command bridge; `onOnline` and `onOffline` are called when a
 * command returns or fails.
 */
export function createRequestShim({ invoke, onOnline = () => {}, onOffline = () => {} }) {
  return async function shimFetch(input, init = {}) {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    init = init ?? {};
    const isForm = typeof FormData !== 'undefined' && init.body instanceof FormData;
    const req = isForm ? await multipartRequest(url, init) : await plainRequest(url, init);
    let reply;
    try {
      reply = await invoke(isForm ? 'http_request_multipart' : 'http_request', { req });
    } catch (e) {
      onOffline();
      throw e;
    }
    onOnline();
    return responseFrom(reply);
  };
}
