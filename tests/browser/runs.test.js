// Long runs in the web app: the question before a big run, the progress of a
// run and of a restore, Stop, the compare view's keys and a narrow window.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  Service, artifacts, launchBrowser, makeImage, openApp, tempDir, waitFor, writeFile,
} from './helpers.js';

const label = (page) => page.$eval('#run-label', (e) => e.textContent);
const dialogOpen = (page, id) => page.$eval(`#${id}`, (d) => d.open);
const focusedId = (page) => page.evaluate(() => document.activeElement?.id || '');
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function addFolder(page, folder, count) {
  await page.type('#add-path', folder);
  await page.keyboard.press('Enter');
  await waitFor(() => page.$eval('#totals', (e, want) => e.textContent.startsWith(want), `${count} images`),
    `${count} images in the list`, 60000);
}

describe('long runs', () => {
  let service;
  let browser;

  before(async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    service = await new Service().start();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  test('a run of over 1,000 images asks first, shows its pace, stops, and a restore shows its progress', async (t) => {
    const folder = tempDir('kerno-browser-run-');
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    const png = makeImage('png', 48, 48, 7);
    const files = [];
    for (let i = 0; i < 1001; i++) files.push(writeFile(folder, `img-${String(i).padStart(4, '0')}.png`, png));
    const page = await openApp(browser, service);
    await addFolder(page, folder, '1,001');
    // Every change of the progress label, as a screen reader would hear of it.
    await page.evaluate(() => {
      window.labels = [];
      const el = document.getElementById('run-label');
      new MutationObserver(() => window.labels.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
    });
    assert.equal(await page.$eval('#run-label', (e) => e.getAttribute('aria-live')), 'polite');

    // Each way a question comes up, and how it is answered: nothing starts
    // until it is confirmed.
    const select = async (n) => {
      for (let i = 0; i < n; i++) await page.click(`.viewport .row[aria-rowindex="${i + 2}"] input`);
    };
    const cases = [
      { setup: async () => { await select(2); await page.keyboard.press('Escape'); },
        text: /selection of 2 images was cleared with Escape/, answer: ['Escape'] },
      { setup: async () => { await select(1); await select(1); }, // a new selection makes the clear old news
        text: /^This run compresses 1,001 images in place/, answer: ['Tab', 'Enter'] },
    ];
    for (const c of cases) {
      await c.setup();
      await page.click('#act-compress');
      await page.waitForSelector('#confirm[open]');
      assert.match(await page.$eval('#confirm-text', (e) => e.textContent), c.text);
      assert.equal(await focusedId(page), 'confirm-no', 'an Enter out of habit must not start the run');
      if (c.answer[0] === 'Escape') await page.screenshot({ path: path.join(artifacts, 'confirm.png') });
      for (const key of c.answer) await page.keyboard.press(key);
      await waitFor(async () => !(await dialogOpen(page, 'confirm')), 'the question to close');
      if (c.answer[0] === 'Escape') {
        assert.equal(await label(page), 'No run yet');
        assert.equal(await focusedId(page), 'act-compress');
      }
    }

    // The run's count, pace, time left and current file, then Stop half way.
    await waitFor(async () => /^Compressing: [1-9][\d,]* of 1,001 done.* images\/min · about .+ left$/.test(await label(page)),
      'the pace of the run', 120000);
    assert.match(await page.$eval('#run-current', (e) => e.textContent), /^Now: img-\d{4}\.png/);
    await page.screenshot({ path: path.join(artifacts, 'run-progress.png') });
    await page.click('#act-stop');
    await waitFor(async () => (await label(page)).startsWith('Stopped: '), 'the run to stop', 60000);
    const stoppedLabel = await label(page);
    const counts = /^Stopped: ([\d,]+) of 1,001 done.* · ([\d,]+) stopped/.exec(stoppedLabel);
    assert.ok(counts, stoppedLabel);
    const [, done, stopped] = counts.map((n) => Number(String(n).replace(/,/g, '')));
    assert.ok(done > 0 && stopped > 0 && done + stopped === 1001, await label(page));
    assert.equal(await page.$eval('#act-stop', (b) => b.hidden), true);
    assert.match(service.log, /\[task\] cancel: \d+ waiting, \d+ running/);
    // The service agrees: what was stopped is untouched, nothing waits or runs there.
    const listed = JSON.parse((await service.api('GET', '/images')).body).files;
    const compressed = listed.filter((f) => f.compressedSize !== undefined);
    assert.ok(listed.length - compressed.length >= stopped);
    for (const f of listed) {
      if (f.compressedSize === undefined) assert.ok(fs.readFileSync(f.path).equals(png), f.path);
      assert.equal(f.error, undefined, f.path);
    }

    // A restore of many images: a waiting state at once, then a finished label again.
    await page.click('#select-all');
    await page.click('#act-restore');
    await waitFor(() => page.$eval('#notice', (e) => e.textContent.startsWith('Restored ')), 'the restore', 120000);
    await frames(page);
    const seen = await page.evaluate(() => window.labels);
    assert.ok(seen.includes(`Restoring ${compressed.length.toLocaleString('en-US')} images…`), seen.slice(-5).join('\n'));
    assert.match(await label(page), /^(Stopped|Finished): /);
    assert.equal(await page.$eval('#run-progress', (p) => p.hasAttribute('value')), true);
    for (const f of files) assert.ok(fs.readFileSync(f).equals(png), f);
    assert.deepEqual(page.problems, []);
    await service.api('POST', '/remove', { ids: listed.map((f) => f.id) });
    await page.close();
  });

  test('Enter opens the compare view and leaves it open, Escape closes it; at 800×600 every column fits', async (t) => {
    const folder = tempDir('kerno-browser-compare-');
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    writeFile(folder, 'beach.png', makeImage('png', 320, 200, 1));
    writeFile(folder, 'harbour.jpg', makeImage('jpeg', 300, 220, 2));
    writeFile(folder, 'lighthouse.png', makeImage('png', 200, 260, 3));
    const page = await openApp(browser, service);
    await addFolder(page, folder, '3');
    await page.click('#act-compress');
    await waitFor(async () => (await label(page)).startsWith('Finished: 3 of 3 done'), 'the run', 60000);

    const box = '.viewport .row:not([hidden]) .c-act button:not([disabled])';
    await page.$eval(box, (b) => b.closest('.row').querySelector('input').focus());
    await page.keyboard.press('Space');
    await page.keyboard.press('Enter');
    await frames(page);
    assert.equal(await dialogOpen(page, 'compare'), true, 'the same Enter closed the compare view');
    assert.equal(await page.$eval('#compare', (d) => d.contains(document.activeElement)), true);
    await page.keyboard.press('Escape');
    await waitFor(async () => !(await dialogOpen(page, 'compare')), 'the compare view to close');
    // Escape closed the view only: the selection and the place in the list stay.
    assert.equal(await page.$eval('#act-compress', (b) => b.textContent), 'Compress 1');
    assert.equal(await page.evaluate(() => document.activeElement.closest('.row')?.classList.contains('selected')), true);

    await page.setViewport({ width: 800, height: 600 });
    await frames(page);
    await page.screenshot({ path: path.join(artifacts, 'narrow-800x600.png') });
    const layout = await page.evaluate(() => {
      const list = document.getElementById('list').getBoundingClientRect();
      const head = [...document.querySelectorAll('.row.head [role=columnheader]')].map((c) => {
        const inner = c.querySelector('button') || c;
        const r = inner.getBoundingClientRect();
        return { left: r.left, right: r.right, width: inner.scrollWidth, box: inner.clientWidth || r.width };
      });
      const badges = [...document.querySelectorAll('.viewport .row:not([hidden]) .badge')]
        .map((b) => b.getBoundingClientRect()).map((r) => ({ left: r.left, right: r.right, width: r.width }));
      return { right: list.right, head, badges };
    });
    for (let i = 1; i < layout.head.length; i++) {
      assert.ok(layout.head[i - 1].right <= layout.head[i].left, `headers ${i - 1} and ${i} meet: ${JSON.stringify(layout.head)}`);
    }
    for (const h of layout.head) assert.ok(h.right <= layout.right && h.width <= Math.ceil(h.box), JSON.stringify(h));
    assert.equal(layout.badges.length, 3);
    for (const b of layout.badges) assert.ok(b.width > 0 && b.right <= layout.right, JSON.stringify(b));
    assert.deepEqual(page.problems, []);
    const listed = JSON.parse((await service.api('GET', '/images')).body).files;
    await service.api('POST', '/restore', { ids: listed.map((f) => f.id) });
    await service.api('POST', '/remove', { ids: listed.map((f) => f.id) });
    await page.close();
  });
});
