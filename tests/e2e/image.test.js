// Disk-image jobs in the console: the editor's image fields (drives, where,
// how long to keep, options) and the restore page's disk-image view with the
// versions of chains on the backup drive.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Service, launchBrowser, useSession, tempDir } = require('./harness');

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
    for (const d of ['d', 'e']) fs.mkdirSync(path.join(work, d));
    const machine = path.join(work, 'machine.json');
    fs.writeFileSync(machine, JSON.stringify({
      computer_name: 'E2E-PC',
      environment: { SystemDrive: 'C:', SystemRoot: 'C:\\Windows', ProgramData: 'C:\\ProgramData' },
      drives: [
        { letter: 'C', host: '/', label: 'Windows', type: 'fixed', fs: 'NTFS', total: 'host', free: 'host' },
        { letter: 'D', host: path.join(work, 'd'), label: 'Data', type: 'fixed', fs: 'NTFS', total: 53687091200, free: 42949672960 },
        { letter: 'E', host: path.join(work, 'e'), label: 'Backup', type: 'removable', fs: 'NTFS', total: 2e12, free: 1e12 },
      ],
    }));
    svc = new Service({ env: { VW_MACHINE: machine } });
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
    await page.locator('#dlg2 .dlg-head', { hasText: 'Backup created' }).waitFor();
    await page.locator('#dlg2').getByRole('button', { name: 'Cancel' }).click();

    const job = (await api('GET', '/api/dashboard')).jobs.find((j) => j.name === 'Disk image');
    assert.ok(job, 'the job was saved');
    assert.equal(job.type, 'image');
    assert.deepEqual(job.sources, ['C:\\', 'D:\\']);
    assert.equal(job.image_full_days, 14);
    assert.equal(job.image_keep, 2);
    assert.deepEqual(b.errors, []);
  });

  it('the restore page lists the image versions on the backup drive', async () => {
    const job = (await api('GET', '/api/dashboard')).jobs.find((j) => j.name === 'Disk image');
    const full = await api('GET', '/api/job/get?id=' + job.id);
    const folder = path.join(work, 'e', ...String(full.job.repo_sub).split(/[\\/]/));
    const chain = (id, created, times) => {
      fs.mkdirSync(path.join(folder, 'chains', id), { recursive: true });
      fs.writeFileSync(path.join(folder, 'chains', id, 'chain.json'), chainJSON(id, created, times));
    };
    chain('20261201-080000', '2026-12-01T08:00:00Z', ['2026-12-01T08:00:00Z', '2026-12-02T08:00:00Z']);
    chain('20261210-080000', '2026-12-10T08:00:00Z', ['2026-12-10T08:00:00Z']);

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
    assert.deepEqual(await cells(0), ['10-12-2026 08:00 latest', 'Full image', 'C:, D:', '40.0 GB']);
    assert.deepEqual(await cells(1), ['02-12-2026 08:00', 'Changes', 'C:, D:', '41.0 GB']);
    assert.deepEqual(await cells(2), ['01-12-2026 08:00', 'Full image', 'C:, D:', '40.0 GB']);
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
