// The settings page: e-mail, network shares, general settings and what the
// service keeps of them.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Service, launchBrowser, useSession, toastAfter } = require('./harness');

describe('settings page', () => {
  let svc, b, page, cookie;
  before(async () => {
    svc = new Service();
    await svc.start();
    cookie = await svc.setup('settings-pass');
    b = await launchBrowser();
    page = b.page;
    await useSession(b.ctx, svc, cookie);
    await page.goto(svc.url('/#settings'));
    await page.locator('#set-email').waitFor();
  });
  after(async () => {
    if (b) await b.close();
    if (svc) await svc.close();
  });

  const stored = async () => (await svc.request('GET', '/api/settings', undefined, cookie)).data;

  it('e-mail settings: the security choice sets the port, the save keeps the password hidden', async () => {
    const card = page.locator('#set-email');
    const field = (label) => card.locator('label.field', { hasText: label }).locator('input, select');
    await card.getByText('Send email reports').click();
    await field('SMTP server').fill('  mail.example.test  ');
    await field('Security').selectOption('ssl');
    assert.equal(await field('Port').inputValue(), '465');
    await field('Security').selectOption('none');
    assert.equal(await field('Port').inputValue(), '587');
    await field('Security').selectOption('ssl');
    await field('Username').fill('office@example.test');
    await field('Password').fill('mail-secret');
    await field('Send to').fill('a@example.test, b@example.test');
    await field('When').selectOption('always');
    assert.deepEqual(await toastAfter(page, () => card.getByRole('button', { name: 'Save email settings' }).click()),
      { text: 'Email settings saved', err: false });

    const st = await stored();
    assert.equal(st.email.enabled, true);
    assert.equal(st.email.host, 'mail.example.test');
    assert.equal(st.email.port, 465);
    assert.equal(st.email.security, 'ssl');
    assert.equal(st.email.user, 'office@example.test');
    assert.equal(st.email.to, 'a@example.test, b@example.test');
    assert.equal(st.email.when, 'always');
    assert.equal(st.email_has_pass, true);
    assert.equal(JSON.stringify(st).includes('mail-secret'), false, 'the password never comes back');

    await page.reload();
    await page.locator('#set-email').waitFor();
    assert.equal(await field('Password').inputValue(), '');
    assert.equal(await field('Password').getAttribute('placeholder'), '(unchanged)');
    assert.equal(await field('Port').inputValue(), '465');
  });

  it('network shares: only rows with a path are saved; a removed row is forgotten', async () => {
    const card = page.locator('#set-network');
    await card.getByText('No network shares saved.').waitFor();
    await card.getByRole('button', { name: '+ Add network share' }).click();
    await card.getByRole('button', { name: '+ Add network share' }).click();
    const rows = card.locator('.netrow');
    assert.equal(await rows.count(), 2);
    await rows.nth(1).locator('label.field', { hasText: 'Share path' }).locator('input').fill('\\\\nas\\backup\\');
    await rows.nth(1).locator('label.field', { hasText: 'Username' }).locator('input').fill('admin');
    await rows.nth(1).locator('label.field', { hasText: 'Password' }).locator('input').fill('nas-secret');
    assert.deepEqual(await toastAfter(page, () => card.getByRole('button', { name: 'Save network settings' }).click()),
      { text: 'Network settings saved', err: false });
    let st = await stored();
    assert.deepEqual(st.network, [{ path: '\\\\nas\\backup', user: 'admin', has_pass: true }]);

    // Drawn again from the service: one row, its password kept but not shown.
    await page.locator('#set-network .netrow').first().waitFor();
    assert.equal(await page.locator('#set-network .netrow').count(), 1);
    const pw = page.locator('#set-network .netrow label.field', { hasText: 'Password' }).locator('input');
    assert.equal(await pw.getAttribute('placeholder'), '(unchanged)');

    // A path that does not look like a share is refused as a whole.
    await page.locator('#set-network .netrow label.field', { hasText: 'Share path' }).locator('input').fill('nas\\backup');
    assert.deepEqual(await toastAfter(page, () => page.locator('#set-network').getByRole('button', { name: 'Save network settings' }).click()),
      { text: 'Network path must look like \\\\server\\share', err: true });
    st = await stored();
    assert.equal(st.network.length, 1);

    await page.locator('#set-network').getByRole('button', { name: 'Remove' }).click();
    await page.locator('#set-network').getByText('No network shares saved.').waitFor();
    assert.equal((await toastAfter(page, () => page.locator('#set-network').getByRole('button', { name: 'Save network settings' }).click())).text,
      'Network settings saved');
    st = await stored();
    assert.deepEqual(st.network || [], []);
  });

  it('general settings: catch-up, parallel backups and company name', async () => {
    const card = page.locator('#set-general');
    await card.locator('input[type=checkbox]').uncheck();
    await card.locator('label.field', { hasText: 'Backups at the same time' }).locator('select').selectOption('3');
    await card.locator('label.field', { hasText: 'Company name' }).locator('input').fill('  Tom & Jerry\'s <b>Shop</b>  ');
    assert.deepEqual(await toastAfter(page, () => card.getByRole('button', { name: 'Save', exact: true }).click()), { text: 'Saved', err: false });
    const st = await stored();
    assert.equal(st.catch_up, false);
    assert.equal(st.max_parallel, 3);
    assert.equal(st.company, 'Tom & Jerry\'s <b>Shop</b>');

    await page.reload();
    await page.locator('#set-general').waitFor();
    assert.equal(await page.locator('#set-general label.field', { hasText: 'Company name' }).locator('input').inputValue(), 'Tom & Jerry\'s <b>Shop</b>');
    assert.equal(await page.locator('#set-general input[type=checkbox]').isChecked(), false);
  });

  it('about this computer shows the facts of the service', async () => {
    const st = await stored();
    const about = page.locator('#set-about');
    await about.getByText(st.data_dir, { exact: true }).waitFor();
    await about.getByText(st.version, { exact: true }).waitFor();
    assert.deepEqual(b.errors, []);
  });
});
