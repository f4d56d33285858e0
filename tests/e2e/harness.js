// Shared pieces of the browser tests: the real Vaultwick service on a free
// loopback port with a data folder of its own, headless Chromium, and a small
// HTTP client for arranging state the way a second browser would.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BIN = process.env.VW_BIN || path.resolve(__dirname, '../../build/bin/Vaultwick');
const CHROMIUM = process.env.VW_CHROMIUM || '/usr/bin/chromium';

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One request as the console's own pages make it (Host 127.0.0.1:port, the
// anti-forgery header, an optional session cookie).
async function request(port, method, urlPath, body, cookie) {
  const headers = { 'X-QMB': '1' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (cookie) headers.Cookie = cookie;
  const res = await fetch('http://127.0.0.1:' + port + urlPath, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let data;
  try { data = text ? JSON.parse(text) : undefined; } catch (e) { data = undefined; }
  const set = res.headers.get('set-cookie') || '';
  const m = /qmb_session=([^;]*)/.exec(set);
  return { status: res.status, data, text, cookie: m && m[1] ? 'qmb_session=' + m[1] : null };
}

// The service in the foreground role, as "make run" starts it.
class Service {
  constructor(opts = {}) {
    this.ownData = !opts.dataDir;
    this.dataDir = opts.dataDir || tempDir('vw-e2e-data-');
    this.port = opts.port || 0;
    this.env = opts.env || {};
    this.proc = null;
    this.output = '';
  }

  url(p = '/') { return 'http://127.0.0.1:' + this.port + p; }

  async start() {
    if (!fs.existsSync(BIN)) throw new Error('Vaultwick binary not found at ' + BIN + ' (set VW_BIN)');
    if (!this.port) this.port = await freePort();
    this.output = '';
    this.proc = spawn(BIN, ['--console'], {
      env: Object.assign({}, process.env, { QMB_DATA: this.dataDir, QMB_PORT: String(this.port), TZ: 'UTC' }, this.env),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const keep = (d) => { this.output = (this.output + d.toString()).slice(-20000); };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    const exited = new Promise((resolve) => this.proc.once('exit', (code) => resolve(code)));
    const deadline = Date.now() + 20000;
    for (;;) {
      const code = await Promise.race([exited, sleep(150).then(() => undefined)]);
      if (code !== undefined) throw new Error('Vaultwick ended with ' + code + ':\n' + this.output);
      try {
        const r = await request(this.port, 'GET', '/api/ping');
        if (r.status === 200) return;
      } catch (e) { /* not listening yet */ }
      if (Date.now() > deadline) throw new Error('Vaultwick did not answer /api/ping:\n' + this.output);
    }
  }

  async stop() {
    const p = this.proc;
    if (!p || p.exitCode !== null) return;
    const done = new Promise((resolve) => p.once('exit', resolve));
    p.kill('SIGTERM');
    const t = setTimeout(() => { try { p.kill('SIGKILL'); } catch (e) { /* gone */ } }, 25000);
    await done;
    clearTimeout(t);
    this.proc = null;
  }

  // Stops the service and removes the data folder it was given by us.
  async close() {
    await this.stop();
    if (this.ownData) fs.rmSync(this.dataDir, { recursive: true, force: true });
  }

  async restart() {
    await this.stop();
    await this.start();
  }

  request(method, urlPath, body, cookie) { return request(this.port, method, urlPath, body, cookie); }

  // First-run setup through the API; answers the session cookie.
  async setup(password = 'secret-pass') {
    const r = await this.request('POST', '/api/setup', { password, no_password: false });
    if (r.status !== 204) throw new Error('setup answered ' + r.status + ' ' + r.text);
    return r.cookie;
  }
}

// Headless Chromium with a fresh profile. Page errors of the console are
// collected so that a test can insist there were none.
async function launchBrowser() {
  const profile = tempDir('vw-e2e-profile-');
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1320, height: 860 },
    // The service runs in UTC too, so dates read the same on both sides.
    timezoneId: 'UTC',
    acceptDownloads: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const errors = [];
  const watch = (page) => page.on('pageerror', (e) => errors.push(e.message));
  ctx.on('page', watch);
  ctx.pages().forEach(watch);
  const page = ctx.pages()[0] || await ctx.newPage();
  return {
    ctx, page, errors,
    async close() {
      await ctx.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Runs action and answers the toast it shows: { text, err }. The old toast is
// cleared first, so a toast left from an earlier step never counts.
async function toastAfter(page, action) {
  await page.evaluate(() => { const t = document.getElementById('toast'); t.hidden = true; t.textContent = ''; });
  await action();
  const h = await page.waitForFunction(() => {
    const t = document.getElementById('toast');
    return !t.hidden && t.textContent ? { text: t.textContent, err: t.classList.contains('err') } : null;
  }, null, { timeout: 15000 });
  return h.jsonValue();
}

// Logs the browser context in with a session cookie made through the API.
async function useSession(ctx, svc, cookie) {
  await ctx.addCookies([{ name: 'qmb_session', value: cookie.split('=')[1], url: svc.url('/') }]);
}

// Follows the task window that action opens in the browser context ctx
// until its task has ended (its title starts with ✔ or ⚠); answers the window.
async function inTaskWindow(ctx, action) {
  const [win] = await Promise.all([ctx.waitForEvent('page'), action()]);
  await win.waitForURL(/taskwin=/);
  await win.waitForFunction(() => /^[✔⚠] /.test(document.title), null, { timeout: 60000 });
  return win;
}

module.exports = {
  BIN, Service, launchBrowser, useSession, toastAfter, inTaskWindow, request, freePort, tempDir, sleep,
};
