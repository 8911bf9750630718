// Measures the time from starting the application to the first frame that shows the
// interface (the crimson logo of the start screen), under Xvfb, by polling screen grabs.
//
//   xvfb-run -a -s "-screen 0 1280x900x24" node web/bench/start-to-first-paint.mjs <app> [runs]
//
// Needs xwd (Debian x11-apps). Each run starts with fresh data folders.

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [app, runsArg] = process.argv.slice(2);
if (!app) {
  console.error('usage: start-to-first-paint.mjs <application> [runs]');
  process.exit(2);
}
const runs = Number(runsArg ?? 5);

// Reads an XWD dump (ZPixmap, 24 or 32 bits per pixel, least significant byte first) and counts logo-coloured pixels.
function logoPixels(buf) {
  const u32 = (o) => buf.readUInt32BE(o);
  const headerSize = u32(0);
  const width = u32(16);
  const height = u32(20);
  const bitsPerPixel = u32(44);
  const bytesPerLine = u32(48);
  const ncolors = u32(76);
  if (bitsPerPixel !== 32 && bitsPerPixel !== 24) throw new Error(`unsupported xwd depth ${bitsPerPixel}`);
  const bpp = bitsPerPixel / 8;
  const data = headerSize + ncolors * 12;
  let n = 0;
  let lit = 0;
  for (let y = 0; y < height; y += 2) {
    for (let x = 0; x < width; x += 2) {
      const o = data + y * bytesPerLine + x * bpp;
      // Little-endian BGRX.
      const b = buf[o], g = buf[o + 1], r = buf[o + 2];
      if (Math.abs(r - 0xc0) < 8 && Math.abs(g - 0x1b) < 8 && Math.abs(b - 0x31) < 8) n++;
      else if (r + g + b > 0) lit++;
    }
  }
  return { logo: n, lit };
}

const results = [];
for (let i = 0; i < runs; i++) {
  const home = mkdtempSync(join(tmpdir(), 'qm-paint-'));
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'd'), XDG_STATE_HOME: join(home, 's') };
  const started = process.hrtime.bigint();
  const child = spawn(app, [], { env, stdio: 'ignore' });
  let ms = null;
  let windowMs = null;
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const grab = logoPixels(execFileSync('xwd', ['-root', '-silent'], { maxBuffer: 64 << 20 }));
    const now = Number(process.hrtime.bigint() - started) / 1e6;
    if (windowMs === null && grab.lit > 1000) windowMs = now;
    if (grab.logo > 100) {
      ms = now;
      break;
    }
  }
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  rmSync(home, { recursive: true, force: true });
  results.push(ms);
  const shown = windowMs === null ? '' : ` (window drawn at ${windowMs.toFixed(0)} ms)`;
  console.log(`run ${i + 1}: ${ms === null ? 'no frame within 20 s' : `${ms.toFixed(0)} ms`}${shown}`);
}
const ok = results.filter((v) => v !== null).sort((a, b) => a - b);
if (ok.length) console.log(`median ${ok[ok.length >> 1].toFixed(0)} ms over ${ok.length} runs`);
