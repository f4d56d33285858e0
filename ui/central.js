// Vaultwick console: the Central Console pages (every computer that reports
// here, one computer's page, the central's settings and join code, the
// editor of jobs set up for computers) and, on a computer that is not a
// central, the form that joins one. Uses the shell of app.js: h(), api(),
// dialogs, toasts, badges and formatting. Everything a computer reports
// reaches the page as text only, through h().
'use strict';

const C = {
  status: null,   // last /api/central/status answer
  agent: null,    // last /api/agent/status answer
  timer: null,    // the 5-second single-shot poll
};

const CENTRAL_STATE = {
  ok: ['ok', 'All OK'], error: ['error', 'Failed'], running: ['running', 'Running'],
  offline: ['off', 'Offline'], new: ['off', 'No backup yet'],
};

function stateBadge(state) {
  const s = CENTRAL_STATE[state];
  return s ? badge(s[0], s[1]) : badge('never', String(state || ''));
}

function centralStop() {
  clearTimeout(C.timer);
  C.timer = null;
}

function centralPoll() {
  centralStop();
  C.timer = setTimeout(() => {
    C.timer = null;
    if (S.page !== 'central') return;
    drawCentral($('main'), true);
  }, 5000);
}

function agentName(a) { return (a && a.info && a.info.computer) || '?'; }
function agentsOf(st) { return Array.isArray(st && st.agents) ? st.agents : []; }
function joinedAgents(st) { return agentsOf(st).filter((a) => a.id !== 'local'); }
function listOf(v) { return Array.isArray(v) ? v : []; }

// ---- the central page ------------------------------------------------------

async function drawCentral(main, quiet) {
  const pc = hashQuery().get('pc');
  if (pc) return drawComputer(main, pc, quiet);
  if (!quiet) {
    clear(main);
    main.appendChild(h('div', { class: 'pagehead' }, h('h1', null, 'Central Console')));
    main.appendChild(h('p', { class: 'muted' }, 'Loading…'));
  }
  let st, ag;
  try {
    [st, ag] = await Promise.all([api('/api/central/status'), api('/api/agent/status')]);
  } catch (e) {
    centralStop();
    if (!quiet && S.page === 'central') {
      clear(main);
      main.appendChild(h('div', { class: 'pagehead' }, h('h1', null, 'Central Console')));
      main.appendChild(h('div', { class: 'banner error break' }, e.message));
    }
    return;
  }
  if (S.page !== 'central' || hashQuery().get('pc')) return;
  C.status = st || {};
  C.agent = ag || {};
  const settings = C.status.settings || {};
  clear(main);
  if (!settings.enabled) {
    drawCentralOff(main);
    if (C.agent.joined) centralPoll();
    else centralStop();
    return;
  }
  drawCentralOn(main);
  centralPoll();
}

function drawCentralOn(main) {
  const st = C.status;
  const all = agentsOf(st);
  const others = joinedAgents(st);
  main.appendChild(h('div', { class: 'pagehead' }, h('h1', null, 'Central Console'),
    h('div', { class: 'btnrow' },
      h('button', { type: 'button', class: 'btn', onclick: () => joinCodeDialog() }, '+ Add computers'),
      h('button', { type: 'button', class: 'btn primary', id: 'central-newjob', disabled: !others.length,
        title: others.length ? null : 'Add computers first', onclick: () => managedEditor(null, null) },
      '+ New backup for computers'))));
  if (st.error) main.appendChild(h('div', { class: 'banner error break' }, st.error));

  const count = (s) => all.filter((a) => a.state === s).length;
  const fig = (label, value, cls) => h('div', { class: 'fig' }, h('div', { class: 'fig-label' }, label),
    h('div', { class: 'fig-value', style: cls ? { color: cls } : null }, value));
  main.appendChild(h('div', { class: 'figs' },
    fig('Computers', all.length), fig('Successful', count('ok'), 'var(--ok)'), fig('Failed', count('error'), 'var(--error)'),
    fig('Running', count('running')), fig('Offline', count('offline'), 'var(--warn)')));

  const card = h('div', { class: 'card' }, h('div', { class: 'pagehead' }, h('h2', null, 'Computers'),
    h('button', { type: 'button', class: 'btn', onclick: () => runNow('*', '') }, 'Run all backups now')));
  if (!others.length) {
    card.appendChild(h('div', { class: 'banner info' }, 'No computers have joined yet. Click ', h('b', null, '+ Add computers'),
      ' and enter the join code in Vaultwick on each PC.'));
  }
  card.appendChild(h('table', { class: 'tbl', id: 'central-computers' },
    h('thead', null, h('tr', null, ['Computer', 'Status', 'Last backup', 'Jobs', 'OK / failed', 'Version', 'Last seen', ''].map((t) => h('th', null, t)))),
    h('tbody', null, all.map(computerRow))));
  main.appendChild(card);
  main.appendChild(reportCard());
}

function computerRow(a) {
  const local = a.id === 'local';
  const info = a.info || {};
  const task = listOf(a.tasks)[0];
  const last = a.last;
  return h('tr', { class: 'click', 'data-agent': a.id, onclick: () => go('#central?pc=' + encodeURIComponent(a.id)) },
    h('td', { class: 'break' }, h('b', null, agentName(a)), local ? [' ', badge('brand', 'this server')] : null,
      h('div', { class: 'sub' }, (a.ip || '') + ' · ' + (info.os || ''))),
    h('td', null, stateBadge(a.state),
      task ? h('div', { class: 'sub' }, (task.job_name || '') + ' – ' + (task.phase || '') +
        (num(task.pct) >= 0 && typeof task.pct === 'number' ? ' ' + task.pct + '%' : '')) : null),
    h('td', null, last ? [badge(last.status), h('div', { class: 'sub' }, (last.job_name || '') + ' · ' + fmtDate(last.started))] : '–'),
    h('td', null, String(listOf(a.jobs).length)),
    h('td', { class: 'nowrap' }, h('span', { style: { color: 'var(--ok)' } }, String(num(a.ok))), ' / ',
      h('span', { style: { color: 'var(--error)' } }, String(num(a.failed)))),
    h('td', null, info.version || ''),
    h('td', { class: 'nowrap' }, local ? 'now' : timeSince(a.last_seen)),
    h('td', null, h('button', { type: 'button', class: 'btn small', disabled: !a.online,
      onclick: (e) => { e.stopPropagation(); runNow(a.id, ''); } }, 'Run now')));
}

function reportCard() {
  const st = C.status;
  const s = st.settings || {};
  let rule = 'off';
  if (s.report_mode === 'daily') rule = 'every day at ' + (s.report_time || '');
  else if (s.report_mode === 'after') rule = 'when all computers have finished (at the latest ' + num(s.grace_hours) + ' h after the backup time)';
  const to = (s.report_to || '').trim() || st.email_to || '–';
  return h('div', { class: 'card', id: 'central-report' }, h('h2', null, 'Email report'),
    h('p', null, 'One email with a table of all computers: ', h('b', null, rule)),
    st.email_on ? h('p', null, 'Sent to ', h('b', { class: 'break' }, to))
      : h('p', { style: { color: 'var(--error)' } }, 'Email is not set up yet – go to Settings › Email reports.'),
    s.fail_alert ? h('p', null, 'An email is also sent at once when a backup fails on any computer.') : null,
    h('p', { class: 'small muted' }, 'Last report: ' + (toDate(st.last_summary) ? fmtDate(st.last_summary) : 'not sent yet')),
    st.summary_err ? h('p', { class: 'break', style: { color: 'var(--error)' } }, st.summary_err) : null,
    h('div', { class: 'btnrow' },
      h('button', { type: 'button', class: 'btn', disabled: !st.email_on, onclick: sendReport }, 'Send report now'),
      h('button', { type: 'button', class: 'btn', onclick: () => settingsDialog(false) }, 'Console settings')));
}

function drawCentralOff(main) {
  const ag = C.agent;
  const port = num((C.status.settings || {}).port) || 47815;
  main.appendChild(h('div', { class: 'pagehead' }, h('h1', null, 'Central Console')));
  main.appendChild(h('p', null, 'Manage all Vaultwick computers of an office from one place: see every backup, set up backup jobs for the PCs, and get one email report with a table of all computers.'));

  const card = h('div', { class: 'card', id: 'central-join' }, h('h2', null, 'This computer reports to a Central Console'));
  if (ag.joined) {
    card.appendChild(h('p', null, 'Connected to ', h('b', null, ag.central || ''), ' ',
      ag.error ? badge('error', 'not reachable') : badge('ok', 'connected')));
    card.appendChild(h('p', { class: 'small muted' }, 'Last contact: ' + (toDate(ag.last_ok) ? timeSince(ag.last_ok) : 'not yet')));
    if (ag.error) card.appendChild(h('p', { class: 'break', style: { color: 'var(--error)' } }, ag.error));
    card.appendChild(h('p', null, 'Backups set up from the console: ' + num(ag.managed)));
    const errs = ag.job_errors && typeof ag.job_errors === 'object' ? Object.values(ag.job_errors) : [];
    if (errs.length) card.appendChild(h('div', { class: 'banner error break' }, errs.map((t, i) => [i ? h('br') : null, String(t)])));
    card.appendChild(h('button', { type: 'button', class: 'btn danger', onclick: leaveCentral }, 'Disconnect'));
    card.appendChild(h('p', { class: 'small muted' }, 'After disconnecting, the backups set up from the console stay on this computer as normal backups.'));
  } else {
    card.appendChild(h('p', null, 'Paste the join code from the Central Console (on the server: Central Console › Add computers).'));
    const ta = h('textarea', { id: 'join-code', class: 'mono', rows: 3, placeholder: 'VW1-…' });
    card.appendChild(labeled('Join code', ta));
    if (ag.error) card.appendChild(h('div', { class: 'banner error break' }, ag.error));
    const btn = h('button', { type: 'button', class: 'btn primary' }, 'Connect');
    btn.addEventListener('click', async () => {
      btn.textContent = 'Connecting…';
      btn.disabled = true;
      try {
        const r = await api('/api/agent/join', { code: ta.value });
        toast('Connected to ' + ((r && r.central) || ''));
        drawCentral($('main'));
      } catch (e) {
        toast(e.message, true);
        btn.textContent = 'Connect';
        btn.disabled = false;
      }
    });
    card.appendChild(btn);
  }
  main.appendChild(card);

  main.appendChild(h('div', { class: 'card', id: 'central-switch' }, h('h2', null, 'Make this computer the Central Console'),
    h('p', null, 'Normally the office server. The other computers connect to it over the network (port ' + port +
      ', opened in Windows Firewall automatically).'),
    ag.joined ? h('div', { class: 'banner warn' }, 'This computer is connected to another console. Disconnect it first.') : null,
    h('button', { type: 'button', class: 'btn primary', disabled: !!ag.joined, onclick: () => settingsDialog(true) },
      'Switch on the Central Console')));
}

async function leaveCentral() {
  const yes = await confirmBox('Disconnect?', 'This computer stops reporting to the Central Console. Its backups keep running.', 'Disconnect', true);
  if (!yes) return;
  try {
    await api('/api/agent/leave', {});
  } catch (e) {
    toast(e.message, true);
  }
  drawCentral($('main'));
}

// ---- dialogs ---------------------------------------------------------------

function settingsDialog(switchOn) {
  const s = Object.assign({ port: 47815, report_mode: 'after', report_time: '09:00', grace_hours: 3, fail_alert: true },
    (C.status && C.status.settings) || {});
  if (!s.report_mode) s.report_mode = 'after';
  const on = h('input', { type: 'checkbox', checked: !!s.enabled || switchOn });
  const port = h('input', { type: 'number', min: 1024, max: 65535, value: String(num(s.port) || 47815) });
  const mode = h('select', { value: s.report_mode },
    h('option', { value: 'after' }, 'When all computers have finished their daily backup'),
    h('option', { value: 'daily' }, 'Every day at a fixed time'),
    h('option', { value: 'off' }, 'Do not send'));
  const time = h('input', { type: 'time', value: s.report_time || '09:00' });
  const grace = h('select', { value: String(num(s.grace_hours) || 3) }, [1, 2, 3, 4, 6, 8, 12].map((n) => h('option', { value: String(n) }, n + ' h')));
  const to = h('input', { type: 'text', value: s.report_to || '', placeholder: 'boss@example.com, it@example.com' });
  const alert = h('input', { type: 'checkbox', checked: !!s.fail_alert });
  const timeRow = labeled('Time', time);
  const graceRow = labeled('If a computer does not finish, send anyway after', grace);
  const showRows = () => { timeRow.hidden = mode.value !== 'daily'; graceRow.hidden = mode.value !== 'after'; };
  mode.addEventListener('change', showRows);
  showRows();
  const save = h('button', { type: 'button', class: 'btn primary' }, 'Save');
  const d = openDialog(1, {
    title: 'Central Console settings', size: 'mid',
    body: [
      h('label', { class: 'check' }, on, h('span', null, h('b', null, 'Central Console is on'), h('span', { class: 'small' }, 'Computers can join and report their backups.'))),
      labeled('Network port', port),
      h('h2', null, 'Email report (one email with all computers)'),
      labeled('Send the report', mode), timeRow, graceRow,
      labeled('Send to (empty = the address in Settings › Email reports)', to),
      h('label', { class: 'check' }, alert, h('span', null, h('b', null, 'Email at once when a backup fails on any computer'), h('span', { class: 'small' }, 'The PCs do not need their own email settings.'))),
    ],
    foot: [h('button', { type: 'button', class: 'btn', onclick: () => d.close() }, 'Cancel'), save],
  });
  save.addEventListener('click', async () => {
    save.disabled = true;
    try {
      await api('/api/central/settings', {
        enabled: on.checked, port: Number(port.value) || 0, report_mode: mode.value, report_time: time.value,
        grace_hours: Number(grace.value) || 3, report_to: to.value.trim(), fail_alert: alert.checked,
      });
      d.close();
      toast('Saved');
      await drawCentral($('main'));
      if (switchOn) setTimeout(() => joinCodeDialog(), 600);
    } catch (e) {
      toast(e.message, true);
      save.disabled = false;
    }
  });
}

function joinCodeDialog() {
  const code = (C.status && C.status.join_code) || '';
  const ta = h('textarea', { class: 'mono', id: 'join-code-out', rows: 4, readonly: true });
  ta.value = code || 'The console is starting – close and open this window again.';
  const d = openDialog(1, {
    title: 'Add computers', size: 'mid',
    body: [
      h('ol', null,
        h('li', null, 'Install Vaultwick on the computer (same setup file).'),
        h('li', null, 'Open Vaultwick › ', h('b', null, 'Central Console'), ' › ', h('i', null, 'This computer reports to a Central Console'), '.'),
        h('li', null, 'Paste this join code and click ', h('b', null, 'Connect'), '. The computer appears here within a minute.')),
      labeled('Join code', ta),
      h('p', { class: 'small muted' }, 'The code contains this server\'s address (its name and port) and a secret key. Keep it within your team. ',
        h('b', null, 'New code'), ' makes old codes invalid; computers that joined already stay connected.'),
    ],
    foot: [
      h('button', { type: 'button', class: 'btn', onclick: async () => {
        const yes = await confirmBox('New join code?', 'The old code stops working for computers that have not joined yet.', 'Make new code');
        if (!yes) return;
        try {
          const r = await api('/api/central/newcode', {});
          const fresh = (r && r.join_code) || '';
          if (C.status) C.status.join_code = fresh;
          ta.value = fresh;
        } catch (e) {
          toast(e.message, true);
        }
      } }, 'New code'),
      h('button', { type: 'button', class: 'btn', onclick: () => d.close() }, 'Close'),
      h('button', { type: 'button', class: 'btn primary', onclick: async () => {
        ta.select();
        if (await copyText(ta.value)) toast('Join code copied');
      } }, 'Copy'),
    ],
  });
}

// ---- actions ---------------------------------------------------------------

async function runNow(agent, job) {
  try {
    await api('/api/central/action', { agent, job, action: 'run' });
    toast(agent === '*' ? 'All computers start their backups within a minute' : 'The computer starts the backup within a minute');
  } catch (e) {
    toast(e.message, true);
  }
}

async function sendReport() {
  toast('Sending…');
  try {
    await api('/api/central/report', {});
    toast('Report sent');
    drawCentral($('main'), true);
  } catch (e) {
    toast(e.message, true);
  }
}

async function toggleManaged(agent, job, enabled) {
  try {
    await api('/api/central/action', { agent, job: job.id, action: 'toggle', enabled });
    toast(enabled ? 'Resumed' : 'Paused');
    drawCentral($('main'), true);
  } catch (e) {
    toast(e.message, true);
  }
}

async function removeManaged(agent, job) {
  const yes = await confirmBox('Remove backup?', '“' + (job.name || '') + '” is removed from the computer. The backups already saved stay on the backup drive.', 'Remove', true);
  if (!yes) return;
  try {
    await api('/api/central/action', { agent, job: job.id, action: 'delete' });
    drawCentral($('main'), true);
  } catch (e) {
    toast(e.message, true);
  }
}

async function removeComputer(a) {
  const yes = await confirmBox('Remove computer?', agentName(a) + ' is removed from the console. Its backups keep running; to add it again, join with the code.', 'Remove', true);
  if (!yes) return;
  try {
    await api('/api/central/action', { agent: a.id, action: 'remove' });
    go('#central');
  } catch (e) {
    toast(e.message, true);
  }
}

// ---- one computer ----------------------------------------------------------

async function drawComputer(main, id, quiet) {
  if (!quiet) {
    clear(main);
    main.appendChild(h('div', { class: 'pagehead' }, h('h1', null, 'Computer')));
    main.appendChild(h('p', { class: 'muted' }, 'Loading…'));
  }
  let r;
  try {
    r = await api('/api/central/agent?id=' + encodeURIComponent(id));
  } catch (e) {
    centralStop();
    if (S.page === 'central') {
      clear(main);
      main.appendChild(h('div', { class: 'pagehead' }, h('h1', null, 'Computer')));
      main.appendChild(h('div', { class: 'banner error break' }, e.message));
    }
    return;
  }
  if (S.page !== 'central' || hashQuery().get('pc') !== id) return;
  const a = (r && r.agent) || {};
  const local = !!(r && r.local);
  const managed = (r && r.managed && typeof r.managed === 'object') ? r.managed : {};
  const runs = listOf(r && r.runs);
  const info = a.info || {};
  const jobs = listOf(a.jobs);
  const tasks = listOf(a.tasks);
  const jobErrors = a.job_errors && typeof a.job_errors === 'object' ? a.job_errors : {};
  clear(main);

  main.appendChild(h('div', { class: 'pagehead' }, h('h1', { class: 'break' }, agentName(a)),
    h('div', { class: 'btnrow' },
      h('button', { type: 'button', class: 'btn', onclick: () => go('#central') }, '‹ All computers'),
      local ? null : h('button', { type: 'button', class: 'btn primary', onclick: () => managedEditor(a.id, null) }, '+ New backup'))));

  const kv = [['Status', stateBadge(a.state)], ['Address', a.ip || ''], ['Windows', info.os || ''], ['Vaultwick', info.version || ''],
    ['Last seen', local ? 'now' : fmtDate(a.last_seen) + ' (' + timeSince(a.last_seen) + ')']];
  if (!local) kv.push(['Joined', fmtDate(a.joined)]);
  main.appendChild(h('div', { class: 'card' }, h('h2', null, 'Computer'),
    h('div', { class: 'kv' }, kv.map(([k, v]) => [h('div', null, k), h('div', { class: 'break' }, v)])),
    local ? h('p', { class: 'small muted' }, 'This is the server itself. Its backups are set up on the Backup jobs page.')
      : h('button', { type: 'button', class: 'btn small danger', onclick: () => removeComputer(a) }, 'Remove from console')));

  const reported = new Set(jobs.map((j) => j.id));
  const waiting = listOf(a.managed).filter((m) => m && m.job && !reported.has(m.job.id)).length;
  main.appendChild(h('div', { class: 'card' }, h('h2', null, 'Backups'),
    h('p', null, h('b', { style: { color: 'var(--ok)' } }, String(num(a.ok))), ' successful · ',
      h('b', { style: { color: 'var(--error)' } }, String(num(a.failed))), ' failed (last run of each job)'),
    waiting ? h('div', { class: 'banner info', id: 'central-waiting' }, waiting + ' backup(s) from the console will appear when the computer next reports.') : null,
    h('button', { type: 'button', class: 'btn', disabled: !a.online, onclick: () => runNow(local ? 'local' : a.id, '') }, 'Run all backups now')));

  const jobCard = h('div', { class: 'card' }, h('h2', null, 'Backup jobs'));
  if (!jobs.length) {
    jobCard.appendChild(h('p', { class: 'muted' }, 'No backup jobs on this computer yet.'));
  } else {
    jobCard.appendChild(h('table', { class: 'tbl', id: 'central-jobs' },
      h('thead', null, h('tr', null, ['Job', 'Schedule', 'Last run', 'Size', ''].map((t) => h('th', null, t)))),
      h('tbody', null, jobs.map((j) => {
        const isManaged = !!managed[j.id];
        const task = tasks.find((t) => t.job_id === j.id);
        const last = j.last_run;
        let lastCell;
        if (task) {
          lastCell = [badge('running', task.phase || 'Running'), typeof task.pct === 'number' && task.pct >= 0 ? ' ' + task.pct + '%' : ''];
        } else if (last) {
          lastCell = [badge(last.status), ' ', fmtDate(last.started),
            last.status !== 'ok' && last.message ? h('div', { class: 'sub break' }, last.message) : null];
        } else {
          lastCell = 'Not run yet';
        }
        return h('tr', { 'data-job': j.id },
          h('td', { class: 'break' }, h('b', null, j.name || ''), isManaged ? [' ', badge('brand', 'from console')] : null,
            j.enabled ? null : [' ', badge('off', 'Paused')],
            h('div', { class: 'sub' }, listOf(j.sources).join(', ') + ' → ' + (j.dest || '')),
            jobErrors[j.id] ? h('div', { class: 'break', style: { color: 'var(--error)' } }, String(jobErrors[j.id])) : null),
          h('td', null, j.schedule_text || '', toDate(j.next_run) ? h('div', { class: 'sub' }, 'next ' + fmtDate(j.next_run)) : null),
          h('td', null, lastCell),
          h('td', { class: 'nowrap' }, fmtSize(j.size)),
          h('td', { class: 'nowrap' },
            h('button', { type: 'button', class: 'btn small', disabled: !a.online || !!task, onclick: () => runNow(local ? 'local' : a.id, j.id) }, 'Run now'),
            isManaged ? [
              ' ', h('button', { type: 'button', class: 'btn small', onclick: () => managedEditor(a.id, j.id) }, 'Edit'),
              ' ', h('button', { type: 'button', class: 'btn small', onclick: () => toggleManaged(a.id, j, !j.enabled) }, j.enabled ? 'Pause' : 'Resume'),
              ' ', h('button', { type: 'button', class: 'btn small danger', onclick: () => removeManaged(a.id, j) }, 'Remove'),
            ] : null));
      }))));
  }
  main.appendChild(jobCard);

  const hist = h('div', { class: 'card' }, h('h2', null, 'History'));
  if (!runs.length) {
    hist.appendChild(h('p', { class: 'muted' }, 'Nothing reported yet.'));
  } else {
    hist.appendChild(h('div', { style: { maxHeight: '420px', overflow: 'auto' } }, h('table', { class: 'tbl', id: 'central-history' },
      h('thead', null, h('tr', null, ['Started', 'Job', 'Kind', 'Status', 'Details'].map((t) => h('th', null, t)))),
      h('tbody', null, runs.slice(0, 60).map((rec) => h('tr', null,
        h('td', { class: 'nowrap' }, fmtDate(rec.started)), h('td', { class: 'break' }, rec.job_name || ''),
        h('td', null, kindLabel(rec.kind)), h('td', null, badge(rec.status)), h('td', { class: 'break' }, rec.message || '')))))));
  }
  main.appendChild(hist);
  centralPoll();
}

// ---- managed-job editor ----------------------------------------------------

async function managedEditor(agentId, jobId) {
  let job, hasPass = false, hasNetPass = false, netUser = '';
  if (jobId) {
    try {
      const r = await api('/api/central/job/get?agent=' + encodeURIComponent(agentId) + '&job=' + encodeURIComponent(jobId));
      job = (r && r.job) || {};
      hasPass = !!r.has_password;
      hasNetPass = !!r.has_net_pass;
      netUser = r.net_user || '';
    } catch (e) {
      toast(e.message, true);
      return;
    }
  } else {
    job = {
      name: '', type: 'versioned', sources: [], dest: '',
      schedule: { mode: 'daily', time: '19:00', days: [] },
      retention: { keep_last: 14, keep_daily: 14, keep_weekly: 8, keep_monthly: 12, keep_yearly: 0 },
      keep_days: 30, use_vss: true, compress: true, encrypt: false, email: '',
    };
  }
  const existing = !!jobId;
  const sched = job.schedule || {};
  const computers = joinedAgents(C.status);
  const picks = [];
  let pickBox = null;
  if (!existing) {
    pickBox = h('div', { class: 'field', id: 'central-picks' }, h('div', null, 'Computers'));
    if (!computers.length) pickBox.appendChild(h('p', { class: 'muted' }, 'No computers yet'));
    for (const c of computers) {
      const cb = h('input', { type: 'checkbox', value: c.id, checked: agentId ? c.id === agentId : computers.length === 1 });
      picks.push(cb);
      pickBox.appendChild(h('label', { class: 'check' }, cb, h('span', null, agentName(c))));
    }
    pickBox.appendChild(h('p', { class: 'small muted' }, 'The same backup is set up on every chosen computer, each in its own folder (Vaultwick\\<computer name>).'));
  }
  const name = h('input', { type: 'text', value: job.name || '', placeholder: 'Tally and documents' });
  const sources = h('textarea', { rows: 3, placeholder: 'C:\\Tally\\Data\nD:\\Documents' });
  sources.value = listOf(job.sources).join('\n');
  const dest = h('input', { type: 'text', value: job.dest || '', placeholder: '\\\\server\\backup  or  E:\\' });
  const user = h('input', { type: 'text', value: netUser, placeholder: 'OFFICE\\backup' });
  const pass = h('input', { type: 'password', placeholder: hasNetPass ? '(unchanged)' : '' });
  const netRows = h('div', null, labeled('Network username', user), labeled('Network password', pass));
  const type = h('select', { value: job.type || 'versioned', disabled: existing },
    h('option', { value: 'versioned' }, 'Versioned (restore points)'), h('option', { value: 'mirror' }, 'Plain copy'));
  const mode = h('select', { value: sched.mode === 'hourly' || sched.mode === 'manual' ? sched.mode : 'daily' },
    h('option', { value: 'daily' }, 'Daily'), h('option', { value: 'hourly' }, 'Every few hours'), h('option', { value: 'manual' }, 'Only by hand'));
  const time = h('input', { type: 'time', value: sched.time || '19:00' });
  const days = listOf(sched.days);
  const dayBoxes = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'].map((d, i) => h('label', { class: 'check day' },
    h('input', { type: 'checkbox', value: String(i), checked: days.includes(i) }), h('span', null, d)));
  const every = h('select', { value: String(num(sched.every) || 2) }, [1, 2, 3, 4, 6, 8, 12].map((n) => h('option', { value: String(n) }, n + ' h')));
  const from = h('input', { type: 'time', value: sched.from || '09:00' });
  const to = h('input', { type: 'time', value: sched.to || '20:00' });
  const dailyRows = h('div', null, labeled('Time', time), labeled('Days (none = every day)', h('div', { class: 'days' }, dayBoxes)));
  const hourlyRows = h('div', null, labeled('Every', every), labeled('Between', h('div', { class: 'inrow' }, from, ' – ', to)));
  const vss = h('input', { type: 'checkbox', checked: job.use_vss !== false });
  const enc = h('input', { type: 'checkbox', checked: !!job.encrypt, disabled: existing });
  const pw = h('input', { type: 'password', placeholder: hasPass ? '(unchanged)' : 'at least 6 characters' });
  const pwRow = labeled('Backup password', pw);
  const show = () => {
    netRows.hidden = !dest.value.trim().startsWith('\\\\');
    dailyRows.hidden = mode.value !== 'daily';
    hourlyRows.hidden = mode.value !== 'hourly';
    pwRow.hidden = !enc.checked;
  };
  dest.addEventListener('input', show);
  mode.addEventListener('change', show);
  enc.addEventListener('change', show);
  show();
  const save = h('button', { type: 'button', class: 'btn primary' }, 'Save');
  const d = openDialog(1, {
    title: existing ? 'Edit backup' : 'New backup for computers', size: 'wide',
    body: [
      pickBox,
      labeled('Name', name),
      labeled('Folders to back up (one per line, as on the computer)', sources),
      labeled('Save the backup to', dest),
      netRows,
      labeled('Type', type),
      labeled('When', mode), dailyRows, hourlyRows,
      h('label', { class: 'check' }, vss, h('span', null, h('b', null, 'Back up open files (VSS)'), h('span', { class: 'small' }, 'Tally, Outlook, Busy… Recommended.'))),
      h('label', { class: 'check' }, enc, h('span', null, h('b', null, 'Encrypt the backup'), h('span', { class: 'small' }, 'Without the password the backup cannot be opened. Keep it safe.'))),
      pwRow,
    ],
    foot: [h('button', { type: 'button', class: 'btn', onclick: () => d.close() }, 'Cancel'), save],
  });
  save.addEventListener('click', async () => {
    const schedule = { mode: mode.value, days: [] };
    if (mode.value === 'daily') {
      schedule.time = time.value;
      schedule.days = dayBoxes.map((l, i) => (l.querySelector('input').checked ? i : -1)).filter((i) => i >= 0);
    } else if (mode.value === 'hourly') {
      schedule.every = Number(every.value);
      schedule.from = from.value;
      schedule.to = to.value;
    }
    const body = Object.assign({}, job, {
      name: name.value.trim(), dest: dest.value.trim(), type: type.value,
      sources: sources.value.split('\n').map((s) => s.trim()).filter((s) => s),
      schedule, use_vss: vss.checked, encrypt: enc.checked,
    });
    const agents = existing ? [agentId] : picks.filter((c) => c.checked).map((c) => c.value);
    save.disabled = true;
    try {
      await api('/api/central/job/save', { agents, job: body, password: pw.value, net_user: user.value.trim(), net_pass: pass.value });
      d.close();
      toast('Saved – the computer' + (agents.length > 1 ? 's take' : ' takes') + ' it within a minute');
      drawCentral($('main'), true);
    } catch (e) {
      toast(e.message, true);
      save.disabled = false;
    }
  });
}

registerPage('central', drawCentral, centralStop);
