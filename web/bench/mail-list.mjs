// Measures the mail list on a large folder in a real web view (WebKitGTK's MiniBrowser): how
// long a 20,000-message folder takes from selecting it to the first frame that shows it, and the
// work per frame while scrolling (p50, p95, max; its script and layout parts), with the frame
// interval beside that of the same web view scrolling a plain box of the list's size (what the
// web view's own painting and compositing cost a frame, whatever the page). The web view paints
// with the renderer the application would pick on this machine. The scrolling runs a fixed
// number of frames spread from the top to the bottom, so a folder of 50,000 takes about as long
// as one of 20,000; a run fails only when the page gives no sign of life for two minutes.
//
//   xvfb-run -a -s "-screen 0 1280x900x24" node web/bench/mail-list.mjs [rows] [runs]
//
// Builds the measuring page (bench/mail-list/) with the interface's own build settings, serves
// it on 127.0.0.1 and prints one JSON line per run. The back end's own time for the listing is
// measured by bench/local_data_mail.

import { createServer } from 'node:http';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, extname, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildPage } from './build-page.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const rows = Number(process.argv[2] ?? 20000);
const runs = Number(process.argv[3] ?? 3);
const browser = process.env.QM_MINIBROWSER ?? '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
if (!existsSync(browser)) {
  console.error(`no web view to measure in (${browser}); set QM_MINIBROWSER`);
  process.exit(2);
}

// The renderer the application picks (src/platform/webview/gtk/app.cpp): without a GPU's render
// node the web view paints through shared memory, as its DMA-BUF renderer would draw every frame
// with software GL; a choice made in the environment stays.
const renderNode = existsSync('/dev/dri') && readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));
const renderer = {};
if (process.env.WEBKIT_DISABLE_DMABUF_RENDERER == null && !renderNode) renderer.WEBKIT_DISABLE_DMABUF_RENDERER = '1';
const chosen = process.env.WEBKIT_DISABLE_DMABUF_RENDERER ?? renderer.WEBKIT_DISABLE_DMABUF_RENDERER;
const rendererName = chosen && chosen !== '0' ? 'shared memory' : 'DMA-BUF';

const out = mkdtempSync(join(tmpdir(), 'qm-mail-bench-'));
await buildPage(join(here, 'mail-list'), out);

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.woff': 'font/woff' };
let pending = null;
let lastSign = Date.now();
// The processor time of the web view's processes (the browser and its web process, all their
// threads) at the page's marks: what a frame costs the machine, which a busy machine's queueing
// does not inflate as it does the frame interval.
let browserPid = 0;
let marks = {};
const ticksMs = 1000 / Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim() || 100);
function treeCpuMs(root) {
  const stats = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      const text = readFileSync(`/proc/${name}/stat`, 'utf8');
      const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
      stats.set(Number(name), { ppid: Number(f[1]), cpu: Number(f[11]) + Number(f[12]) });
    } catch {
      // gone meanwhile
    }
  }
  let sum = 0;
  const walk = (pid) => {
    sum += stats.get(pid)?.cpu ?? 0;
    for (const [child, s] of stats) if (s.ppid === pid) walk(child);
  };
  walk(root);
  return sum * ticksMs;
}
const server = createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/alive') {
    lastSign = Date.now();
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      if (browserPid) marks[body] = treeCpuMs(browserPid);
      res.end('ok');
    });
    return;
  }
  if (req.method === 'POST' && req.url === '/result') {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      res.end('ok');
      pending?.(JSON.parse(body));
    });
    return;
  }
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
  const file = join(out, path === '/' ? 'index.html' : path);
  if (!file.startsWith(out) || !existsSync(file)) {
    res.statusCode = 404;
    res.end();
    return;
  }
  res.setHeader('Content-Type', types[extname(file)] ?? 'application/octet-stream');
  // Served isolated from other origins: only then does the web view's clock (performance.now)
  // read finer than whole milliseconds, and a frame's parts are a few milliseconds each.
  res.setHeader('Cross-Origin-Opener-Policy', 'same-origin');
  res.setHeader('Cross-Origin-Embedder-Policy', 'require-corp');
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const step = Number(process.env.QM_BENCH_STEP ?? 600);
const STALL_MS = 120_000;
const url = `http://127.0.0.1:${server.address().port}/index.html?rows=${rows}&step=${step}`;

const results = [];
try {
  for (let i = 0; i < runs; i++) {
    const home = mkdtempSync(join(tmpdir(), 'qm-mail-bench-home-'));
    const child = spawn(browser, ['--full-screen', url], {
      env: { ...process.env, ...renderer, HOME: home, XDG_CACHE_HOME: join(home, 'c'), XDG_DATA_HOME: join(home, 'd') },
      stdio: 'ignore',
    });
    // A run takes as long as it needs while the page shows signs of life; one silent for
    // STALL_MS (no page, a hung web process) fails.
    lastSign = Date.now();
    browserPid = child.pid;
    marks = {};
    let watch;
    const result = await Promise.race([
      new Promise((r) => (pending = r)),
      new Promise((r) => {
        watch = setInterval(() => {
          if (Date.now() - lastSign > STALL_MS) r({ error: `no sign of life for ${STALL_MS / 1000} s` });
        }, 1000);
      }),
    ]);
    clearInterval(watch);
    browserPid = 0;
    const per = (from, to, frames) =>
      marks[from] != null && marks[to] != null && frames ? Math.round(((marks[to] - marks[from]) / frames) * 100) / 100 : null;
    if (!result.error) {
      result.cpuPerFrameMs = per('scroll-start', 'scroll-end', result.frames);
      result.bareCpuPerFrameMs = per('bare-start', 'bare-end', result.bareFrames);
    }
    child.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 300));
    rmSync(home, { recursive: true, force: true });
    console.log(JSON.stringify(result));
    if (result.error) process.exitCode = 1;
    else results.push(result);
  }
} finally {
  server.close();
  rmSync(out, { recursive: true, force: true });
}
if (results.length) {
  const worst = (k) => Math.max(...results.map((r) => r[k]));
  console.log(
    `rows=${rows} runs=${results.length} open worst ${worst('openMs')} ms (target < 500), ` +
      `scroll work p95 worst ${worst('workP95Ms')} ms (goal < 8; script ${worst('scriptP95Ms')}, layout ${worst('layoutP95Ms')}), ` +
      `frame interval p50 worst ${worst('intervalP50Ms')} ms, p95 worst ${worst('intervalP95Ms')} ms (goal <= 20; ` +
      `the same web view scrolling a plain box: p50 ${worst('bareIntervalP50Ms')}, p95 ${worst('bareIntervalP95Ms')}); ` +
      `processor time per frame worst ${worst('cpuPerFrameMs')} ms (the plain box: ${worst('bareCpuPerFrameMs')}); ` +
      `renderer ${rendererName}, load ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`,
  );
}
