// The web app through a long compression run, as a person leaves it open:
// Chromium on the app, one folder of pictures added, "Compress all" clicked,
// and every change of the connection indicator recorded until the run ends
// (or the given minutes pass). The service runs with short HTTP limits
// (-readTimeout 5 -idleTimeout 10): the event channel must not depend on them.
//
//   node bench/webapp-session/run.mjs [MINUTES] [PICTURES]
//   (KERNO_BIN as for the browser tests; run from the repository's root)

import fs from 'node:fs';
import path from 'node:path';
import {
  Service, launchBrowser, makeImage, openApp, tempDir, writeFile,
} from '../../tests/browser/helpers.js';

const minutes = Number(process.argv[2] || 10);
const pictures = Number(process.argv[3] || 400);

const dir = tempDir('kerno-webapp-session-');
// A few distinct pictures copied under many names: the run's length comes
// from their number, not from the time to make them.
const kinds = [makeImage('png', 900, 700, 1), makeImage('png', 700, 900, 2), makeImage('jpeg', 1600, 1200, 3)];
for (let i = 0; i < pictures; i++) {
  const bytes = kinds[i % kinds.length];
  writeFile(dir, `p${String(i).padStart(4, '0')}.${i % kinds.length === 2 ? 'jpg' : 'png'}`, bytes);
}

const service = await new Service({ args: ['-readTimeout', '5', '-idleTimeout', '10'] }).start();
const browser = await launchBrowser();
let code = 0;
try {
  const page = await openApp(browser, service);
  await page.evaluate(() => {
    window.connectionStates = [];
    const el = document.querySelector('#connection');
    let last = el.dataset.state;
    new MutationObserver(() => {
      if (el.dataset.state !== last) window.connectionStates.push([Date.now(), (last = el.dataset.state)]);
    }).observe(el, { attributes: true, attributeFilter: ['data-state'] });
  });
  await page.type('#add-path', dir);
  await page.keyboard.press('Enter');
  await page.waitForFunction((n) => document.querySelectorAll('.viewport .row').length > 0
    && document.body.textContent.includes(String(n)), { timeout: 60000 }, pictures);
  const started = Date.now();
  await page.click('#act-compress');
  const end = started + minutes * 60000;
  const done = () => fetch(`${service.origin}/images`).then((r) => r.json())
    .then((j) => j.files.filter((f) => f.compressedSize !== undefined).length);
  let compressed = 0;
  while (Date.now() < end) {
    await new Promise((r) => setTimeout(r, 5000));
    compressed = await done();
    if (compressed >= pictures) break;
  }
  const states = await page.evaluate(() => window.connectionStates);
  const shown = await page.$eval('#connection', (e) => e.textContent.trim());
  const seconds = ((Date.now() - started) / 1000).toFixed(0);
  console.log(`run: ${seconds} s, ${compressed} of ${pictures} pictures compressed`);
  console.log(`connection indicator now: "${shown}"; changes during the run: ${states.length}`);
  for (const [t, s] of states) console.log(`  ${((t - started) / 1000).toFixed(1)} s: ${s}`);
  if (page.problems.length) console.log('page problems:', page.problems.slice(0, 5));
  code = states.length === 0 && shown === 'Connected' ? 0 : 1;
} finally {
  await browser.close();
  await service.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(code);
