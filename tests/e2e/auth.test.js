// First-run setup, login, logout, sessions that end, and the no-password mode.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Service, launchBrowser, toastAfter } = require('./harness');

describe('console password', () => {
  let svc, b, page;
  before(async () => {
    svc = new Service();
    await svc.start();
    b = await launchBrowser();
    page = b.page;
  });
  after(async () => {
    if (b) await b.close();
    if (svc) await svc.close();
  });

  it('first-run setup checks the two entries, then opens the job list', async () => {
    await page.goto(svc.url('/'));
    await page.locator('#setup-panel').waitFor({ state: 'visible' });
    const session = (await svc.request('GET', '/api/session')).data;
    assert.equal(await page.locator('#setup-pc').textContent(), session.computer);
    assert.equal(await page.locator('#auth-ver').textContent(), 'Version ' + session.version);

    await page.locator('#setup-pw').fill('first-pass');
    await page.locator('#setup-pw2').fill('other-pass');
    await page.locator('#setup-go').click();
    assert.equal(await page.locator('#setup-err').textContent(), 'The two passwords are different.');
    assert.equal((await svc.request('GET', '/api/session')).data.setup_needed, true, 'nothing was sent');

    // The service's own refusal shows in the error line.
    await page.locator('#setup-pw').fill('abc');
    await page.locator('#setup-pw2').fill('abc');
    await page.locator('#setup-go').click();
    await page.locator('#setup-err', { hasText: 'Password must be at least 6 characters.' }).waitFor();

    await page.locator('#setup-pw').fill('first-pass');
    await page.locator('#setup-pw2').fill('first-pass');
    await page.locator('#setup-pw2').press('Enter');
    await page.waitForURL(/#jobs$/);
    await page.locator('#shell').waitFor({ state: 'visible' });
    await page.locator('#main h1', { hasText: 'Backup jobs' }).waitFor();
    assert.equal(await page.locator('#side-ver').textContent(), 'Version ' + session.version);
  });

  it('log out, a wrong password, then the right one without reloading', async () => {
    await page.locator('#logout').click();
    await page.locator('#login-panel').waitFor({ state: 'visible' });
    await page.evaluate(() => { window.__sameDocument = true; });

    await page.locator('#login-pw').fill('wrong-pass');
    await page.locator('#login-go').click();
    await page.locator('#login-err', { hasText: 'Wrong password.' }).waitFor();
    const selected = await page.evaluate(() => {
      const el = document.getElementById('login-pw');
      return el.selectionStart === 0 && el.selectionEnd === el.value.length && el.value.length > 0;
    });
    assert.ok(selected, 'the wrong password is selected for retyping');

    await page.locator('#login-pw').fill('first-pass');
    await page.locator('#login-pw').press('Enter');
    await page.locator('#shell').waitFor({ state: 'visible' });
    assert.equal(await page.evaluate(() => window.__sameDocument), true, 'login does not reload the page');
  });

  it('a restart of the service sends the open dashboard back to the login and stops the poll', async () => {
    // The page's timers run on the test clock from here on: it runs with
    // the wall clock until pollsOver fast-forwards it.
    await page.clock.install();
    await page.evaluate(() => { location.hash = '#dashboard'; });
    await page.reload();
    await page.locator('#main h1', { hasText: 'Dashboard' }).waitFor();
    // The dashboard requests its poll sends while the clock runs ms ahead.
    const pollsOver = async (ms) => {
      let polls = 0;
      const count = (req) => { if (req.url().includes('/api/dashboard')) polls++; };
      page.on('request', count);
      await page.clock.runFor(ms);
      // A request the timers sent is seen before this later one ends.
      await page.evaluate(() => fetch('/api/ping'));
      page.off('request', count);
      return polls;
    };
    assert.ok(await pollsOver(4500) >= 2, 'the dashboard polls');

    await svc.restart();
    await page.locator('#login-panel').waitFor({ state: 'visible', timeout: 10000 });
    assert.equal(await page.locator('#shell').isVisible(), false);
    assert.equal(await pollsOver(4500), 0, 'no dashboard requests while the login panel shows');

    await page.locator('#login-pw').fill('first-pass');
    await page.locator('#login-go').click();
    await page.locator('#shell').waitFor({ state: 'visible' });
  });

  it('after a password reset the page asks for a new password, not for a login', async () => {
    await page.locator('#main h1', { hasText: 'Dashboard' }).waitFor();
    fs.writeFileSync(path.join(svc.dataDir, 'reset-password.flag'), '');
    await page.locator('#setup-panel').waitFor({ state: 'visible', timeout: 10000 });
    assert.equal(await page.locator('#login-panel').isVisible(), false);

    await page.locator('#setup-pw').fill('second-pass');
    await page.locator('#setup-pw2').fill('second-pass');
    await page.locator('#setup-go').click();
    await page.waitForURL(/#jobs$/);
    await page.locator('#shell').waitFor({ state: 'visible' });
    const r = await svc.request('POST', '/api/login', { password: 'second-pass' });
    assert.equal(r.status, 204);
  });

  it('changing the console password in the settings keeps the user logged in', async () => {
    await page.evaluate(() => { location.hash = '#settings'; });
    const card = page.locator('#set-password');
    await card.waitFor();
    const fields = card.locator('input[type=password]');
    await fields.nth(0).fill('second-pass');
    await fields.nth(1).fill('third-pass');
    await fields.nth(2).fill('third-typo');
    const change = () => card.getByRole('button', { name: 'Change password' }).click();
    assert.deepEqual(await toastAfter(page, change), { text: 'The two new passwords are different', err: true });

    await fields.nth(0).fill('not-the-pass');
    await fields.nth(2).fill('third-pass');
    assert.deepEqual(await toastAfter(page, change), { text: 'The current password is wrong.', err: true });

    await card.locator('input[type=password]').nth(0).fill('second-pass');
    assert.deepEqual(await toastAfter(page, change), { text: 'Console password changed', err: false });
    assert.equal((await svc.request('POST', '/api/login', { password: 'third-pass' })).status, 204);
    await page.evaluate(() => { location.hash = '#dashboard'; });
    await page.locator('#main h1', { hasText: 'Dashboard' }).waitFor();
    assert.equal(await page.locator('#shell').isVisible(), true);
    assert.deepEqual(b.errors, []);
  });
});

describe('no-password console', () => {
  let svc, b;
  before(async () => {
    svc = new Service();
    await svc.start();
    b = await launchBrowser();
  });
  after(async () => {
    if (b) await b.close();
    if (svc) await svc.close();
  });

  it('setup without a password opens the console, also after logging out', async () => {
    const page = b.page;
    await page.goto(svc.url('/'));
    await page.locator('#setup-nopw').check();
    assert.equal(await page.locator('#setup-pw').isDisabled(), true);
    assert.equal(await page.locator('#setup-pw2').isDisabled(), true);
    await page.locator('#setup-go').click();
    await page.waitForURL(/#jobs$/);
    await page.locator('#shell').waitFor({ state: 'visible' });

    await page.locator('#logout').click();
    await page.waitForLoadState('load');
    await page.locator('#shell').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#auth').isVisible(), false);
    assert.deepEqual(b.errors, []);
  });
});

describe('service not answering', () => {
  it('shows "Not connected" with the reason and a way to try again', async () => {
    const svc = new Service();
    await svc.start();
    const b = await launchBrowser();
    try {
      const page = b.page;
      await page.route('**/api/session', (route) => route.abort());
      await page.goto(svc.url('/'));
      await page.getByRole('heading', { name: 'Not connected' }).waitFor();
      await page.getByText('The backup service is not responding. Is it running?').waitFor();
      await page.unroute('**/api/session');
      await page.getByRole('button', { name: 'Try again' }).click();
      await page.locator('#setup-panel').waitFor({ state: 'visible' });
    } finally {
      await b.close();
      await svc.close();
    }
  });
});
