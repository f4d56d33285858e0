// Files back on disk: restores to another folder and to the original place
// with each conflict choice, file versions and search, and a backup folder
// opened with its password. The backups are made through the API; the
// restores through the pages.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Service, launchBrowser, useSession, toastAfter, tempDir, sleep, inTaskWindow } = require('./harness');

const JOB = 'Docs & Co\'s';
const FILE_A = 'a & b.txt';
const FILE_B = 'it\'s.txt';

function findFiles(dir, name, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) findFiles(p, name, out);
    else if (name instanceof RegExp ? name.test(e.name) : e.name === name) out.push(p);
  }
  return out;
}

describe('restore', () => {
  let svc, b, page, cookie, work, src;
  const api = async (method, p, body) => {
    const r = await svc.request(method, p, body, cookie);
    if (r.status >= 300) throw new Error(p + ' answered ' + r.status + ' ' + r.text);
    return r.data;
  };
  const waitTask = async (id) => {
    for (let i = 0; i < 300; i++) {
      const t = await api('GET', '/api/task?id=' + id);
      if (!t.running) return t;
      await sleep(200);
    }
    throw new Error('task did not end');
  };
  const jobByName = async (name) => (await api('GET', '/api/dashboard')).jobs.find((j) => j.name === name);

  before(async () => {
    work = tempDir('vw-e2e-restore-');
    src = path.join(work, 'office');
    fs.mkdirSync(path.join(src, 'sub & dir'), { recursive: true });
    fs.writeFileSync(path.join(src, FILE_A), 'first version of a\n');
    fs.writeFileSync(path.join(src, FILE_B), Buffer.from([0, 1, 2, 250, 251, 252, 10, 13]));
    fs.writeFileSync(path.join(src, 'sub & dir', 'deep.txt'), 'deep\n');
    fs.mkdirSync(path.join(work, 'drive'));
    svc = new Service();
    await svc.start();
    cookie = await svc.setup('restore-pass');
    const { id } = await api('POST', '/api/job/save', {
      name: JOB, type: 'versioned', sources: [src], dest: path.join(work, 'drive'), schedule: { mode: 'manual' },
    });
    const t = await waitTask((await api('POST', '/api/job/run', { id })).task);
    assert.equal(t.status, 'ok', t.message);
    b = await launchBrowser();
    page = b.page;
    await useSession(b.ctx, svc, cookie);
    await page.goto(svc.url('/#jobs'));
    await page.locator('.card.job').first().waitFor();
  });
  after(async () => {
    if (b) await b.close();
    if (svc) await svc.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  it('restores a selected file into another folder, byte for byte', async () => {
    // The page is drawn once, also while its points are loading (held back
    // here so that the loading state can be seen).
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/restore/points', async (route) => { await held; await route.continue(); }, { times: 1 });
    await page.locator('.card.job').first().getByRole('button', { name: 'Restore' }).click();
    await page.getByText('Loading restore points…').waitFor();
    assert.equal(await page.locator('#main h1').count(), 1);
    release();
    await page.locator('#main h1', { hasText: 'Restore: ' + JOB }).waitFor();
    const rows = page.locator('#main tbody tr');
    await rows.first().locator('.badge', { hasText: 'latest' }).waitFor();
    await rows.first().click();
    await page.locator('.step.cur', { hasText: '3. Files' }).waitFor();
    await page.locator('#main tbody a').first().click();
    await page.locator('#main tbody td', { hasText: FILE_A }).waitFor();
    const names = await page.locator('#main tbody tr td:nth-child(2)').allTextContents();
    assert.ok(names.includes(FILE_A) && names.includes(FILE_B) && names.includes('sub & dir'), names.join('|'));

    await page.locator('#main tbody tr', { hasText: FILE_B }).locator('input[type=checkbox]').check();
    await page.locator('.restorebar', { hasText: '1 item(s) selected' }).waitFor();
    await page.getByRole('button', { name: 'Restore selected…' }).click();
    const dlg = page.locator('#dlg1');
    await dlg.locator('.dlg-head', { hasText: 'Restore 1 item(s)' }).waitFor();
    await dlg.getByText('To another folder').click();
    const target = path.join(work, 'restored');
    await dlg.locator('input[placeholder="e.g. D:\\\\Restored"]').fill(target);
    const win = await inTaskWindow(b.ctx, () => dlg.getByRole('button', { name: 'Restore', exact: true }).click());
    assert.match(await win.title(), /^✔ /);
    await win.close();
    const found = findFiles(target, FILE_B);
    assert.equal(found.length, 1, 'one restored copy');
    assert.deepEqual(fs.readFileSync(found[0]), fs.readFileSync(path.join(src, FILE_B)));
    assert.equal(findFiles(target, FILE_A).length, 0, 'only the selected file');
  });

  it('restores to the original place with each conflict choice', async () => {
    const original = path.join(src, FILE_A);
    const restoreA = async (choice, confirm) => {
      await page.locator('#main tbody tr', { hasText: FILE_A }).locator('input[type=checkbox]').check();
      await page.getByRole('button', { name: 'Restore selected…' }).click();
      const dlg = page.locator('#dlg1');
      await dlg.locator('.radio.on', { hasText: 'To the original location' }).waitFor();
      await dlg.locator('select').selectOption(choice);
      const go = () => dlg.getByRole('button', { name: 'Restore', exact: true }).click();
      let win;
      if (confirm) {
        await go();
        const ask = page.locator('#dlg2');
        await ask.locator('.dlg-head', { hasText: 'Replace files?' }).waitFor();
        win = await inTaskWindow(b.ctx, () => ask.getByRole('button', { name: 'Replace' }).click());
      } else {
        win = await inTaskWindow(b.ctx, go);
      }
      assert.match(await win.title(), /^✔ /);
      await win.close();
      await page.locator('#main tbody tr', { hasText: FILE_A }).locator('input[type=checkbox]').uncheck();
    };

    fs.writeFileSync(original, 'changed after the backup\n');
    await restoreA('skip', false);
    assert.equal(fs.readFileSync(original, 'utf8'), 'changed after the backup\n');

    await restoreA('keep-both', false);
    assert.equal(fs.readFileSync(original, 'utf8'), 'changed after the backup\n');
    const copies = findFiles(src, /restored/).filter((p) => path.basename(p).startsWith('a & b'));
    assert.equal(copies.length, 1, 'a second copy with "(restored …)" in its name');
    assert.equal(fs.readFileSync(copies[0], 'utf8'), 'first version of a\n');
    fs.rmSync(copies[0]);

    await restoreA('overwrite', true);
    assert.equal(fs.readFileSync(original, 'utf8'), 'first version of a\n');
  });

  it('shows the versions of a file and finds files by name', async () => {
    // A second run with a changed file gives a second version.
    fs.writeFileSync(path.join(src, FILE_A), 'second version of a, longer\n');
    const job = await jobByName(JOB);
    await waitTask((await api('POST', '/api/job/run', { id: job.id })).task);

    await page.locator('.step', { hasText: '1. Backup' }).click();
    await page.locator('#main h1', { hasText: 'Restore' }).waitFor();
    await page.locator('.bigbtn', { hasText: JOB }).click();
    await page.locator('#main tbody tr').nth(1).waitFor();
    await page.locator('#main tbody tr').first().click();
    await page.locator('#main tbody a').first().click();
    await page.locator('#main tbody tr', { hasText: FILE_A }).getByRole('button', { name: 'Versions' }).click();
    const dlg = page.locator('#dlg1');
    await dlg.locator('.dlg-head', { hasText: 'Versions of ' + FILE_A }).waitFor();
    await dlg.locator('tbody tr').nth(1).waitFor();
    assert.equal(await dlg.locator('tbody tr').count(), 2);
    await dlg.locator('tbody tr').first().locator('.badge', { hasText: 'newest' }).waitFor();
    await dlg.getByRole('button', { name: 'Close' }).click();

    await page.locator('input[placeholder="Search file name…"]').fill('&');
    await page.locator('input[placeholder="Search file name…"]').press('Enter');
    await page.locator('.pathbar', { hasText: 'Search results for' }).waitFor();
    await page.locator('#main tbody td', { hasText: FILE_A }).waitFor();
    await page.getByRole('button', { name: '× Clear search' }).click();
    await page.locator('.pathbar', { hasText: 'All backed-up folders' }).waitFor();
  });

  it('opens an encrypted backup folder after a wrong, then the right password', async () => {
    const sec = path.join(work, 'secret-src');
    fs.mkdirSync(sec);
    fs.writeFileSync(path.join(sec, 'secret & co.txt'), 'top secret\n');
    const { id } = await api('POST', '/api/job/save', {
      name: 'Sealed', type: 'versioned', sources: [sec], dest: path.join(work, 'drive'), schedule: { mode: 'manual' },
      encrypt: true, password: 'sealed-pass',
    });
    const t = await waitTask((await api('POST', '/api/job/run', { id })).task);
    assert.equal(t.status, 'ok', t.message);
    const job = await jobByName('Sealed');

    await page.locator('.step', { hasText: '1. Backup' }).click();
    await page.locator('.bigbtn.dashed').click();
    const picker = page.locator('#dlg2');
    await picker.locator('.dlg-head', { hasText: 'Choose the backup folder (or the drive holding it)' }).waitFor();
    await picker.locator('input[data-field=path]').fill(job.repo_dir);
    await picker.getByRole('button', { name: 'Select this folder' }).click();
    const ask = page.locator('#dlg2');
    await ask.locator('.dlg-head', { hasText: 'Backup password' }).waitFor();
    await ask.getByText('this backup is encrypted: a password is needed').waitFor();
    await ask.locator('input[type=password]').fill('wrong-pass');
    await ask.getByRole('button', { name: 'Open' }).click();
    await ask.locator('.err-line', { hasText: 'the backup password is not correct' }).waitFor();
    await ask.locator('input[type=password]').fill('sealed-pass');
    await ask.locator('input[type=password]').press('Enter');
    await ask.waitFor({ state: 'hidden' });
    await page.locator('#main h1', { hasText: /^Restore: Sealed \(from .*\)$/ }).waitFor();
    await page.locator('#main tbody tr').first().click();
    await page.locator('#main tbody a').first().click();
    await page.locator('#main tbody td', { hasText: 'secret & co.txt' }).waitFor();

    // An opened folder restores into another folder unless told otherwise.
    await page.getByRole('button', { name: 'Restore everything…' }).click();
    const dlg = page.locator('#dlg1');
    await dlg.locator('.radio.on', { hasText: 'To another folder' }).waitFor();
    await dlg.getByText('(opened backup)').waitFor();
    const toast = await toastAfter(page, () => dlg.getByRole('button', { name: 'Restore', exact: true }).click());
    assert.equal(toast.text, 'Choose the folder to restore into');
    await dlg.getByRole('button', { name: 'Cancel' }).click();
    assert.deepEqual(b.errors, []);
  });
});
