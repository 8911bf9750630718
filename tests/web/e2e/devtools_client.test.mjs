// The inspector client bounds every call into a page: a page that never answers, or an
// inspector that drops the connection, fails the call that waited, naming it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { Page } from './devtools_client.mjs';

// A server text frame (unmasked, short payload).
const frame = (text) => {
  const body = Buffer.from(text);
  return Buffer.concat([Buffer.from([0x81, 126, body.length >> 8, body.length & 0xff]), body]);
};

// An inspector that names its page target and then answers nothing; `onData` sees what the
// client sends on each socket.
async function silentInspector(onData = () => {}) {
  const server = createServer();
  const sockets = new Set();
  server.on('upgrade', (req, sock) => {
    sockets.add(sock);
    const accept = createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
      .digest('base64');
    sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    sock.write(frame(JSON.stringify({ method: 'Target.targetCreated', params: { targetInfo: { type: 'page', targetId: 'page-1' } } })));
    sock.on('data', () => onData(sock));
    sock.on('error', () => {});
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

test('a page that never answers fails the call, naming it', { timeout: 20000 }, async () => {
  const inspector = await silentInspector();
  const page = await Page.open(inspector.port, '/socket/1', { callTimeoutMs: 300 });
  try {
    await assert.rejects(page.evaluate('return  document.title'), /^Error: the page script `return document.title`: no answer from the page in 0.3 s$/);
    await assert.rejects(page.call('Page.snapshotRect', {}, 'the window snapshot'), /the window snapshot: no answer/);
    assert.equal(page.pending.size, 0);
  } finally {
    page.close();
    await inspector.close();
  }
});

test('a connection the inspector drops fails the calls waiting on it', { timeout: 20000 }, async () => {
  const inspector = await silentInspector((sock) => sock.destroy());
  const page = await Page.open(inspector.port, '/socket/1', { callTimeoutMs: 15000 });
  try {
    await assert.rejects(page.evaluate('return 1'), /the inspector connection closed/);
    assert.equal(page.pending.size, 0);
  } finally {
    page.close();
    await inspector.close();
  }
});
