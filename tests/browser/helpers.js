// Shared by the browser tests: the real service on a free loopback port,
// Debian's Chromium driven by puppeteer-core, and small real images.
//
// Environment: KERNO_BIN (the binary; default build/kerno), KERNO_TOOLS (the
// tool folder; default beside the binary), CHROMIUM (default /usr/bin/chromium),
// KERNO_ARTIFACTS (where screenshots go; default the binary's folder).

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const kernoBin = path.resolve(process.env.KERNO_BIN || path.join(here, '..', '..', 'build', 'kerno'));
export const kernoTools = path.resolve(process.env.KERNO_TOOLS || path.join(path.dirname(kernoBin), 'tools'));
export const artifacts = path.resolve(process.env.KERNO_ARTIFACTS || path.join(path.dirname(kernoBin), 'browser'));
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function waitFor(check, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// One running service. `start()` again after `kill()` brings it back on the same port.
export class Service {
  constructor({ port, args = [] } = {}) {
    this.port = port;
    this.args = args;
    this.cache = tempDir('kerno-browser-cache-');
    this.log = '';
  }

  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    this.port ??= await freePort();
    this.log = '';
    this.proc = spawn(kernoBin, ['-port', String(this.port), '-cacheDir', this.cache, '-binDir', kernoTools,
      ...this.args], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.log += d; });
    this.proc.stderr.on('data', (d) => { this.log += d; });
    const exited = new Promise((_, reject) => this.proc.once('exit', (code) => {
      reject(new Error(`kerno exited with ${code}:\n${this.log}`));
    }));
    exited.catch(() => {});
    await Promise.race([waitFor(() => this.log.includes('web app at '), 'the service to start'), exited]);
    return this;
  }

  async kill() {
    if (!this.proc || this.proc.exitCode !== null) return;
    const gone = new Promise((r) => this.proc.once('exit', r));
    this.proc.kill('SIGKILL');
    await gone;
  }

  async stop() {
    await this.kill();
    fs.rmSync(this.cache, { recursive: true, force: true });
  }

  // A request straight to the service, not through the browser.
  async api(method, route, body) {
    const res = await fetch(this.origin + route, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    return { status: res.status, body: await res.text() };
  }
}

export async function launchBrowser(extraArgs = []) {
  const userDataDir = tempDir('kerno-chromium-');
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage', ...extraArgs],
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  return browser;
}

// Real images from the service tests' generators: {png, jpeg, gif}(w, h, seed) -> bytes.
const imagesDir = path.join(here, '..', 'service');
export function makeImage(kind, w, h, seed = 1) {
  const code = `import sys; sys.path.insert(0, ${JSON.stringify(imagesDir)}); import images; ` +
    `sys.stdout.buffer.write(images.${kind}(${w}, ${h}${kind === 'gif' ? '' : `, seed=${seed}`}))`;
  return execFileSync('python3', ['-c', code], { maxBuffer: 64 << 20 });
}

export function writeFile(dir, name, bytes) {
  const p = path.join(dir, name);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, bytes);
  return p;
}

// A page of the app with every console error and failed request collected.
export async function openApp(browser, service) {
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('dialog', (d) => d.accept());
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(service.origin + '/', { waitUntil: 'load' });
  await page.waitForSelector('#connection[data-state=online]');
  page.problems = problems;
  return page;
}

// A tiny web server for pages of other origins: `pages` maps a path to HTML.
// Listens on `host` (an address) at a free port; returns {port, close()}.
export async function servePages(host, pages) {
  const http = await import('node:http');
  const server = http.createServer((req, res) => {
    const body = pages[new URL(req.url, 'http://x').pathname];
    if (body === undefined) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(body);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, resolve);
  });
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

// axe-core's violations on the page (or within `selector`), as "rule: targets" lines.
let axeSource = null;
export async function axeViolations(page, selector = null) {
  axeSource ??= fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(axeSource);
  return page.evaluate(async (sel) => (await window.axe.run(sel || document)).violations
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`), selector);
}
