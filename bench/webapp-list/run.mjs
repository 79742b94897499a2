// The web app's list of 10,000 images while compression events stream in, as
// a person scrolls and sorts it: frame times while scrolling (idle, then
// during the run) and the time from a click on a column to the new order on
// screen. Chromium's software rendering on this machine, so the figures are
// for comparing builds, not screens.
//
//   node bench/webapp-list/run.mjs [IMAGES]
//   (KERNO_BIN as for the browser tests; run from the repository's root)

import fs from 'node:fs';
import {
  Service, launchBrowser, makeImage, openApp, tempDir, waitFor, writeFile,
} from '../../tests/browser/helpers.js';

const count = Number(process.argv[2] || 10000);
const dir = tempDir('kerno-webapp-list-');
const gif = makeImage('gif', 16, 16);
for (let i = 0; i < count; i++) writeFile(dir, `g${String(i).padStart(5, '0')}.gif`, gif);

const service = await new Service().start();
const browser = await launchBrowser();

// Scrolls the list by a step each frame for `ms` and gives the frame intervals' median and 95th percentile.
const scrollFrames = (page, ms) => page.evaluate((ms) => new Promise((resolve) => {
  const vp = document.getElementById('viewport');
  const times = [];
  let last = performance.now();
  const end = last + ms;
  let dir = 1;
  function step(now) {
    times.push(now - last);
    last = now;
    if (vp.scrollTop + vp.clientHeight >= vp.scrollHeight - 10) dir = -1;
    if (vp.scrollTop <= 0) dir = 1;
    vp.scrollTop += dir * 240;
    if (now < end) requestAnimationFrame(step);
    else {
      times.sort((a, b) => a - b);
      resolve({ frames: times.length, median: times[times.length >> 1], p95: times[Math.floor(times.length * 0.95)] });
    }
  }
  requestAnimationFrame(step);
}), ms);

// From a click on a column header to the first frame after the new order is drawn.
const sortTime = (page, key) => page.evaluate((key) => new Promise((resolve) => {
  const t0 = performance.now();
  document.querySelector(`[data-sort=${key}]`).click();
  requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)));
}), key);

try {
  const page = await openApp(browser, service);
  await page.type('#add-path', dir);
  await page.keyboard.press('Enter');
  const want = `${count.toLocaleString('en-US')} images`;
  await waitFor(() => page.$eval('#totals', (e, w) => e.textContent.startsWith(w), want), 'the list', 120000);
  const idle = await scrollFrames(page, 4000);
  const idleSort = await sortTime(page, 'state');
  await sortTime(page, 'path');

  await page.click('#act-compress');
  await page.waitForSelector('#confirm[open]');
  await page.click('#confirm-yes');
  await waitFor(() => page.$eval('#run-label', (e) => /^Compressing: \d/.test(e.textContent)), 'the run', 60000);
  const events = () => page.$eval('#run-label', (e) => Number((/([\d,]+) of/.exec(e.textContent)?.[1] || '0').replace(/,/g, '')));
  const before = await events();
  const t0 = Date.now();
  const busy = await scrollFrames(page, 4000);
  const busySort = await sortTime(page, 'state');
  const after = await events();
  const rate = ((after - before) / ((Date.now() - t0) / 1000)).toFixed(0);
  const f = (x) => x.toFixed(1);
  console.log(`images ${count}`);
  console.log(`idle:   scroll frame median ${f(idle.median)} ms, p95 ${f(idle.p95)} ms; sort by state ${f(idleSort)} ms`);
  console.log(`events: scroll frame median ${f(busy.median)} ms, p95 ${f(busy.p95)} ms; sort by state ${f(busySort)} ms ` +
    `(about ${rate} images ended a second meanwhile)`);
  await service.api('POST', '/cancel', { ids: [] });
} finally {
  await browser.close();
  await service.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
