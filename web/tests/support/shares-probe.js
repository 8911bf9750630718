// Two users' real back ends for the interface's tests: the fake service as its own process and
// one command-probe per user (the application's commands without a window), each with its own
// home. A probe is a transport for setTransport(); signIn() signs a user in as the sign-in
// screen does and opens the user's store. Used only when QM_COMMAND_PROBE and QM_FAKE_SERVICE
// name the programs.

import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, readFile, rm } from 'node:fs/promises';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const PROBE = process.env.QM_COMMAND_PROBE;
export const FAKE = process.env.QM_FAKE_SERVICE;
const SERVICE = 'https://app.quillmere.com';

async function until(fn, what, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export async function startWorld() {
  const home = await mkdtemp(join(tmpdir(), 'qm-shares-'));
  const state = join(home, 'service');
  await mkdir(state);
  const portFile = join(state, 'port');
  const caFile = join(state, 'ca.pem');
  const child = spawn(FAKE, ['--state', state, '--port-file', portFile, '--ca-out', caFile, '--seed', 'demo'], { stdio: 'ignore' });
  const port = await until(async () => Number((await readFile(portFile, 'utf8').catch(() => '')).trim()) || null, 'the fake service');
  const ca = await readFile(caFile, 'utf8');
  const probes = [];
  const world = {
    home,
    call: (method, path, body) =>
      new Promise((resolve, reject) => {
        const req = request(
          { host: '127.0.0.1', port, path, method, ca, servername: 'localhost', timeout: 10000, headers: body ? { 'Content-Type': 'application/json' } : {} },
          (res) => {
            let text = '';
            res.on('data', (d) => (text += d));
            res.on('end', () => resolve({ status: res.statusCode, body: text }));
          },
        );
        req.on('error', reject);
        req.end(body ? JSON.stringify(body) : undefined);
      }),
    /** A probe for one user, with its own home. */
    probe(name) {
      const dir = join(home, name);
      const p = spawn(PROBE, [], {
        env: { ...process.env, HOME: dir, XDG_DATA_HOME: join(dir, 'data'), XDG_STATE_HOME: join(dir, 'state'), XDG_CONFIG_HOME: join(dir, 'config'), XDG_CACHE_HOME: join(dir, 'cache'), QM_SERVICE_URL: `https://127.0.0.1:${port}`, QM_TEST_CA: caFile },
        stdio: ['pipe', 'pipe', 'ignore'],
      });
      probes.push(p);
      let next = 1;
      const waiting = new Map();
      createInterface({ input: p.stdout }).on('line', (line) => {
        let m;
        try {
          m = JSON.parse(line);
        } catch {
          return;
        }
        const w = waiting.get(m.id);
        if (!w) return;
        waiting.delete(m.id);
        if ('err' in m) w.reject(m.err);
        else w.resolve('ok_b64' in m ? m.ok_b64 : m.ok);
      });
      const host = {
        label: 'main',
        invoke(cmd, args = {}) {
          if (cmd.startsWith('plugin:')) return Promise.resolve(null);
          const id = next++;
          return new Promise((resolve, reject) => {
            waiting.set(id, { resolve, reject });
            p.stdin.write(JSON.stringify({ cmd, args, id }) + '\n');
          });
        },
        setEventSink() {},
      };
      return host;
    },
    async signIn(host, username, passphrase = 'quillmere-demo') {
      const http = async (method, path, body, token) => {
        const headers = [['Content-Type', 'application/json']];
        if (token) headers.push(['X-CSRF-Token', token]);
        const r = await host.invoke('http_request', { req: { method, url: SERVICE + path, headers, body: body ? JSON.stringify(body) : undefined } });
        return JSON.parse(r.body || 'null');
      };
      let tokens = await http('GET', '/api/auth/csrf-token');
      await http('POST', '/api/auth/request-code', { username }, tokens.authenticate);
      const code = JSON.parse((await world.call('GET', `/__test/codes?username=${username}`)).body).code;
      const verified = await http('POST', '/api/auth/verify', { username, code }, tokens.authenticate);
      await host.invoke('crypto_unlock', { blob: verified.encryptedPrivateKeyArmored, passphrase });
      await host.invoke('store_open', { username });
      return http('GET', '/api/auth/me');
    },
    async stop() {
      for (const p of probes) p.stdin.end();
      child.kill('SIGTERM');
      await new Promise((r) => setTimeout(r, 300));
      await rm(home, { recursive: true, force: true });
    },
  };
  return world;
}
