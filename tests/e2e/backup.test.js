// From an empty console to a first backup: a job made in the editor with the
// folder picker, its first run followed in the task window, and Run now when
// the browser blocks pop-up windows.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Service, launchBrowser, useSession, toastAfter, tempDir, sleep, inTaskWindow } = require('./harness');

const JOB = 'Docs & Co\'s';
const FILE_A = 'a & b.txt';
const FILE_B = 'it\'s.txt';

describe('first backup', () => {
  let svc, b, page, cookie, work, src;
  const api = async (method, p, body) => {
    const r = await svc.request(method, p, body, cookie);
    if (r.status >= 300) throw new Error(p + ' answered ' + r.status + ' ' + r.text);
    return r.data;
  };

  before(async () => {
    work = tempDir('vw-e2e-backup-');
    src = path.join(work, 'office');
    fs.mkdirSync(path.join(src, 'sub & dir'), { recursive: true });
    fs.writeFileSync(path.join(src, FILE_A), 'first version of a\n');
    fs.writeFileSync(path.join(src, FILE_B), Buffer.from([0, 1, 2, 250, 251, 252, 10, 13]));
    fs.writeFileSync(path.join(src, 'sub & dir', 'deep.txt'), 'deep\n');
    fs.mkdirSync(path.join(work, 'drive'));
    svc = new Service();
    await svc.start();
    cookie = await svc.setup('backup-pass');
    b = await launchBrowser();
    page = b.page;
    await useSession(b.ctx, svc, cookie);
    await page.goto(svc.url('/#dashboard'));
    await page.locator('#main h1', { hasText: 'Dashboard' }).waitFor();
  });
  after(async () => {
    if (b) await b.close();
    if (svc) await svc.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  it('makes a job in the editor with the folder picker and runs it in its task window', async () => {
    await page.locator('#main').getByRole('button', { name: '+ New backup' }).click();
    const dlg = page.locator('#dlg1');
    const picker = page.locator('#dlg2');
    await dlg.locator('input[type=text]').first().fill(JOB);

    await dlg.getByRole('button', { name: /What to back up/ }).click();
    await dlg.getByText('No folders yet. Click "+ Add folders".').waitFor();
    await dlg.getByRole('button', { name: '+ Add folders' }).click();
    await picker.locator('.dlg-head', { hasText: 'Folders to back up' }).waitFor();
    await picker.locator('.pitem').first().waitFor();
    await picker.locator('input[data-field=path]').fill(src);
    await picker.getByRole('button', { name: /^Add / }).click();
    await picker.waitFor({ state: 'hidden' });
    await dlg.locator('.srcrow .p').first().waitFor();
    const sources = await dlg.locator('.srcrow .p').allTextContents();
    assert.equal(sources.length, 1);
    assert.match(sources[0], /office$/);

    // The destination: a new folder made in the picker, then checked.
    await dlg.getByRole('button', { name: /Where/ }).click();
    await dlg.getByRole('button', { name: 'Browse…' }).click();
    await picker.locator('.dlg-head', { hasText: 'Where to save the backup' }).waitFor();
    await picker.locator('input[data-field=path]').fill(path.join(work, 'drive'));
    await picker.getByRole('button', { name: 'Go' }).click();
    await picker.getByRole('button', { name: 'New folder' }).waitFor({ state: 'visible' });
    page.once('dialog', (d) => d.accept('  Backups & more  '));
    await picker.getByRole('button', { name: 'New folder' }).click();
    await picker.locator('.pathbar button', { hasText: 'Backups & more' }).waitFor();
    await picker.getByRole('button', { name: 'Select this folder' }).click();
    await picker.waitFor({ state: 'hidden' });
    assert.ok(fs.statSync(path.join(work, 'drive', 'Backups & more')).isDirectory());
    await dlg.locator('.banner.ok', { hasText: 'OK – writable.' }).waitFor();
    const preview = await dlg.locator('code.codebox').textContent();
    assert.ok(preview.endsWith('\\' + JOB), preview);

    await dlg.getByRole('button', { name: /When/ }).click();
    await dlg.getByRole('button', { name: 'Manual only' }).click();
    await dlg.getByText('The backup runs only when you click "Run now".').waitFor();

    await dlg.getByRole('button', { name: 'Create backup' }).click();
    const ask = page.locator('#dlg2');
    await ask.locator('.dlg-head', { hasText: 'Backup created' }).waitFor();
    const win = await inTaskWindow(b.ctx, () => ask.getByRole('button', { name: 'Run now' }).click());
    assert.equal(await win.title(), '✔ ' + JOB + ' – Vaultwick');
    assert.equal(await win.locator('#main h1').textContent(), 'Backup: ' + JOB);
    await win.locator('.banner.ok').waitFor();
    assert.equal(await win.getByRole('button', { name: 'Stop' }).isVisible(), false);
    assert.ok(await win.locator('.log div').count() > 0, 'the log is shown');
    await win.close();

    await page.waitForURL(/#jobs$/);
    const c = page.locator('.card.job').first();
    await c.locator('.badge', { hasText: 'Successful' }).waitFor();
    assert.equal(await c.locator('.job-name').textContent(), JOB);
  });

  it('a quick check from the "More" menu runs in its own task window', async () => {
    const c = page.locator('.card.job').first();
    await c.getByRole('button', { name: 'More ▾' }).click();
    const win = await inTaskWindow(b.ctx, () => c.getByRole('button', { name: 'Quick check (blocks present)' }).click());
    assert.equal(await win.locator('#main h1').textContent(), 'Check: ' + JOB);
    assert.equal(await win.title(), '✔ ' + JOB + ' – Vaultwick');
    await win.close();
  });

  it('with pop-up windows blocked, Run now still starts the backup and says where it runs', async () => {
    await page.evaluate(() => { window.open = () => null; });
    const before = (await api('GET', '/api/history')).runs || [];
    const c = page.locator('.card.job').first();
    const t = await toastAfter(page, () => c.getByRole('button', { name: 'Run now' }).click());
    assert.deepEqual(t, { text: 'It runs in the background – see Dashboard › Now running (pop-up windows are blocked).', err: false });
    for (let i = 0; i < 150; i++) {
      const runs = (await api('GET', '/api/history')).runs || [];
      if (runs.length > before.length) break;
      await sleep(200);
    }
    const runs = (await api('GET', '/api/history')).runs || [];
    assert.equal(runs.length, before.length + 1, 'the backup ran');
    assert.equal(runs[0].trigger, 'manual');
    assert.deepEqual(b.errors, []);
  });
});
