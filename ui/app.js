// Vaultwick console: the shell, its pages, the job editor and the folder
// picker. Plain script, no libraries; central.js (loaded after this file)
// adds its pages through registerPage.
'use strict';

// ====================================================================
// Building the page
// ====================================================================
//
// Everything the service sends (job names, paths, messages, log lines) reaches
// the page through h() and text nodes only: nothing is ever parsed as HTML and
// no event handler is ever made from text, so a job called <b>&"' stays a
// name. h() refuses an "on..." attribute that is not a function and a link
// target that is not a fragment or a web address.

function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  let value;
  if (attrs) {
    for (const k of Object.keys(attrs)) {
      const v = attrs[k];
      if (v === null || v === undefined || v === false) continue;
      if (k.startsWith('on')) {
        if (typeof v !== 'function') throw new Error('handler must be a function: ' + k);
        el.addEventListener(k.slice(2), v);
      } else if (k === 'class') {
        el.className = v;
      } else if (k === 'style' && typeof v === 'object') {
        Object.assign(el.style, v);
      } else if (k === 'value') {
        value = v;
      } else if (k === 'checked' || k === 'disabled' || k === 'selected' || k === 'open' || k === 'hidden') {
        el[k] = !!v;
      } else if (k === 'href') {
        el.setAttribute('href', safeHref(v));
      } else {
        el.setAttribute(k, v === true ? '' : String(v));
      }
    }
  }
  append(el, kids);
  // A select takes its value only once its options exist.
  if (value !== undefined) el.value = value;
  return el;
}

function append(el, kids) {
  for (const k of kids) {
    if (k === null || k === undefined || k === false) continue;
    if (Array.isArray(k)) append(el, k);
    else if (k instanceof Node) el.appendChild(k);
    else el.appendChild(document.createTextNode(String(k)));
  }
  return el;
}

function safeHref(v) {
  const s = String(v);
  if (s.startsWith('#') || /^https?:\/\//i.test(s)) return s;
  return '#';
}

function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); return el; }
function $(id) { return document.getElementById(id); }

const ICONS = {
  dashboard: 'M3 3h8v10H3zM13 3h8v6h-8zM13 11h8v10h-8zM3 15h8v6H3z',
  jobs: 'M9 3h6a2 2 0 0 1 2 2v1h3a2 2 0 0 1 2 2v11a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h3V5a2 2 0 0 1 2-2zm0 3h6V5H9zm-5 5v2h16v-2z',
  restore: 'M13 3a9 9 0 0 0-9 9H1l4 4 4-4H6a7 7 0 1 1 2.05 4.95l-1.42 1.42A9 9 0 1 0 13 3zm-1 5v5.4l4.3 2.6.8-1.3-3.6-2.2V8z',
  recovery: 'M8 2h8v6h2a1 1 0 0 1 1 1v11a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V9a1 1 0 0 1 1-1h2zm2 2v4h4V4zm-1 10v2h6v-2z',
  central: 'M10 2h4a1 1 0 0 1 1 1v4a1 1 0 0 1-1 1h-1v3h7v5h1a1 1 0 0 1 1 1v4a1 1 0 0 1-1 1h-4a1 1 0 0 1-1-1v-4a1 1 0 0 1 1-1h1v-3H6v3h1a1 1 0 0 1 1 1v4a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1v-4a1 1 0 0 1 1-1h1v-5h7V8h-1a1 1 0 0 1-1-1V3a1 1 0 0 1 1-1z',
  history: 'M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm1 4v6.4l4.3 2.6-1 1.7L11 13.5V6z',
  settings: 'M19.4 13.5a7.7 7.7 0 0 0 0-3l2.1-1.6-2-3.5-2.5 1a7.5 7.5 0 0 0-2.6-1.5L14 2h-4l-.4 2.9A7.5 7.5 0 0 0 7 6.4l-2.5-1-2 3.5 2.1 1.6a7.7 7.7 0 0 0 0 3l-2.1 1.6 2 3.5 2.5-1a7.5 7.5 0 0 0 2.6 1.5L10 22h4l.4-2.9a7.5 7.5 0 0 0 2.6-1.5l2.5 1 2-3.5zM12 15.5a3.5 3.5 0 1 1 0-7 3.5 3.5 0 0 1 0 7z',
  help: 'M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm1 17h-2v-2h2zm2.1-7.7-.9.9c-.7.7-1.2 1.3-1.2 2.8h-2v-.5c0-1.1.5-2.1 1.2-2.8l1.2-1.3A2 2 0 1 0 10 9H8a4 4 0 1 1 7.1 2.3z',
  folder: 'M10 4H4a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h16a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-8z',
  file: 'M6 2h8l6 6v12a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zm7 1.5V9h5.5z',
  drive: 'M4 6h16a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2zm13 7.5a1.5 1.5 0 1 0 0-3 1.5 1.5 0 0 0 0 3z',
};

function icon(name, color, cls) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  if (cls) svg.setAttribute('class', cls);
  const p = document.createElementNS(ns, 'path');
  p.setAttribute('d', ICONS[name] || '');
  p.setAttribute('fill', color || 'currentColor');
  svg.appendChild(p);
  return svg;
}

// ====================================================================
// Page state
// ====================================================================

const S = {
  session: null,          // answer of /api/session
  dash: { jobs: [], history: [], tasks: [] },  // last /api/dashboard answer
  page: null,             // current page name
  poll: null,             // the 2-second dashboard timer
  openMenu: null,         // id of the job whose "More" menu is open
  taskWin: new URLSearchParams(location.search).get('taskwin'),
  routerOn: false,
  extraRuns: {},          // history records the dashboard does not hold, by id
  authCheck: null,        // a running session re-read after a 401
};

// ====================================================================
// API client
// ====================================================================

function apiError(message, status, login) {
  const e = new Error(message);
  e.status = status || 0;
  e.login = !!login;
  return e;
}

async function api(path, body) {
  const opt = { method: body === undefined ? 'GET' : 'POST', headers: { 'X-QMB': '1' }, credentials: 'same-origin' };
  if (body !== undefined) {
    opt.headers['Content-Type'] = 'application/json';
    opt.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, opt);
  } catch (e) {
    throw apiError('The backup service is not responding. Is it running?', 0);
  }
  let text = '';
  try { text = await res.text(); } catch (e) { text = ''; }
  let data;
  if (text) {
    try { data = JSON.parse(text); } catch (e) { data = undefined; }
  }
  if (res.status === 401 && data && data.error === 'Please log in.') {
    loggedOut();
    throw apiError('Please log in.', 401, true);
  }
  if (!res.ok) {
    const msg = data && typeof data.error === 'string' && data.error ? data.error : 'Error ' + res.status;
    const e = apiError(msg, res.status);
    // The member of the request the refusal is about, when the server says.
    if (data && typeof data.field === 'string') e.field = data.field;
    throw e;
  }
  return data;
}

// A 401 means the session is gone: it expired, the service restarted, or the
// password was reset from the command line. After a reset no login can ever
// succeed, so the session is read again and the setup panel is shown then.
function loggedOut() {
  stopPoll();
  if (S.authCheck) return;
  S.authCheck = api('/api/session').then((s) => {
    S.session = s;
    showAuth(!!s.setup_needed);
  }, () => {
    showAuth(false);
  }).finally(() => { S.authCheck = null; });
}

// ====================================================================
// Formatting
// ====================================================================

function fmtSize(n) {
  if (n === null || n === undefined || typeof n !== 'number' || isNaN(n) || n < 0) return '–';
  if (n >= 1099511627776) return (n / 1099511627776).toFixed(2) + ' TB';
  if (n >= 1073741824) return (n / 1073741824).toFixed(1) + ' GB';
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
  if (n >= 1024) return Math.round(n / 1024) + ' KB';
  return n + ' B';
}

// Times come as RFC 3339 with up to nine fractional digits; the zero time of
// the service (year 1) and anything before 2000 mean "no date".
function toDate(t) {
  if (!t || typeof t !== 'string') return null;
  const s = t.replace(/(\.\d{3})\d+/, '$1');
  const d = new Date(s);
  if (isNaN(d.getTime()) || d.getFullYear() < 2000) return null;
  return d;
}

function pad2(n) { return String(n).padStart(2, '0'); }

function fmtDate(t, secs) {
  const d = toDate(t);
  if (!d) return '–';
  let s = pad2(d.getDate()) + '-' + pad2(d.getMonth() + 1) + '-' + String(d.getFullYear()).padStart(4, '0') +
    ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  if (secs) s += ':' + pad2(d.getSeconds());
  return s;
}

function fmtClock(t) {
  const d = toDate(t);
  if (!d) return '--:--:--';
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
}

function timeSince(t) {
  const d = toDate(t);
  if (!d) return 'never';
  const ms = Date.now() - d.getTime();
  if (ms < 60000) return 'just now';
  if (ms < 3600000) return Math.round(ms / 60000) + ' min ago';
  if (ms < 86400000) {
    const n = Math.round(ms / 3600000);
    return n + ' hour' + (n > 1 ? 's' : '') + ' ago';
  }
  const n = Math.round(ms / 86400000);
  return n + ' day' + (n > 1 ? 's' : '') + ' ago';
}

function timeUntil(t) {
  const d = toDate(t);
  if (!d) return '';
  const ms = d.getTime() - Date.now();
  if (ms < 60000) return 'now';
  if (ms < 3600000) return 'in ' + Math.round(ms / 60000) + ' min';
  if (ms < 48 * 3600000) return 'in ' + Math.round(ms / 3600000) + ' h';
  return 'in ' + Math.round(ms / 86400000) + ' days';
}

function fmtDur(a, b) {
  const da = toDate(a), db = toDate(b);
  if (!da || !db) return '';
  const s = Math.max(0, Math.round((db.getTime() - da.getTime()) / 1000));
  if (s < 60) return s + 's';
  if (s < 3600) return Math.floor(s / 60) + 'm ' + pad2(s % 60) + 's';
  return Math.floor(s / 3600) + 'h ' + pad2(Math.floor((s % 3600) / 60)) + 'm';
}

function num(n) { return typeof n === 'number' && isFinite(n) ? n : 0; }

const STATUS_LABEL = { ok: 'Successful', warn: 'Warning', error: 'Failed', missed: 'Missed', cancelled: 'Stopped', running: 'Running' };
function statusLabel(s) { return STATUS_LABEL[s] || s || ''; }

function badge(status, text) {
  const cls = /^[a-z]+$/.test(status || '') ? 'b-' + status : 'b-never';
  return h('span', { class: 'badge ' + cls }, text !== undefined ? text : statusLabel(status));
}

const KIND_LABEL = { backup: 'Backup', verify: 'Check', restore: 'Restore', recovery: 'Recovery USB' };
function kindLabel(k) { return KIND_LABEL[k] || 'Task'; }

function retentionText(r) {
  r = r || {};
  const parts = [];
  if (num(r.keep_last) > 0) parts.push('last ' + r.keep_last);
  if (num(r.keep_daily) > 0) parts.push(r.keep_daily + ' daily');
  if (num(r.keep_weekly) > 0) parts.push(r.keep_weekly + ' weekly');
  if (num(r.keep_monthly) > 0) parts.push(r.keep_monthly + ' monthly');
  if (num(r.keep_yearly) > 0) parts.push(r.keep_yearly + ' yearly');
  return parts.join(', ') + ' restore points';
}

function lower(s) { return String(s || '').toLowerCase(); }

// ====================================================================
// Toast and dialogs
// ====================================================================

let toastTimer = null;
function toast(msg, isErr) {
  const t = $('toast');
  t.textContent = String(msg);
  t.className = 'toast' + (isErr ? ' err' : '');
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, isErr ? 6000 : 3200);
}

const layers = { 1: null, 2: null };

// Opens a dialog in layer 1 or 2. opts: title, size ('mid' or 'wide'), body
// (nodes), foot (nodes), onCancel (called for Escape on layer 2 and when the
// dialog is replaced). Returns { box, body, foot, close, setTitle }.
function openDialog(layer, opts) {
  const host = $('dlg' + layer);
  if (layers[layer]) layers[layer].dismiss();
  const head = h('div', { class: 'dlg-head' }, opts.title || '');
  const body = h('div', { class: 'dlg-body' }, opts.body || []);
  const foot = h('div', { class: 'dlg-foot' }, opts.foot || []);
  const box = h('div', { class: 'dlg' + (opts.size ? ' ' + opts.size : ''), role: 'dialog' }, head, body, foot);
  clear(host).appendChild(box);
  host.hidden = false;
  const d = {
    box, body, foot, head,
    open: true,
    close() {
      if (!d.open) return;
      d.open = false;
      if (layers[layer] === d) { layers[layer] = null; clear(host); host.hidden = true; }
    },
    dismiss() { // replaced or escaped: behaves as Cancel
      if (!d.open) return;
      d.close();
      if (opts.onCancel) opts.onCancel();
    },
    setTitle(t) { head.textContent = t; },
  };
  layers[layer] = d;
  focusFirst(box);
  return d;
}

function focusFirst(box) {
  setTimeout(() => {
    // Typing already under way in the dialog keeps its place.
    if (box.contains(document.activeElement)) return;
    const el = box.querySelector('input:not([type=checkbox]):not([type=radio]):not([type=hidden]):not(:disabled), select:not(:disabled), textarea:not(:disabled)');
    if (el) el.focus();
  }, 30);
}

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && layers[2]) {
    e.preventDefault();
    layers[2].dismiss();
  }
});

function confirmBox(title, text, btnText, danger) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (v) => { if (done) return; done = true; d.close(); resolve(v); };
    const d = openDialog(2, {
      title,
      body: [h('p', { class: 'break' }, text)],
      foot: [
        h('button', { type: 'button', class: 'btn', onclick: () => finish(false) }, 'Cancel'),
        h('button', { type: 'button', class: 'btn ' + (danger ? 'danger' : 'primary'), onclick: () => finish(true) }, btnText),
      ],
      onCancel: () => { if (!done) { done = true; resolve(false); } },
    });
  });
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    const ta = h('textarea', { style: { position: 'fixed', left: '-1000px', top: '0' } });
    ta.value = text;
    document.body.appendChild(ta);
    ta.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch (e2) { ok = false; }
    ta.remove();
    return ok;
  }
}

// ====================================================================
// Start, authentication and the shell
// ====================================================================

async function start() {
  let s;
  try {
    s = await api('/api/session');
  } catch (e) {
    notConnected(e.message);
    return;
  }
  S.session = s;
  fillSessionTexts();
  if (s.setup_needed || !s.logged_in) {
    showAuth(!!s.setup_needed);
    return;
  }
  startApp();
}

function notConnected(msg) {
  const card = h('div', { class: 'card notconn' },
    h('h1', null, 'Not connected'),
    h('p', { class: 'break' }, msg),
    h('button', { type: 'button', class: 'btn primary', onclick: () => location.reload() }, 'Try again'));
  clear(document.body).appendChild(card);
}

function fillSessionTexts() {
  const s = S.session || {};
  const pc = s.computer || '';
  $('setup-pc').textContent = pc;
  $('login-pc').textContent = pc;
  const ver = s.version ? 'Version ' + s.version : '';
  $('auth-ver').textContent = ver;
  $('side-ver').textContent = ver;
}

function showAuth(setup) {
  stopPoll();
  fillSessionTexts();
  for (const l of [2, 1]) if (layers[l]) layers[l].dismiss();
  $('shell').hidden = true;
  $('auth').hidden = false;
  $('setup-panel').hidden = !setup;
  $('login-panel').hidden = setup;
  $('setup-err').textContent = '';
  $('login-err').textContent = '';
  setTimeout(() => { (setup ? $('setup-pw') : $('login-pw')).focus(); }, 50);
}

function wireAuth() {
  const nopw = $('setup-nopw');
  nopw.addEventListener('change', () => {
    $('setup-pw').disabled = nopw.checked;
    $('setup-pw2').disabled = nopw.checked;
  });
  const doSetup = async () => {
    const err = $('setup-err');
    err.textContent = '';
    const pw = $('setup-pw').value, pw2 = $('setup-pw2').value;
    if (!nopw.checked && pw !== pw2) {
      err.textContent = 'The two passwords are different.';
      return;
    }
    $('setup-go').disabled = true;
    try {
      await api('/api/setup', { password: nopw.checked ? '' : pw, no_password: nopw.checked });
      location.hash = '#jobs';
      location.reload();
    } catch (e) {
      err.textContent = e.message;
      $('setup-go').disabled = false;
    }
  };
  $('setup-go').addEventListener('click', doSetup);
  $('setup-pw2').addEventListener('keydown', (e) => { if (e.key === 'Enter') doSetup(); });

  const doLogin = async () => {
    const err = $('login-err');
    const pw = $('login-pw');
    err.textContent = '';
    $('login-go').disabled = true;
    try {
      await api('/api/login', { password: pw.value });
      pw.value = '';
      S.session = Object.assign({}, S.session, { logged_in: true });
      startApp();
    } catch (e) {
      err.textContent = e.message;
      pw.select();
    } finally {
      $('login-go').disabled = false;
    }
  };
  $('login-go').addEventListener('click', doLogin);
  $('login-pw').addEventListener('keydown', (e) => { if (e.key === 'Enter') doLogin(); });

  $('logout').addEventListener('click', async () => {
    try { await api('/api/logout', {}); } catch (e) { /* leaving anyway */ }
    location.reload();
  });
}

async function startApp() {
  $('auth').hidden = true;
  $('shell').hidden = false;
  buildNav();
  if (S.taskWin) {
    document.body.classList.add('taskwin');
    drawTaskWindow(S.taskWin);
    return;
  }
  if (!S.routerOn) {
    window.addEventListener('hashchange', route);
    S.routerOn = true;
  }
  await refresh();
  route();
  startPoll();
}

function startPoll() {
  stopPoll();
  S.poll = setInterval(() => {
    if (S.page === 'dashboard' || S.page === 'jobs') refresh();
  }, 2000);
}

function stopPoll() {
  if (S.poll) clearInterval(S.poll);
  S.poll = null;
}

// Dashboard data. A failure keeps the previous data on screen.
async function refresh() {
  let d;
  try {
    d = await api('/api/dashboard');
  } catch (e) {
    if (!e.login) console.log('dashboard: ' + e.message);
    return;
  }
  if (!d || typeof d !== 'object') return;
  d.jobs = Array.isArray(d.jobs) ? d.jobs : [];
  d.history = Array.isArray(d.history) ? d.history : [];
  d.tasks = Array.isArray(d.tasks) ? d.tasks : [];
  S.dash = d;
  $('side-pc').textContent = d.computer || '';
  $('side-os').textContent = d.os || '';
  if (d.version) $('side-ver').textContent = 'Version ' + d.version;
  if (S.page === 'dashboard' || S.page === 'jobs') drawPage();
}

// ====================================================================
// Router
// ====================================================================

const PAGES = {};
const NAV_ORDER = [
  ['dashboard', 'Dashboard'], ['jobs', 'Backup jobs'], ['restore', 'Restore'], ['recovery', 'Recovery USB'],
  ['central', 'Central Console'], ['history', 'History & logs'], ['settings', 'Settings'], ['help', 'Help & support'],
];

// Pages register here; a page's navigation entry shows only once it exists,
// in the fixed order above. leave (optional) runs when the user leaves it.
function registerPage(name, draw, leave) {
  PAGES[name] = { draw, leave };
}

function buildNav() {
  const nav = clear($('nav'));
  for (const [name, label] of NAV_ORDER) {
    if (!PAGES[name]) continue;
    nav.appendChild(h('a', { href: '#' + name, 'data-page': name }, icon(ICONS[name] ? name : 'dashboard'), h('span', null, label)));
  }
  markNav();
}

function markNav() {
  for (const a of $('nav').querySelectorAll('a')) a.classList.toggle('active', a.getAttribute('data-page') === S.page);
}

function pageName() {
  const f = location.hash.replace(/^#/, '');
  const n = f.split('?')[0];
  return PAGES[n] ? n : 'dashboard';
}

function hashQuery() {
  const f = location.hash;
  const i = f.indexOf('?');
  return new URLSearchParams(i >= 0 ? f.slice(i + 1) : '');
}

function route() {
  const next = pageName();
  if (S.page && S.page !== next && PAGES[S.page] && PAGES[S.page].leave) PAGES[S.page].leave();
  S.page = next;
  S.openMenu = null;
  markNav();
  drawPage();
  window.scrollTo(0, 0);
}

function drawPage() {
  if (S.taskWin || !S.page) return;
  const main = clear($('main'));
  PAGES[S.page].draw(main);
}

function go(hash) {
  if (location.hash === hash) route();
  else location.hash = hash;
}

// Closing "More" menus: a click anywhere that is not on a menu button.
document.addEventListener('click', (e) => {
  if (S.openMenu === null) return;
  if (e.target.closest && e.target.closest('.menu-btn')) return;
  closeMenus();
});

function closeMenus() {
  S.openMenu = null;
  for (const m of document.querySelectorAll('.menu')) m.hidden = true;
}

// ====================================================================
// Progress box, task windows, run details
// ====================================================================

function taskBox(task) {
  const p = task.progress || {};
  let pct = null;
  if (num(p.bytes_total) > 0) pct = Math.min(100, Math.floor(num(p.bytes_done) * 100 / p.bytes_total));
  else if (num(p.files_total) > 0) pct = Math.min(100, Math.floor(num(p.files_done) * 100 / p.files_total));
  const bar = pct === null
    ? h('div', { class: 'bar slide' }, h('div'))
    : h('div', { class: 'bar' }, h('div', { style: { width: pct + '%' } }));
  let sub = num(p.files_done) + ' / ' + num(p.files_total) + ' files · ' + fmtSize(num(p.bytes_done)) + ' of ' + fmtSize(num(p.bytes_total));
  if (num(p.new_stored) > 0) sub += ' · ' + fmtSize(p.new_stored) + ' written';
  if (p.current) sub += ' · ' + p.current;
  return h('div', { class: 'pbox' },
    h('div', { class: 'pbox-top' },
      h('span', { class: 'break' }, (task.job_name || '') + ' – ' + (p.phase || 'Working')),
      pct === null ? null : h('span', { class: 'pct' }, pct + '%')),
    bar,
    h('div', { class: 'pbox-sub' }, sub));
}

const TASKWIN_FEATURES = 'popup=yes,width=640,height=600';

function taskUrl(id) {
  return location.pathname + '?taskwin=' + encodeURIComponent(id);
}

// Opened inside the user's click: a window opened after an answer arrives
// would be blocked as a pop-up.
function openTaskWindowEarly() {
  let w = null;
  try { w = window.open('', '', TASKWIN_FEATURES); } catch (e) { w = null; }
  if (!w) return null;
  try {
    w.document.title = 'Vaultwick';
    w.document.body.style.fontFamily = '"Segoe UI", system-ui, sans-serif';
    w.document.body.textContent = 'Starting…';
  } catch (e) { /* an unreadable window still serves */ }
  return w;
}

// Sends the early window to the task, or opens the task's named window.
// Answers whether a window is showing the task.
function openTaskWindow(id, early) {
  const name = 'vw_task_' + id;
  let w = null;
  if (early && !early.closed) {
    try { early.name = name; } catch (e) { /* ignore */ }
    early.location.href = taskUrl(id);
    w = early;
  } else {
    try { w = window.open(taskUrl(id), name, TASKWIN_FEATURES); } catch (e) { w = null; }
  }
  if (!w) {
    toast('It runs in the background – see Dashboard › Now running (pop-up windows are blocked).');
    return false;
  }
  try { w.focus(); } catch (e) { /* ignore */ }
  return true;
}

function closeEarly(w) {
  try { if (w && !w.closed) w.close(); } catch (e) { /* ignore */ }
}

function watchTask(id, title, early) {
  if (openTaskWindow(id, early)) toast(title + ' – running in its own window. You can keep working here.');
}

async function stopTask(id) {
  if (!await confirmBox('Stop?', 'Stop this task now? The previous backups stay safe.', 'Stop', true)) return;
  try {
    await api('/api/task/cancel', { id });
    toast('Stopping…');
  } catch (e) {
    toast(e.message, true);
  }
}

function drawTaskWindow(id) {
  const main = clear($('main'));
  const head = h('h1', { class: 'break' }, 'Task');
  const status = h('div');
  const log = h('div', { class: 'log' });
  const stopBtn = h('button', { type: 'button', class: 'btn danger', hidden: true, onclick: () => stopTask(id) }, 'Stop');
  const closeBtn = h('button', { type: 'button', class: 'btn', onclick: () => window.close() }, 'Close window');
  append(main, [head, status,
    h('div', { class: 'card tw-log' }, h('h2', null, 'Log'), log),
    h('div', { class: 'tw-foot' }, stopBtn, closeBtn)]);
  let shown = 0;

  const logLine = (l) => h('div', { class: l.level === 'warn' || l.level === 'error' ? l.level : null },
    fmtClock(l.t) + '  ' + (l.msg || ''));

  const tick = async () => {
    let t;
    try {
      t = await api('/api/task?id=' + encodeURIComponent(id));
    } catch (e) {
      clear(status).appendChild(h('div', { class: 'banner error break' }, e.message));
      return;
    }
    const label = kindLabel(t.kind);
    head.textContent = label + ': ' + (t.job_name || '');
    const mark = t.running ? '⏳ ' : t.status === 'ok' ? '✔ ' : '⚠ ';
    document.title = mark + (t.job_name || label) + ' – Vaultwick';
    clear(status);
    if (t.running) status.appendChild(taskBox(t));
    else status.appendChild(h('div', { class: 'banner break ' + (/^[a-z]+$/.test(t.status || '') ? t.status : 'info') }, t.message || statusLabel(t.status)));
    stopBtn.hidden = !t.running;

    const lines = Array.isArray(t.log) ? t.log : [];
    const atEnd = log.scrollHeight - log.scrollTop - log.clientHeight <= 30;
    if (lines.length < shown) { clear(log); shown = 0; }
    for (let i = shown; i < lines.length; i++) log.appendChild(logLine(lines[i]));
    shown = lines.length;
    if (atEnd) log.scrollTop = log.scrollHeight;

    if (t.running) setTimeout(tick, 1000);
  };
  tick();
}

function findRun(id) {
  for (const r of S.dash.history) if (r.id === id) return r;
  return S.extraRuns[id] || null;
}

async function showRun(id, fallback) {
  const rec = findRun(id) || fallback || null;
  const logBox = h('div', { class: 'log' }, 'Loading…');
  let lines = [];
  const body = [];
  if (rec) {
    body.push(h('div', { class: 'btnrow' }, badge(rec.status),
      h('span', null, fmtDate(rec.started, true)),
      fmtDur(rec.started, rec.finished) ? h('span', { class: 'muted' }, '· ' + fmtDur(rec.started, rec.finished)) : null));
    const kv = [['Result', rec.message || '']];
    if (rec.kind === 'backup' && num(rec.files) > 0) {
      kv.push(['Files', rec.files + ' (' + fmtSize(num(rec.total_size)) + ')']);
      kv.push(['New / changed / removed', num(rec.new_files) + ' / ' + num(rec.changed) + ' / ' + num(rec.removed)]);
      kv.push(['Data written', fmtSize(num(rec.new_stored))]);
    }
    if (rec.point) kv.push(['Restore point', rec.point]);
    if (rec.snapshot) kv.push(['Open files', 'VSS snapshot used']);
    body.push(h('div', { class: 'kv' }, kv.map(([k, v]) => [h('div', null, k), h('div', null, v)])));
  }
  body.push(logBox);
  const d = openDialog(1, {
    title: rec ? (rec.job_name || '') + ' – ' + (rec.kind || '') : 'Run log',
    size: 'wide',
    body,
    foot: [
      h('button', {
        type: 'button', class: 'btn', onclick: async () => {
          const text = lines.map((l) => fmtDate(l.t, true) + '  ' + (l.level || '') + '  ' + (l.msg || '')).join('\n');
          if (await copyText(text)) toast('Log copied');
          else toast('Cannot copy to the clipboard', true);
        },
      }, 'Copy log'),
      h('button', { type: 'button', class: 'btn primary', onclick: () => d.close() }, 'Close'),
    ],
  });
  try {
    const r = await api('/api/runlog?id=' + encodeURIComponent(id));
    lines = r && Array.isArray(r.log) ? r.log : [];
    clear(logBox);
    if (!lines.length) logBox.textContent = 'No log lines.';
    for (const l of lines) {
      logBox.appendChild(h('div', { class: l.level === 'warn' || l.level === 'error' ? l.level : null },
        h('span', { class: 't' }, fmtClock(l.t)), '  ' + (l.msg || '')));
    }
  } catch (e) {
    clear(logBox).appendChild(h('span', { class: 'error' }, e.message));
  }
}

// ====================================================================
// Dashboard
// ====================================================================

function jobRunning(job) { return !!(job.task && job.task.running); }
function lastRun(job) { return job.state && job.state.last_run ? job.state.last_run : null; }
// The last run that saved a restore point: what the job protects. A stopped
// or failed run after it changes nothing of that. States written before
// "last_saved" was kept have only their last run to tell.
function lastSaved(job) {
  if (job.state && job.state.last_saved) return job.state.last_saved;
  const lr = lastRun(job);
  return lr && (lr.point || lr.status === 'ok' || lr.status === 'warn') ? lr : null;
}

function newBackupButton(text) {
  return h('button', { type: 'button', class: 'btn primary', onclick: () => openJobEditor() }, text || '+ New backup');
}

function emptyState(title, text) {
  return h('div', { class: 'card empty' }, h('h2', null, title), h('p', null, text), newBackupButton('+ Create a backup'));
}

// The job list tells a check from a backup; the dashboard says "Running".
function jobStatusBadge(job, telling) {
  if (jobRunning(job)) return badge('running', telling && job.task.kind === 'verify' ? 'Checking' : 'Running');
  if (!job.enabled) return badge('off', 'Paused');
  const lr = lastRun(job);
  if (!lr) return badge('never', 'Not run yet');
  return badge(lr.status);
}

function drawDashboard(main) {
  const d = S.dash;
  const jobs = d.jobs;
  main.appendChild(h('div', { class: 'pagehead' }, h('h1', null, 'Dashboard'), newBackupButton()));
  if (!jobs.length) {
    main.appendChild(emptyState('No backup set up yet',
      'Create your first backup: choose the folders to protect (Tally, documents, Outlook…) and where to save them (USB drive, second disk or NAS).'));
    return;
  }
  let enabled = 0, ok = 0, warn = 0, bad = 0, prot = 0, used = 0;
  for (const j of jobs) {
    if (j.enabled) enabled++;
    const lr = lastRun(j);
    if (lr) {
      if (lr.status === 'ok') ok++;
      else if (lr.status === 'warn') warn++;
      else bad++;
    }
    const saved = lastSaved(j);
    if (saved) prot += num(saved.total_size);
    used += num(j.size);
  }
  const weekAgo = Date.now() - 7 * 86400000;
  let runs = 0, good = 0;
  for (const r of d.history) {
    if (r.kind !== 'backup') continue;
    const t = toDate(r.started);
    if (!t || t.getTime() < weekAgo) continue;
    runs++;
    if (r.status === 'ok' || r.status === 'warn') good++;
  }
  const fig = (label, value, sub, isBad) => h('div', { class: 'fig' },
    h('div', { class: 'fig-label' }, label), h('div', { class: 'fig-value' + (isBad ? ' bad' : '') }, value), h('div', { class: 'fig-sub' }, sub));
  main.appendChild(h('div', { class: 'figs' },
    fig('Backup jobs', jobs.length, enabled + ' active'),
    fig('Last run OK', ok, warn + ' with warnings'),
    fig('Need attention', bad, 'failed or missed', bad > 0),
    fig('Protected data', fmtSize(prot), 'in the latest backups'),
    fig('Backup storage used', fmtSize(used), 'all versions, compressed'),
    fig('Success (7 days)', runs ? Math.round(good * 100 / runs) + '%' : '–', runs + ' runs')));

  // Left: the jobs.
  const rows = jobs.map((j) => {
    const lr = lastRun(j);
    const recs = d.history.filter((r) => r.job_id === j.id && r.kind === 'backup').slice(0, 14).reverse();
    const strip = recs.length
      ? h('span', { class: 'strip' }, recs.map((r) => h('i', { class: /^[a-z]+$/.test(r.status || '') ? r.status : '', title: fmtDate(r.started) + ' – ' + statusLabel(r.status) })))
      : '–';
    const next = toDate(j.next_run) ? [fmtDate(j.next_run), h('div', { class: 'sub' }, timeUntil(j.next_run))] : 'Manual';
    return h('tr', { class: 'click', onclick: () => go('#jobs') },
      h('td', null, h('div', { class: 'break' }, h('b', null, j.name || '')), h('div', { class: 'sub' }, j.schedule_text || '')),
      h('td', null, jobStatusBadge(j), lr ? h('div', { class: 'sub' }, timeSince(lr.started)) : null),
      h('td', null, strip),
      h('td', { class: 'nowrap' }, next));
  });
  const left = h('div', { class: 'card' }, h('h2', null, 'Backup jobs'),
    h('table', { class: 'tbl' },
      h('thead', null, h('tr', null, h('th', null, 'Job'), h('th', null, 'Last run'), h('th', null, 'Last 14 runs'), h('th', null, 'Next run'))),
      h('tbody', null, rows)));

  // Right: running tasks and recent activity.
  const running = d.tasks.filter((t) => t.running);
  const now = h('div', { class: 'card' }, h('h2', null, 'Now running'));
  if (!running.length) now.appendChild(h('p', { class: 'muted' }, 'Nothing is running.'));
  for (const t of running) {
    now.appendChild(h('div', null, taskBox(t),
      h('div', { class: 'btnrow', style: { marginBottom: '10px' } },
        h('button', { type: 'button', class: 'btn small', onclick: () => openTaskWindow(t.id) }, 'Open window'),
        h('button', { type: 'button', class: 'btn small', onclick: () => stopTask(t.id) }, 'Stop'))));
  }
  now.appendChild(h('h2', { style: { marginTop: '18px' } }, 'Recent activity'));
  const recent = d.history.slice(0, 12);
  if (!recent.length) now.appendChild(h('p', { class: 'muted' }, 'No activity yet.'));
  for (const r of recent) {
    now.appendChild(h('div', { class: 'act', onclick: () => showRun(r.id) },
      h('div', { class: 'act-main' },
        h('div', { class: 'act-title' }, r.job_name || ''),
        h('div', { class: 'act-msg' }, (r.kind || '') + ' · ' + fmtDate(r.started)),
        h('div', { class: 'act-msg' }, r.message || '')),
      badge(r.status)));
  }
  main.appendChild(h('div', { class: 'cols' }, left, now));
}

// ====================================================================
// Job list
// ====================================================================

function jobTypeText(j) {
  if (j.type === 'image') return 'Disk image (whole drive)';
  if (j.type === 'mirror') return 'Plain copy';
  return 'Versioned' + (j.encrypt ? ' · Encrypted' : '') + (j.compress ? ' · Compressed' : '');
}

function drawJobs(main) {
  const jobs = S.dash.jobs;
  main.appendChild(h('div', { class: 'pagehead' }, h('h1', null, 'Backup jobs'), newBackupButton()));
  if (!jobs.length) {
    main.appendChild(emptyState('No backup jobs', 'A backup job says what to back up, where, and when.'));
    return;
  }
  for (const j of jobs) main.appendChild(jobCard(j));
}

function jobCard(j) {
  const running = jobRunning(j);
  const lr = lastRun(j);

  const menuItems = [];
  const item = (text, fn, red) => h('button', {
    type: 'button', class: red ? 'red' : null,
    onclick: () => { closeMenus(); fn(); },
  }, text);
  if (j.type === 'image') {
    menuItems.push(item('Check the image files', () => startCheck(j.id, false)));
    menuItems.push(item('Make Recovery USB', () => go('#recovery')));
  } else if (j.type !== 'mirror') {
    menuItems.push(item('Quick check (blocks present)', () => startCheck(j.id, false)));
    menuItems.push(item('Full check (read all data)', () => startCheck(j.id, true)));
  }
  if (menuItems.length) menuItems.push(h('hr'));
  menuItems.push(item('View history & logs', () => go('#history?job=' + encodeURIComponent(j.id))));
  if (lr) menuItems.push(item('Last run log', () => showRun(lr.id, lr)));
  menuItems.push(item(j.enabled ? 'Pause schedule' : 'Resume schedule', () => toggleJob(j)));
  menuItems.push(item('Duplicate', () => duplicateJob(j.id)));
  menuItems.push(h('hr'));
  menuItems.push(item('Delete…', () => deleteJob(j), true));
  const menu = h('div', { class: 'menu', hidden: S.openMenu !== j.id }, menuItems);
  const moreBtn = h('button', {
    type: 'button', class: 'btn menu-btn',
    onclick: () => {
      const open = S.openMenu === j.id;
      closeMenus();
      if (!open) { S.openMenu = j.id; menu.hidden = false; }
    },
  }, 'More ▾');

  const buttons = h('div', { class: 'btnrow' },
    running
      ? [h('button', { type: 'button', class: 'btn primary', onclick: () => openTaskWindow(j.task.id) }, 'Open window'),
        h('button', { type: 'button', class: 'btn', onclick: () => stopTask(j.task.id) }, 'Stop')]
      : h('button', { type: 'button', class: 'btn primary', onclick: () => runJob(j.id) }, 'Run now'),
    h('button', { type: 'button', class: 'btn', onclick: () => go('#restore?job=' + encodeURIComponent(j.id)) }, 'Restore'),
    h('button', { type: 'button', class: 'btn', onclick: () => openJobEditor(j.id) }, 'Edit'),
    h('span', { class: 'menu-wrap' }, moreBtn, menu));

  // Facts.
  let backingUp = (j.sources || []).join(', ');
  if (j.sql) backingUp += ((j.sources || []).length ? ' + ' : '') + 'SQL Server (' + (j.sql.instance || '') + ')';
  const savedTo = [h('span', { class: 'break' }, j.dest || '')];
  if (j.dest_ok === false) savedTo.push(' ', badge('red', 'not connected'));
  else if (typeof j.dest_free === 'number' && j.dest_free >= 0) savedTo.push(' · ' + fmtSize(j.dest_free) + ' free');
  const sched = [j.schedule_text || ''];
  if (j.enabled && toDate(j.next_run)) sched.push(h('div', { class: 'muted small' }, 'Next: ' + fmtDate(j.next_run) + ' (' + timeUntil(j.next_run) + ')'));
  const lastGood = toDate(j.state && j.state.last_good)
    ? fmtDate(j.state.last_good) + ' (' + timeSince(j.state.last_good) + ')'
    : 'Never';
  const saved = lastSaved(j);
  let prot = fmtSize(saved ? saved.total_size : undefined);
  if (saved) prot += j.type === 'image' ? ' used on the drives' : ' · ' + num(saved.files) + ' files';
  const protV = [prot];
  if (num(j.size) > 0) protV.push(h('div', { class: 'muted small' }, 'Backup size ' + fmtSize(j.size)));
  let keeps;
  if (j.type === 'image') keeps = (j.image_keep || 2) + ' full images · new full image every ' + (j.image_full_days || 30) + ' days';
  else if (j.type === 'mirror') keeps = 'Old copies ' + num(j.keep_days) + ' days';
  else keeps = retentionText(j.retention);
  const fact = (k, v) => h('div', null, h('div', { class: 'fact-k' }, k), h('div', { class: 'fact-v' }, v));

  let foot = null;
  if (running) foot = h('div', { class: 'job-foot' }, taskBox(j.task));
  else if (lr) foot = h('div', { class: 'band ' + (/^[a-z]+$/.test(lr.status || '') ? lr.status : '') }, fmtDate(lr.started) + ' – ' + (lr.message || ''));

  return h('div', { class: 'card job', 'data-job': j.id },
    h('div', { class: 'job-head' },
      h('div', { class: 'job-title' },
        h('div', { class: 'btnrow' }, h('span', { class: 'job-name' }, j.name || ''), jobStatusBadge(j, true)),
        h('div', { class: 'job-type' }, jobTypeText(j))),
      buttons),
    h('div', { class: 'job-facts' },
      fact('Backing up', backingUp), fact('Saved to', savedTo), fact('Schedule', sched),
      fact('Last successful', lastGood), fact('Protected / storage', protV), fact('Keeps', keeps)),
    foot);
}

async function runJob(id) {
  const early = openTaskWindowEarly();
  try {
    const r = await api('/api/job/run', { id });
    const task = r && r.task;
    let shown = false;
    if (task) shown = openTaskWindow(task, early);
    else closeEarly(early);
    if (shown || !task) toast('Backup started – it runs in its own window. You can keep working here.');
    refresh();
  } catch (e) {
    closeEarly(early);
    toast(e.message, true);
  }
}

async function startCheck(id, full) {
  const early = openTaskWindowEarly();
  try {
    const r = await api('/api/job/verify', { id, full: !!full });
    const task = r && r.task;
    let shown = false;
    if (task) shown = openTaskWindow(task, early);
    else closeEarly(early);
    if (shown || !task) toast(full ? 'Full check started' : 'Quick check started');
    refresh();
  } catch (e) {
    closeEarly(early);
    toast(e.message, true);
  }
}

async function toggleJob(j) {
  try {
    await api('/api/job/toggle', { id: j.id, enabled: !j.enabled });
  } catch (e) {
    toast(e.message, true);
  }
  refresh();
}

async function duplicateJob(id) {
  let r;
  try {
    r = await api('/api/job/get?id=' + encodeURIComponent(id));
  } catch (e) {
    toast(e.message, true);
    return;
  }
  const job = Object.assign({}, r.job);
  delete job.id;
  job.name = (job.name || '') + ' (copy)';
  job.has_password = false;
  openJobEditor(null, job);
}

function deleteJob(j) {
  const box = h('input', { type: 'checkbox' });
  const err = h('div', { class: 'err-line' });
  const delBtn = h('button', { type: 'button', class: 'btn danger' }, 'Delete');
  const d = openDialog(1, {
    title: 'Delete "' + (j.name || '') + '"?',
    body: [
      h('p', null, 'The job will be removed from this computer.'),
      h('label', { class: 'check' }, box, h('span', null, 'Also delete the backup files',
        h('span', { class: 'small break' }, (j.repo_dir || '') + ' – all restore points will be lost'))),
      err,
    ],
    foot: [h('button', { type: 'button', class: 'btn', onclick: () => d.close() }, 'Cancel'), delBtn],
  });
  delBtn.addEventListener('click', async () => {
    err.textContent = '';
    const withData = box.checked;
    if (withData && !await confirmBox('Delete backup files?',
      'All restore points of this job will be deleted permanently. This cannot be undone.', 'Delete files', true)) return;
    delBtn.disabled = true;
    try {
      const r = await api('/api/job/delete', { id: j.id, delete_data: withData });
      d.close();
      toast((r && r.message) || 'Deleted');
      refresh();
    } catch (e) {
      err.textContent = e.message;
      delBtn.disabled = false;
    }
  });
}

// ====================================================================
// Settings
// ====================================================================

function labeled(label, control, small) {
  return h('label', { class: 'field' }, label, small ? h('div', { class: 'small muted' }, small) : null, control);
}

async function drawSettings(main) {
  main.appendChild(h('div', { class: 'pagehead' }, h('h1', null, 'Settings')));
  const holder = h('div', null, h('p', { class: 'muted' }, 'Loading…'));
  main.appendChild(holder);
  let st;
  try {
    st = await api('/api/settings');
  } catch (e) {
    if (!e.login) toast(e.message, true);
    return;
  }
  if (!holder.isConnected) return;
  clear(holder);
  append(holder, [emailCard(st), networkCard(st), generalCard(st), passwordCard(st), aboutCard(st)]);
}

function emailCard(st) {
  const em = st.email || {};
  const enabled = h('input', { type: 'checkbox', checked: !!em.enabled });
  const host = h('input', { type: 'text', value: em.host || '', placeholder: 'e.g. smtp.gmail.com or smtp.office365.com' });
  const port = h('input', { type: 'number', value: String(em.port || 587), min: '1', max: '65535' });
  const sec = h('select', { value: em.security === 'ssl' ? 'ssl' : em.security === 'starttls' || !em.security ? 'starttls' : 'none' },
    h('option', { value: 'starttls' }, 'STARTTLS (587)'), h('option', { value: 'ssl' }, 'SSL/TLS (465)'), h('option', { value: 'none' }, 'None'));
  sec.addEventListener('change', () => { port.value = sec.value === 'ssl' ? '465' : '587'; });
  const user = h('input', { type: 'text', value: em.user || '', placeholder: 'e.g. office@yourcompany.com', autocomplete: 'off' });
  const pass = h('input', { type: 'password', value: '', placeholder: st.email_has_pass ? '(unchanged)' : '', autocomplete: 'new-password' });
  const from = h('input', { type: 'text', value: em.from || '', placeholder: 'same as username' });
  const to = h('input', { type: 'text', value: em.to || '', placeholder: 'e.g. owner@yourcompany.com, it@yourcompany.com' });
  const when = h('select', { value: em.when === 'always' ? 'always' : 'failure' },
    h('option', { value: 'failure' }, 'Only on failure or warning'), h('option', { value: 'always' }, 'After every backup'));
  const body = () => ({
    email: {
      enabled: enabled.checked, host: host.value.trim(), port: parseInt(port.value, 10) || 587, security: sec.value,
      user: user.value.trim(), from: from.value.trim(), to: to.value.trim(), when: when.value,
    },
    email_pass: pass.value,
  });
  const testBtn = h('button', { type: 'button', class: 'btn' }, 'Send test email');
  testBtn.addEventListener('click', async () => {
    testBtn.disabled = true;
    testBtn.textContent = 'Sending…';
    try {
      const r = await api('/api/email/test', body());
      toast((r && r.message) || 'Sent');
    } catch (e) {
      toast(e.message, true);
    } finally {
      testBtn.disabled = false;
      testBtn.textContent = 'Send test email';
    }
  });
  const saveBtn = h('button', {
    type: 'button', class: 'btn primary', onclick: async () => {
      try {
        await api('/api/settings/save', body());
        toast('Email settings saved');
        refresh();
      } catch (e) {
        toast(e.message, true);
      }
    },
  }, 'Save email settings');
  return h('div', { class: 'card', id: 'set-email' },
    h('h2', null, 'Email reports'),
    h('p', { class: 'muted' }, 'Get an email when a backup fails (or after every backup). Works with Gmail (use an App Password), Microsoft 365, GoDaddy and others.'),
    h('label', { class: 'check' }, enabled, h('span', null, 'Send email reports')),
    h('div', { class: 'grid3' }, labeled('SMTP server', host), labeled('Port', port), labeled('Security', sec)),
    h('div', { class: 'grid3' }, labeled('Username', user), labeled('Password', pass), labeled('From address', from)),
    h('div', { class: 'grid2' }, labeled('Send to', to, 'several addresses: comma separated'), labeled('When', when)),
    h('div', { class: 'btnrow' }, testBtn, saveBtn));
}

function networkCard(st) {
  const rows = (Array.isArray(st.network) ? st.network : []).map((n) => ({ path: n.path || '', user: n.user || '', pass: '', has_pass: !!n.has_pass }));
  const list = h('div');
  const draw = () => {
    clear(list);
    if (!rows.length) list.appendChild(h('p', { class: 'muted' }, 'No network shares saved.'));
    rows.forEach((r, i) => {
      const p = h('input', { type: 'text', value: r.path, placeholder: '\\\\192.168.1.10\\Backup', oninput: (e) => { r.path = e.target.value; } });
      const u = h('input', { type: 'text', value: r.user, autocomplete: 'off', oninput: (e) => { r.user = e.target.value; } });
      const pw = h('input', { type: 'password', value: r.pass, placeholder: r.has_pass ? '(unchanged)' : '', autocomplete: 'new-password', oninput: (e) => { r.pass = e.target.value; } });
      list.appendChild(h('div', { class: 'grid3 netrow', style: { gridTemplateColumns: '2fr 1fr 1fr auto', alignItems: 'end' } },
        labeled('Share path', p), labeled('Username', u), labeled('Password', pw),
        h('button', { type: 'button', class: 'btn', style: { color: 'var(--error)', marginBottom: '12px' }, onclick: () => { rows.splice(i, 1); draw(); } }, 'Remove')));
    });
  };
  draw();
  const card = h('div', { class: 'card', id: 'set-network' },
    h('h2', null, 'Network (NAS / shared folders)'),
    h('p', { class: 'muted' }, 'The backup service runs as a Windows service, so it needs the username and password of each network share it uses (as source or destination).'),
    list,
    h('div', { class: 'btnrow' },
      h('button', { type: 'button', class: 'btn', onclick: () => { rows.push({ path: '', user: '', pass: '', has_pass: false }); draw(); } }, '+ Add network share'),
      h('button', {
        type: 'button', class: 'btn primary', onclick: async () => {
          const network = rows.filter((r) => r.path.trim() !== '').map((r) => ({ path: r.path, user: r.user, pass: r.pass }));
          try {
            await api('/api/settings/save', { network });
            toast('Network settings saved');
            drawPage();
          } catch (e) {
            toast(e.message, true);
          }
        },
      }, 'Save network settings')));
  return card;
}

function generalCard(st) {
  const catchUp = h('input', { type: 'checkbox', checked: !!st.catch_up });
  const par = h('select', { value: String(st.max_parallel || 2) }, [1, 2, 3, 4].map((n) => h('option', { value: String(n) }, String(n))));
  const company = h('input', { type: 'text', value: st.company || '' });
  return h('div', { class: 'card', id: 'set-general' },
    h('h2', null, 'General'),
    h('label', { class: 'check' }, catchUp, h('span', null, 'Run missed backups',
      h('span', { class: 'small' }, 'If the computer was off at the scheduled time, run the backup when it is switched on.'))),
    h('div', { class: 'grid2' }, labeled('Backups at the same time', par), labeled('Company name', company, 'shown in email reports')),
    h('button', {
      type: 'button', class: 'btn primary', onclick: async () => {
        try {
          await api('/api/settings/save', { catch_up: catchUp.checked, max_parallel: parseInt(par.value, 10), company: company.value });
          toast('Saved');
        } catch (e) {
          toast(e.message, true);
        }
      },
    }, 'Save'));
}

function passwordCard(st) {
  const old = h('input', { type: 'password', autocomplete: 'current-password', disabled: !!st.no_password, placeholder: st.no_password ? '(no password set)' : '' });
  const nw = h('input', { type: 'password', autocomplete: 'new-password' });
  const nw2 = h('input', { type: 'password', autocomplete: 'new-password' });
  const nopw = h('input', { type: 'checkbox', checked: !!st.no_password });
  const sync = () => { nw.disabled = nopw.checked; nw2.disabled = nopw.checked; };
  nopw.addEventListener('change', sync);
  sync();
  return h('div', { class: 'card', id: 'set-password' },
    h('h2', null, 'Console password'),
    h('div', { class: 'grid3' }, labeled('Current password', old), labeled('New password', nw), labeled('Confirm', nw2)),
    h('label', { class: 'check' }, nopw, h('span', null, 'No password (anyone using this computer can open the console)')),
    h('button', {
      type: 'button', class: 'btn primary', onclick: async () => {
        if (!nopw.checked && nw.value !== nw2.value) {
          toast('The two new passwords are different', true);
          return;
        }
        try {
          await api('/api/password', { old: old.value, new: nopw.checked ? '' : nw.value, no_password: nopw.checked });
          toast('Console password changed');
          drawPage();
        } catch (e) {
          toast(e.message, true);
        }
      },
    }, 'Change password'));
}

function aboutCard(st) {
  return h('div', { class: 'card', id: 'set-about' },
    h('h2', null, 'About this computer'),
    h('div', { class: 'kv' },
      h('div', null, 'Computer'), h('div', null, st.computer || ''),
      h('div', null, 'Windows'), h('div', null, st.os || ''),
      h('div', null, 'Software version'), h('div', null, st.version || ''),
      h('div', null, 'Settings and logs'), h('div', null, st.data_dir || '')));
}

// ====================================================================
// Help
// ====================================================================

// The supplier's contact, set per deployment. The card lists the values that
// are filled in.
const SUPPORT = {
  company: '',
  phone: '',
  whatsapp: '',   // web address of a messaging link
  email: '',
  web: '',        // web address
  complaint: '',  // web address of a complaint form
};

function drawHelp(main) {
  main.appendChild(h('div', { class: 'pagehead' }, h('h1', null, 'Help & support')));
  main.appendChild(h('div', { class: 'card' },
    h('h2', null, 'Quick guide'),
    h('ol', null,
      h('li', null, 'Make a backup job in ', h('b', null, 'Backup jobs › New backup'), ': choose the folders to protect, where to save them (USB drive, second disk or NAS) and when it runs.'),
      h('li', null, 'The first backup copies everything. Later backups save only the parts of files that changed, so they are quick and small.'),
      h('li', null, 'Every backup is a restore point. To get files back, open ', h('b', null, 'Restore'), ', choose the date and put them back in the original place or into another folder.'),
      h('li', null, 'Now and then run ', h('b', null, 'More › Full check'), ' on a job to make sure every part of the backup can be read.'),
      h('li', null, 'Keep one backup outside the office, for example a USB drive that goes home with you.'),
      h('li', null, 'Set up email reports in ', h('b', null, 'Settings'), ', so that you hear about a backup that failed.'),
      h('li', null, 'A job of type ', h('b', null, 'Disk image'), ' saves the whole Windows drive. Put it back with the ', h('a', { href: '#recovery' }, 'Recovery USB'), '.')),
    h('h3', null, 'Good to know'),
    h('ul', null,
      h('li', null, 'Backups run as the Windows service "Vaultwick Backup Service", with nobody logged in – also on Windows Server.'),
      h('li', null, 'A USB backup drive may be unplugged between backups. A backup missed meanwhile runs when the drive is back.'),
      h('li', null, 'To restore on a new computer, install Vaultwick and use ', h('b', null, 'Open another backup folder'), ' on the Restore page.'))));

  const rows = [];
  if (SUPPORT.company) rows.push(['Supplier', SUPPORT.company]);
  if (SUPPORT.phone) rows.push(['Telephone', SUPPORT.phone]);
  if (SUPPORT.whatsapp) rows.push(['Message', h('a', { href: SUPPORT.whatsapp, target: '_blank', rel: 'noopener' }, SUPPORT.whatsapp)]);
  if (SUPPORT.email) rows.push(['Email', SUPPORT.email]);
  if (SUPPORT.web) rows.push(['Web site', h('a', { href: SUPPORT.web, target: '_blank', rel: 'noopener' }, SUPPORT.web)]);
  if (SUPPORT.complaint) rows.push(['Complaints', h('a', { href: SUPPORT.complaint, target: '_blank', rel: 'noopener' }, SUPPORT.complaint)]);
  main.appendChild(h('div', { class: 'card' },
    h('h2', null, 'Support'),
    rows.length
      ? h('div', { class: 'kv' }, rows.map(([k, v]) => [h('div', null, k), h('div', null, v)]))
      : h('p', { class: 'muted' }, 'For help, contact the company that set up Vaultwick on this computer.')));
}

// ====================================================================
// Restore
// ====================================================================

function freshRestore() {
  return {
    src: null, name: '', kind: '', points: null, pointsErr: '', loadingPoints: false, point: null,
    dir: '', items: null, listErr: '', listing: false, listOrig: '', sel: new Set(), q: '', topNames: {}, seq: 0,
    image: null, imageData: null,
  };
}
let R = freshRestore();

function drawRestore(main) {
  const jid = hashQuery().get('job');
  if (jid && !(R.src && R.src.job === jid) && !(R.image && R.image.id === jid)) {
    const job = S.dash.jobs.find((j) => j.id === jid);
    R = freshRestore();
    if (job && job.type === 'image') {
      R.image = job;
    } else {
      R.src = { job: jid };
      R.name = job ? job.name || '' : '';
      // This draw goes on to show the loading state itself.
      loadPoints(false);
    }
  }
  if (R.image) { drawImageView(main, R.image); return; }
  if (!R.src) { restoreStep1(main); return; }
  if (!R.point) { restoreStep2(main); return; }
  restoreStep3(main);
}

function restoreSteps(cur) {
  const names = ['1. Backup', '2. Restore point', '3. Files'];
  return h('div', { class: 'steps' }, names.map((n, i) => {
    const step = i + 1;
    const earlier = step < cur;
    return h('button', {
      type: 'button', class: 'step' + (step === cur ? ' cur' : earlier ? ' done' : ''), disabled: !earlier && step !== cur,
      onclick: earlier ? () => restoreBackTo(step) : null,
    }, n);
  }));
}

function restoreBackTo(step) {
  if (step === 1) {
    R = freshRestore();
    if (location.hash.indexOf('?') >= 0) { location.hash = '#restore'; return; }
  } else if (step === 2) {
    R.point = null;
  }
  drawPage();
}

function restoreStep1(main) {
  main.appendChild(restoreSteps(1));
  main.appendChild(h('h1', null, 'Restore'));
  main.appendChild(h('p', null, 'Which backup do you want to restore from?'));
  const grid = h('div', { class: 'bigbtns' });
  for (const j of S.dash.jobs) {
    const last = toDate(j.state && j.state.last_good) ? fmtDate(j.state.last_good) : 'never';
    grid.appendChild(h('button', { type: 'button', class: 'bigbtn', onclick: () => chooseRestoreJob(j) },
      h('b', null, j.name || ''),
      h('span', null, (j.sources || []).join(', ')),
      h('span', null, 'Last: ' + last + ' · ' + (j.dest || ''))));
  }
  grid.appendChild(h('button', { type: 'button', class: 'bigbtn dashed', onclick: openOtherBackup },
    h('b', null, 'Open another backup folder…'),
    h('span', null, 'A backup drive from another computer, or a backup made before reinstalling Windows.')));
  main.appendChild(grid);
}

function chooseRestoreJob(j) {
  R = freshRestore();
  if (j.type === 'image') {
    R.image = j;
    drawPage();
    return;
  }
  R.src = { job: j.id };
  R.name = j.name || '';
  loadPoints();
}

// The disk-image view: how to put a whole computer back, and the image's
// versions. Images are restored by the recovery USB, not from here.
function drawImageView(main, job) {
  main.appendChild(h('div', { class: 'pagehead' },
    h('h1', { class: 'break' }, 'Restore: ' + (job.name || '')),
    h('button', { type: 'button', class: 'btn', onclick: () => restoreBackTo(1) }, '‹ Other backups')));
  if (!R.imageData) {
    // This draw goes on to show the loading state itself.
    loadImageVersions(job, false);
  }
  const d = R.imageData;
  if (d.loading) {
    main.appendChild(h('p', { class: 'muted' }, 'Loading images…'));
    return;
  }
  if (d.err) main.appendChild(h('div', { class: 'banner error break' }, d.err));
  main.appendChild(h('div', { class: 'card' },
    h('h2', null, 'How to restore a disk image'),
    h('ol', null,
      h('li', null, 'Make the ', h('a', { href: '#recovery' }, 'Recovery USB'), ' once – it works for every computer.'),
      h('li', null, 'Connect the backup drive (', h('b', { class: 'break' }, job.dest || ''),
        ') to the computer to restore, or make sure the network share can be reached.'),
      h('li', null, 'Start the computer from the Recovery USB through its boot menu (usually F12, F11, F9 or Esc).'),
      h('li', null, 'Choose the restore point and the target disk. The disk is erased, the drives are put back and Windows is made bootable.')),
    h('div', { class: 'hint' },
      'The same computer or a new hard disk is fully supported. A different computer needs its storage and chipset drivers in the folder Vaultwick\\drivers on the USB drive, and Windows may ask to be activated again.'),
    h('a', { class: 'btn primary', href: '#recovery' }, 'Make Recovery USB')));

  const versions = d.versions || [];
  const card = h('div', { class: 'card' }, h('h2', null, 'Restore points'));
  if (!versions.length) {
    card.appendChild(h('div', { class: 'empty' }, h('h3', null, 'No image yet'), h('p', null, 'Run the disk image job first.')));
  } else {
    card.appendChild(h('table', { class: 'tbl' },
      h('thead', null, h('tr', null, h('th', null, 'Date'), h('th', null, 'Type'), h('th', null, 'Drives'), h('th', { class: 'right' }, 'Used'))),
      h('tbody', null, versions.map((v, i) => h('tr', null,
        h('td', null, fmtDate(v.time), i === 0 ? [' ', badge('ok', 'latest')] : null),
        h('td', null, v.full ? 'Full image' : 'Changes'),
        h('td', null, (Array.isArray(v.volumes) ? v.volumes : []).join(', ')),
        h('td', { class: 'right' }, fmtSize(num(v.used))))))));
    const first = versions[0];
    const facts = [first.model, first.os, first.firmware].filter((x) => x);
    if (facts.length) card.appendChild(h('p', { class: 'small muted' }, facts.join(' · ')));
  }
  card.appendChild(h('p', { class: 'small' }, 'Saved in ', h('code', { class: 'break' }, d.dir || job.dest || ''),
    '. Need a few files only? Use a versioned file backup for daily file restores.'));
  main.appendChild(card);
}

// Loads the image versions of job into R.imageData; a draw that calls it
// shows the loading state itself.
async function loadImageVersions(job, redrawNow = true) {
  const me = R;
  R.imageData = { loading: true, versions: [], dir: '', err: '' };
  if (redrawNow && S.page === 'restore') drawPage();
  let data;
  try {
    const r = await api('/api/image/versions', { job: job.id });
    data = { loading: false, versions: Array.isArray(r && r.versions) ? r.versions : [], dir: (r && r.dir) || '', err: '' };
  } catch (e) {
    if (e.login) return;
    data = { loading: false, versions: [], dir: '', err: e.message };
  }
  if (me !== R) return;
  R.imageData = data;
  if (S.page === 'restore') drawPage();
}

async function openOtherBackup() {
  const path = await pickFolder('Choose the backup folder (or the drive holding it)', false);
  if (!path) return;
  try {
    const r = await api('/api/restore/open-ext', { path, password: '' });
    useOpened(r);
  } catch (e) {
    if (e.status === 401 && !e.login) askBackupPassword(path, e.message);
    else if (!e.login) toast(e.message, true);
  }
}

function useOpened(r) {
  R = freshRestore();
  R.src = { ext: r.handle };
  R.name = (r.name || '') + ' (from ' + (r.computer || '') + ')';
  loadPoints();
}

function askBackupPassword(path, message) {
  const pw = h('input', { type: 'password', autocomplete: 'off' });
  const err = h('div', { class: 'err-line' });
  const openBtn = h('button', { type: 'button', class: 'btn primary' }, 'Open');
  const d = openDialog(2, {
    title: 'Backup password',
    body: [h('p', { class: 'break' }, message), labeled('Password', pw), err],
    foot: [h('button', { type: 'button', class: 'btn', onclick: () => d.close() }, 'Cancel'), openBtn],
  });
  const tryOpen = async () => {
    err.textContent = '';
    openBtn.disabled = true;
    try {
      const r = await api('/api/restore/open-ext', { path, password: pw.value });
      d.close();
      useOpened(r);
    } catch (e) {
      err.textContent = e.message;
      pw.select();
    } finally {
      openBtn.disabled = false;
    }
  };
  openBtn.addEventListener('click', tryOpen);
  pw.addEventListener('keydown', (e) => { if (e.key === 'Enter') tryOpen(); });
}

// Loads the restore points of R.src. Callers outside a draw let it redraw at
// once; a draw that calls it shows the loading state itself, since a redraw
// in the middle of a draw would show the page twice.
async function loadPoints(redrawNow = true) {
  const seq = ++R.seq;
  const me = R;
  R.points = null;
  R.pointsErr = '';
  R.loadingPoints = true;
  R.point = null;
  if (redrawNow && S.page === 'restore') drawPage();
  try {
    const r = await api('/api/restore/points', { src: me.src });
    if (me !== R || seq !== R.seq) return;
    R.points = Array.isArray(r && r.points) ? r.points : [];
    R.kind = (r && r.kind) || 'versioned';
  } catch (e) {
    if (me !== R || seq !== R.seq) return;
    R.pointsErr = e.message;
  }
  R.loadingPoints = false;
  if (S.page === 'restore') drawPage();
}

function pointTitle(p) {
  if (!p) return '';
  if (p.name === 'Current') return 'Current (latest)';
  return toDate(p.started) ? fmtDate(p.started) : (p.name || '');
}

function restoreStep2(main) {
  main.appendChild(restoreSteps(2));
  main.appendChild(h('h1', { class: 'break' }, 'Restore: ' + R.name));
  if (R.loadingPoints) {
    main.appendChild(h('p', { class: 'muted' }, 'Loading restore points…'));
    return;
  }
  if (R.pointsErr) {
    main.appendChild(h('div', { class: 'banner error break' }, R.pointsErr));
    main.appendChild(h('button', { type: 'button', class: 'btn', onclick: () => restoreBackTo(1) }, '‹ Back'));
    return;
  }
  const mirror = R.kind === 'mirror';
  main.appendChild(h('p', null, 'Choose the date to go back to. ' + (mirror
    ? '"Current" holds the latest copy of all files; each dated entry holds the older copies of the files that were changed or deleted on that day.'
    : 'Every restore point contains all files as they were at that time.')));
  const pts = R.points || [];
  if (!pts.length) {
    main.appendChild(h('div', { class: 'card empty' }, h('h2', null, 'No restore points yet'), h('p', null, 'Run the backup first.')));
    return;
  }
  const rows = pts.map((p, i) => {
    const open = () => openPoint(p);
    return h('tr', { class: 'click', onclick: open },
      h('td', null,
        h('div', null, pointTitle(p), ' ',
          !mirror && i === 0 ? badge('ok', 'latest') : null,
          p.snapshot ? h('span', { class: 'sub' }, ' · VSS') : null),
        p.note ? h('div', { class: 'sub' }, p.note) : null),
      h('td', null, p.status === 'warn' ? badge('warn', 'Some files skipped') : badge('ok', 'OK')),
      h('td', { class: 'right' }, String(num(p.files))),
      h('td', { class: 'right' }, fmtSize(num(p.total_size))),
      mirror ? null : h('td', null, num(p.new_files) + ' new, ' + num(p.changed) + ' changed, ' + num(p.removed) + ' removed'),
      h('td', { class: 'right' }, h('button', { type: 'button', class: 'btn small', onclick: (e) => { e.stopPropagation(); open(); } }, 'Open')));
  });
  main.appendChild(h('div', { class: 'card' }, h('table', { class: 'tbl' },
    h('thead', null, h('tr', null, h('th', null, 'Restore point'), h('th', null, 'Status'), h('th', { class: 'right' }, 'Files'),
      h('th', { class: 'right' }, 'Size'), mirror ? null : h('th', null, 'Changes in this run'), h('th'))),
    h('tbody', null, rows))));
}

function openPoint(p) {
  R.point = p;
  R.dir = '';
  R.q = '';
  R.sel = new Set();
  loadListing();
}

async function loadListing() {
  const seq = ++R.seq;
  const me = R;
  R.items = null;
  R.listErr = '';
  R.listing = true;
  if (S.page === 'restore') drawPage();
  try {
    let r;
    if (R.q) r = await api('/api/restore/search', { src: me.src, point: me.point.name, q: me.q });
    else r = await api('/api/restore/browse', { src: me.src, point: me.point.name, dir: me.dir });
    if (me !== R || seq !== R.seq) return;
    R.items = Array.isArray(r && r.items) ? r.items : [];
    R.listOrig = (r && r.orig) || '';
    if (!R.q && !R.dir) {
      R.topNames = {};
      for (const it of R.items) R.topNames[it.path] = it.name;
    }
  } catch (e) {
    if (me !== R || seq !== R.seq) return;
    R.listErr = e.message;
  }
  R.listing = false;
  if (S.page === 'restore') drawPage();
}

function openFolder(path) {
  R.dir = path;
  R.q = '';
  loadListing();
}

function restoreStep3(main) {
  main.appendChild(restoreSteps(3));
  main.appendChild(h('h1', { class: 'break' }, 'Restore: ' + R.name));
  const p = R.point;
  main.appendChild(h('p', null,
    p.name === 'Current' ? 'Current (latest copy)' : 'Restore point ' + pointTitle(p),
    h('span', { class: 'muted' }, ' · ' + num(p.files) + ' files · ' + fmtSize(num(p.total_size)))));

  const search = h('input', { type: 'text', placeholder: 'Search file name…', value: R.q });
  const doSearch = () => { R.q = search.value.trim(); loadListing(); };
  search.addEventListener('keydown', (e) => { if (e.key === 'Enter') doSearch(); });
  main.appendChild(h('div', { class: 'searchrow' }, search, h('button', { type: 'button', class: 'btn', onclick: doSearch }, 'Search')));

  // Path bar.
  const bar = h('div', { class: 'pathbar' });
  if (R.q) {
    const n = R.items ? R.items.length : 0;
    append(bar, ['Search results for ', h('b', null, R.q), ' (' + n + (n >= 500 ? '+' : '') + ') ',
      h('button', { type: 'button', onclick: () => { R.q = ''; loadListing(); } }, '× Clear search')]);
  } else {
    bar.appendChild(h('button', { type: 'button', onclick: () => openFolder('') }, 'All backed-up folders'));
    const parts = R.dir ? R.dir.split('/') : [];
    parts.forEach((part, i) => {
      const path = parts.slice(0, i + 1).join('/');
      bar.appendChild(h('span', { class: 'sep' }, '›'));
      bar.appendChild(h('button', { type: 'button', onclick: () => openFolder(path) }, i === 0 && R.topNames[path] ? R.topNames[path] : part));
    });
  }
  main.appendChild(bar);

  // Table.
  const card = h('div', { class: 'card', style: { marginBottom: '70px' } });
  if (R.listing) card.appendChild(h('p', { class: 'muted' }, 'Loading…'));
  else if (R.listErr) card.appendChild(h('div', { class: 'banner error break' }, R.listErr));
  else {
    const items = R.items || [];
    const allSel = items.length > 0 && items.every((it) => R.sel.has(it.path));
    const selAll = h('input', {
      type: 'checkbox', checked: allSel, title: 'Select all',
      onchange: (e) => {
        for (const it of items) { if (e.target.checked) R.sel.add(it.path); else R.sel.delete(it.path); }
        drawPage();
      },
    });
    const rows = items.map((it) => {
      const box = h('input', {
        type: 'checkbox', checked: R.sel.has(it.path),
        onchange: (e) => { if (e.target.checked) R.sel.add(it.path); else R.sel.delete(it.path); drawPage(); },
      });
      const nameCell = it.dir
        ? h('a', { href: '#restore', onclick: (e) => { e.preventDefault(); openFolder(it.path); } }, icon('folder', '#E0A526', 'icon'), it.name || '')
        : h('span', null, icon('file', '#7F93AD', 'icon'), it.name || '');
      return h('tr', { class: R.sel.has(it.path) ? 'sel' : null },
        h('td', { style: { width: '30px' } }, box),
        h('td', { class: 'break' }, nameCell, R.q && it.orig ? h('div', { class: 'sub' }, it.orig) : null),
        h('td', { class: 'right nowrap' }, it.dir ? num(it.files) + ' files · ' + fmtSize(num(it.size)) : fmtSize(num(it.size))),
        h('td', { class: 'nowrap' }, it.dir ? '' : fmtDate(it.mod_time)),
        h('td', { class: 'right' }, it.dir ? null : h('button', { type: 'button', class: 'btn small', onclick: () => showVersions(it) }, 'Versions')));
    });
    card.appendChild(h('table', { class: 'tbl' },
      h('thead', null, h('tr', null, h('th', null, selAll), h('th', null, 'Name'), h('th', { class: 'right' }, 'Size'), h('th', null, 'Modified'), h('th'))),
      h('tbody', null, items.length ? rows : h('tr', null, h('td', { colspan: '5', class: 'muted' }, 'Empty')))));
  }
  main.appendChild(card);

  const n = R.sel.size;
  main.appendChild(h('div', { class: 'restorebar' },
    h('span', { class: 'seltext' }, n ? n + ' item(s) selected' : 'Nothing selected'),
    h('button', { type: 'button', class: 'btn', onclick: () => restoreDialog([], R.point) }, 'Restore everything…'),
    h('button', { type: 'button', class: 'btn primary', disabled: !n, onclick: () => restoreDialog(Array.from(R.sel), R.point) }, 'Restore selected…')));
}

function originalPathOf(it) {
  if (it.orig) return it.orig;
  if (R.listOrig) return R.listOrig.replace(/[\\/]+$/, '') + '\\' + it.name;
  return it.path;
}

async function showVersions(it) {
  const holder = h('div', null, h('p', { class: 'muted' }, 'Loading…'));
  const d = openDialog(1, {
    title: 'Versions of ' + (it.name || ''),
    size: 'mid',
    body: [h('div', { class: 'sub muted small break' }, originalPathOf(it)), holder],
    foot: [h('button', { type: 'button', class: 'btn', onclick: () => d.close() }, 'Close')],
  });
  const src = R.src;
  let r;
  try {
    r = await api('/api/restore/versions', { src, path: it.path });
  } catch (e) {
    clear(holder).appendChild(h('div', { class: 'banner error break' }, e.message));
    return;
  }
  const vs = Array.isArray(r && r.versions) ? r.versions : [];
  clear(holder);
  if (!vs.length) { holder.appendChild(h('p', { class: 'muted' }, 'No versions found.')); return; }
  holder.appendChild(h('table', { class: 'tbl' },
    h('thead', null, h('tr', null, h('th', null, 'File modified'), h('th', { class: 'right' }, 'Size'), h('th', null, 'Saved in backup'), h('th'))),
    h('tbody', null, vs.map((v, i) => h('tr', null,
      h('td', null, fmtDate(v.mod_time), i === 0 ? [' ', badge('ok', 'newest')] : null),
      h('td', { class: 'right' }, fmtSize(num(v.size))),
      h('td', null, v.point === 'Current' ? 'Current' : fmtDate(v.taken)),
      h('td', { class: 'right' }, h('button', {
        type: 'button', class: 'btn small', onclick: () => {
          d.close();
          const p = (R.points || []).find((x) => x.name === v.point) || { name: v.point };
          restoreDialog([it.path], p);
        },
      }, 'Restore this version…')))))));
}

function restoreDialog(paths, point) {
  const ext = !!(R.src && R.src.ext);
  const src = R.src;
  let toOther = ext;
  const folder = h('input', { type: 'text', placeholder: 'e.g. D:\\Restored' });
  const folderRow = h('div', { class: 'inrow', style: { margin: '4px 0 8px 28px' } }, folder,
    h('button', {
      type: 'button', class: 'btn', onclick: async () => {
        const p = await pickFolder('Restore into this folder', false, folder.value.trim());
        if (p) folder.value = p;
      },
    }, 'Browse…'));
  const radio = (value, title, text) => {
    const input = h('input', { type: 'radio', name: 'rtarget', value, checked: (value === 'other') === toOther });
    return h('label', { class: 'radio' + ((value === 'other') === toOther ? ' on' : '') }, input, h('span', null, h('b', null, title), h('span', { class: 'small' }, text)));
  };
  const rOrig = radio('orig', 'To the original location', 'Files are put back where they were.');
  const rOther = radio('other', 'To another folder', 'Safest: compare first, then copy what you need.');
  const syncTarget = () => {
    toOther = rOther.querySelector('input').checked;
    rOrig.classList.toggle('on', !toOther);
    rOther.classList.toggle('on', toOther);
    folderRow.hidden = !toOther;
  };
  rOrig.querySelector('input').addEventListener('change', syncTarget);
  rOther.querySelector('input').addEventListener('change', syncTarget);
  const conflict = h('select', { value: 'keep-both' },
    h('option', { value: 'keep-both' }, 'Keep both (the restored copy gets "(restored date)" in its name)'),
    h('option', { value: 'overwrite' }, 'Replace it with the backup copy'),
    h('option', { value: 'skip' }, 'Skip it'));
  const from = point.name === 'Current'
    ? ['From the current copy']
    : ['From restore point ', h('b', null, pointTitle(point))];
  if (ext) from.push(' (opened backup)');
  const goBtn = h('button', { type: 'button', class: 'btn primary' }, 'Restore');
  const d = openDialog(1, {
    title: paths.length ? 'Restore ' + paths.length + ' item(s)' : 'Restore everything',
    size: 'mid',
    body: [h('p', null, from), rOrig, rOther, folderRow, labeled('If a file already exists', conflict)],
    foot: [h('button', { type: 'button', class: 'btn', onclick: () => d.close() }, 'Cancel'), goBtn],
  });
  syncTarget();
  goBtn.addEventListener('click', async () => {
    const target = toOther ? folder.value.trim() : '';
    if (toOther && !target) {
      toast('Choose the folder to restore into');
      return;
    }
    if (!toOther && conflict.value === 'overwrite' &&
      !await confirmBox('Replace files?', 'Existing files in the original location will be replaced by the backup copies.', 'Replace', true)) return;
    const early = openTaskWindowEarly();
    goBtn.disabled = true;
    try {
      const r = await api('/api/restore/start', { src, point: point.name, paths, target, conflict: conflict.value });
      d.close();
      watchTask(r.task, 'Restoring…', early);
    } catch (e) {
      closeEarly(early);
      toast(e.message, true);
      goBtn.disabled = false;
    }
  });
}

// ====================================================================
// History
// ====================================================================

let historyShown = [];

async function drawHistory(main) {
  const jid = hashQuery().get('job') || '';
  const sel = h('select', { value: jid, style: { width: 'auto', minWidth: '220px' } },
    h('option', { value: '' }, 'All jobs'),
    S.dash.jobs.map((j) => h('option', { value: j.id }, j.name || '')));
  sel.addEventListener('change', () => { location.hash = sel.value ? '#history?job=' + encodeURIComponent(sel.value) : '#history'; });
  main.appendChild(h('div', { class: 'pagehead' }, h('h1', null, 'History & logs'),
    h('div', { class: 'btnrow' }, sel, h('button', { type: 'button', class: 'btn', onclick: () => exportCSV(historyShown) }, 'Export CSV'))));
  const card = h('div', { class: 'card' }, h('p', { class: 'muted' }, 'Loading…'));
  main.appendChild(card);
  historyShown = [];
  let runs;
  try {
    const r = await api('/api/history' + (jid ? '?job=' + encodeURIComponent(jid) : ''));
    runs = Array.isArray(r && r.runs) ? r.runs : [];
  } catch (e) {
    if (card.isConnected) clear(card).appendChild(h('div', { class: 'banner error break' }, e.message));
    return;
  }
  if (!card.isConnected) return;
  historyShown = runs;
  const known = new Set(S.dash.history.map((x) => x.id));
  for (const rec of runs) if (!known.has(rec.id)) S.extraRuns[rec.id] = rec;
  clear(card);
  if (!runs.length) { card.appendChild(h('p', { class: 'muted' }, 'No history yet')); return; }
  card.appendChild(h('table', { class: 'tbl' },
    h('thead', null, h('tr', null, ['Started', 'Job', 'Type', 'Status', 'Result', 'Duration', 'Written'].map((t) => h('th', null, t)))),
    h('tbody', null, runs.map((rec) => h('tr', { class: 'click', onclick: () => showRun(rec.id, rec) },
      h('td', { class: 'nowrap' }, fmtDate(rec.started)),
      h('td', { class: 'break' }, rec.job_name || ''),
      h('td', null, rec.kind || '', rec.trigger && rec.trigger !== 'manual' ? h('span', { class: 'sub' }, ' (' + rec.trigger + ')') : null),
      h('td', null, badge(rec.status)),
      h('td', { class: 'break' }, rec.message || ''),
      h('td', { class: 'nowrap' }, toDate(rec.finished) ? fmtDur(rec.started, rec.finished) : ''),
      h('td', { class: 'nowrap' }, num(rec.new_stored) > 0 ? fmtSize(rec.new_stored) : ''))))));
}

// The history as CSV for a spreadsheet: every value quoted with inner quotes
// doubled, rows ended by CR LF, and a byte-order mark so that non-ASCII names
// survive.
function historyCSV(runs) {
  const q = (v) => '"' + String(v === null || v === undefined ? '' : v).replace(/"/g, '""') + '"';
  const int = (v) => String(Math.trunc(num(v)));
  const rows = [['Started', 'Finished', 'Job', 'Type', 'Trigger', 'Status', 'Result', 'Files', 'Total size', 'New', 'Changed', 'Removed', 'Written bytes']];
  for (const r of runs) {
    rows.push([fmtDate(r.started, true), fmtDate(r.finished, true), r.job_name, r.kind, r.trigger, r.status, r.message,
      int(r.files), int(r.total_size), int(r.new_files), int(r.changed), int(r.removed), int(r.new_stored)]);
  }
  return '\ufeff' + rows.map((row) => row.map(q).join(',')).join('\r\n');
}

function exportCSV(runs) {
  const blob = new Blob([historyCSV(runs)], { type: 'text/csv' });
  const url = URL.createObjectURL(blob);
  const a = h('a', { download: 'backup-history.csv' });
  a.href = url;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 5000);
}

// ====================================================================
// Job editor
// ====================================================================

const TAB_NAMES = ['General', 'What to back up', 'Where', 'When', 'Keep versions', 'Options'];
const DAY_NAMES = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

function defaultJob() {
  return {
    name: '', type: 'versioned', sources: [], excludes: [], dest: '',
    schedule: { mode: 'daily', time: '21:00', days: [], every: 2, from: '09:00', to: '20:00', month_day: 1 },
    retention: { keep_last: 14, keep_daily: 14, keep_weekly: 8, keep_monthly: 12, keep_yearly: 0 },
    keep_days: 30, use_vss: true, compress: true, encrypt: false, pre_cmd: '', post_cmd: '', pre_abort: false,
    retries: 3, retry_min: 30, email: '', verify: true, password: '', password2: '', sql_pass: '',
  };
}

// The loaded job's members replace the defaults; a member it lacks keeps the
// default. Inside the schedule an empty time or a zero interval counts as
// lacking, so that switching a daily job to hourly shows usable hours.
function mergeJob(base, job) {
  const j = Object.assign(defaultJob(), JSON.parse(JSON.stringify(base || {})));
  for (const k of Object.keys(job || {})) {
    if (job[k] === null || job[k] === undefined) continue;
    if (k === 'schedule' && typeof job[k] === 'object') {
      const s = Object.assign({}, j.schedule);
      for (const sk of Object.keys(job.schedule)) {
        const v = job.schedule[sk];
        if (v === null || v === undefined) continue;
        if ((sk === 'time' || sk === 'from' || sk === 'to') && v === '') continue;
        if (sk === 'every' && !v) continue;
        s[sk] = v;
      }
      j.schedule = s;
    } else if (k === 'retention' && typeof job[k] === 'object') {
      j.retention = Object.assign({}, j.retention, job.retention);
    } else {
      j[k] = JSON.parse(JSON.stringify(job[k]));
    }
  }
  j.password = '';
  j.password2 = '';
  j.sql_pass = '';
  if (!Array.isArray(j.schedule.days)) j.schedule.days = [];
  if (!Array.isArray(j.excludes)) j.excludes = [];
  if (!Array.isArray(j.sources)) j.sources = [];
  return j;
}

async function openJobEditor(id, preset) {
  const E = { tab: 0, repoExists: false, orig: null, isNew: !id, shownTab: -1, drives: null, detect: null, sqlTest: null, sqlEarlier: null, dest: null };
  if (id) {
    let r;
    try {
      r = await api('/api/job/get?id=' + encodeURIComponent(id));
    } catch (e) {
      if (!e.login) toast(e.message, true);
      return;
    }
    E.orig = r.job || {};
    E.repoExists = !!r.repo_exists;
    E.job = mergeJob(null, E.orig);
  } else {
    E.job = mergeJob(null, preset || {});
  }
  if (E.job.sql) E.sqlEarlier = E.job.sql;

  const tabsEl = h('div', { class: 'tabs' });
  const bodyEl = h('div');
  const errEl = h('div', { class: 'err-line' });
  const backBtn = h('button', { type: 'button', class: 'btn', onclick: () => { E.tab--; redraw(); } }, '‹ Back');
  const nextBtn = h('button', { type: 'button', class: 'btn', onclick: () => { E.tab++; redraw(); } }, 'Next ›');
  const saveBtn = h('button', { type: 'button', class: 'btn primary' }, E.isNew ? 'Create backup' : 'Save');
  const d = openDialog(1, {
    title: E.isNew ? 'New backup' : 'Edit backup: ' + (E.orig.name || ''),
    size: 'wide',
    body: [tabsEl, bodyEl, errEl],
    foot: [h('button', { type: 'button', class: 'btn left', onclick: () => d.close() }, 'Cancel'), backBtn, nextBtn, saveBtn],
  });
  E.dialog = d;
  E.errEl = errEl;

  const redraw = () => {
    errEl.textContent = '';
    clear(tabsEl);
    TAB_NAMES.forEach((n, i) => tabsEl.appendChild(h('button', {
      type: 'button', class: 'tab' + (i === E.tab ? ' on' : ''), onclick: () => { E.tab = i; redraw(); },
    }, h('span', { class: 'num' }, String(i + 1)), n)));
    backBtn.disabled = E.tab === 0;
    nextBtn.disabled = E.tab === TAB_NAMES.length - 1;
    clear(bodyEl);
    const entering = E.shownTab !== E.tab;
    E.shownTab = E.tab;
    [tabGeneral, tabWhat, tabWhere, tabWhen, tabKeep, tabOptions][E.tab](E, bodyEl, redraw, entering);
  };
  E.redraw = redraw;
  redraw();

  saveBtn.addEventListener('click', () => saveJobFromEditor(E, saveBtn, errEl));
}

function closeEditorAndGo(E, hash) {
  E.dialog.close();
  go(hash);
}

// --- General -----------------------------------------------------------

function tabGeneral(E, el, redraw) {
  const j = E.job;
  el.appendChild(labeled('Backup name', h('input', {
    type: 'text', value: j.name, placeholder: 'e.g. Tally data, Office documents, Server data',
    oninput: (e) => { j.name = e.target.value; },
  })));
  el.appendChild(h('div', { class: 'field' }, 'Backup type'));
  const choice = (type, title, text) => h('button', {
    type: 'button', class: 'choice' + (j.type === type ? ' on' : ''), disabled: E.repoExists, 'data-type': type,
    onclick: () => { setJobType(E, type); redraw(); },
  }, h('b', null, title), h('span', null, text));
  el.appendChild(h('div', { class: 'choices' },
    choice('versioned', 'Versioned backup (recommended)', 'Every run is a restore point. Only changed parts of files are saved (block-level incremental), compressed and optionally encrypted. Go back to any date.'),
    choice('mirror', 'Plain copy', 'Files are copied as normal files you can open in Explorer. Changed and deleted files are kept for a number of days.'),
    choice('image', 'Disk image – whole Windows drive', 'An image of C: (and other drives) with Windows, programs and settings. If the hard disk dies or Windows breaks, put everything back on a new disk – or another PC – with the Recovery USB.')));
  if (E.repoExists) el.appendChild(h('div', { class: 'hint' }, 'The type cannot be changed because this job already has backups.'));
}

function setJobType(E, type) {
  const j = E.job;
  const was = j.type;
  if (type === was) return;
  if (type === 'versioned') {
    if (was === 'image') j.sources = [];
  } else if (type === 'mirror') {
    if (was === 'image') j.sources = [];
    j.encrypt = false;
  } else if (type === 'image') {
    j.sources = [];
    j.encrypt = false;
    if (j.sql) E.sqlEarlier = j.sql;
    delete j.sql;
    if (!j.image_keep) j.image_keep = 2;
    if (!j.image_full_days) j.image_full_days = 30;
    if (!j.name.trim()) j.name = 'Disk image';
  }
  j.type = type;
  if (type === 'image' && E.drives && E.drives.items) imageSources(E);
}

// --- What to back up --------------------------------------------------

function tabWhat(E, el, redraw) {
  if (E.job.type === 'image') whatImage(E, el);
  else whatFolders(E, el, redraw);
}

function systemDrive() {
  return String(S.dash.system_drive || 'C:').toUpperCase();
}

// The sources of an image job: the system drive first, then every other
// ticked drive in the order of the list.
function imageSources(E) {
  const sys = systemDrive();
  const srcs = [sys + '\\'];
  for (const dr of E.drives.items) {
    const letter = String(dr.path || '').slice(0, 2).toUpperCase();
    if (letter !== sys && dr.ticked) srcs.push(letter + '\\');
  }
  E.job.sources = srcs;
}

function whatImage(E, el) {
  el.appendChild(h('h3', null, 'Drives to image'));
  el.appendChild(h('p', { class: 'muted' }, 'The Windows drive is always included. Tick other drives on the same disk to put them back too.'));
  const list = h('div', { class: 'srclist' }, h('div', { class: 'srcrow muted' }, 'Loading drives…'));
  el.appendChild(list);
  el.appendChild(h('div', { class: 'hint' },
    h('div', null, 'Everything on the ticked drives is saved: Windows, programs, settings and files. Open files are copied with a VSS snapshot, so you can keep working.'),
    h('div', null, 'Not saved: the page file, hibernation file and Recycle Bin.')));
  const fill = () => {
    clear(list);
    if (E.drives.state === 'err') { list.appendChild(h('div', { class: 'srcrow banner error' }, E.drives.err)); return; }
    if (E.drives.state === 'loading') { list.appendChild(h('div', { class: 'srcrow muted' }, 'Loading drives…')); return; }
    if (!E.drives.items.length) { list.appendChild(h('div', { class: 'srcrow muted' }, 'No drives found.')); return; }
    const sys = systemDrive();
    for (const dr of E.drives.items) {
      const letter = String(dr.path || '').slice(0, 2).toUpperCase();
      const isSys = letter === sys;
      const box = h('input', {
        type: 'checkbox', checked: isSys || dr.ticked, disabled: isSys,
        onchange: (e) => { dr.ticked = e.target.checked; imageSources(E); },
      });
      list.appendChild(h('label', { class: 'srcrow check', style: { margin: 0 } }, box,
        h('span', { class: 'p' }, h('b', null, dr.name || ''), isSys ? [' ', badge('info', 'Windows')] : null,
          dr.info ? h('span', { class: 'small' }, dr.info) : null)));
    }
  };
  if (!E.drives) {
    E.drives = { state: 'loading', items: [] };
    api('/api/fs/list', { path: '' }).then((r) => {
      const items = (Array.isArray(r && r.items) ? r.items : []).filter((x) => x.type === 'fixed');
      for (const dr of items) {
        const letter = String(dr.path || '').slice(0, 2).toLowerCase();
        dr.ticked = E.job.sources.some((s) => lower(s).startsWith(letter));
      }
      E.drives = { state: 'ok', items };
      if (E.job.type === 'image') imageSources(E);
      if (list.isConnected) fill();
    }, (e) => {
      E.drives = { state: 'err', items: [], err: e.message };
      if (list.isConnected) fill();
    });
  } else {
    fill();
  }
}

function hasSource(E, path) {
  const p = lower(path);
  return E.job.sources.some((s) => lower(s) === p);
}

function whatFolders(E, el, redraw) {
  const j = E.job;
  el.appendChild(h('div', { class: 'pagehead', style: { marginBottom: '4px' } }, h('h3', { style: { margin: 0 } }, 'Folders to back up'),
    h('button', {
      type: 'button', class: 'btn', onclick: async () => {
        const paths = await pickFolder('Folders to back up', true);
        if (!paths || !paths.length) return;
        for (const p of paths) if (!hasSource(E, p)) j.sources.push(p);
        redraw();
      },
    }, '+ Add folders')));
  const list = h('div', { class: 'srclist' });
  if (!j.sources.length) list.appendChild(h('div', { class: 'srcrow muted' }, 'No folders yet. Click "+ Add folders".'));
  j.sources.forEach((s, i) => list.appendChild(h('div', { class: 'srcrow' }, icon('folder', '#E0A526', 'icon'), h('span', { class: 'p' }, s),
    h('button', { type: 'button', class: 'btn small', onclick: () => { j.sources.splice(i, 1); redraw(); } }, 'Remove'))));
  el.appendChild(list);

  el.appendChild(h('div', { class: 'small muted' }, 'Found on this computer (click to add):'));
  const sugg = h('div', { class: 'sugg' });
  el.appendChild(sugg);
  const fillSugg = () => {
    clear(sugg);
    if (E.detect.state === 'loading') { sugg.appendChild(h('span', { class: 'muted small' }, 'Searching…')); return; }
    if (!E.detect.items.length) { sugg.appendChild(h('span', { class: 'muted small' }, 'Nothing special found.')); return; }
    for (const s of E.detect.items) {
      sugg.appendChild(h('button', {
        type: 'button', class: 'btn small', title: s.path || '', disabled: hasSource(E, s.path),
        onclick: () => {
          if (!hasSource(E, s.path)) j.sources.push(s.path);
          if (s.kind === 'outlook' && !j.excludes.some((x) => lower(x) === '*.ost')) j.excludes.push('*.ost');
          redraw();
        },
      }, s.name || s.path || ''));
    }
  };
  if (!E.detect) {
    E.detect = { state: 'loading', items: [] };
    api('/api/detect').then((r) => {
      E.detect = { state: 'ok', items: Array.isArray(r && r.items) ? r.items : [] };
      if (sugg.isConnected) fillSugg();
    }, () => {
      E.detect = { state: 'ok', items: [] };
      if (sugg.isConnected) fillSugg();
    });
  }
  fillSugg();

  el.appendChild(h('label', { class: 'field' }, 'Skip these files / folders',
    h('div', { class: 'small muted' }, 'One per line. Examples: *.mp4 \u00a0 Cache \u00a0 Temp\\* \u00a0 *.ost'),
    h('textarea', {
      rows: '4', value: j.excludes.join('\n'),
      oninput: (e) => { j.excludes = e.target.value.split('\n').map((x) => x.trim()).filter((x) => x !== ''); },
    })));

  el.appendChild(sqlCard(E, redraw));
}

function sqlCard(E, redraw) {
  const j = E.job;
  const card = h('div', { class: 'subcard' });
  card.appendChild(h('label', { class: 'check' },
    h('input', {
      type: 'checkbox', checked: !!j.sql,
      onchange: (e) => {
        if (e.target.checked) j.sql = E.sqlEarlier || { instance: '.\\SQLEXPRESS', auth: 'windows', user: '', databases: [] };
        else { E.sqlEarlier = j.sql; delete j.sql; }
        redraw();
      },
    }),
    h('span', null, h('b', null, 'SQL Server databases'),
      h('span', { class: 'small' }, 'Makes a safe .bak backup of each database (while SQL Server keeps running) and stores it with versions.'))));
  if (!j.sql) return card;
  const sql = j.sql;
  if (!Array.isArray(sql.databases)) sql.databases = [];
  const dbLine = h('div', { style: { margin: '8px 0' } });
  const fillDbLine = () => {
    clear(dbLine);
    dbLine.appendChild(document.createTextNode('Databases: '));
    if (sql.databases.length) dbLine.appendChild(h('b', null, sql.databases.join(', ')));
    else dbLine.appendChild(h('span', { class: 'muted' }, 'All user databases (new databases are included automatically)'));
  };
  fillDbLine();
  const grid = h('div', { class: 'grid2' },
    labeled('SQL Server instance', h('input', { type: 'text', value: sql.instance || '', oninput: (e) => { sql.instance = e.target.value; } }),
      'On this computer: . or .\\SQLEXPRESS or (local)\\NAME'),
    labeled('Login', h('select', {
      value: sql.auth === 'sql' ? 'sql' : 'windows',
      onchange: (e) => { sql.auth = e.target.value; redraw(); },
    }, h('option', { value: 'windows' }, 'Windows (service account)'), h('option', { value: 'sql' }, 'SQL login (e.g. sa)'))));
  card.appendChild(grid);
  if (sql.auth === 'sql') {
    card.appendChild(h('div', { class: 'grid2' },
      labeled('SQL user', h('input', { type: 'text', value: sql.user || '', autocomplete: 'off', oninput: (e) => { sql.user = e.target.value; } })),
      labeled('SQL password', h('input', {
        type: 'password', value: j.sql_pass || '', autocomplete: 'new-password',
        placeholder: E.orig && E.orig.sql ? '(unchanged)' : '',
        oninput: (e) => { j.sql_pass = e.target.value; },
      }))));
  }
  card.appendChild(dbLine);
  const testArea = h('div');
  const fillTest = () => {
    clear(testArea);
    const t = E.sqlTest;
    if (!t) return;
    if (t.state === 'busy') { testArea.appendChild(h('p', { class: 'muted' }, 'Connecting…')); return; }
    if (t.state === 'err') { testArea.appendChild(h('div', { class: 'banner warn break' }, t.err)); return; }
    testArea.appendChild(h('p', null, 'Connected. Tick databases to back up, or leave all unticked for all databases.'));
    if (!t.dbs.length) { testArea.appendChild(h('p', { class: 'muted' }, 'No user databases.')); return; }
    const boxList = h('div', { class: 'dblist' });
    for (const name of t.dbs) {
      boxList.appendChild(h('label', { class: 'check' }, h('input', {
        type: 'checkbox', checked: sql.databases.includes(name), value: name,
        onchange: () => {
          sql.databases = Array.from(boxList.querySelectorAll('input:checked')).map((b) => b.value);
          fillDbLine();
        },
      }), h('span', null, name)));
    }
    testArea.appendChild(boxList);
  };
  card.appendChild(h('button', {
    type: 'button', class: 'btn', onclick: async () => {
      E.sqlTest = { state: 'busy' };
      fillTest();
      try {
        const r = await api('/api/sql/test', Object.assign({}, sql, { pass: j.sql_pass || '', job_id: j.id || '' }));
        E.sqlTest = { state: 'ok', dbs: Array.isArray(r && r.databases) ? r.databases : [] };
      } catch (e) {
        E.sqlTest = { state: 'err', err: e.message };
      }
      if (testArea.isConnected) fillTest();
    },
  }, 'Test & choose databases'));
  card.appendChild(testArea);
  fillTest();
  return card;
}

// --- Where -------------------------------------------------------------

const KIND_TEXT = { removable: 'USB / removable drive', fixed: 'local disk', network: 'network folder' };

function tabWhere(E, el, redraw, entering) {
  const j = E.job;
  const banner = h('div');
  const preview = h('code', { class: 'codebox' });
  const fillPreview = () => {
    let s = j.dest || '…';
    if (!/[\\/]$/.test(s)) s += '\\';
    if (j.repo_sub) s += String(j.repo_sub).replace(/\//g, '\\');
    else s += 'Vaultwick\\' + ((S.session && S.session.computer) || S.dash.computer || '') + '\\' + (j.name || 'Backup');
    preview.textContent = s;
  };
  const check = async () => {
    const path = (j.dest || '').trim();
    clear(banner);
    if (!path) return;
    banner.appendChild(h('p', { class: 'muted' }, 'Checking…'));
    const seq = E.destSeq = (E.destSeq || 0) + 1;
    try {
      const r = await api('/api/dest/check', { path });
      if (seq !== E.destSeq) return;
      let text = 'OK – writable. ';
      if (typeof r.free === 'number' && r.free >= 0) text += fmtSize(r.free) + ' free of ' + fmtSize(r.total) + ' ';
      text += '(' + (KIND_TEXT[r.kind] || r.kind || '') + ')';
      clear(banner).appendChild(h('div', { class: 'banner ok break' }, text));
      // A refusal still shown was about another destination than this one.
      if (E.refusedDest !== undefined && E.refusedDest !== path) {
        E.errEl.textContent = '';
        E.refusedDest = undefined;
      }
    } catch (e) {
      if (seq !== E.destSeq) return;
      clear(banner).appendChild(h('div', { class: 'banner error break' }, e.message));
    }
  };
  const input = h('input', {
    type: 'text', value: j.dest, placeholder: 'e.g. E:\\Backup (USB drive) or \\\\192.168.1.10\\Backup (NAS)',
    oninput: (e) => { j.dest = e.target.value; fillPreview(); },
  });
  el.appendChild(h('label', { class: 'field' }, 'Save the backup to',
    h('div', { class: 'inrow' }, input,
      h('button', {
        type: 'button', class: 'btn', onclick: async () => {
          const p = await pickFolder('Where to save the backup', false, (j.dest || '').trim());
          if (!p) return;
          j.dest = p;
          input.value = p;
          fillPreview();
          check();
        },
      }, 'Browse…'),
      h('button', { type: 'button', class: 'btn', onclick: check }, 'Check'))));
  el.appendChild(banner);
  el.appendChild(h('div', { class: 'hint' },
    h('div', null, 'Keep the backup on a different drive than the data – best a USB drive or a NAS, and one copy outside the office (the 3-2-1 rule).'),
    h('div', null, 'A USB drive that gets another drive letter is found again automatically.'),
    h('div', null, 'For a network folder, enter its username and password in ',
      h('a', { href: '#settings', onclick: (e) => { e.preventDefault(); closeEditorAndGo(E, '#settings'); } }, 'Settings › Network'), '.')));
  if (!E.isNew && E.repoExists) {
    el.appendChild(h('div', { class: 'banner warn' }, 'Changing the location starts a new full backup there. Old restore points stay in the old location.'));
  }
  if (j.type === 'image') {
    el.appendChild(h('div', { class: 'banner warn' }, 'Disk images are big: use an external drive formatted as NTFS or exFAT (not FAT32), or a network share – never a drive inside the computer being imaged.'));
  }
  el.appendChild(h('div', { class: 'field', style: { marginTop: '12px' } }, 'Backups are stored in:'));
  el.appendChild(preview);
  fillPreview();
  if (entering && (j.dest || '').trim()) check();
}

// --- When --------------------------------------------------------------

function tabWhen(E, el, redraw) {
  const j = E.job;
  const s = j.schedule;
  const modes = [['daily', 'Daily'], ['hourly', 'Every few hours'], ['monthly', 'Monthly'], ['manual', 'Manual only']];
  el.appendChild(h('div', { class: 'seg' }, modes.map(([m, t]) => h('button', {
    type: 'button', class: s.mode === m ? 'on' : null, onclick: () => { s.mode = m; redraw(); },
  }, t))));
  const time = (key, label) => labeled(label, h('input', {
    type: 'text', value: s[key] || '', placeholder: '21:00', maxlength: '5', 'data-field': key, oninput: (e) => { s[key] = e.target.value.trim(); },
  }));
  const days = () => {
    const on = s.days && s.days.length ? s.days : [0, 1, 2, 3, 4, 5, 6];
    return h('div', { class: 'field' }, 'On these days',
      h('div', { class: 'days' }, DAY_NAMES.map((n, i) => h('button', {
        type: 'button', class: 'day' + (on.includes(i) ? ' on' : ''), onclick: () => { toggleDay(s, i); redraw(); },
      }, n))),
      h('div', { class: 'small muted' }, 'Click days to switch them on/off.'));
  };
  if (s.mode === 'daily') {
    el.appendChild(h('div', { class: 'grid3' }, time('time', 'Time')));
    el.appendChild(days());
  } else if (s.mode === 'hourly') {
    const opts = [1, 2, 3, 4, 6, 8, 12];
    if (!opts.includes(s.every)) opts.push(s.every);
    el.appendChild(h('div', { class: 'grid3' },
      labeled('Every', h('select', { value: String(s.every), onchange: (e) => { s.every = parseInt(e.target.value, 10); } },
        opts.map((n) => h('option', { value: String(n) }, n + (n === 1 ? ' hour' : ' hours'))))),
      time('from', 'From'), time('to', 'To')));
    el.appendChild(days());
  } else if (s.mode === 'monthly') {
    const opts = [];
    for (let i = 1; i <= 28; i++) opts.push(h('option', { value: String(i) }, String(i)));
    if (s.month_day > 28) opts.push(h('option', { value: String(s.month_day) }, String(s.month_day)));
    opts.push(h('option', { value: '0' }, 'Last day'));
    el.appendChild(h('div', { class: 'grid3' },
      labeled('Day of month', h('select', { value: String(num(s.month_day)), onchange: (e) => { s.month_day = parseInt(e.target.value, 10); } }, opts)),
      time('time', 'Time')));
  } else {
    el.appendChild(h('div', { class: 'hint' }, 'The backup runs only when you click "Run now".'));
  }
  const retryOpts = [0, 1, 2, 3, 5];
  if (!retryOpts.includes(j.retries)) retryOpts.push(j.retries);
  retryOpts.sort((a, b) => a - b);
  const waitOpts = [10, 15, 30, 60, 120];
  if (!waitOpts.includes(j.retry_min)) waitOpts.push(j.retry_min);
  waitOpts.sort((a, b) => a - b);
  el.appendChild(h('div', { class: 'grid2', style: { marginTop: '10px' } },
    labeled('If a backup fails, try again', h('select', { value: String(j.retries), onchange: (e) => { j.retries = parseInt(e.target.value, 10); } },
      retryOpts.map((n) => h('option', { value: String(n) }, n === 0 ? 'Do not retry' : n + (n > 1 ? ' times' : ' time'))))),
    labeled('Wait between tries', h('select', { value: String(j.retry_min), onchange: (e) => { j.retry_min = parseInt(e.target.value, 10); } },
      waitOpts.map((n) => h('option', { value: String(n) }, n + ' minutes'))))));
  el.appendChild(h('div', { class: 'hint' },
    'A backup that was missed because the computer was off or the backup drive was not connected runs as soon as possible afterwards. ' +
    'Backups run as a Windows service, also when nobody is logged in.'));
}

function toggleDay(s, d) {
  let days = s.days && s.days.length ? s.days.slice() : [0, 1, 2, 3, 4, 5, 6];
  if (days.includes(d)) {
    if (days.length === 1) { toast('Keep at least one day'); return; }
    days = days.filter((x) => x !== d);
  } else {
    days.push(d);
  }
  days.sort((a, b) => a - b);
  s.days = new Set(days).size === 7 ? [] : days;
}

// --- Keep versions ----------------------------------------------------

function tabKeep(E, el, redraw) {
  const j = E.job;
  if (j.type === 'image') {
    el.appendChild(h('p', null, 'The first run makes a full image. Later runs add only what changed (small and fast). After some days a new full image starts, so the chain never gets too long.'));
    const fullOpts = [7, 14, 30, 60, 90];
    if (!fullOpts.includes(j.image_full_days)) fullOpts.push(j.image_full_days);
    const keepOpts = [1, 2, 3, 4, 6];
    if (!keepOpts.includes(j.image_keep)) keepOpts.push(j.image_keep);
    el.appendChild(h('div', { class: 'grid2' },
      labeled('Start a new full image every', h('select', { value: String(j.image_full_days), onchange: (e) => { j.image_full_days = parseInt(e.target.value, 10); } },
        fullOpts.sort((a, b) => a - b).map((n) => h('option', { value: String(n) }, n + ' days')))),
      labeled('Keep full images (with their changes)', h('select', { value: String(j.image_keep), onchange: (e) => { j.image_keep = parseInt(e.target.value, 10); } },
        keepOpts.sort((a, b) => a - b).map((n) => h('option', { value: String(n) }, String(n)))))));
    el.appendChild(h('div', { class: 'hint' }, 'Example: Windows and programs using 60 GB give a full image of about 35 GB; keeping 2 full images with a month of changes each needs roughly 100 GB on the backup drive.'));
    return;
  }
  if (j.type === 'mirror') {
    const opts = [7, 15, 30, 60, 90, 180, 365];
    if (!opts.includes(j.keep_days)) opts.push(j.keep_days);
    el.appendChild(labeled('Keep old copies of changed and deleted files for', h('select', {
      value: String(j.keep_days), style: { maxWidth: '240px', display: 'block' }, onchange: (e) => { j.keep_days = parseInt(e.target.value, 10); },
    }, opts.sort((a, b) => a - b).map((n) => h('option', { value: String(n) }, n + ' days')))));
    return;
  }
  const r = j.retention;
  el.appendChild(h('p', null, 'Restore points to keep. A point is kept if any rule wants it; the newest is always kept. Old points are removed automatically and their space is freed.'));
  const keepsLine = h('p');
  const fillKeeps = () => {
    const empty = !(num(r.keep_last) + num(r.keep_daily) + num(r.keep_weekly) + num(r.keep_monthly) + num(r.keep_yearly));
    keepsLine.textContent = 'Keeps: ' + (empty ? 'nothing selected – the default will be used' : retentionText(r));
  };
  const field = (key, label, max) => labeled(label, h('input', {
    type: 'number', min: '0', max: String(max), value: String(num(r[key])), 'data-key': key,
    oninput: (e) => { r[key] = Math.max(0, parseInt(e.target.value, 10) || 0); fillKeeps(); },
  }));
  el.appendChild(h('div', { class: 'grid3', style: { gridTemplateColumns: 'repeat(5, 1fr)' } },
    field('keep_last', 'Last backups', 999), field('keep_daily', 'Daily (days)', 999), field('keep_weekly', 'Weekly (weeks)', 520),
    field('keep_monthly', 'Monthly (months)', 240), field('keep_yearly', 'Yearly (years)', 50)));
  const preset = (label, v) => h('button', {
    type: 'button', class: 'btn small', onclick: () => {
      [r.keep_last, r.keep_daily, r.keep_weekly, r.keep_monthly, r.keep_yearly] = v;
      redraw();
    },
  }, label);
  el.appendChild(h('div', { class: 'btnrow' },
    preset('Small (≈ 3 months)', [7, 7, 4, 3, 0]), preset('Standard (1 year)', [14, 14, 8, 12, 0]), preset('Long (5 years)', [30, 30, 12, 24, 5])));
  el.appendChild(keepsLine);
  fillKeeps();
}

// --- Options -----------------------------------------------------------

function checkField(label, small, checked, onchange, disabled) {
  return h('label', { class: 'check' }, h('input', { type: 'checkbox', checked, disabled, onchange: (e) => onchange(e.target.checked) }),
    h('span', null, h('b', null, label), small ? h('span', { class: 'small' }, small) : null));
}

function emailChoice(j) {
  return labeled('Email report', h('select', { value: j.email || '', onchange: (e) => { j.email = e.target.value; } },
    h('option', { value: '' }, 'As in Settings (' + (S.dash.email_on ? 'on' : 'email not set up') + ')'),
    h('option', { value: 'failure' }, 'Only on failure or warning'),
    h('option', { value: 'always' }, 'After every backup'),
    h('option', { value: 'never' }, 'Never')));
}

function tabOptions(E, el, redraw) {
  const j = E.job;
  if (j.type === 'image') {
    el.appendChild(h('div', { class: 'banner info' },
      'Disk images always use a VSS snapshot and Windows\' own imaging engine (DISM). Restoring a disk image needs the Vaultwick ',
      h('a', { href: '#recovery', onclick: (e) => { e.preventDefault(); closeEditorAndGo(E, '#recovery'); } }, 'Recovery USB'), '.'));
    el.appendChild(emailChoice(j));
    return;
  }
  const left = h('div');
  left.appendChild(checkField('Back up open files (VSS snapshot)', 'Copies files that are open in Tally, Outlook, Busy, databases… Recommended.', j.use_vss, (v) => { j.use_vss = v; }));
  if (j.type === 'versioned') {
    left.appendChild(checkField('Compress', 'Saves space. Already-compressed files (photos, videos, zip) are detected and stored as they are.', j.compress, (v) => { j.compress = v; }));
    left.appendChild(checkField('Check after every backup', 'Makes sure all data blocks of the new restore point are on the backup drive.', j.verify, (v) => { j.verify = v; }));
  }
  left.appendChild(emailChoice(j));
  const right = h('div');
  if (j.type === 'versioned') {
    right.appendChild(checkField('Encrypt the backup (AES-256)', 'Nobody can read the backup drive without the password – safe if the USB drive is lost or stolen.',
      j.encrypt, (v) => { j.encrypt = v; redraw(); }, E.repoExists));
    if (E.repoExists) right.appendChild(h('div', { class: 'small muted' }, 'Encryption cannot be switched on/off for an existing backup.'));
    if (j.encrypt) {
      right.appendChild(h('div', { class: 'grid2' },
        labeled('Password', h('input', {
          type: 'password', value: j.password || '', autocomplete: 'new-password', 'data-field': 'password',
          placeholder: j.has_password ? '(unchanged)' : 'at least 6 characters', oninput: (e) => { j.password = e.target.value; },
        })),
        labeled('Confirm', h('input', {
          type: 'password', value: j.password2 || '', autocomplete: 'new-password', 'data-field': 'password2',
          oninput: (e) => { j.password2 = e.target.value; },
        }))));
      right.appendChild(h('div', { class: 'banner warn' }, 'Write this password down and keep it safe. Without it the backup cannot be restored on another computer – nobody, not even the software maker, can recover it.'));
    }
  }
  el.appendChild(h('div', { class: 'grid2' }, left, right));
  el.appendChild(h('details', { class: 'adv', open: !!(j.pre_cmd || j.post_cmd) },
    h('summary', null, 'Advanced: commands before / after backup'),
    labeled('Run before backup', h('input', { type: 'text', value: j.pre_cmd || '', oninput: (e) => { j.pre_cmd = e.target.value; } }), 'e.g. net stop "MyAppService" or a .bat file'),
    h('label', { class: 'check' }, h('input', { type: 'checkbox', checked: !!j.pre_abort, onchange: (e) => { j.pre_abort = e.target.checked; } }),
      h('span', null, 'Do not back up if this command fails')),
    labeled('Run after backup', h('input', { type: 'text', value: j.post_cmd || '', oninput: (e) => { j.post_cmd = e.target.value; } }), 'e.g. net start "MyAppService"')));
}

// --- Saving ------------------------------------------------------------

function tabForMessage(msg) {
  const m = lower(msg);
  if (m.includes('name')) return 0;
  if (m.includes('folder') && m.includes('add')) return 1;
  if (m.includes('location') || m.includes('save the backup')) return 2;
  if (m.includes('time') || m.includes('hours') || m.includes('when')) return 3;
  if (m.includes('password')) return 5;
  return -1;
}

async function saveJobFromEditor(E, saveBtn, errEl) {
  const j = E.job;
  const fail = (tab, msg) => {
    if (tab >= 0) E.tab = tab;
    E.redraw();
    errEl.textContent = msg;
  };
  if (j.encrypt && j.type === 'versioned') {
    if ((j.password || '') !== (j.password2 || '')) { fail(5, 'The two backup passwords are different.'); return; }
    if (!j.has_password && !j.password) { fail(5, 'Please enter a password for the encrypted backup.'); return; }
  }
  const body = JSON.parse(JSON.stringify(j));
  delete body.password2;
  delete body.has_password;
  delete body.state;
  delete body.task;
  saveBtn.disabled = true;
  let r;
  try {
    r = await api('/api/job/save', body);
  } catch (e) {
    saveBtn.disabled = false;
    E.refusedDest = (j.dest || '').trim();
    if (!e.login) fail(e.field === 'dest' ? TAB_NAMES.indexOf('Where') : tabForMessage(e.message), e.message);
    return;
  }
  E.dialog.close();
  refresh();
  if (E.isNew) {
    if (await confirmBox('Backup created', 'Run the first (full) backup now? It can take a while; you can keep working.', 'Run now')) {
      runJob(r.id);
    }
  } else {
    toast('Saved');
  }
  if (S.page !== 'jobs') go('#jobs');
}

// ====================================================================
// Folder picker
// ====================================================================

// Yields the chosen path (one folder), the list of chosen paths (several),
// or null when cancelled.
function pickFolder(title, several, startPath) {
  return new Promise((resolve) => {
    let done = false;
    const P = { path: null, parent: null, items: [], files: 0, backup: false, chosen: new Set(), atDrives: true, loaded: false };
    const finish = (v) => { if (done) return; done = true; d.close(); resolve(v); };

    const pathIn = h('input', { type: 'text', placeholder: 'Type a path, e.g. D:\\Data or \\\\NAS\\Backup', 'data-field': 'path' });
    const logonUser = h('input', { type: 'text', placeholder: 'NAS user (e.g. admin)', autocomplete: 'off' });
    const logonPass = h('input', { type: 'password', autocomplete: 'new-password' });
    const logonMsg = h('div', { class: 'err-line' });
    const logonText = h('p', { class: 'break' });
    const connectBtn = h('button', { type: 'button', class: 'btn primary' }, 'Connect');
    const logon = h('div', { class: 'logon', hidden: true }, logonText,
      h('div', { class: 'grid2' }, labeled('Username', logonUser), labeled('Password', logonPass)),
      h('div', { class: 'btnrow' }, connectBtn, h('span', { class: 'small muted' }, 'Saved in Settings › Network, so scheduled backups can log in too.')),
      logonMsg);
    const bar = h('div', { class: 'pathbar' });
    const list = h('div', { class: 'plist' });
    const info = h('div', { class: 'small muted', style: { marginTop: '6px' } });
    const newBtn = h('button', { type: 'button', class: 'btn left', disabled: true }, 'New folder');
    const okBtn = h('button', { type: 'button', class: 'btn primary' }, several ? 'Add selected' : 'Select this folder');

    const d = openDialog(2, {
      title, size: 'mid',
      body: [h('div', { class: 'inrow' }, pathIn, h('button', { type: 'button', class: 'btn', onclick: () => load(pathIn.value.trim()) }, 'Go')),
        logon, bar, list, info],
      foot: [newBtn, h('button', { type: 'button', class: 'btn', onclick: () => finish(null) }, 'Cancel'), okBtn],
      onCancel: () => { if (!done) { done = true; resolve(null); } },
    });
    pathIn.addEventListener('keydown', (e) => { if (e.key === 'Enter') load(pathIn.value.trim()); });

    const updateOk = () => {
      if (!several) return;
      if (P.chosen.size) okBtn.textContent = 'Add ' + P.chosen.size + ' selected';
      else if (!P.atDrives) okBtn.textContent = 'Add this folder';
      else okBtn.textContent = 'Add selected';
    };

    const showLogon = (path) => {
      pathIn.value = path;
      clear(logonText);
      append(logonText, [h('b', null, path), ' needs a login (or is not reachable). Enter the NAS username and password:']);
      logonMsg.textContent = '';
      logon.hidden = false;
      setTimeout(() => logonUser.focus(), 30);
    };

    // Answers true when the path was listed.
    async function load(path) {
      let r;
      try {
        r = await api('/api/fs/list', { path });
      } catch (e) {
        if (e.login) return false;
        if (path.startsWith('\\\\')) showLogon(path);
        else toast(e.message, true);
        return false;
      }
      if (done) return false;
      logon.hidden = true;
      P.loaded = true;
      P.path = (r && r.path) || '';
      P.parent = r ? r.parent : null;
      P.items = Array.isArray(r && r.items) ? r.items : [];
      P.files = num(r && r.files);
      P.backup = !!(r && r.backup);
      P.atDrives = P.path === '';
      pathIn.value = P.path;
      newBtn.disabled = P.atDrives;
      drawBar();
      drawList();
      drawInfo();
      updateOk();
      return true;
    }

    function drawBar() {
      clear(bar);
      bar.appendChild(h('button', { type: 'button', onclick: () => load('') }, 'This PC'));
      if (P.atDrives) return;
      const p = P.path;
      const levels = [];
      if (p.startsWith('\\\\')) {
        const parts = p.slice(2).split('\\').filter((x) => x !== '');
        if (parts.length >= 2) {
          let cur = '\\\\' + parts[0] + '\\' + parts[1];
          levels.push([cur, cur]);
          for (const part of parts.slice(2)) { cur += '\\' + part; levels.push([part, cur]); }
        } else {
          levels.push([p, p]);
        }
      } else {
        const parts = p.split('\\').filter((x) => x !== '');
        if (parts.length) {
          let cur = parts[0] + '\\';
          levels.push([cur, cur]);
          for (const part of parts.slice(1)) { cur = cur.replace(/\\$/, '') + '\\' + part; levels.push([part, cur]); }
        }
      }
      for (const [label, path] of levels) {
        bar.appendChild(h('span', { class: 'sep' }, '›'));
        bar.appendChild(h('button', { type: 'button', onclick: () => load(path) }, label));
      }
    }

    function drawList() {
      clear(list);
      if (!P.atDrives && P.parent !== null && P.parent !== undefined) {
        list.appendChild(h('div', { class: 'pitem', onclick: () => load(P.parent || '') }, h('span', { class: 'nm' }, '⬑ Up')));
      }
      if (!P.items.length) { list.appendChild(h('div', { class: 'pempty' }, 'No sub-folders')); return; }
      for (const it of P.items) {
        let ic;
        let infoText = null;
        if (P.atDrives) {
          const color = it.type === 'network' ? '#1A56C9' : it.type === 'removable' ? '#A85800' : '#0F7B6C';
          ic = icon('drive', color);
          infoText = (it.info || '') + (it.type === 'removable' ? ' · USB / removable' : it.type === 'network' ? ' · network drive' : '');
        } else {
          ic = icon('folder', '#E0A526');
        }
        const row = h('div', { class: 'pitem', onclick: () => load(it.path) });
        if (several && !P.atDrives) {
          row.appendChild(h('input', {
            type: 'checkbox', checked: P.chosen.has(it.path),
            onclick: (e) => e.stopPropagation(),
            onchange: (e) => { if (e.target.checked) P.chosen.add(it.path); else P.chosen.delete(it.path); updateOk(); },
          }));
        }
        append(row, [ic, h('span', { class: 'nm' }, it.name || '', infoText ? h('div', { class: 'inf' }, infoText) : null)]);
        list.appendChild(row);
      }
    }

    function drawInfo() {
      clear(info);
      if (P.atDrives) {
        info.textContent = 'Choose a drive. For a NAS / network folder type its path above, e.g. \\\\192.168.1.10\\Backup';
        return;
      }
      let t = '';
      if (P.backup) t += 'This folder contains a Vaultwick backup. ';
      if (P.files > 0) t += P.files + ' file(s) in this folder. ';
      if (several) t += 'Tick folders to add them, or press "Add selected" to add the open folder.';
      info.textContent = t;
    }

    okBtn.addEventListener('click', async () => {
      const typed = pathIn.value.trim();
      if (typed && lower(typed) !== lower(P.path || '')) {
        if (!await load(typed)) return;
      }
      if (several) {
        if (P.chosen.size) finish(Array.from(P.chosen));
        else finish(P.atDrives ? [] : [P.path]);
        return;
      }
      if (P.atDrives) { toast('Choose a drive or folder first, or type a path above'); return; }
      finish(P.path);
    });

    newBtn.addEventListener('click', async () => {
      const name = window.prompt('Name of the new folder:');
      if (name === null || name === '') return;
      try {
        const r = await api('/api/fs/mkdir', { path: P.path, name });
        await load((r && r.path) || P.path);
      } catch (e) {
        if (!e.login) toast(e.message, true);
      }
    });

    connectBtn.addEventListener('click', async () => {
      const path = pathIn.value.trim();
      connectBtn.disabled = true;
      connectBtn.textContent = 'Connecting…';
      logonMsg.textContent = '';
      try {
        await api('/api/net/connect', { path, user: logonUser.value.trim(), pass: logonPass.value });
        logon.hidden = true;
        await load(path);
      } catch (e) {
        logonMsg.textContent = e.message;
      } finally {
        connectBtn.disabled = false;
        connectBtn.textContent = 'Connect';
      }
    });
    logonPass.addEventListener('keydown', (e) => { if (e.key === 'Enter') connectBtn.click(); });

    (async () => {
      if (startPath) {
        if (await load(startPath)) return;
        if (!logon.hidden || done) return;
      }
      await load('');
    })();
  });
}

// ====================================================================
// Pages and start
// ====================================================================

registerPage('dashboard', drawDashboard);
registerPage('jobs', drawJobs);
registerPage('restore', drawRestore);
registerPage('history', drawHistory);
registerPage('settings', drawSettings);
registerPage('help', drawHelp);

document.addEventListener('DOMContentLoaded', () => {
  wireAuth();
  start();
});
