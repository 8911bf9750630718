import { describe, it, expect } from 'vitest';
import { createRequestShim, headerPairs } from '../../app/shim.js';
import { base64ToBytes } from '../../app/base64.js';

function harness(reply = { status: 200, headers: [], body: '' }) {
  const sent = [];
  const state = { online: true };
  let answer = reply;
  const shim = createRequestShim({
    invoke: async (cmd, args) => {
      sent.push([cmd, args]);
      if (typeof answer === 'function') return answer(cmd, args);
      if (answer instanceof Promise || typeof answer === 'string') throw answer;
      return answer;
    },
    onOnline: () => (state.online = true),
    onOffline: () => (state.online = false),
  });
  return { shim, sent, state, setReply: (r) => (answer = r) };
}

describe('request shim', () => {
  it('sends a form as a multipart request with defaults for nameless, typeless files', async () => {
    const { shim, sent } = harness();
    const form = new FormData();
    form.append('folderId', 'f1');
    form.append('file', new Blob([new Uint8Array([1, 2, 3])]), '');
    form.append('named', new File(['hi'], 'a.txt', { type: 'text/plain' }));
    await shim('https://svc/api/files', {
      body: form,
      headers: { 'Content-Type': 'multipart/form-data', 'X-CSRF-Token': 't' },
    });
    const [[cmd, { req }]] = sent;
    expect(cmd).toBe('http_request_multipart');
    expect(req.method).toBe('POST');
    expect(req.headers).toEqual([['X-CSRF-Token', 't']]);
    expect(req.fields).toEqual([['folderId', 'f1']]);
    expect(req.files).toHaveLength(2);
    expect(req.files[0]).toMatchObject({ name: 'file', filename: 'blob', mime: 'application/octet-stream' });
    expect([...base64ToBytes(req.files[0].dataB64)]).toEqual([1, 2, 3]);
    expect(req.files[1]).toMatchObject({ name: 'named', filename: 'a.txt', mime: 'text/plain' });
  });

  it('keeps a content-type header on a plain request and sends text and binary bodies', async () => {
    const { shim, sent } = harness();
    await shim('https://svc/api/x', {
      method: 'PUT',
      headers: [['content-type', 'application/json']],
      body: '{"a":1}',
    });
    await shim('https://svc/api/y', { method: 'POST', body: new Uint8Array([255, 0]) });
    await shim('https://svc/api/z', { method: 'POST', body: new Blob([new Uint8Array([7])]) });
    await shim('https://svc/api/w');
    const reqs = sent.map(([cmd, a]) => (expect(cmd).toBe('http_request'), a.req));
    expect(reqs[0]).toEqual({
      method: 'PUT',
      url: 'https://svc/api/x',
      headers: [['content-type', 'application/json']],
      body: '{"a":1}',
    });
    expect(reqs[1].bodyB64).toBe('/wA=');
    expect(reqs[1].body).toBeUndefined();
    expect(reqs[2].bodyB64).toBe('Bw==');
    expect(reqs[3]).toEqual({ method: 'GET', url: 'https://svc/api/w', headers: [] });
  });

  it('reads headers given as a Headers object, as pairs or as a plain object', () => {
    const h = new Headers();
    h.append('X-A', '1');
    expect(headerPairs(h).map(([n, v]) => [n.toLowerCase(), v])).toEqual([['x-a', '1']]);
    expect(headerPairs([['X-B', '2']])).toEqual([['X-B', '2']]);
    expect(headerPairs({ 'X-C': '3' })).toEqual([['X-C', '3']]);
    expect(headerPairs(undefined)).toEqual([]);
  });

  it.each([
    [204, 'ignored', ''],
    [205, 'ignored', ''],
    [304, 'ignored', ''],
    [200, '', ''],
    [404, '{"error":"not_found"}', '{"error":"not_found"}'],
  ])('a %i reply gives a response whose body reads %j', async (status, body, text) => {
    const { shim } = harness({ status, headers: [['x-n', '1']], body });
    const r = await shim('https://svc/api/x');
    expect(r.status).toBe(status);
    expect(await r.text()).toBe(text);
    expect(r.headers.get('x-n')).toBe('1');
  });

  it('skips reply headers the web view refuses', async () => {
    const { shim } = harness({ status: 200, headers: [['bad header', 'x'], ['ok', 'y']], body: 'b' });
    const r = await shim('https://svc/api/x');
    expect(r.headers.get('ok')).toBe('y');
  });

  it('turns the window offline only when the command fails', async () => {
    const { shim, state, setReply } = harness({ status: 401, headers: [], body: '' });
    await shim('https://svc/api/a');
    expect(state.online).toBe(true);
    setReply({ status: 500, headers: [], body: '' });
    await shim('https://svc/api/a');
    expect(state.online).toBe(true);

    setReply('Could not reach Quillmere. Check your connection and try again.');
    const reason = await shim('https://svc/api/a').catch((e) => e);
    expect(reason).toBe('Could not reach Quillmere. Check your connection and try again.');
    expect(state.online).toBe(false);

    setReply({ status: 503, headers: [], body: '' });
    await shim('https://svc/api/a');
    expect(state.online).toBe(true);
  });
});
