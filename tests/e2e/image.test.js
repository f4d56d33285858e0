// Disk-image jobs in the console: the editor's image fields (drives, where,
// how long to keep, options), a real image run (shadow copies and DISM as
// the program's stand-ins make them; the WIM file read back with
// wimlib-imagex) and the restore page's disk-image view with the versions of
// the chains on the backup drive.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Service, launchBrowser, useSession, tempDir, inTaskWindow } = require('./harness');

// A chain file as the image job writes it: one version per entry of times,
// the first a full image with the computer's layout.
function chainJSON(id, created, times) {
  return JSON.stringify({
    format: 'vaultwick-image-1', id, created, computer: 'E2E-PC', job: 'Disk image', job_id: 'x', volumes: ['C', 'D'],
    versions: times.map((t, i) => Object.assign({
      name: t.slice(0, 16).replace('T', ' '), time: t, index: { C: i + 1, D: i + 1 }, used: (40 + i) * 1073741824, added: 1000,
      volumes: [{ letter: 'C', wim: 'C.wim', size: 1, used: 1, system: true }, { letter: 'D', wim: 'D.wim', size: 1, used: 1 }],
    }, i === 0 ? {
      layout: {
        firmware: 'UEFI', style: 'GPT', disk_size: 1, disk_model: 'SSD', disk_number: 0, partitions: [],
        maker: 'Dell Inc.', model: 'OptiPlex 7090', os: 'Microsoft Windows 11 Pro', build: '22631',
      },
    } : {})),
  }, null, 2);
}

describe('disk images', () => {
  let svc, b, page, cookie, work;
  const api = async (method, p, body) => {
    const r = await svc.request(method, p, body, cookie);
    if (r.status >= 300) throw new Error(p + ' answered ' + r.status + ' ' + r.text);
    return r.data;
  };
  const dlg = () => page.locator('#dlg1');
  const tab = (name) => dlg().locator('.tab', { hasText: name }).click();

  before(async () => {
    work = tempDir('vw-e2e-image-');
    for (const d of ['c', 'd', 'e']) fs.mkdirSync(path.join(work, d));
    fs.mkdirSync(path.join(work, 'c', 'Users', 'ann'), { recursive: true });
    fs.writeFileSync(path.join(work, 'c', 'Users', 'ann', 'letter.txt'), 'Dear customer\n');
    fs.writeFileSync(path.join(work, 'c', 'pagefile.sys'), 'paging');
    fs.writeFileSync(path.join(work, 'd', 'scan.pdf'), 'scan');
    const GiB = 1073741824;
    const machine = path.join(work, 'machine.json');
    fs.writeFileSync(machine, JSON.stringify({
      computer_name: 'E2E-PC',
      environment: { SystemDrive: 'C:', SystemRoot: 'C:\\Windows', ProgramData: 'C:\\ProgramData' },
      os: { product_name: 'Windows 10 Pro', current_build: '22631', caption: 'Microsoft Windows 11 Pro' },
      computer: { manufacturer: 'Dell Inc.', model: 'OptiPlex 7090' },
      firmware: 'UEFI',
      drives: [
        { letter: 'C', host: path.join(work, 'c'), label: 'Windows', type: 'fixed', fs: 'NTFS', total: 100 * GiB, free: 60 * GiB },
        { letter: 'D', host: path.join(work, 'd'), label: 'Data', type: 'fixed', fs: 'NTFS', total: 50 * GiB, free: 40 * GiB },
        { letter: 'E', host: path.join(work, 'e'), label: 'Backup', type: 'removable', fs: 'NTFS', total: 2000 * GiB, free: 1000 * GiB },
      ],
      disks: [{
        number: 0, model: 'SSD 512GB', size: 512 * GiB, style: 'GPT',
        partitions: [
          { number: 1, type: 'System', size: 100 * 1048576, system: true },
          { number: 2, type: 'Basic', size: 100 * GiB, letter: 'C', boot: true },
          { number: 3, type: 'Basic', size: 50 * GiB, letter: 'D' },
        ],
      }],
    }));
    // The data folder lies on the simulated system drive, as it would.
    svc = new Service({ dataDir: 'C:\\ProgramData\\Vaultwick', env: { VW_MACHINE: machine } });
    await svc.start();
    cookie = await svc.setup('image-pass');
    b = await launchBrowser();
    page = b.page;
    await useSession(b.ctx, svc, cookie);
    await page.goto(svc.url('/#jobs'));
    await page.locator('#main h1', { hasText: 'Backup jobs' }).waitFor();
  });
  after(async () => {
    if (b) await b.close();
    if (svc) await svc.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  it('the editor makes a disk-image job of the Windows drive and the ticked drives', async () => {
    await page.getByRole('button', { name: '+ New backup' }).first().click();
    await dlg().locator('.dlg-head', { hasText: 'New backup' }).waitFor();
    await dlg().locator('button.choice[data-type=image]').click();
    assert.equal(await dlg().locator('input[type=text]').first().inputValue(), 'Disk image');

    await tab('What to back up');
    const rows = dlg().locator('.srclist label.srcrow');
    await rows.first().waitFor();
    // Fixed drives only: the removable backup drive is not offered.
    assert.deepEqual((await rows.locator('b').allTextContents()).map((t) => t.slice(0, 2)), ['C:', 'D:']);
    const sys = rows.filter({ hasText: 'Windows' }).first();
    assert.equal(await sys.locator('.badge').textContent(), 'Windows');
    assert.equal(await sys.locator('input').isChecked(), true);
    assert.equal(await sys.locator('input').isDisabled(), true);
    await rows.nth(1).locator('input').check();

    await tab('Where');
    await dlg().locator('input[placeholder^="e.g. E:"]').fill('E:\\');
    await dlg().getByText('Disk images are big').waitFor();

    await tab('Keep versions');
    const selects = dlg().locator('select');
    assert.equal(await selects.nth(0).inputValue(), '30');
    assert.equal(await selects.nth(1).inputValue(), '2');
    await selects.nth(0).selectOption('14');

    await tab('Options');
    await dlg().getByText('always use a VSS snapshot', { exact: false }).waitFor();

    await dlg().getByRole('button', { name: 'Create backup' }).click();
    const ask = page.locator('#dlg2');
    await ask.locator('.dlg-head', { hasText: 'Backup created' }).waitFor();

    const job = (await api('GET', '/api/dashboard')).jobs.find((j) => j.name === 'Disk image');
    assert.ok(job, 'the job was saved');
    assert.equal(job.type, 'image');
    assert.deepEqual(job.sources, ['C:\\', 'D:\\']);
    assert.equal(job.image_full_days, 14);
    assert.equal(job.image_keep, 2);

    // The first run, followed in its task window.
    const win = await inTaskWindow(b.ctx, () => ask.getByRole('button', { name: 'Run now' }).click());
    assert.equal(await win.title(), '✔ Disk image – Vaultwick');
    await win.locator('.banner.ok', { hasText: 'Full image created' }).waitFor();
    await win.close();
    assert.deepEqual(b.errors, []);
  });

  it('the image holds each drive as it was, and the restore page lists its versions', async () => {
    const job = (await api('GET', '/api/dashboard')).jobs.find((j) => j.name === 'Disk image');
    const full = await api('GET', '/api/job/get?id=' + job.id);
    const folder = path.join(work, 'e', ...String(full.job.repo_sub).split(/[\\/]/));
    const made = fs.readdirSync(path.join(folder, 'chains'));
    assert.equal(made.length, 1);
    const wim = (letter) => path.join(folder, 'chains', made[0], letter + '.wim');
    const wimlib = (...args) => execFileSync('wimlib-imagex', args, { encoding: 'utf8' });
    assert.match(wimlib('info', wim('C')), /Image Count:\s+1/);
    assert.equal(wimlib('extract', wim('C'), '1', '/Users/ann/letter.txt', '--to-stdout'), 'Dear customer\n');
    assert.doesNotMatch(wimlib('dir', wim('C'), '1'), /pagefile\.sys/);
    assert.match(wimlib('dir', wim('D'), '1'), /\/scan\.pdf/);

    // An older chain of two versions beside it.
    fs.mkdirSync(path.join(folder, 'chains', '20201201-080000'));
    fs.writeFileSync(path.join(folder, 'chains', '20201201-080000', 'chain.json'),
      chainJSON('20201201-080000', '2020-12-01T08:00:00Z', ['2020-12-01T08:00:00Z', '2020-12-02T08:00:00Z']));
    // Held back once, so that the loading state can be seen.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/image/versions', async (route) => { await held; await route.continue(); }, { times: 1 });
    await page.evaluate(() => { location.hash = '#restore'; });
    await page.locator('.bigbtn', { hasText: 'Disk image' }).click();
    await page.getByText('Loading images…').waitFor();
    release();
    const rows = page.locator('#main table.tbl tbody tr');
    await rows.first().waitFor();
    assert.equal(await page.locator('#main h1').textContent(), 'Restore: Disk image');
    const cells = async (i) => (await rows.nth(i).locator('td').allTextContents()).map((t) => t.trim());
    assert.equal(await rows.count(), 3);
    const latest = await cells(0);
    assert.match(latest[0], /^\d\d-\d\d-\d{4} \d\d:\d\d latest$/);
    assert.deepEqual(latest.slice(1), ['Full image', 'C:, D:', '50.0 GB']);
    assert.deepEqual(await cells(1), ['02-12-2020 08:00', 'Changes', 'C:, D:', '41.0 GB']);
    assert.deepEqual(await cells(2), ['01-12-2020 08:00', 'Full image', 'C:, D:', '40.0 GB']);
    await page.getByText('Dell Inc. OptiPlex 7090 · Microsoft Windows 11 Pro · UEFI').waitFor();
    await page.locator('#main code', { hasText: 'E:\\' + String(full.job.repo_sub).replace(/\//g, '\\') }).waitFor();
    await page.locator('#main b', { hasText: 'E:\\' }).waitFor();
    assert.equal(await page.getByRole('link', { name: 'Make Recovery USB' }).getAttribute('href'), '#recovery');

    // "‹ Other backups" goes back to the first step.
    await page.getByRole('button', { name: '‹ Other backups' }).click();
    await page.getByText('Which backup do you want to restore from?').waitFor();
    assert.deepEqual(b.errors, []);
  });

  it('a backup drive that is not connected shows why, and the guide still', async () => {
    const { id } = await api('POST', '/api/job/save', {
      name: 'Image to G', type: 'image', sources: ['C:'], dest: 'G:\\', schedule: { mode: 'manual' },
    });
    // A fresh load (not a mere change of the fragment), so the dashboard
    // data the page works from knows the job.
    await page.goto(svc.url('/#restore?job=' + id));
    await page.reload();
    await page.locator('#main .banner.error', {
      hasText: 'The backup location is not available: G:\\. Connect the drive / network.',
    }).waitFor();
    await page.getByText('How to restore a disk image').waitFor();
    await page.getByText('No image yet').waitFor();
    await page.getByText('Run the disk image job first.').waitFor();
    assert.deepEqual(b.errors, []);
  });
});
