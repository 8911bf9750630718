// Drives the application through WebKit's remote inspector (its HTTP server on loopback, which
// the application's web views join when developer extras are on): lists the windows, evaluates
// scripts in a window's page and takes its snapshot. Offers the same calls as the WebDriver
// session in webdriver.mjs, so one test file serves both.

import { spawn } from 'node:child_process';
import { connect } from 'node:net';
import { randomBytes } from 'node:crypto';
import { freePort, waitFor } from './webdriver.mjs';

/**
 * How long one call into a page may take before the test fails: a page that never answers (a
 * hung script, a web process gone) must fail the test that asked, naming the call, rather than
 * hold the run until CI gives up. A loaded machine answers well within it.
 */
export const CALL_TIMEOUT_MS = 60000;

// A minimal WebSocket client (text frames, client masking, no extensions).
class Socket {
  static open(host, port, path, { timeoutMs = CALL_TIMEOUT_MS } = {}) {
    return new Promise((resolve, reject) => {
      const sock = connect(port, host);
      const key = randomBytes(16).toString('base64');
      let buf = Buffer.alloc(0);
      let upgraded = false;
      const ws = new Socket(sock);
      const timer = setTimeout(() => {
        sock.destroy();
        reject(new Error(`the inspector did not open ${path} in ${timeoutMs / 1000} s`));
      }, timeoutMs);
      sock.once('error', (e) => {
        clearTimeout(timer);
        reject(e);
      });
      sock.on('connect', () => {
        sock.write(
          `GET ${path} HTTP/1.1\r\nHost: ${host}:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
            `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
        );
      });
      sock.on('data', (chunk) => {
        buf = Buffer.concat([buf, chunk]);
        if (!upgraded) {
          const end = buf.indexOf('\r\n\r\n');
          if (end < 0) return;
          const head = buf.subarray(0, end).toString();
          clearTimeout(timer);
          if (!/^HTTP\/1\.1 101/.test(head)) return reject(new Error(`no upgrade: ${head.split('\r\n')[0]}`));
          upgraded = true;
          buf = buf.subarray(end + 4);
          resolve(ws);
        }
        buf = ws.#frames(buf);
      });
      sock.on('close', () => {
        clearTimeout(timer);
        reject(new Error(`the inspector closed ${path} before it opened`));
        ws.onclose?.();
      });
    });
  }

  #handler = null;
  #early = [];

  constructor(sock) {
    this.sock = sock;
    this.onclose = null;
    this.parts = [];
  }

  // The server speaks first: its first message (the page's Target.targetCreated) often comes in
  // the same read as the upgrade's answer, before anyone could listen. Messages are kept until
  // a handler is set, which then gets them in order.
  set onmessage(fn) {
    this.#handler = fn;
    if (fn) for (const text of this.#early.splice(0)) fn(text);
  }

  get onmessage() {
    return this.#handler;
  }

  #frames(buf) {
    for (;;) {
      if (buf.length < 2) return buf;
      const fin = (buf[0] & 0x80) !== 0;
      const op = buf[0] & 0x0f;
      let len = buf[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        if (buf.length < 4) return buf;
        len = buf.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (buf.length < 10) return buf;
        len = Number(buf.readBigUInt64BE(2));
        off = 10;
      }
      if (buf.length < off + len) return buf;
      const payload = buf.subarray(off, off + len);
      buf = buf.subarray(off + len);
      if (op === 0x8) {
        this.sock.end();
        continue;
      }
      if (op === 0x9) {
        this.#send(0xa, payload);
        continue;
      }
      if (op === 0x1 || op === 0x0) {
        this.parts.push(Buffer.from(payload));
        if (fin) {
          const text = Buffer.concat(this.parts).toString('utf8');
          this.parts = [];
          if (this.#handler) this.#handler(text);
          else this.#early.push(text);
        }
      }
    }
  }

  #send(op, payload) {
    const mask = randomBytes(4);
    const len = payload.length;
    const head = len < 126 ? Buffer.from([0x80 | op, 0x80 | len]) : len < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
    if (len >= 126 && len < 65536) {
      head[0] = 0x80 | op;
      head[1] = 0x80 | 126;
      head.writeUInt16BE(len, 2);
    } else if (len >= 65536) {
      head[0] = 0x80 | op;
      head[1] = 0x80 | 127;
      head.writeBigUInt64BE(BigInt(len), 2);
    }
    const body = Buffer.from(payload);
    for (let i = 0; i < body.length; i++) body[i] ^= mask[i & 3];
    this.sock.write(Buffer.concat([head, mask, body]));
  }

  send(text) {
    this.#send(0x1, Buffer.from(text, 'utf8'));
  }

  close() {
    this.sock.destroy();
  }
}

// One inspected page: the page target behind the socket, and its protocol calls, each bounded
// by `callTimeoutMs`.
export class Page {
  // The inspector names the page's target as soon as the front end is connected.
  static async open(port, path, { timeoutMs = 30000, callTimeoutMs = CALL_TIMEOUT_MS } = {}) {
    const ws = await Socket.open('127.0.0.1', port, path, { timeoutMs: callTimeoutMs });
    const page = new Page(ws, callTimeoutMs);
    try {
      await waitFor(() => page.target, { timeoutMs, intervalMs: 50, what: 'the page target' });
      return page;
    } catch (e) {
      ws.close();
      throw e;
    }
  }

  constructor(ws, callTimeoutMs = CALL_TIMEOUT_MS) {
    this.ws = ws;
    this.callTimeoutMs = callTimeoutMs;
    this.next = 1;
    this.pending = new Map();
    this.target = null;
    ws.onmessage = (text) => this.#receive(JSON.parse(text));
    // A connection that ends fails every call still waiting on it.
    ws.onclose = () => {
      for (const [id, { reject }] of [...this.pending]) {
        this.pending.delete(id);
        reject(new Error('the inspector connection closed'));
      }
    };
  }

  #receive(m) {
    if (m.method === 'Target.targetCreated' && m.params?.targetInfo?.type === 'page') {
      this.target = m.params.targetInfo.targetId;
    } else if (m.method === 'Target.didCommitProvisionalTarget') {
      this.target = m.params.newTargetId;
    } else if (m.method === 'Target.dispatchMessageFromTarget') {
      this.#receive(JSON.parse(m.params.message));
    } else if (m.id && this.pending.has(m.id)) {
      const { resolve, reject } = this.pending.get(m.id);
      this.pending.delete(m.id);
      if (m.error) reject(new Error(m.error.message));
      else resolve(m.result);
    }
  }

  /** One protocol call; `what` names it in the failure when no answer comes in time. */
  call(method, params = {}, what = method) {
    const inner = this.next++;
    const outer = this.next++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(inner);
        this.pending.delete(outer);
        reject(new Error(`${what}: no answer from the page in ${this.callTimeoutMs / 1000} s`));
      }, this.callTimeoutMs);
      const settle = (fn) => (v) => {
        clearTimeout(timer);
        this.pending.delete(inner);
        this.pending.delete(outer);
        fn(v);
      };
      this.pending.set(inner, { resolve: settle(resolve), reject: settle(reject) });
      this.pending.set(outer, { resolve: () => {}, reject: settle(reject) });
      this.ws.send(
        JSON.stringify({
          id: outer,
          method: 'Target.sendMessageToTarget',
          params: { targetId: this.target, message: JSON.stringify({ id: inner, method, params }) },
        }),
      );
    });
  }

  /** Evaluates an expression (awaiting a promise it gives) and answers its JSON value. */
  async evaluate(expression) {
    const wrapped = `(async () => JSON.stringify(await (async () => { ${expression} })() ?? null))()`;
    const what = `the page script \`${expression.trim().replace(/\s+/g, ' ').slice(0, 120)}\``;
    const r = await this.call('Runtime.evaluate', { expression: wrapped, returnByValue: false }, what);
    if (r.wasThrown) throw new Error(`page threw: ${r.result?.description}`);
    const settled = await this.call(
      'Runtime.awaitPromise',
      { promiseObjectId: r.result.objectId, returnByValue: true },
      what,
    );
    if (settled.wasThrown) throw new Error(`page threw: ${settled.result?.description}`);
    return JSON.parse(settled.result.value);
  }

  close() {
    this.ws.close();
  }
}

/** The application started for inspection; the calls mirror the WebDriver session's. */
export class InspectedApp {
  static async start(binary, env, { args = [], timeoutMs = 90000 } = {}) {
    const port = await freePort();
    const startedAt = Date.now();
    const child = spawn(binary, args, {
      env: { ...env, QM_DEVTOOLS: '1', WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const app = new InspectedApp(child, port, startedAt, () => output);
    await waitFor(
      async () => {
        if (child.exitCode !== null) throw new Error(`application exited: ${output}`);
        return (await app.targets()).some((t) => t.url.startsWith('quillmere-app:'));
      },
      { timeoutMs, what: 'the main window' },
    );
    app.current = (await app.targets()).find((t) => t.url.startsWith('quillmere-app:')).path;
    return app;
  }

  constructor(child, port, startedAt, output) {
    this.child = child;
    this.port = port;
    this.startedAt = startedAt;
    this.output = output;
    this.pages = new Map();
    this.current = null;
  }

  /** The inspectable windows as {path, url}, in the order the inspector lists them. */
  async targets() {
    let html;
    try {
      html = await (await fetch(`http://127.0.0.1:${this.port}/`, { signal: AbortSignal.timeout(CALL_TIMEOUT_MS) })).text();
    } catch {
      return [];
    }
    const out = [];
    const re = /<div class="targeturl">([^<]*)<\/div>.*?'\/socket\/([^']+)'/g;
    for (let m; (m = re.exec(html)); ) out.push({ url: m[1], path: `/socket/${m[2]}` });
    return out;
  }

  async handles() {
    return (await this.targets()).map((t) => t.path);
  }

  async currentHandle() {
    if (!this.current) this.current = (await this.handles())[0];
    return this.current;
  }

  async switchTo(handle) {
    this.current = handle;
  }

  async #page() {
    const handle = await this.currentHandle();
    if (!this.pages.has(handle)) this.pages.set(handle, await Page.open(this.port, handle));
    return this.pages.get(handle);
  }

  /**
   * Drops the connections to the pages. A page whose web process ended keeps its inspector
   * target, but the target answers a new connection only once the old one is closed.
   */
  reconnect() {
    for (const p of this.pages.values()) p.close();
    this.pages.clear();
  }

  /** Runs a function body in the current window; its return value (or promise) is answered. */
  async run(body) {
    return (await this.#page()).evaluate(body);
  }

  /** A PNG snapshot of the current window's viewport. */
  async screenshot() {
    const page = await this.#page();
    const size = await page.evaluate('return [innerWidth, innerHeight]');
    const r = await page.call(
      'Page.snapshotRect',
      { x: 0, y: 0, width: size[0], height: size[1], coordinateSystem: 'Viewport' },
      'the window snapshot',
    );
    return Buffer.from(r.dataURL.replace(/^data:image\/png;base64,/, ''), 'base64');
  }

  /**
   * Quits the way a user does (closing the main window) and waits for the process to end; a
   * process that does not is killed, and waited for too, so its folders can be removed after.
   */
  async quit() {
    const exited = new Promise((r) => this.child.once('exit', r));
    try {
      if (this.child.exitCode !== null) return;
      const main = (await this.targets()).find((t) => t.url.startsWith('quillmere-app:') && !t.url.includes('#'));
      if (main) {
        this.current = main.path;
        const page = await this.#page();
        page.evaluate("window.__QM_HOST__.invoke('plugin:window|close'); return null").catch(() => {});
        await Promise.race([exited, new Promise((r) => setTimeout(r, 10000))]);
      }
    } finally {
      for (const p of this.pages.values()) p.close();
      this.pages.clear();
      if (this.child.exitCode === null) {
        this.child.kill('SIGTERM');
        await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
        if (this.child.exitCode === null && this.child.signalCode === null) {
          this.child.kill('SIGKILL');
          await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
        }
      }
    }
  }
}
