// The history page: its table, the job filter, the run details with their log,
// and the CSV export. The run history is the service's own file, written here
// the way finished runs leave it.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Service, launchBrowser, useSession, tempDir } = require('./harness');

const QUOTED = 'Q "quoted" & <b>x</b>';

describe('history page', () => {
  let svc, b, page, cookie, work, idA, idB;
  const runs = [];

  before(async () => {
    work = tempDir('vw-e2e-hist-');
    fs.mkdirSync(path.join(work, 'src'));
    svc = new Service();
    await svc.start();
    cookie = await svc.setup('history-pass');
    const save = async (name) => (await svc.request('POST', '/api/job/save', {
      name, type: 'mirror', sources: [path.join(work, 'src')], dest: path.join(work, 'dest'), schedule: { mode: 'manual' },
    }, cookie)).data.id;
    idA = await save(QUOTED);
    idB = await save('Plain job');
    await svc.stop();

    // Newest last in the file; the page shows newest first.
    const rec = (id, jobId, jobName, started, finished, extra) => Object.assign({
      id, job_id: jobId, job_name: jobName, kind: 'backup', trigger: 'manual', started, finished, status: 'ok',
      message: 'Backed up 3 files.', files: 3, new_files: 3, changed: 0, removed: 0, skipped: 0, total_size: 3072,
      read_bytes: 3072, new_stored: 0, repo_size: 0, dest_free: -1, snapshot: false, warnings: 0,
    }, extra || {});
    runs.push(rec('aaaaaaaaaaa1', idB, 'Plain job', '2026-03-01T10:00:00Z', '2026-03-01T10:00:42Z'));
    runs.push(rec('aaaaaaaaaaa2', idA, QUOTED, '2026-03-02T10:00:00Z', '2026-03-02T10:07:05Z', {
      trigger: 'schedule', status: 'warn', message: 'He said "hi", then Grüße – 日本', files: 12, new_files: 4, changed: 2, removed: 1,
      total_size: 5000000000, new_stored: 1048576, point: '2026-03-02_100000', snapshot: true,
    }));
    runs.push(rec('aaaaaaaaaaa3', idA, QUOTED, '2026-03-03T10:00:00Z', '0001-01-01T00:00:00Z', {
      status: 'error', message: 'The backup drive is not connected', files: 0, total_size: 0,
    }));
    fs.writeFileSync(path.join(svc.dataDir, 'history.jsonl'), runs.map((r) => JSON.stringify(r) + '\n').join(''));
    fs.mkdirSync(path.join(svc.dataDir, 'logs'), { recursive: true });
    fs.writeFileSync(path.join(svc.dataDir, 'logs', 'aaaaaaaaaaa2.log'),
      '2026-03-02 10:00:00\tinfo\tStarting <b>backup</b> & more\n' +
      '2026-03-02 10:03:00\twarn\tCannot read it\'s "file"\n' +
      '2026-03-02 10:07:05\tinfo\tDone\n');

    await svc.start();
    cookie = (await svc.request('POST', '/api/login', { password: 'history-pass' })).cookie;
    b = await launchBrowser();
    page = b.page;
    await b.ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: svc.url('/').replace(/\/$/, '') });
    await useSession(b.ctx, svc, cookie);
    await page.goto(svc.url('/#history'));
    await page.locator('#main tbody tr').first().waitFor();
  });
  after(async () => {
    if (b) await b.close();
    if (svc) await svc.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  const rowTexts = () => page.locator('#main tbody tr').evaluateAll((rows) => rows.map((r) => Array.from(r.cells).map((c) => c.textContent)));

  it('lists every run, newest first, with trigger, duration and bytes written', async () => {
    const rows = await rowTexts();
    assert.equal(rows.length, 3);
    assert.deepEqual(rows.map((r) => r[1]), [QUOTED, QUOTED, 'Plain job']);
    assert.deepEqual(rows[0], ['03-03-2026 10:00', QUOTED, 'backup', 'Failed', 'The backup drive is not connected', '', '']);
    assert.deepEqual(rows[1], ['02-03-2026 10:00', QUOTED, 'backup (schedule)', 'Warning', 'He said "hi", then Grüße – 日本', '7m 05s', '1.0 MB']);
    assert.deepEqual(rows[2], ['01-03-2026 10:00', 'Plain job', 'backup', 'Successful', 'Backed up 3 files.', '42s', '']);
  });

  it('the job selector filters through the address', async () => {
    await page.locator('#main select').selectOption(idA);
    await page.waitForURL(new RegExp('#history\\?job=' + idA + '$'));
    await page.waitForFunction(() => document.querySelectorAll('#main tbody tr').length === 2);
    assert.deepEqual((await rowTexts()).map((r) => r[1]), [QUOTED, QUOTED]);

    await page.reload();
    await page.locator('#main tbody tr').first().waitFor();
    assert.equal(await page.locator('#main select').inputValue(), idA, 'the address keeps the choice');

    await page.locator('#main select').selectOption('');
    await page.waitForURL(/#history$/);
    await page.waitForFunction(() => document.querySelectorAll('#main tbody tr').length === 3);
  });

  it('run details show the record and its log as text; "Copy log" copies every line', async () => {
    await page.locator('#main tbody tr').nth(1).click();
    const dlg = page.locator('#dlg1');
    await dlg.locator('.dlg-head', { hasText: QUOTED + ' – backup' }).waitFor();
    await dlg.getByText('02-03-2026 10:00:00').waitFor();
    await dlg.getByText('He said "hi", then Grüße – 日本').waitFor();
    await dlg.getByText('2026-03-02_100000').waitFor();
    await dlg.getByText('VSS snapshot used').waitFor();
    await dlg.locator('.log div').nth(2).waitFor();
    const lines = await dlg.locator('.log div').evaluateAll((ds) => ds.map((d) => [d.textContent, d.className]));
    assert.deepEqual(lines, [
      ['10:00:00  Starting <b>backup</b> & more', ''],
      ['10:03:00  Cannot read it\'s "file"', 'warn'],
      ['10:07:05  Done', ''],
    ]);
    await dlg.getByRole('button', { name: 'Copy log' }).click();
    await page.locator('#toast', { hasText: 'Log copied' }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, '02-03-2026 10:00:00  info  Starting <b>backup</b> & more\n' +
      '02-03-2026 10:03:00  warn  Cannot read it\'s "file"\n02-03-2026 10:07:05  info  Done');
    await dlg.getByRole('button', { name: 'Close' }).click();
  });

  it('exports the shown records as CSV with a byte-order mark, CR LF and doubled quotes', async () => {
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Export CSV' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'backup-history.csv');
    const bytes = fs.readFileSync(await download.path());
    assert.deepEqual([...bytes.subarray(0, 3)], [0xEF, 0xBB, 0xBF]);
    const text = bytes.subarray(3).toString('utf8');
    const rows = text.split('\r\n');
    assert.equal(rows.length, 4);
    assert.ok(!text.replace(/\r\n/g, '').includes('\n'), 'no bare line feeds');
    assert.equal(rows[0], '"Started","Finished","Job","Type","Trigger","Status","Result","Files","Total size","New","Changed","Removed","Written bytes"');
    assert.equal(rows[1], '"03-03-2026 10:00:00","–","Q ""quoted"" & <b>x</b>","backup","manual","error","The backup drive is not connected","0","0","3","0","0","0"');
    assert.equal(rows[2], '"02-03-2026 10:00:00","02-03-2026 10:07:05","Q ""quoted"" & <b>x</b>","backup","schedule","warn","He said ""hi"", then Grüße – 日本","12","5000000000","4","2","1","1048576"');
    assert.equal(rows[3], '"01-03-2026 10:00:00","01-03-2026 10:00:42","Plain job","backup","manual","ok","Backed up 3 files.","3","3072","3","0","0","0"');
    assert.deepEqual(b.errors, []);
  });
});
