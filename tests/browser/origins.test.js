// The browser rules: a front end from another local port works, a foreign
// site gets nothing done and nothing read.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { Service, launchBrowser, makeImage, servePages, tempDir, waitFor, writeFile } from './helpers.js';

const foreignHost = 'kerno-foreign.test';

describe('front ends from other origins', () => {
  let service;
  let browser;
  let local;
  let foreign;
  let dir;
  let image;

  before(async () => {
    dir = tempDir('kerno-browser-origins-');
    image = writeFile(dir, 'photo.png', makeImage('png', 64, 48, 5));
    service = await new Service().start();
    local = await servePages('127.0.0.1', { '/': '<!doctype html><title>local front end</title>' });
    foreign = await servePages('127.0.0.2', { '/': '<!doctype html><title>another site</title>' });
    // The foreign site's name leads to 127.0.0.2: a web site of its own, on this machine only.
    browser = await launchBrowser([`--host-resolver-rules=MAP ${foreignHost} 127.0.0.2`]);
  });

  after(async () => {
    await browser?.close();
    await service?.stop();
    await local?.close();
    await foreign?.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('a page from another local port reads the list and adds images', async () => {
    const page = await browser.newPage();
    await page.goto(`http://localhost:${local.port}/`);
    const got = await page.evaluate(async (api, path) => {
      const post = await fetch(api + '/include', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ paths: [path] }),
      });
      const added = await post.json();
      const list = await (await fetch(api + '/images')).json();
      // A thumbnail drawn on a canvas stays readable: the file answer carries the CORS headers too.
      const img = new Image();
      img.crossOrigin = 'anonymous';
      img.src = `${api}/image/${added.files[0].id}/thumbnail`;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      canvas.getContext('2d').drawImage(img, 0, 0);
      const pixel = canvas.getContext('2d').getImageData(0, 0, 1, 1).data.length;
      const ws = await new Promise((resolve) => {
        const s = new WebSocket(api.replace('http', 'ws') + '/ws');
        s.onopen = () => { s.close(); resolve('open'); };
        s.onerror = () => resolve('error');
      });
      return { added: added.files.map((f) => f.path), listed: list.files.map((f) => f.path), pixel, ws };
    }, service.origin, image);
    assert.deepEqual(got.added, [image]);
    assert.deepEqual(got.listed, [image]);
    assert.equal(got.pixel, 4);
    assert.equal(got.ws, 'open');
    await page.close();
  });

  test('a foreign site gets nothing done and nothing read', async () => {
    const listBefore = (await service.api('GET', '/images')).body;
    const id = JSON.parse(listBefore).files[0].id;
    const other = writeFile(dir, 'more/other.png', makeImage('png', 40, 40, 6));
    const page = await browser.newPage();
    await page.goto(`http://${foreignHost}:${foreign.port}/`);
    const logStart = service.log.length;

    const got = await page.evaluate(async (api, path, id) => {
      const outcome = (p) => p.then((r) => `status ${r.status} ${r.type}`, (e) => `refused: ${e.name}`);
      const body = JSON.stringify({ paths: [path] });
      const out = {};
      out.jsonPost = await outcome(fetch(api + '/include', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body,
      }));
      out.textPost = await outcome(fetch(api + '/include', {
        method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body,
      }));
      out.compress = await outcome(fetch(api + '/compress', { method: 'POST', mode: 'no-cors', body: '{}' }));
      out.corsRead = await outcome(fetch(api + '/images'));
      out.noCorsRead = await outcome(fetch(api + '/images', { mode: 'no-cors' }));
      // A form posted into a frame: a navigation, and it carries an Origin.
      const frame = document.createElement('iframe');
      frame.name = 'sink';
      document.body.append(frame);
      const form = document.createElement('form');
      form.method = 'POST';
      form.action = api + '/include';
      form.enctype = 'text/plain';
      form.target = 'sink';
      const field = document.createElement('input');
      field.name = body.slice(0, -2);
      field.value = '"]}';
      form.append(field);
      document.body.append(form);
      const loaded = new Promise((r) => { frame.onload = r; });
      form.submit();
      await loaded;
      out.ws = await new Promise((resolve) => {
        const s = new WebSocket(api.replace('http', 'ws') + '/ws');
        s.onopen = () => resolve('open');
        s.onerror = () => resolve('error');
      });
      out.img = await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(`loaded ${img.naturalWidth}x${img.naturalHeight}`);
        img.onerror = () => resolve('error');
        img.src = `${api}/image/${id}/original`;
      });
      return out;
    }, service.origin, other, id);

    assert.match(got.jsonPost, /^refused/);
    assert.match(got.corsRead, /^refused/);
    assert.equal(got.ws, 'error');
    assert.equal(got.img, 'error');
    // No-cors answers are opaque to the page whatever they hold; the service must not have served them.
    // (Each request's log line follows its answer: wait for the lines.)
    const refusals = [
      /403 .*POST +"\/include"\nError #01: origin not allowed/,
      /403 .*OPTIONS +"\/include"\nError #01: origin not allowed/,
      /403 .*POST +"\/compress"\nError #01: origin not allowed/,
      /403 .*GET +"\/ws"\nError #01: origin not allowed/,
      /403 .*GET +"\/images"\nError #01: cross-site request refused: referer http:\/\/kerno-foreign\.test/,
      /403 .*GET +"\/image\/\d+\/original"\nError #01: cross-site request refused/,
    ];
    await waitFor(() => refusals.every((r) => r.test(service.log.slice(logStart))), 'the refusals in the log')
      .catch((e) => assert.fail(`${e.message}\n${service.log.slice(logStart)}`));
    const log = service.log.slice(logStart);
    assert.doesNotMatch(log, /\| 200 \|/, log);
    assert.doesNotMatch(log, /COMPRESS_START|image: original/, log);
    assert.equal((await service.api('GET', '/images')).body, listBefore, "the list changed");
    await page.close();
  });
});
