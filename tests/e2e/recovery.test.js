// The Recovery USB page: the kit's state, the USB sticks of the simulated
// computer (one holding a job's backups cannot be chosen), the typed ERASE
// confirmation, and a real build onto a stick through the stand-in kit,
// DISM and diskpart, followed in its task window.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { BIN, Service, launchBrowser, useSession, tempDir, inTaskWindow, toastAfter } = require('./harness');

const GiB = 1073741824;

describe('recovery USB', () => {
  let svc, b, page, cookie, work;
  const tools = path.join(path.dirname(BIN), 'tools');
  const kit = () => path.join(work, 'c', 'Kits', '10', 'Assessment and Deployment Kit');

  // The kit and the Windows PE add-on as the program's stand-ins.
  function installKit() {
    const pe = path.join(kit(), 'Windows Preinstallation Environment');
    fs.mkdirSync(path.join(kit(), 'Deployment Tools', 'amd64', 'BCDBoot'), { recursive: true });
    fs.writeFileSync(path.join(kit(), 'Deployment Tools', 'DandISetEnv.bat'),
      '@echo off\r\nset PATH=%~dp0..\\Windows Preinstallation Environment;%PATH%\r\n');
    fs.symlinkSync(path.join(tools, 'bootsect'), path.join(kit(), 'Deployment Tools', 'amd64', 'BCDBoot', 'bootsect.exe'));
    fs.mkdirSync(path.join(pe, 'amd64', 'Media', 'boot'), { recursive: true });
    fs.mkdirSync(path.join(pe, 'amd64', 'en-us'), { recursive: true });
    fs.symlinkSync(path.join(tools, 'copype'), path.join(pe, 'copype.cmd'));
    fs.symlinkSync(path.join(tools, 'makewinpemedia'), path.join(pe, 'MakeWinPEMedia.cmd'));
    fs.writeFileSync(path.join(pe, 'amd64', 'Media', 'bootmgr'), 'BOOTMGR');
    const tree = path.join(work, 'winpe', 'Windows', 'System32');
    fs.mkdirSync(tree, { recursive: true });
    fs.writeFileSync(path.join(tree, 'startnet.cmd'), 'wpeinit\r\n');
    execFileSync('wimlib-imagex', ['capture', path.join(work, 'winpe'), path.join(pe, 'amd64', 'en-us', 'winpe.wim'),
      'Microsoft Windows PE'], { stdio: 'ignore' });
  }

  before(async () => {
    work = tempDir('vw-e2e-recovery-');
    for (const d of ['c', 'd', 'g', 'h']) fs.mkdirSync(path.join(work, d));
    fs.writeFileSync(path.join(work, 'g', 'holiday.jpg'), 'photo');
    const stick = (n, letter, size) => ({
      number: n, size, vendor: 'SanDisk', product: 'Ultra', bus: 7, removable: true, style: 'MBR',
      partitions: [{ number: 1, type: 'Basic', size: size - 1048576, letter, fs: 'FAT32' }],
    });
    const machine = path.join(work, 'machine.json');
    fs.writeFileSync(machine, JSON.stringify({
      computer_name: 'E2E-PC',
      environment: { SystemDrive: 'C:', SystemRoot: 'C:\\Windows', ProgramData: 'C:\\ProgramData', PUBLIC: 'C:\\Users\\Public' },
      registry: { 'SOFTWARE\\WOW6432Node\\Microsoft\\Windows Kits\\Installed Roots': { KitsRoot10: 'C:\\Kits\\10\\' } },
      drives: [
        { letter: 'C', host: path.join(work, 'c'), label: 'Windows', type: 'fixed', fs: 'NTFS', total: 100 * GiB, free: 60 * GiB },
        { letter: 'D', host: path.join(work, 'd'), label: 'Data', type: 'fixed', fs: 'NTFS', total: 50 * GiB, free: 40 * GiB },
        { letter: 'G', host: path.join(work, 'g'), label: 'STICK', type: 'removable', fs: 'FAT32', total: 4 * GiB, free: 3 * GiB },
        { letter: 'H', host: path.join(work, 'h'), label: 'BACKUP', type: 'removable', fs: 'NTFS', total: 64 * GiB, free: 30 * GiB },
      ],
      disks: [
        { number: 0, model: 'SSD 512GB', size: 512 * GiB, style: 'GPT', bus: 17,
          partitions: [{ number: 1, type: 'Basic', size: 100 * GiB, letter: 'C' }, { number: 2, type: 'Basic', size: 50 * GiB, letter: 'D' }] },
        stick(1, 'G', 4 * GiB),
        stick(2, 'H', 64 * GiB),
      ],
    }));
    svc = new Service({ dataDir: 'C:\\ProgramData\\Vaultwick', env: { VW_MACHINE: machine } });
    await svc.start();
    cookie = await svc.setup('recovery-pass');
    const r = await svc.request('POST', '/api/job/save', {
      name: 'Office files', type: 'versioned', sources: ['D:\\'], dest: 'H:\\Backups', schedule: { mode: 'manual' },
    }, cookie);
    assert.equal(r.status, 200, r.text);
    b = await launchBrowser();
    page = b.page;
    await useSession(b.ctx, svc, cookie);
  });

  after(async () => {
    if (b) await b.close();
    if (svc) await svc.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  it('asks for the kit first, then offers the sticks that may be erased', async () => {
    await page.goto(svc.url('/#recovery'));
    await page.locator('#rec-adk', { hasText: 'needed' }).waitFor();
    assert.equal(await page.locator('#rec-drive').isDisabled(), true);
    assert.equal(await page.locator('#rec-adk a', { hasText: 'Windows ADK download page' }).getAttribute('href'),
      'https://learn.microsoft.com/windows-hardware/get-started/adk-install');

    installKit();
    await page.getByRole('button', { name: 'Check again' }).click();
    await page.locator('#rec-adk', { hasText: 'Windows ADK and Windows PE are installed on this computer.' }).waitFor();
    const options = await page.locator('#rec-drive option').evaluateAll((os) => os.map((o) => [o.textContent, o.disabled]));
    const [g, hh] = await page.evaluate(() => [fmtSize(4 * 1073741824), fmtSize(64 * 1073741824)]);
    assert.deepEqual(options, [
      ['— Choose the USB pen drive —', false],
      ['G: STICK – ' + g + ' SanDisk Ultra – HAS DATA', false],
      ['H: BACKUP – ' + hh + ' SanDisk Ultra – holds backups of Office files', true],
      ['No USB – only save an ISO file on this computer', false],
    ]);
    await page.locator('#rec-make', { hasText: 'More than one USB drive is connected' }).waitFor();
    await page.locator('#rec-make', { hasText: 'Drives that hold Vaultwick backups cannot be chosen.' }).waitFor();
    assert.equal(await page.locator('#rec-build').textContent(), 'Choose the USB drive first');
    assert.equal(await page.locator('#rec-build').isDisabled(), true);
  });

  it('needs ERASE and the letter, then builds the stick in its task window', async () => {
    await page.locator('#rec-drive').selectOption('G');
    await page.locator('#rec-erase', { hasText: 'Everything on this USB disk will be deleted:' }).waitFor();
    await page.locator('#rec-erase', { hasText: 'G:\\holiday.jpg' }).waitFor();
    assert.equal(await page.locator('#rec-build').textContent(), 'Erase drive G: and make it bootable');

    await page.locator('#rec-confirm').fill('ERASE H');
    const t = await toastAfter(page, () => page.locator('#rec-build').click());
    assert.deepEqual(t, { text: 'Type ERASE G to confirm', err: true });

    await page.locator('#rec-confirm').fill('erase g');
    await page.locator('#rec-build').click();
    await page.locator('#dlg2', { hasText: 'Erase drive G:?' }).waitFor();
    const win = await inTaskWindow(b.ctx, () => page.locator('#dlg2').getByRole('button', { name: 'Erase and make USB' }).click());
    assert.equal(await win.title(), '✔ Recovery USB – Vaultwick');
    await win.locator('.banner.ok', { hasText: 'Recovery USB ready on drive G: – it is bootable. Keep it with the backup drive.' }).waitFor();
    await win.locator('.log', { hasText: 'Copying files to the USB drive' }).waitFor();
    await win.close();

    // The stick now carries the medium; the holiday photo is gone.
    const disks = JSON.parse(fs.readFileSync(path.join(work, 'machine.json.state', 'disks.json'), 'utf8'));
    const part = disks.disks.find((d) => d.number === 1).partitions[0];
    assert.equal(part.label, 'VW-BOOT');
    assert.equal(fs.readFileSync(path.join(part.host, 'bootmgr'), 'utf8'), 'BOOTMGR');
    assert.ok(fs.existsSync(path.join(part.host, 'sources', 'boot.wim')));
    assert.ok(fs.existsSync(path.join(part.host, 'Vaultwick', 'drivers')));
    assert.ok(fs.existsSync(path.join(part.host, 'Vaultwick-README.txt')));
    assert.ok(!fs.existsSync(path.join(part.host, 'holiday.jpg')));
    assert.ok(!fs.existsSync(path.join(work, 'c', 'VaultwickPE')));
    assert.deepEqual(b.errors, []);
  });
});
