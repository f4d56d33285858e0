// Screenshots of the dashboard, the job editor and the restore page at the
// console's intended window size, for a person to look at. They are written
// to VW_SCREENSHOT_DIR (the build folder's "screenshots" under CTest).
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Service, launchBrowser, useSession, tempDir, sleep } = require('./harness');

const OUT = process.env.VW_SCREENSHOT_DIR || path.join(__dirname, 'screenshots');

describe('screenshots', () => {
  let svc, b, page, cookie, work;
  const api = async (method, p, body) => {
    const r = await svc.request(method, p, body, cookie);
    if (r.status >= 300) throw new Error(p + ' answered ' + r.status + ' ' + r.text);
    return r.data;
  };

  before(async () => {
    work = tempDir('vw-e2e-screens-');
    const src = path.join(work, 'Documents');
    fs.mkdirSync(path.join(src, 'Letters'), { recursive: true });
    fs.writeFileSync(path.join(src, 'Letters', 'offer.txt'), 'Dear customer,\n');
    fs.writeFileSync(path.join(src, 'prices.csv'), 'item,price\nchair,40\n');
    fs.mkdirSync(path.join(work, 'usb'));
    svc = new Service();
    await svc.start();
    cookie = await svc.setup('screens-pass');
    const { id } = await api('POST', '/api/job/save', {
      name: 'Office documents', type: 'versioned', sources: [src], dest: path.join(work, 'usb'),
      schedule: { mode: 'daily', time: '21:00' },
    });
    await api('POST', '/api/job/save', {
      name: 'Accounts mirror', type: 'mirror', sources: [src], dest: path.join(work, 'usb'),
      schedule: { mode: 'manual' },
    });
    const { task } = await api('POST', '/api/job/run', { id });
    for (let i = 0; i < 300; i++) {
      if (!(await api('GET', '/api/task?id=' + task)).running) break;
      await sleep(200);
    }
    fs.mkdirSync(OUT, { recursive: true });
    b = await launchBrowser();
    page = b.page;
    await useSession(b.ctx, svc, cookie);
  });
  after(async () => {
    if (b) await b.close();
    if (svc) await svc.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  it('shows the dashboard, the job editor and the restore page at 1320x860', async () => {
    assert.deepEqual(page.viewportSize(), { width: 1320, height: 860 });
    await page.goto(svc.url('/#dashboard'));
    await page.getByText('Office documents').first().waitFor();
    await page.screenshot({ path: path.join(OUT, 'dashboard.png') });

    await page.goto(svc.url('/#jobs'));
    await page.locator('.card.job').first().waitFor();
    await page.getByRole('button', { name: '+ New backup' }).first().click();
    await page.getByText('New backup').first().waitFor();
    await page.screenshot({ path: path.join(OUT, 'job-editor.png') });
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByText('New backup', { exact: true }).waitFor({ state: 'hidden' });

    await page.goto(svc.url('/#restore'));
    await page.locator('.bigbtn', { hasText: 'Office documents' }).waitFor();
    await page.screenshot({ path: path.join(OUT, 'restore.png') });
    for (const f of ['dashboard.png', 'job-editor.png', 'restore.png']) {
      assert.ok(fs.statSync(path.join(OUT, f)).size > 10000, f);
    }
    assert.deepEqual(b.errors, []);
  });
});
