// Writing into a folder from the web app, and a service restart in the middle
// of a run: the folder is made on confirmation, sub-folders are kept so that
// repeated names do not collide, and a restarted service gets its list back.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  Service, artifacts, axeViolations, launchBrowser, makeImage, openApp, tempDir, waitFor, writeFile,
} from './helpers.js';

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const rows = (page) => page.$$eval('.viewport .row:not([hidden])', (rs) => rs.map((r) => ({
  name: r.querySelector('.name').textContent,
  folder: r.querySelector('.folder').textContent,
  state: r.querySelector('.badge').textContent,
})));

async function addFolder(page, folder, count) {
  await page.type('#add-path', folder);
  await page.keyboard.press('Enter');
  await waitFor(() => page.$eval('#totals', (e, want) => e.textContent.startsWith(want), count),
    `${count} in the list`, 60000);
}

describe('folders', () => {
  let browser;
  before(async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('into a missing folder: made on confirmation, the tree kept, results listed apart from space saved', async (t) => {
    const service = await new Service().start();
    const root = tempDir('kerno-browser-tree-');
    t.after(async () => {
      await service.stop();
      fs.rmSync(root, { recursive: true, force: true });
    });
    const photos = path.join(root, 'photos');
    const a = writeFile(photos, 'dup1/same.png', makeImage('png', 120, 90, 1));
    const b = writeFile(photos, 'dup2/same.png', makeImage('png', 120, 90, 2));
    const before = [fs.readFileSync(a), fs.readFileSync(b)];
    const page = await openApp(browser, service);
    await addFolder(page, photos, '2 images');

    await page.select('#opt-where', 'folder');
    assert.equal(await page.$eval('#opt-tree', (e) => e.checked), true, 'sub-folders are kept by default');
    // A relative folder is explained, not sent.
    await page.type('#opt-dir', 'small');
    await page.click('#act-compress');
    await waitFor(async () => (await text(page, '#notice')).includes('give the full path'), 'the relative folder explained');
    assert.equal(await text(page, '#run-label'), 'No run yet');

    const out = path.join(root, 'out', 'new');
    await page.$eval('#opt-dir', (e) => { e.value = ''; });
    await page.type('#opt-dir', out);
    await page.click('#act-compress');
    await page.waitForSelector('#confirm[open]');
    assert.match(await text(page, '#confirm-text'), new RegExp(`${out} does not exist`));
    await page.screenshot({ path: path.join(artifacts, 'folder-create.png') });
    assert.deepEqual(await axeViolations(page), []);
    await page.click('#confirm-yes');
    await waitFor(async () => (await rows(page)).every((r) => r.state === 'Compressed'), 'both compressed', 60000);
    assert.ok(fs.statSync(path.join(out, 'dup1', 'same.png')).size > 0);
    assert.ok(fs.statSync(path.join(out, 'dup2', 'same.png')).size > 0);
    assert.deepEqual([fs.readFileSync(a), fs.readFileSync(b)], before, 'the originals stay as they were');
    // Each row says where its result went; the totals count it apart from space freed in place.
    await waitFor(async () => (await rows(page)).every((r) => r.folder.startsWith(`→ ${out}/dup`)), 'the results named');
    await waitFor(async () => (await text(page, '#totals')).includes('2 results written elsewhere'), 'the totals');
    assert.doesNotMatch(await text(page, '#totals'), /saved/);
    assert.match(await text(page, '#run-label'), /^Finished: 2 of 2 done · 2 results written elsewhere/);
    await page.screenshot({ path: path.join(artifacts, 'folder-tree.png') });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    await page.screenshot({ path: path.join(artifacts, 'folder-tree-dark.png') });
    assert.deepEqual(await axeViolations(page), []);
    await page.emulateMediaFeatures([]);

    // The totals and the main button follow the filter.
    await page.type('#filter-text', 'dup1');
    await waitFor(async () => (await text(page, '#totals')).startsWith('1 of 2 images shown'), 'totals of the shown');
    await page.$eval('#filter-text', (e) => { e.value = 'nothing-like-this'; e.dispatchEvent(new Event('input')); });
    await waitFor(() => page.$eval('#no-match', (e) => !e.hidden), 'the no-match message');
    assert.deepEqual(await axeViolations(page), []);
    // The folder was asked for (and completed as typed) before it was made: 404s, as the browser notes.
    assert.deepEqual(page.problems.filter((p) => !/status of 404/.test(p)), []);
    await page.close();
  });

  test('a service restarted in the middle of a run gets its list back, and the waiting images are offered', async (t) => {
    const service = await new Service().start();
    const folder = tempDir('kerno-browser-restart-');
    t.after(async () => {
      await service.stop();
      fs.rmSync(folder, { recursive: true, force: true });
    });
    const png = makeImage('png', 400, 300, 3);
    for (let i = 0; i < 40; i++) writeFile(folder, `img-${String(i).padStart(2, '0')}.png`, png);
    const page = await openApp(browser, service);
    await addFolder(page, folder, '40 images');
    // One removed from the list stays removed when the folder is added back.
    await page.click('.viewport .row[aria-rowindex="2"] input');
    await page.click('#act-remove');
    await waitFor(async () => (await text(page, '#totals')).startsWith('39 images'), 'one removed');
    await page.click('#act-compress');
    await waitFor(async () => /^Compressing: [1-9]/.test(await text(page, '#run-label')), 'some done', 60000);
    await service.kill();
    await page.waitForSelector('#connection[data-state=offline]');
    await service.start();
    await page.waitForSelector('#confirm[open]', { timeout: 30000 });
    const question = await text(page, '#confirm-text');
    const waiting = Number(/kerno restarted: (\d+) images? w/.exec(question)?.[1]);
    assert.ok(waiting > 0 && waiting < 39, question);
    // After a reconnect nothing is sent before the user agrees: what answers now may not be the same kerno.
    assert.match(question, new RegExp(`The 1 path added here \\(${folder}\\) will be added back first`));
    assert.equal(JSON.parse((await service.api('GET', '/images')).body).files.length, 0);
    await page.screenshot({ path: path.join(artifacts, 'restart-offer.png') });
    assert.deepEqual(await axeViolations(page), []);
    await page.click('#confirm-yes');
    await waitFor(async () => (await text(page, '#run-label')).startsWith(`Finished: ${waiting} of ${waiting} done`),
      'the waiting images compressed', 120000);
    const listed = JSON.parse((await service.api('GET', '/images')).body).files;
    assert.equal(listed.length, 39);
    assert.ok(!listed.some((f) => f.path.endsWith('img-00.png')), 'the removed image came back');
    // While the service was down the app's reconnect attempts were refused, which the browser logs.
    assert.deepEqual(page.problems.filter((p) => !/ERR_CONNECTION_REFUSED/.test(p)), []);
    await page.close();
  });
});
