// The job list and its actions, the editor's refusals, and names that look
// like markup.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Service, launchBrowser, useSession, toastAfter, tempDir, sleep } = require('./harness');

// A name with every character that markup would take for itself.
const TRICKY = 'Tom & Jerry\'s "best" <b>bold</b>';

function hostPath(win) {
  return String(win).replace(/^[A-Za-z]:/, '').replace(/\\/g, '/');
}

describe('job list and editor', () => {
  let svc, b, page, cookie, work;
  const api = async (method, p, body) => {
    const r = await svc.request(method, p, body, cookie);
    if (r.status >= 300) throw new Error(p + ' answered ' + r.status + ' ' + r.text);
    return r.data;
  };
  const jobs = async () => (await api('GET', '/api/dashboard')).jobs;
  const exactText = (t) => new RegExp('^' + t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$');
  const card = (name) => page.locator('.card.job').filter({ has: page.locator('.job-name', { hasText: exactText(name) }) });
  const makeJob = (name, extra) => api('POST', '/api/job/save', Object.assign({
    name, type: 'mirror', sources: [path.join(work, 'src')], dest: path.join(work, 'dest'), schedule: { mode: 'manual' },
  }, extra || {}));

  before(async () => {
    work = tempDir('vw-e2e-jobs-');
    fs.mkdirSync(path.join(work, 'src'));
    fs.mkdirSync(path.join(work, 'dest'));
    fs.writeFileSync(path.join(work, 'src', 'a.txt'), 'a');
    svc = new Service();
    await svc.start();
    cookie = await svc.setup('jobs-pass');
    b = await launchBrowser();
    page = b.page;
    await useSession(b.ctx, svc, cookie);
    await makeJob(TRICKY);
    await makeJob('Daily docs', { type: 'versioned', schedule: { mode: 'daily', time: '21:00' } });
    await page.goto(svc.url('/#dashboard'));
    await page.locator('#main h1', { hasText: 'Dashboard' }).waitFor();
  });
  after(async () => {
    if (b) await b.close();
    if (svc) await svc.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  it('a name made of markup characters shows as text on every page', async () => {
    const exact = (loc) => loc.filter({ hasText: TRICKY });
    // Dashboard row.
    await exact(page.locator('#main td b')).first().waitFor();
    // Job list card.
    await page.evaluate(() => { location.hash = '#jobs'; });
    await card(TRICKY).waitFor();
    assert.equal(await card(TRICKY).locator('.job-name').textContent(), TRICKY);
    // Restore, first step.
    await page.evaluate(() => { location.hash = '#restore'; });
    await exact(page.locator('.bigbtn b')).waitFor();
    // History's job selector.
    await page.evaluate(() => { location.hash = '#history'; });
    await page.locator('#main select option', { hasText: TRICKY }).waitFor({ state: 'attached' });
    // Editor title.
    await page.evaluate(() => { location.hash = '#jobs'; });
    await card(TRICKY).getByRole('button', { name: 'Edit' }).click();
    await page.locator('.dlg-head', { hasText: 'Edit backup: ' + TRICKY }).waitFor();
    assert.equal(await page.locator('#dlg1 input[type=text]').first().inputValue(), TRICKY);
    await page.locator('#dlg1').getByRole('button', { name: 'Cancel' }).click();

    // Nothing of the name became an element anywhere.
    assert.equal(await page.locator('#main b:text-is("bold"), #main .job-name b').count(), 0);
    assert.deepEqual(b.errors, []);
  });

  it('the "More" menu stays open while the poll redraws the list', async () => {
    await page.evaluate(() => { location.hash = '#jobs'; });
    const c = card('Daily docs');
    await c.getByRole('button', { name: 'More ▾' }).click();
    await c.locator('.menu').waitFor({ state: 'visible' });
    await c.evaluate((el) => { el.__old = true; });
    await page.waitForFunction(() => {
      const cards = Array.from(document.querySelectorAll('.card.job'));
      return cards.length > 0 && cards.every((x) => !x.__old);
    }, null, { timeout: 6000 });
    assert.equal(await card('Daily docs').locator('.menu').isVisible(), true, 'menu open after the redraw');
    assert.equal(await card(TRICKY).locator('.menu').isVisible(), false);
    await page.locator('#main h1').click();
    assert.equal(await card('Daily docs').locator('.menu').isVisible(), false, 'a click elsewhere closes it');
  });

  it('pause and resume the schedule', async () => {
    const c = card('Daily docs');
    await c.getByRole('button', { name: 'More ▾' }).click();
    await c.getByRole('button', { name: 'Pause schedule' }).click();
    await c.locator('.badge', { hasText: 'Paused' }).waitFor();
    let j = (await jobs()).find((x) => x.name === 'Daily docs');
    assert.equal(j.enabled, false);
    await c.getByRole('button', { name: 'More ▾' }).click();
    await c.getByRole('button', { name: 'Resume schedule' }).click();
    await c.locator('.badge', { hasText: 'Not run yet' }).waitFor();
    j = (await jobs()).find((x) => x.name === 'Daily docs');
    assert.equal(j.enabled, true);
  });

  it('duplicate opens a copy as a new job and saves it in a folder of its own', async () => {
    const c = card('Daily docs');
    await c.getByRole('button', { name: 'More ▾' }).click();
    await c.getByRole('button', { name: 'Duplicate' }).click();
    await page.locator('.dlg-head', { hasText: 'New backup' }).waitFor();
    assert.equal(await page.locator('#dlg1 input[type=text]').first().inputValue(), 'Daily docs (copy)');
    await page.locator('#dlg1').getByRole('button', { name: 'Create backup' }).click();
    await page.locator('#dlg2 .dlg-head', { hasText: 'Backup created' }).waitFor();
    await page.locator('#dlg2').getByRole('button', { name: 'Cancel' }).click();
    await card('Daily docs (copy)').waitFor();
    const all = await jobs();
    const orig = all.find((x) => x.name === 'Daily docs');
    const copy = all.find((x) => x.name === 'Daily docs (copy)');
    assert.notEqual(copy.id, orig.id);
    assert.notEqual(copy.repo_sub, orig.repo_sub);
    assert.deepEqual(copy.sources, orig.sources);
  });

  it('delete keeps the backup files unless asked, and asks twice before removing them', async () => {
    // A mirror job's folder with a copy in it, as a finished run leaves it.
    await makeJob('Keep files');
    let j = (await jobs()).find((x) => x.name === 'Keep files');
    const folder = hostPath(j.repo_dir);
    fs.mkdirSync(path.join(folder, 'Current'), { recursive: true });
    fs.writeFileSync(path.join(folder, 'Current', 'x.txt'), 'x');
    await page.evaluate(() => { location.hash = '#dashboard'; location.hash = '#jobs'; });

    let c = card('Keep files');
    await c.getByRole('button', { name: 'More ▾' }).click();
    await c.getByRole('button', { name: 'Delete…' }).click();
    const dlg = page.locator('#dlg1');
    await dlg.locator('.dlg-head', { hasText: 'Delete "Keep files"?' }).waitFor();
    await dlg.getByText(j.repo_dir + ' – all restore points will be lost').waitFor();
    const t1 = await toastAfter(page, () => dlg.getByRole('button', { name: 'Delete' }).click());
    assert.equal(t1.text, 'Backup job deleted. The backup files are kept in ' + j.repo_dir);
    assert.ok(fs.existsSync(path.join(folder, 'Current', 'x.txt')));
    await c.waitFor({ state: 'detached' });

    await makeJob('Drop files');
    j = (await jobs()).find((x) => x.name === 'Drop files');
    const folder2 = hostPath(j.repo_dir);
    fs.mkdirSync(path.join(folder2, 'Current'), { recursive: true });
    fs.writeFileSync(path.join(folder2, 'Current', 'y.txt'), 'y');
    c = card('Drop files');
    await c.waitFor();
    await c.getByRole('button', { name: 'More ▾' }).click();
    await c.getByRole('button', { name: 'Delete…' }).click();
    await dlg.getByText('Also delete the backup files').click();
    await dlg.getByRole('button', { name: 'Delete' }).click();
    // The second question; its Cancel leaves everything as it was.
    const confirm = page.locator('#dlg2');
    await confirm.locator('.dlg-head', { hasText: 'Delete backup files?' }).waitFor();
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    assert.ok((await jobs()).some((x) => x.name === 'Drop files'));
    await dlg.getByRole('button', { name: 'Delete' }).click();
    await confirm.locator('.dlg-head', { hasText: 'Delete backup files?' }).waitFor();
    const t2 = await toastAfter(page, () => confirm.getByRole('button', { name: 'Delete files' }).click());
    assert.equal(t2.text, 'Backup job and its backup files deleted.');
    assert.equal(fs.existsSync(folder2), false);
    assert.equal((await jobs()).some((x) => x.name === 'Drop files'), false);
  });

  it('a refused save opens the tab that holds the field', async () => {
    await page.locator('#main').getByRole('button', { name: '+ New backup' }).click();
    const dlg = page.locator('#dlg1');
    const tabOn = () => dlg.locator('.tab.on').textContent();
    const err = dlg.locator('.err-line').last();
    const create = () => dlg.getByRole('button', { name: 'Create backup' }).click();

    await dlg.getByRole('button', { name: /Options/ }).click();
    await create();
    await err.filter({ hasText: 'Please enter a name for this backup.' }).waitFor();
    assert.match(await tabOn(), /General/);

    await dlg.locator('input[type=text]').first().fill('Refused');
    await dlg.getByRole('button', { name: /Keep versions/ }).click();
    await create();
    await err.filter({ hasText: 'Please add at least one folder (or SQL Server databases) to back up.' }).waitFor();
    assert.match(await tabOn(), /What to back up/);
    await dlg.getByRole('button', { name: 'Cancel' }).first().click();

    // An existing job: clear its destination, then a bad time.
    await card('Daily docs').getByRole('button', { name: 'Edit' }).click();
    await dlg.getByRole('button', { name: /Where/ }).click();
    await dlg.locator('input[type=text]').first().fill('');
    await dlg.getByRole('button', { name: /General/ }).click();
    await dlg.getByRole('button', { name: 'Save', exact: true }).click();
    await err.filter({ hasText: 'Please choose where to save the backup.' }).waitFor();
    assert.match(await tabOn(), /Where/);
    await dlg.locator('input[type=text]').first().fill(path.join(work, 'dest'));

    await dlg.getByRole('button', { name: /When/ }).click();
    await dlg.locator('input[data-field=time]').fill('25:00');
    await dlg.getByRole('button', { name: /General/ }).click();
    await dlg.getByRole('button', { name: 'Save', exact: true }).click();
    await err.filter({ hasText: 'Please enter a valid time, for example 21:00.' }).waitFor();
    assert.match(await tabOn(), /When/);
    await dlg.locator('input[data-field=time]').fill('22:30');

    // The editor's own checks: two different backup passwords.
    await dlg.getByRole('button', { name: /Options/ }).click();
    await dlg.getByText('Encrypt the backup (AES-256)').click();
    await dlg.locator('input[data-field=password]').fill('backup-pass');
    await dlg.locator('input[data-field=password2]').fill('backup-typo');
    await dlg.getByRole('button', { name: /General/ }).click();
    await dlg.getByRole('button', { name: 'Save', exact: true }).click();
    await err.filter({ hasText: 'The two backup passwords are different.' }).waitFor();
    assert.match(await tabOn(), /Options/);
    await dlg.locator('input[data-field=password2]').fill('backup-pass');

    const t = await toastAfter(page, () => dlg.getByRole('button', { name: 'Save', exact: true }).click());
    assert.deepEqual(t, { text: 'Saved', err: false });
    const j = (await jobs()).find((x) => x.name === 'Daily docs');
    assert.equal(j.schedule.time, '22:30');
    assert.equal(j.encrypt, true);
    assert.equal(j.has_password, true);
    assert.deepEqual(b.errors, []);
  });

  it('a destination refusal opens "Where" whatever it says, until a good check of another place', async () => {
    const winPath = (host) => 'C:' + host.replace(/\//g, '\\');
    await makeJob('Whole disk', { type: 'image', sources: ['C:'], dest: '\\\\nas\\images' });
    await page.evaluate(() => { location.hash = '#dashboard'; location.hash = '#jobs'; });
    await card('Whole disk').getByRole('button', { name: 'Edit' }).click();
    const dlg = page.locator('#dlg1');
    const err = dlg.locator('.err-line').last();
    await dlg.getByRole('button', { name: /Where/ }).click();
    await dlg.locator('input[type=text]').first().fill(winPath(path.join(work, 'dest')));
    await dlg.getByRole('button', { name: /Options/ }).click();
    await dlg.getByRole('button', { name: 'Save', exact: true }).click();
    const refusal = 'The disk image cannot be saved on drive C:, which is being imaged. Choose an external drive or a NAS.';
    await err.filter({ hasText: refusal }).waitFor();
    assert.match(await dlg.locator('.tab.on').textContent(), /Where/);
    // The tab checks the refused place by itself: that leaves the refusal.
    await dlg.locator('.banner.ok', { hasText: 'OK – writable.' }).waitFor();
    assert.equal(await err.textContent(), refusal);
    // Another place checked good: the old refusal goes.
    await dlg.locator('input[type=text]').first().fill(winPath(path.join(work, 'src')));
    await dlg.getByRole('button', { name: 'Check' }).click();
    await page.waitForFunction(() => {
      const lines = document.querySelectorAll('#dlg1 .err-line');
      return lines.length > 0 && lines[lines.length - 1].textContent === '';
    }, null, { timeout: 5000 });
    await dlg.getByRole('button', { name: 'Cancel' }).first().click();
  });

  it('a failed run leaves what the last good run protects on the dashboard and the job card', async () => {
    const psrc = path.join(work, 'protected');
    const pdest = path.join(work, 'pdest');
    fs.mkdirSync(psrc);
    fs.mkdirSync(pdest);
    fs.writeFileSync(path.join(psrc, 'ledger.dat'), Buffer.alloc(3072, 7));
    const { id } = await makeJob('Protected', { type: 'versioned', sources: [psrc], dest: pdest });
    const run = async () => {
      const { task } = await api('POST', '/api/job/run', { id });
      for (let i = 0; i < 300; i++) {
        const t = await api('GET', '/api/task?id=' + task);
        if (!t.running) return t;
        await sleep(200);
      }
      throw new Error('the run did not end');
    };
    assert.equal((await run()).status, 'ok');
    // The backup drive is gone: the next run is missed and saves nothing.
    fs.renameSync(pdest, pdest + '-away');
    fs.writeFileSync(pdest, 'not a folder');
    assert.equal((await run()).status, 'missed');

    await page.evaluate(() => { location.hash = '#jobs'; location.hash = '#dashboard'; });
    const fig = page.locator('.fig').filter({ has: page.locator('.fig-label', { hasText: 'Protected data' }) });
    await fig.locator('.fig-value', { hasText: '3 KB' }).waitFor();
    await page.evaluate(() => { location.hash = '#jobs'; });
    const facts = card('Protected').locator('.job-facts > div')
      .filter({ has: page.locator('.fact-k', { hasText: 'Protected / storage' }) });
    await facts.locator('.fact-v', { hasText: '3 KB · 1 files' }).waitFor();
    // The card may still be the one drawn before the missed run: wait for
    // the list to be drawn anew.
    await card('Protected').locator('.badge').first().filter({ hasText: /Missed/i }).waitFor();
  });
});
