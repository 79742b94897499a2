// The compare view: opened from the list by Enter, the split line moved by
// keys, zoom and pan kept in step between the two images, a WebP result, and
// axe-core's verdict in light and dark at a large and a small window.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  Service, artifacts, axeViolations, launchBrowser, makeImage, openApp, tempDir, waitFor, writeFile,
} from './helpers.js';

// A real photo where Debian's libjxl-testdata is installed, a made-up one elsewhere.
const flower = '/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_444.jpg';
const photo = () => (fs.existsSync(flower) ? fs.readFileSync(flower) : makeImage('jpeg', 1600, 1100, 4));

const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const isOpen = (page) => page.$eval('#compare', (d) => d.open);

// Where each image is drawn: {x, y, s} from its transform, one per image.
const placed = (page) => page.$$eval('#compare-stage img', (imgs) => imgs.map((img) => {
  const m = /^translate\((-?[\d.]+)px, (-?[\d.]+)px\) scale\(([\d.e-]+)\)$/.exec(img.style.transform);
  return m ? { x: Number(m[1]), y: Number(m[2]), s: Number(m[3]) } : img.style.transform;
}));

// Both images at one scale and, but for the snap of each to whole screen pixels, one place.
async function inStep(page) {
  await frames(page);
  const [a, b] = await placed(page);
  const near = a.s === b.s && Math.abs(a.x - b.x) < 1 && Math.abs(a.y - b.y) < 1;
  assert.ok(near, `the original and the result are drawn at different places: ${JSON.stringify([a, b])}`);
  return a;
}

async function openByEnter(page, name) {
  await page.$$eval('.viewport .row:not([hidden])', (rows, n) => {
    rows.find((r) => r.querySelector('.name').textContent === n).querySelector('input').focus();
  }, name);
  await page.keyboard.press('Enter');
  await frames(page);
  assert.equal(await isOpen(page), true, 'the same Enter closed the compare view');
  await waitFor(() => page.$eval('#compare-stage', (s) => !s.classList.contains('loading')), 'both images decoded');
  await frames(page);
}

async function closeByEscape(page, name) {
  await page.keyboard.press('Escape');
  await waitFor(async () => !(await isOpen(page)), 'the compare view to close');
  assert.equal(await page.evaluate(() => document.activeElement.closest('.row')?.querySelector('.name').textContent), name,
    'the focus went back elsewhere than the row');
}

async function axe(page) {
  assert.deepEqual(await axeViolations(page, '#compare'), []);
}

describe('compare view', () => {
  let service;
  let browser;
  let page;
  let folder;

  before(async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    folder = tempDir('kerno-browser-compare-');
    writeFile(folder, 'flower.jpg', photo());
    writeFile(folder, 'tiles.png', makeImage('png', 320, 200, 5));
    service = await new Service().start();
    browser = await launchBrowser();
    page = await openApp(browser, service);
    await page.type('#add-path', folder);
    await page.keyboard.press('Enter');
    await waitFor(() => page.$eval('#totals', (e) => e.textContent.startsWith('2 ')), 'the two images in the list');
    const files = JSON.parse((await service.api('GET', '/images')).body).files;
    const id = (name) => files.find((f) => f.path.endsWith(name)).id;
    await service.api('POST', '/compress', { ids: [id('flower.jpg')], option: {} });
    await service.api('POST', '/compress', { ids: [id('tiles.png')], option: { format: 'webp_lossy' } });
    await waitFor(() => page.$$eval('.viewport .c-act button:not([disabled])', (b) => b.length === 2),
      'both images compressed', 60000);
  });

  after(async () => {
    await browser?.close();
    await service?.stop();
    if (folder) fs.rmSync(folder, { recursive: true, force: true });
  });

  test('the split line, zoom and pan by keys, pointer and wheel, the two images in step', async () => {
    await openByEnter(page, 'flower.jpg');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'compare-stage');
    const fitted = await inStep(page);
    assert.match(await page.$eval('#compare-zoom', (e) => e.textContent), /^Fit · \d+%$/);
    assert.ok(fitted.s < 1, 'a photo larger than the window starts fitted');

    // Which image the pointer finds at a share of the picture's width.
    const shownAt = (share) => page.$eval('#compare-stage', (s, f) => {
      const r = s.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width * f, r.top + r.height / 2)?.id;
    }, share);
    assert.equal(await shownAt(0.15), 'compare-original');
    assert.equal(await shownAt(0.85), 'compare-compressed');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'slider');
    const slider = (key) => page.keyboard.press(key).then(() => page.$eval('#compare-divider',
      (d) => [Number(d.getAttribute('aria-valuenow')), d.getAttribute('aria-valuetext')]));
    assert.deepEqual(await slider('ArrowLeft'), [49, '49% original, 51% compressed']);
    await page.keyboard.down('Shift');
    assert.deepEqual(await slider('ArrowLeft'), [39, '39% original, 61% compressed']);
    await page.keyboard.up('Shift');
    assert.deepEqual(await slider('PageDown'), [29, '29% original, 71% compressed']);
    assert.deepEqual(await slider('PageDown'), [19, '19% original, 81% compressed']);
    await slider('PageDown');
    assert.equal(await shownAt(0.15), 'compare-compressed', 'the line moved but the picture did not change');
    assert.deepEqual(await slider('Home'), [0, '0% original, 100% compressed']);
    assert.deepEqual(await slider('End'), [100, '100% original, 0% compressed']);
    assert.equal(await shownAt(0.85), 'compare-original');
    for (let i = 0; i < 5; i++) await slider('PageDown');
    assert.equal(await inStep(page).then((p) => p.x), fitted.x, 'moving the line panned the picture');

    // 100% and back to fit by keys; + and − step the zoom.
    await page.keyboard.press('1');
    const actual = await inStep(page);
    assert.equal(actual.s, 1);
    assert.equal(await page.$eval('#compare-zoom', (e) => e.textContent), '100%');
    await page.screenshot({ path: path.join(artifacts, 'compare-100.png') });
    await page.keyboard.press('+');
    assert.equal((await inStep(page)).s, 2);
    await page.keyboard.press('-');
    assert.equal((await inStep(page)).s, 1);
    await page.keyboard.press('-');
    const out = (await inStep(page)).s;
    assert.ok(out < 1 && out >= fitted.s, String(out));
    await page.keyboard.press('0');
    assert.deepEqual(await inStep(page), fitted);
    await page.keyboard.press('1');

    // Arrow keys on the picture pan both images; the line keeps the arrows for itself.
    await page.focus('#compare-stage');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowDown');
    const panned = await inStep(page);
    assert.ok(panned.x < actual.x && panned.y < actual.y, JSON.stringify({ actual, panned }));
    await page.focus('#compare-divider');
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await inStep(page), panned);

    // Dragging pans by the distance dragged; side by side, the two stay in step.
    for (const mode of ['split', 'side']) {
      await page.click(`#compare-mode-${mode}`);
      await frames(page);
      const start = await inStep(page);
      const box = await page.$eval('#compare-frame-compressed', (f) => {
        const r = f.getBoundingClientRect();
        return { x: Math.round(r.left + r.width / 4), y: Math.round(r.top + r.height / 4) };
      });
      await page.mouse.move(box.x, box.y);
      await page.mouse.down();
      await page.mouse.move(box.x + 30, box.y + 20, { steps: 3 });
      await page.mouse.up();
      const moved = await inStep(page);
      const by = [moved.x - start.x, moved.y - start.y].map((d) => Math.round(d * 100) / 100);
      assert.deepEqual([...by, moved.s], [30, 20, 1], mode);

      // The wheel zooms about the pointer: the image point under it stays put.
      await page.mouse.wheel({ deltaY: -200 });
      const zoomed = await inStep(page);
      const frame = await page.$eval('#compare-frame-compressed', (f) => f.getBoundingClientRect().toJSON());
      const under = (p) => [(box.x + 30 - frame.left - p.x) / p.s, (box.y + 20 - frame.top - p.y) / p.s];
      assert.ok(zoomed.s > 1, mode);
      under(zoomed).forEach((v, i) => assert.ok(Math.abs(v - under(moved)[i]) < 1, `${mode}: ${under(zoomed)} vs ${under(moved)}`));
      await page.keyboard.press('1');
    }
    const panes = await page.$$eval('.compare-frame', (fs) => fs.map((f) => f.getBoundingClientRect().toJSON()));
    assert.ok(panes[0].right <= panes[1].left && Math.abs(panes[0].width - panes[1].width) < 0.1, JSON.stringify(panes));
    await page.click('#compare-mode-split');

    await closeByEscape(page, 'flower.jpg');
    // The pictures go in the dialog's close event, a task after the closing.
    await waitFor(() => page.$eval('#compare-original', (i) => !i.hasAttribute('src')), 'the pictures let go');

    // Escape and Enter at once: the browser runs the key presses before the closing's event, and
    // the view opened again must still show both pictures.
    for (let i = 0; i < 5; i++) {
      await openByEnter(page, 'flower.jpg');
      await page.keyboard.press('Escape');
      await page.keyboard.press('Enter');
      await frames(page);
      if (!(await isOpen(page))) continue;  // the Enter came after the focus went back: nothing to see
      await waitFor(() => page.$eval('#compare-stage', (s) => !s.classList.contains('loading')), 'both images decoded');
      await frames(page);
      const sizes = await page.$$eval('#compare-stage img', (imgs) => imgs.map((im) => im.naturalWidth));
      assert.ok(sizes.every((w) => w > 0), `the view opened again is blank: ${sizes}`);
      await closeByEscape(page, 'flower.jpg');
    }
    assert.deepEqual(page.problems, []);
  });

  test('fitted, dark and at 800×600: no axe violations; a WebP result shows over its PNG', async () => {
    await page.setViewport({ width: 1280, height: 800 });
    const cases = [
      { name: 'flower.jpg', shot: 'compare-fit.png' },
      { name: 'flower.jpg', shot: 'compare-dark.png', dark: true },
      { name: 'flower.jpg', shot: 'compare-800x600.png', width: 800, height: 600 },
      { name: 'tiles.png', shot: 'compare-webp.png', dark: true, width: 800, height: 600 },
    ];
    for (const c of cases) {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: c.dark ? 'dark' : 'light' }]);
      await page.setViewport({ width: c.width || 1280, height: c.height || 800 });
      await openByEnter(page, c.name);
      await page.screenshot({ path: path.join(artifacts, c.shot) });
      // Every bar stays inside the view and the pictures keep most of it.
      const fit = await page.evaluate(() => {
        const d = document.getElementById('compare');
        const stage = document.getElementById('compare-stage').getBoundingClientRect();
        return { over: d.scrollHeight - d.clientHeight, stage: stage.height / d.clientHeight };
      });
      assert.ok(fit.over <= 0 && fit.stage > 0.6, `${c.shot}: ${JSON.stringify(fit)}`);
      const sizes = await page.$$eval('#compare-stage img', (imgs) => imgs.map((i) => [i.naturalWidth, i.naturalHeight]));
      assert.deepEqual(sizes[0], sizes[1], c.name);
      assert.ok(sizes[0][0] > 0);
      await axe(page);
      await closeByEscape(page, c.name);
    }
    const type = await page.evaluate(async () => {
      const img = [...document.querySelectorAll('.viewport .row')].find((r) => r.querySelector('.name').textContent === 'tiles.png');
      return (await fetch(`/image/${img.dataset.id}/compressed`)).headers.get('content-type');
    });
    assert.equal(type, 'image/webp');
    assert.deepEqual(page.problems, []);
  });
});
