// The compare view on a 24-megapixel photo: the time from Enter on its row to
// both forms decoded and shown, then 60 steps each of wheel zoom, drag pan and
// split-line drag, with the frame intervals Chromium reached and any task that
// held its main thread over 50 ms.
//
//   node bench/compare-view/run.mjs
//   (KERNO_BIN as for the browser tests; run from the repository's root after
//   `npm --prefix tests/browser ci`; the photo is Debian's libjxl-testdata
//   flower mirrored out to 6000 × 4000 where that package is installed, a
//   made-up picture of that size otherwise)

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  Service, launchBrowser, makeImage, openApp, tempDir, waitFor, writeFile,
} from '../../tests/browser/helpers.js';

const W = 6000;
const H = 4000;
const flower = '/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_444.jpg';

// The flower tiled (mirrored, so that no seam is sharp) out to W × H, as a quality-92 JPEG.
function bigPhoto() {
  if (!fs.existsSync(flower)) return makeImage('jpeg', W, H, 9);
  const ppm = execFileSync('djpeg', [flower], { maxBuffer: 64 << 20 });
  const head = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.toString('latin1', 0, 32));
  const [w, h] = [Number(head[1]), Number(head[2])];
  const pixels = ppm.subarray(head[0].length);
  const out = Buffer.alloc(W * H * 3);
  for (let y = 0; y < H; y++) {
    const sy = Math.floor(y / h) % 2 ? h - 1 - (y % h) : y % h;
    for (let x = 0; x < W; x++) {
      const sx = Math.floor(x / w) % 2 ? w - 1 - (x % w) : x % w;
      pixels.copy(out, (y * W + x) * 3, (sy * w + sx) * 3, (sy * w + sx) * 3 + 3);
    }
  }
  const input = Buffer.concat([Buffer.from(`P6\n${W} ${H}\n255\n`), out]);
  return execFileSync('cjpeg', ['-quality', '92'], { input, maxBuffer: 64 << 20 });
}

const dir = tempDir('kerno-compare-bench-');
writeFile(dir, 'big.jpg', bigPhoto());
const service = await new Service().start();
const browser = await launchBrowser();
try {
  const page = await openApp(browser, service);
  await page.type('#add-path', dir);
  await page.keyboard.press('Enter');
  await waitFor(() => page.$$eval('.viewport .row', (r) => r.length > 0), 'the photo in the list');
  const files = JSON.parse((await service.api('GET', '/images')).body).files;
  fs.mkdirSync(path.join(dir, 'out'));
  await service.api('POST', '/compress', { ids: files.map((f) => f.id), option: { outputDir: path.join(dir, 'out') } });
  await waitFor(() => page.$$eval('.viewport .c-act button:not([disabled])', (b) => b.length === 1), 'the photo compressed', 300000);
  await page.evaluate(() => {
    window.longTasks = [];
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.longTasks.push(Math.round(e.duration));
    }).observe({ type: 'longtask' });
  });
  const longTasks = () => page.evaluate(() => window.longTasks.splice(0).join(' ') || 'none');

  await page.$eval('.viewport .row input', (i) => i.focus());
  const opened = Date.now();
  await page.keyboard.press('Enter');
  await waitFor(() => page.$eval('#compare-stage', (s) => !s.classList.contains('loading')), 'both forms decoded', 120000);
  console.log(`${W} × ${H}: Enter to both forms shown ${Date.now() - opened} ms; main-thread tasks over 50 ms: ${await longTasks()}`);

  const stage = await page.$eval('#compare-stage', (s) => {
    const r = s.getBoundingClientRect();
    return { x: r.left + r.width / 3, y: r.top + r.height / 3 };
  });
  const line = () => page.$eval('#compare-divider', (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.mouse.move(stage.x, stage.y);
  const gestures = [
    ['wheel zoom', (i) => (i < 30 ? page.mouse.wheel({ deltaY: -40 }) : page.mouse.wheel({ deltaY: 40 }))],
    ['drag pan', async (i) => {
      if (i === 0) await page.keyboard.press('1');
      if (i === 0) await page.mouse.down();
      await page.mouse.move(stage.x - i * 8, stage.y - i * 5);
      if (i === 59) await page.mouse.up();
    }],
    ['split drag', async (i) => {
      const d = await line();
      if (i === 0) {
        await page.mouse.move(d.x, d.y);
        await page.mouse.down();
      }
      await page.mouse.move(d.x - 5, d.y);
      if (i === 59) await page.mouse.up();
    }],
  ];
  for (const [name, step] of gestures) {
    await page.evaluate(() => {
      window.frameGaps = [];
      window.stopFrames = false;
      let last = performance.now();
      const tick = (t) => {
        window.frameGaps.push(t - last);
        last = t;
        if (!window.stopFrames) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const began = Date.now();
    for (let i = 0; i < 60; i++) await step(i);
    const took = Date.now() - began;
    const gaps = await page.evaluate(() => {
      window.stopFrames = true;
      const g = window.frameGaps.slice(1).sort((a, b) => a - b);
      return { n: g.length, median: g[g.length >> 1], p95: g[Math.floor(g.length * 0.95)], max: g[g.length - 1] };
    });
    const f = (v) => v.toFixed(1);
    console.log(`${name}: 60 steps in ${took} ms; ${gaps.n} frames, gap median ${f(gaps.median)} ms, ` +
      `95th ${f(gaps.p95)} ms, max ${f(gaps.max)} ms; main-thread tasks over 50 ms: ${await longTasks()}`);
  }
} finally {
  await browser.close();
  await service.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
