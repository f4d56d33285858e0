// The Central Console in the browser: a real central service and a real
// agent service (a second Vaultwick process with a computer of its own) on
// loopback. The central is switched on from its page, the agent joins with
// the code the page shows, a backup job is set up for it from the central,
// run from there, and its run appears on the central's computer page.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Service, launchBrowser, tempDir, freePort, toastAfter } = require('./harness');

// A computer name with markup: it must stay text on every page.
const AGENT_NAME = 'ANNA-<i>PC</i>';

function machineFile(dir, name) {
  const file = path.join(dir, name.replace(/[^A-Za-z0-9]/g, '_') + '.json');
  fs.writeFileSync(file, JSON.stringify({
    computer_name: name,
    drives: [{ letter: 'C', host: '/', type: 'fixed', fs: 'NTFS', serial: '1A2B3C4D', total: 'host', free: 'host' }],
  }));
  return file;
}

describe('Central Console', () => {
  let work, central, agent, b, page, agentPage;

  before(async () => {
    work = tempDir('vw-e2e-central-');
    fs.mkdirSync(path.join(work, 'src'));
    fs.mkdirSync(path.join(work, 'dest'));
    fs.writeFileSync(path.join(work, 'src', 'ledger.txt'), 'ledger\n');
    central = new Service({ env: { VW_MACHINE: machineFile(work, 'HQ-SERVER') } });
    // The agent's waits run at a tenth of a second per second.
    agent = new Service({ env: { VW_MACHINE: machineFile(work, AGENT_NAME), VW_AGENT_SECOND_MS: '100' } });
    await central.start();
    await agent.start();
    const centralCookie = await central.setup('central-pass');
    const agentCookie = await agent.setup('agent-pass');
    b = await launchBrowser();
    page = b.page;
    // Cookies do not tell ports apart: the agent's console is opened as
    // "localhost", the central's as 127.0.0.1.
    await b.ctx.addCookies([
      { name: 'qmb_session', value: centralCookie.split('=')[1], url: central.url('/') },
      { name: 'qmb_session', value: agentCookie.split('=')[1], url: 'http://localhost:' + agent.port + '/' },
    ]);
    agentPage = await b.ctx.newPage();
  });

  after(async () => {
    if (b) await b.close();
    if (agent) await agent.close();
    if (central) await central.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  it('joins a computer, sets up a backup for it, runs it and shows the run', async () => {
    // The role is off: the join form and the switch-on card.
    await page.goto(central.url('/#central'));
    const main = page.locator('#main');
    await main.getByRole('button', { name: 'Switch on the Central Console' }).waitFor();
    await main.getByText('This computer reports to a Central Console').waitFor();

    // Switching on opens the settings with the role ticked, then the code.
    await main.getByRole('button', { name: 'Switch on the Central Console' }).click();
    const dlg = page.locator('#dlg1');
    await dlg.getByText('Central Console settings').waitFor();
    assert.equal(await dlg.getByRole('checkbox', { name: /Central Console is on/ }).isChecked(), true);
    const port = await freePort();
    await dlg.locator('label.field', { hasText: 'Network port' }).locator('input').fill(String(port));
    const saved = await toastAfter(page, () => dlg.getByRole('button', { name: 'Save' }).click());
    assert.deepEqual(saved, { text: 'Saved', err: false });
    await dlg.getByText('Add computers').first().waitFor();
    const codeBox = dlg.locator('#join-code-out');
    await page.waitForFunction(() => /^VW1-/.test(document.getElementById('join-code-out').value));
    const code = await codeBox.inputValue();
    await dlg.getByRole('button', { name: 'Close' }).click();

    // No computer yet: the new-backup button waits for one.
    assert.equal(await main.getByRole('button', { name: '+ New backup for computers' }).isDisabled(), true);
    await main.getByText('No computers have joined yet.').waitFor();
    // Mail is not set up here: the report can't be sent by hand.
    await main.locator('#central-report').getByText('Email is not set up yet').waitFor();
    assert.equal(await main.getByRole('button', { name: 'Send report now' }).isDisabled(), true);

    // The agent joins from its own console.
    await agentPage.goto('http://localhost:' + agent.port + '/#central');
    await agentPage.locator('#join-code').fill(code);
    const joined = await toastAfter(agentPage, () => agentPage.getByRole('button', { name: 'Connect' }).click());
    assert.deepEqual(joined, { text: 'Connected to HQ-SERVER', err: false });
    await agentPage.locator('#central-join .badge', { hasText: 'connected' }).waitFor();
    await agentPage.getByRole('button', { name: 'Disconnect' }).waitFor();

    // It appears in the central's list, its name as text.
    const row = main.locator('#central-computers tbody tr', { hasText: AGENT_NAME });
    await row.waitFor({ timeout: 30000 });
    assert.equal(await row.locator('i').count(), 0);
    await row.locator('.badge', { hasText: 'No backup yet' }).waitFor({ timeout: 30000 });

    // A managed backup for it, saved from the central.
    await main.getByRole('button', { name: '+ New backup for computers' }).click();
    await dlg.getByText('New backup for computers').waitFor();
    const pick = dlg.locator('#central-picks').getByRole('checkbox', { name: AGENT_NAME });
    assert.equal(await pick.isChecked(), true);
    const field = (label) => dlg.locator('label.field', { hasText: label });
    await dlg.getByRole('textbox', { name: 'Name', exact: true }).fill('Ledger');
    await field('Folders to back up').locator('textarea').fill(path.join(work, 'src'));
    await field('Save the backup to').locator('input').fill(path.join(work, 'dest'));
    await field('When').locator('select').selectOption('manual');
    const savedJob = await toastAfter(page, () => dlg.getByRole('button', { name: 'Save' }).click());
    assert.deepEqual(savedJob, { text: 'Saved – the computer takes it within a minute', err: false });

    // The computer page: the job arrives with the next sync, marked as set
    // up from the console.
    await row.click();
    await page.waitForURL(/#central\?pc=/);
    await main.locator('h1', { hasText: AGENT_NAME }).waitFor();
    const jobRow = main.locator('#central-jobs tbody tr', { hasText: 'Ledger' });
    await jobRow.waitFor({ timeout: 30000 });
    await jobRow.locator('.badge', { hasText: 'from console' }).waitFor();
    assert.equal(await jobRow.getByRole('button', { name: 'Edit' }).count(), 1);

    // Run now: the computer starts it at its next sync and reports the run.
    const ran = await toastAfter(page, () => jobRow.getByRole('button', { name: 'Run now' }).click());
    assert.deepEqual(ran, { text: 'The computer starts the backup within a minute', err: false });
    const hist = main.locator('#central-history tbody tr', { hasText: 'Ledger' });
    await hist.first().waitFor({ timeout: 60000 });
    await hist.first().locator('.badge', { hasText: 'Successful' }).waitFor();
    await jobRow.locator('.badge', { hasText: 'Successful' }).waitFor({ timeout: 30000 });

    // The agent ran it with the central's trigger.
    const runs = await agent.request('GET', '/api/history', undefined, (await b.ctx.cookies('http://localhost:' + agent.port + '/'))
      .map((c) => c.name + '=' + c.value).join('; '));
    assert.equal(runs.status, 200);
    assert.equal(runs.data.runs[0].job_name, 'Ledger');
    assert.equal(runs.data.runs[0].trigger, 'central');

    // Pausing it from the central reaches the computer.
    const paused = await toastAfter(page, () => jobRow.getByRole('button', { name: 'Pause' }).click());
    assert.deepEqual(paused, { text: 'Paused', err: false });
    await jobRow.locator('.badge', { hasText: 'Paused' }).waitFor({ timeout: 30000 });

    assert.deepEqual(b.errors, []);
  });
});
