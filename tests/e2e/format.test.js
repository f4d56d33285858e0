// The console's shared formats (sizes, dates, ages, durations, retention),
// evaluated in the page itself so that the browser's own number and date
// handling is what is tested.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Service, launchBrowser } = require('./harness');

describe('formats', () => {
  let svc, b;
  before(async () => {
    svc = new Service();
    await svc.start();
    b = await launchBrowser();
    await b.page.goto(svc.url('/'));
    await b.page.locator('#setup-panel').waitFor({ state: 'visible' });
  });
  after(async () => {
    if (b) await b.close();
    if (svc) await svc.close();
  });

  it('sizes, dates, ages, durations and retention read as the console writes them', async () => {
    const got = await b.page.evaluate(() => {
      const now = Date.now();
      const ago = (ms) => new Date(now - ms).toISOString();
      const ahead = (ms) => new Date(now + ms).toISOString();
      return {
        size: [undefined, -1, 0, 1023, 1024, 1536, 1048575, 1048576, 1073741824 * 1.25, 1099511627776 * 3.14159].map(fmtSize),
        date: [fmtDate('2026-03-05T21:07:09.123456789Z'), fmtDate('2026-03-05T21:07:09Z', true), fmtDate('0001-01-01T00:00:00Z'),
          fmtDate('1999-12-31T23:59:59Z'), fmtDate(''), fmtDate('not a time')],
        since: [timeSince('0001-01-01T00:00:00Z'), timeSince(ago(20e3)), timeSince(ago(5 * 60e3)), timeSince(ago(3600e3)),
          timeSince(ago(3 * 3600e3)), timeSince(ago(86400e3)), timeSince(ago(3 * 86400e3))],
        until: [timeUntil(''), timeUntil(ahead(20e3)), timeUntil(ahead(10 * 60e3 + 5e3)), timeUntil(ahead(5 * 3600e3 + 5e3)),
          timeUntil(ahead(3 * 86400e3 + 5e3))],
        dur: [fmtDur('2026-01-01T00:00:00Z', '2026-01-01T00:00:42Z'), fmtDur('2026-01-01T00:00:00Z', '2026-01-01T00:07:05Z'),
          fmtDur('2026-01-01T00:00:00Z', '2026-01-01T02:03:59Z'), fmtDur('2026-01-01T00:00:10Z', '2026-01-01T00:00:00Z')],
        keep: [retentionText({ keep_last: 14, keep_daily: 14, keep_weekly: 8, keep_monthly: 12, keep_yearly: 0 }),
          retentionText({ keep_yearly: 5 })],
        labels: ['ok', 'warn', 'error', 'missed', 'cancelled', 'running'].map(statusLabel),
      };
    });
    assert.deepEqual(got.size, ['–', '–', '0 B', '1023 B', '1 KB', '2 KB', '1024 KB', '1.0 MB', '1.3 GB', '3.14 TB']);
    assert.deepEqual(got.date, ['05-03-2026 21:07', '05-03-2026 21:07:09', '–', '–', '–', '–']);
    assert.deepEqual(got.since, ['never', 'just now', '5 min ago', '1 hour ago', '3 hours ago', '1 day ago', '3 days ago']);
    assert.deepEqual(got.until, ['', 'now', 'in 10 min', 'in 5 h', 'in 3 days']);
    assert.deepEqual(got.dur, ['42s', '7m 05s', '2h 03m', '0s']);
    assert.deepEqual(got.keep, ['last 14, 14 daily, 8 weekly, 12 monthly restore points', '5 yearly restore points']);
    assert.deepEqual(got.labels, ['Successful', 'Warning', 'Failed', 'Missed', 'Stopped', 'Running']);
  });
});
