// The web app in a real browser against the real service and the real tools.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  Service, artifacts, launchBrowser, makeImage, openApp, tempDir, waitFor, writeFile,
} from './helpers.js';

const markupName = '<img src=x onerror="document.title=\'pwned\'"> & "quotes" été.png';

describe('the web app', () => {
  let service;
  let browser;
  let dir;
  const originals = {};

  before(async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    dir = tempDir('kerno-browser-images-');
    const files = {
      'Holiday 2024/beach.png': makeImage('png', 320, 200, 1),
      'Holiday 2024/harbour.jpg': makeImage('jpeg', 300, 220, 2),
      'Holiday 2024/lighthouse.png': makeImage('png', 200, 260, 3),
      'Holiday 2024/waves.gif': makeImage('gif', 160, 120),
      [`Holiday 2024/${markupName}`]: makeImage('png', 180, 180, 4),
    };
    for (const [name, bytes] of Object.entries(files)) originals[writeFile(dir, name, bytes)] = bytes;
    service = await new Service().start();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await service?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const rowTexts = (page) => page.$$eval('.viewport .row:not([hidden])', (rows) => rows.map((r) => ({
    name: r.querySelector('.name').textContent,
    state: r.querySelector('.badge').textContent,
    saving: r.querySelector('.saving').textContent,
    thumb: r.querySelector('img').complete && r.querySelector('img').naturalWidth > 0,
  })));

  test('adds a folder, compresses in place, shows the savings, restores and removes', async () => {
    const page = await openApp(browser, service);
    assert.equal(await page.$eval('#empty', (e) => e.hidden), false, 'an empty list says how to start');

    // Folder names complete as they are typed.
    await page.type('#add-path', dir + path.sep + 'Hol');
    const suggestion = path.join(dir, 'Holiday 2024') + path.sep;
    await waitFor(() => page.$$eval('#add-suggestions option', (os, want) => os.some((o) => o.value === want),
      suggestion), 'the folder suggestion');
    await page.$eval('#add-path', (e) => { e.value = ''; });

    await page.type('#add-path', path.join(dir, 'Holiday 2024'));
    await page.keyboard.press('Enter');
    await waitFor(async () => (await rowTexts(page)).length === 5, 'five rows');
    await waitFor(async () => (await rowTexts(page)).every((r) => r.thumb), 'every thumbnail');
    const names = (await rowTexts(page)).map((r) => r.name).sort();
    assert.ok(names.includes(markupName), names.join('\n'));
    assert.equal(await page.$$eval('[onerror]', (els) => els.length), 0, 'the name became markup');
    assert.notEqual(await page.title(), 'pwned');

    await page.click('#act-compress');
    await waitFor(async () => (await rowTexts(page)).every((r) => ['Compressed', 'Not smaller'].includes(r.state)),
      'every compression to end', 60000);
    const done = (await rowTexts(page)).filter((r) => r.state === 'Compressed');
    assert.ok(done.length >= 3, JSON.stringify(await rowTexts(page)));
    for (const r of done) assert.match(r.saving, /^\d+(\.\d)?%$/);
    const label = await page.$eval('#run-label', (e) => e.textContent);
    assert.match(label, /^Finished: 5 of 5 done/);
    assert.match(label, /saved \d/);
    assert.equal(await page.$eval('#run-progress', (e) => e.value), 5);

    // The files on disk are the compressed ones now, smaller than before.
    const listed = JSON.parse((await service.api('GET', '/images')).body).files;
    const compressed = listed.filter((f) => f.compressedSize !== undefined);
    assert.equal(compressed.length, done.length);
    for (const f of compressed) assert.equal(fs.statSync(f.path).size, f.compressedSize);

    // The compare view shows both forms with their sizes.
    await page.click('.viewport .row:not([hidden]) .c-act button:not([disabled])');
    await page.waitForSelector('#compare[open]');
    await waitFor(() => page.$eval('#compare', (d) => [...d.querySelectorAll('img')]
      .every((i) => i.complete && i.naturalWidth > 0)), 'both images in the compare view');
    await waitFor(() => page.$eval('#compare-original-caption', (c) => c.textContent.includes(' × ')), 'the size in pixels');
    const captions = await page.$$eval('#compare .compare-foot [id$=-caption]', (fs) => fs.map((f) => f.textContent));
    assert.match(captions[0], /^Original · [\d,]+ × [\d,]+ · [\d.]+ KB$/);
    assert.match(captions[1], /^Compressed · [\d.]+ KB · \d+(\.\d)?% smaller$/);
    await page.screenshot({ path: path.join(artifacts, 'compare.png') });
    await page.keyboard.press('Escape');
    await waitFor(() => page.$eval('#compare', (d) => !d.open), 'the compare view to close');
    await page.screenshot({ path: path.join(artifacts, 'app.png') });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    await page.screenshot({ path: path.join(artifacts, 'app-dark.png') });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

    // Restore: select all, restore, and the originals are back byte for byte.
    await page.click('#select-all');
    await page.click('#act-restore');
    await waitFor(async () => (await rowTexts(page)).every((r) => r.state !== 'Compressed'), 'the restore');
    for (const [p, bytes] of Object.entries(originals)) assert.ok(fs.readFileSync(p).equals(bytes), p);

    // Remove: the list empties, here and in the service.
    await page.click('#act-remove');
    await waitFor(async () => (await rowTexts(page)).length === 0, 'the rows to go');
    assert.equal((await service.api('GET', '/images')).body, '{"files":[]}');
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test('a failed image says why, and still does after a reload', async () => {
    const folder = tempDir('kerno-browser-damaged-');
    const damaged = writeFile(folder, 'damaged.jpg', makeImage('jpeg', 120, 90, 5).subarray(0, 300));
    const page = await openApp(browser, service);
    await page.type('#add-path', folder);
    await page.keyboard.press('Enter');
    await waitFor(async () => (await rowTexts(page)).length === 1, 'the row');
    await page.click('#act-compress');
    const reason = () => page.$eval('.viewport .row:not([hidden]) .folder', (e) => e.textContent);
    await waitFor(async () => (await reason()) === 'Failed: cjpeg-mod: Premature end of JPEG file',
      'the reason', 60000);
    assert.equal((await rowTexts(page))[0].state, 'Failed');
    await page.screenshot({ path: path.join(artifacts, 'failed-reason.png') });
    await page.reload();
    await waitFor(async () => (await rowTexts(page))[0]?.state === 'Failed', 'the failed row after a reload');
    assert.equal(await reason(), 'Failed: cjpeg-mod: Premature end of JPEG file');
    await service.api('POST', '/remove', { ids: [damaged] });
    await page.close();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  test('a path that adds nothing says why', async () => {
    const folder = tempDir('kerno-browser-paths-');
    writeFile(folder, 'readme.txt', Buffer.from('not an image'));
    writeFile(folder, 'empty/.keep', Buffer.from(''));
    const page = await openApp(browser, service);
    const notice = () => page.$eval('#notice', (e) => e.textContent);
    const cases = [
      [path.join(folder, 'missing'), `${path.join(folder, 'missing')} does not exist.`],
      ['small', '“small”: give the full path, starting with / (or ~/ for your home folder).'],
      // ~ is the service's user's home folder (the service runs with this test's environment).
      ['~/kerno-no-such-folder', `${path.join(os.homedir(), 'kerno-no-such-folder')} does not exist.`],
      [path.join(folder, 'readme.txt'), `${path.join(folder, 'readme.txt')} is not a PNG, JPEG or GIF image.`],
      [path.join(folder, 'empty'), `No new images in ${path.join(folder, 'empty')} (PNG, JPEG and GIF files are looked for; images already in the list are not added twice).`],
    ];
    for (const [typed, said] of cases) {
      await page.$eval('#add-path', (e) => { e.value = ''; });
      await page.type('#add-path', typed);
      await page.keyboard.press('Enter');
      await waitFor(async () => (await notice()) === said, `the notice for ${typed}: ${said}`);
    }
    await page.close();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  test('reconnects by itself when the service restarts, and says so meanwhile', async () => {
    const page = await openApp(browser, service);
    await service.kill();
    await page.waitForSelector('#connection[data-state=offline]');
    assert.equal(await page.$eval('#offline', (e) => e.hidden), false);
    assert.equal(await page.$eval('#connection-text', (e) => e.textContent), 'Disconnected');

    await service.start();
    await page.waitForSelector('#connection[data-state=online]', { timeout: 20000 });
    assert.equal(await page.$eval('#offline', (e) => e.hidden), true);
    // Events reach the page again: another client adds and compresses an image,
    // which the page learns of from the events alone.
    const one = Object.keys(originals)[0];
    await service.api('POST', '/include', { paths: [one] });
    await service.api('POST', '/compress', { ids: [] });
    await waitFor(async () => ['Compressed', 'Not smaller'].includes((await rowTexts(page))[0]?.state),
      'the compression events', 60000);
    await service.api('POST', '/restore', { ids: [one] });
    await service.api('POST', '/remove', { ids: [one] });
    await page.close();
  });

  test('ten thousand images: only the rows in view exist, thumbnails only for them', async (t) => {
    const many = tempDir('kerno-browser-many-');
    t.after(() => fs.rmSync(many, { recursive: true, force: true }));
    const png = makeImage('png', 16, 16, 9);
    for (let i = 0; i < 10000; i++) writeFile(many, `img-${String(i).padStart(5, '0')}.png`, png);
    const page = await openApp(browser, service);
    const thumbs = new Set();
    page.on('request', (r) => {
      const m = /\/image\/(\d+)\/thumbnail/.exec(r.url());
      if (m) thumbs.add(m[1]);
    });
    await page.type('#add-path', many);
    await page.keyboard.press('Enter');
    await waitFor(() => page.$eval('#totals', (e) => e.textContent.startsWith('10,000 images')), 'the long list', 60000);
    const rendered = await page.$$eval('.viewport .row:not([hidden])', (rs) => rs.length);
    assert.ok(rendered > 5 && rendered < 60, `${rendered} rows in the document`);

    // Scroll to the middle: the rows there show, and only their thumbnails are asked for.
    await page.$eval('#viewport', (v) => { v.scrollTop = 5000 * 56; });
    await waitFor(() => page.$$eval('.viewport .row:not([hidden]) .name', (ns) => ns.some((n) => n.textContent === 'img-05000.png')),
      'the middle rows');
    await new Promise((r) => setTimeout(r, 500));
    assert.ok(thumbs.size < 150, `${thumbs.size} thumbnails asked for`);
    assert.equal(await page.$$eval('.viewport .row', (rs) => rs.length) < 80, true);

    // Keyboard: the focused row moves with the arrows and space selects it.
    await page.focus('.viewport .row:not([hidden]) input');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Space');
    const compressLabel = (want) => waitFor(() => page.$eval('#act-compress', (b, w) => b.textContent === w, want),
      `the button to read "${want}"`, 5000);
    await compressLabel('Compress 1');
    assert.equal(await page.$eval(':focus', (e) => e.closest('.row').querySelector('.name').textContent),
      await page.$eval('.viewport .row.selected .name', (e) => e.textContent));
    await page.keyboard.press('Escape');
    await compressLabel('Compress all');

    // Filtering narrows the list at once.
    await page.type('#filter-text', '09999');
    await waitFor(() => page.$$eval('.viewport .row:not([hidden])', (rs) => rs.length === 1), 'one row left');
    await service.api('POST', '/remove', { ids: JSON.parse((await service.api('GET', '/images')).body).files.map((f) => f.id) });
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});
