// SQL Server databases in a backup: the editor's connection test against an
// instance of the simulated computer (the PowerShell stand-in plays it),
// choosing databases, and a run that stores their dumps in the restore point.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Service, launchBrowser, useSession, tempDir, inTaskWindow } = require('./harness');

const PASS = 'Sa\'s pw’; "x" ]';
// A name with markup and quoting characters, shown as text and dumped whole.
const TRICKY = 'O\'Brien’s <b>Books</b>';
const LOGIN_FAILED = 'SQL Server login failed. Use SQL login (for example sa) with its password, or give the SYSTEM account access.';

describe('SQL Server databases', () => {
  let svc, b, page, cookie, work;
  const api = async (method, p, body) => {
    const r = await svc.request(method, p, body, cookie);
    if (r.status >= 300) throw new Error(p + ' answered ' + r.status + ' ' + r.text);
    return r.data;
  };

  before(async () => {
    work = tempDir('vw-e2e-sql-');
    fs.mkdirSync(path.join(work, 'dest'));
    // The computer as the default one (C: is the host's root), with one
    // SQL Server instance.
    const machine = path.join(work, 'machine.json');
    fs.writeFileSync(machine, JSON.stringify({
      computer_name: 'OFFICE-PC',
      drives: [{ letter: 'C', host: '/', type: 'fixed', fs: 'NTFS', serial: '1A2B3C4D', total: 'host', free: 'host' }],
      sql_instances: [{
        name: 'SQLEXPRESS',
        logins: [{ name: 'sa', password: PASS }],
        databases: [{ name: 'Sales', size: 4000 }, { name: 'Stock' }, { name: TRICKY, size: 2500 }, { name: 'Old', state: 'OFFLINE' }],
      }],
    }));
    svc = new Service({ env: { VW_MACHINE: machine } });
    await svc.start();
    cookie = await svc.setup('sql-pass');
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

  it('tests the connection, chooses databases and backs up their dumps', async () => {
    await page.locator('#main').getByRole('button', { name: '+ New backup' }).click();
    const dlg = page.locator('#dlg1');
    await dlg.locator('input[type=text]').first().fill('Accounts');
    await dlg.getByRole('button', { name: /What to back up/ }).click();
    await dlg.getByRole('checkbox', { name: /SQL Server databases/ }).check();
    const field = (label) => dlg.locator('label.field', { hasText: label });
    assert.equal(await field('SQL Server instance').locator('input').inputValue(), '.\\SQLEXPRESS');
    await dlg.getByText('All user databases (new databases are included automatically)').waitFor();
    await field('Login').locator('select').selectOption('sql');
    await field('SQL user').locator('input').fill('sa');
    await field('SQL password').locator('input').fill('wrong');

    const test = dlg.getByRole('button', { name: 'Test & choose databases' });
    await test.click();
    await dlg.locator('.banner.warn', { hasText: LOGIN_FAILED }).waitFor();

    await field('SQL password').locator('input').fill(PASS);
    await test.click();
    await dlg.getByText('Connected. Tick databases to back up, or leave all unticked for all databases.').waitFor();
    const boxes = dlg.locator('.dblist label');
    assert.deepEqual(await boxes.allTextContents(), [TRICKY, 'Sales', 'Stock']);
    await boxes.filter({ hasText: 'Sales' }).locator('input').check();
    await boxes.filter({ hasText: TRICKY }).locator('input').check();
    assert.equal(await dlg.locator('b', { hasText: 'Sales' }).textContent(), TRICKY + ', Sales');

    await dlg.getByRole('button', { name: /Where/ }).click();
    await field('Save the backup to').locator('input').fill(path.join(work, 'dest'));
    await dlg.getByRole('button', { name: /When/ }).click();
    await dlg.getByRole('button', { name: 'Manual only' }).click();
    await dlg.getByRole('button', { name: 'Create backup' }).click();
    const ask = page.locator('#dlg2');
    await ask.locator('.dlg-head', { hasText: 'Backup created' }).waitFor();
    const win = await inTaskWindow(b.ctx, () => ask.getByRole('button', { name: 'Run now' }).click());
    assert.equal(await win.title(), '✔ Accounts – Vaultwick');
    const log = await win.locator('.log div').allTextContents();
    assert.ok(log.some((l) => l.includes('SQL Server database backed up: ' + TRICKY)), log.join('\n'));
    assert.ok(log.some((l) => l.includes('SQL Server database backed up: Sales')), log.join('\n'));
    await win.close();

    // The point holds both dumps, each of its database's size, the file
    // named without the characters Windows refuses.
    const job = (await api('GET', '/api/dashboard')).jobs.find((j) => j.name === 'Accounts');
    assert.deepEqual(job.sql.databases, [TRICKY, 'Sales']);
    assert.equal(job.sql.pass_enc, undefined);
    const src = { job: job.id };
    const points = (await api('POST', '/api/restore/points', { src })).points;
    assert.equal(points.length, 1);
    const items = (await api('POST', '/api/restore/browse', { src, point: points[0].name, dir: 'SQL Server databases' })).items;
    assert.deepEqual(items.map((i) => [i.name, i.size]), [['O\'Brien’s _b_Books__b_.bak', 2500], ['Sales.bak', 4000]]);
    assert.deepEqual(b.errors, []);
  });

  it('tests an existing job with its stored password when none is typed', async () => {
    const c = page.locator('.card.job').filter({ hasText: 'Accounts' });
    await c.getByRole('button', { name: 'Edit' }).click();
    const dlg = page.locator('#dlg1');
    await dlg.getByRole('button', { name: /What to back up/ }).click();
    const pass = dlg.locator('label.field', { hasText: 'SQL password' }).locator('input');
    assert.equal(await pass.getAttribute('placeholder'), '(unchanged)');
    assert.equal(await pass.inputValue(), '');
    await dlg.getByRole('button', { name: 'Test & choose databases' }).click();
    await dlg.getByText('Connected. Tick databases to back up, or leave all unticked for all databases.').waitFor();
    const ticked = dlg.locator('.dblist label').filter({ has: page.locator('input:checked') });
    assert.deepEqual(await ticked.allTextContents(), [TRICKY, 'Sales']);
    await dlg.getByRole('button', { name: 'Cancel' }).click();
    assert.deepEqual(b.errors, []);
  });
});
