'use strict';
// The Recovery USB page: the deployment kit's state, the choice of a USB
// drive (or an ISO file), the typed confirmation, and the build in its
// task window. Uses the shell of app.js (h, api, toast, confirmBox,
// pickFolder, watchTask).

const REC = { status: null, err: '', loading: false, choice: '', drivers: '', confirm: '' };

function recDriveText(d) {
  return (d.letters || [d.letter]).map((l) => l + ':').join(' ') + ' ' + (d.label || 'USB drive') +
    ' – ' + fmtSize(num(d.size)) + (d.model ? ' ' + d.model : '');
}

async function loadRecovery() {
  REC.loading = true;
  REC.err = '';
  drawPage();
  try {
    REC.status = await api('/api/recovery/status');
  } catch (e) {
    REC.err = e.message;
  }
  REC.loading = false;
  if (S.page === 'recovery') drawPage();
}

function drawRecovery(main) {
  main.appendChild(h('div', { class: 'pagehead' }, h('h1', null, 'Recovery USB')));
  if (!REC.status && !REC.loading && !REC.err) {
    loadRecovery();
    return;
  }
  if (REC.loading) {
    main.appendChild(h('p', { class: 'muted' }, 'Checking this computer…'));
    return;
  }
  if (REC.err) main.appendChild(h('div', { class: 'banner error break' }, REC.err));
  const st = REC.status || { adk: {}, usb: [], iso: '', iso_exists: false };
  const adk = st.adk || {};
  const ready = !!(adk.installed && adk.winpe);
  const drives = Array.isArray(st.usb) ? st.usb : [];
  main.appendChild(h('p', null, 'A bootable USB drive that puts a Vaultwick disk image back on a computer – when the hard disk has died, Windows does not start, or onto a different PC. One USB drive works for all computers and customers.'));

  const again = h('button', { type: 'button', class: 'btn', onclick: () => { REC.status = null; loadRecovery(); } }, 'Check again');
  main.appendChild(h('div', { class: 'card', id: 'rec-adk' },
    h('h2', null, '1. Windows ADK ', ready ? badge('ok', 'installed') : badge('warn', 'needed')),
    ready ? h('p', null, 'Windows ADK and Windows PE are installed on this computer.') : [
      h('ol', null,
        h('li', null, 'Open Microsoft\'s ', h('a', { href: adk.adk_url || '#', target: '_blank', rel: 'noopener' }, 'Windows ADK download page'), '.'),
        h('li', null, 'Download and run Windows ADK – tick only ', h('b', null, 'Deployment Tools'), '.'),
        h('li', null, 'Download and run the ', h('b', null, 'Windows PE add-on'), ' of the same version.'),
        h('li', null, 'Come back here and click ', h('b', null, 'Check again'), '.')),
      h('div', { class: 'hint' }, 'Microsoft does not allow Windows PE to be shared, so it is built on this computer. This is needed only on the computer that makes the USB drive.'),
    ],
    again));

  const sel = h('select', { id: 'rec-drive', disabled: !ready },
    h('option', { value: '' }, '— Choose the USB pen drive —'),
    drives.map((d) => h('option', { value: d.letter, disabled: !!d.backup },
      recDriveText(d) + (d.backup ? ' – holds backups of ' + d.backup : num(d.count) > 0 ? ' – HAS DATA' : ' – empty'))),
    h('option', { value: 'ISO' }, 'No USB – only save an ISO file on this computer'));
  sel.value = REC.choice;
  sel.addEventListener('change', () => { REC.choice = sel.value; REC.confirm = ''; drawPage(); });
  const chosen = drives.find((d) => d.letter === REC.choice && !d.backup) || null;
  if (REC.choice && REC.choice !== 'ISO' && !chosen) REC.choice = '';

  const card = h('div', { class: 'card', id: 'rec-make' }, h('h2', null, '2. Make the Recovery USB'));
  card.appendChild(labeled('USB pen drive to make bootable (8 GB or more – it will be erased)', sel));
  if (drives.length > 1) card.appendChild(h('div', { class: 'hint' }, 'More than one USB drive is connected – check carefully which one you choose.'));
  if (drives.some((d) => d.backup)) card.appendChild(h('div', { class: 'hint' }, 'Drives that hold Vaultwick backups cannot be chosen.'));
  if (!drives.length) card.appendChild(h('p', null, h('b', { style: { color: 'var(--error)' } }, 'No USB pen drive found.'), ' Plug one in and click Check again.'));

  if (chosen) {
    const items = Array.isArray(chosen.items) ? chosen.items : [];
    card.appendChild(h('div', { class: 'banner break', id: 'rec-erase' },
      h('div', null, 'Everything on this USB disk will be deleted: ', h('b', null, recDriveText(chosen))),
      num(chosen.count) > 0
        ? h('div', { style: { color: 'var(--error)' } }, 'It has ', h('b', null, num(chosen.count) + ' files / folders (' + fmtSize(num(chosen.used)) + ' used)'),
          ', for example: ' + items.join(', ') + (num(chosen.count) > items.length ? ' …' : '') + '. ',
          'Copy anything you need first, or choose another drive.')
        : h('div', { style: { color: 'var(--warn)' } }, 'The drive looks empty.')));
  }

  const drv = h('input', { type: 'text', id: 'rec-drivers', value: REC.drivers, disabled: !ready, placeholder: 'Folder with .inf drivers for RAID / NVMe / network' });
  drv.addEventListener('input', () => { REC.drivers = drv.value; });
  card.appendChild(labeled('Extra drivers (optional)', h('div', { class: 'inrow' }, drv,
    h('button', { type: 'button', class: 'btn', disabled: !ready, onclick: async () => {
      const p = await pickFolder('Folder with drivers (.inf)');
      if (p) { REC.drivers = p; drv.value = p; }
    } }, 'Browse…')),
  'Only needed when a computer\'s disk is not seen. Drivers can also be copied later to Vaultwick\\drivers on the USB drive.'));

  let conf = null;
  if (chosen) {
    conf = h('input', { type: 'text', id: 'rec-confirm', value: REC.confirm, autocomplete: 'off', disabled: !ready });
    conf.addEventListener('input', () => { REC.confirm = conf.value; });
    card.appendChild(labeled(h('span', null, 'To confirm, type ', h('b', null, 'ERASE ' + chosen.letter)), conf));
  }
  const btnText = chosen ? 'Erase drive ' + chosen.letter + ': and make it bootable' : REC.choice === 'ISO' ? 'Make ISO file' : 'Choose the USB drive first';
  const btn = h('button', { type: 'button', id: 'rec-build', class: 'btn ' + (chosen ? 'danger' : 'primary'),
    disabled: !ready || !REC.choice, onclick: () => buildRecovery(chosen, conf) }, btnText);
  card.appendChild(h('div', { class: 'btnrow' }, btn));
  if (st.iso_exists) card.appendChild(h('div', { class: 'hint break' }, 'Last ISO: ' + st.iso + ' – can also be written with Rufus / Ventoy or used in a virtual machine.'));
  card.appendChild(h('div', { class: 'hint' }, 'Takes 5–15 minutes. The USB starts on both UEFI and older BIOS computers.'));
  main.appendChild(card);

  main.appendChild(h('div', { class: 'card' }, h('h2', null, 'Using it'),
    h('ol', null,
      h('li', null, 'Connect the Recovery USB and the backup drive.'),
      h('li', null, 'Start the computer and choose the USB drive in its boot menu (F12, F11, F9 or Esc, depending on the maker).'),
      h('li', null, 'In the restore tool choose ', h('b', null, 'Restore a disk image'), ', the date and the target disk, then type ERASE.'),
      h('li', null, 'For a network share choose ', h('b', null, 'Connect a network share'), ' first; load a driver for a disk that is not listed.')),
    h('div', { class: 'small muted' }, 'Same computer or a new disk: fully supported. Other hardware: put its storage drivers in Vaultwick\\drivers; Windows may ask to be activated again. Very different hardware is not guaranteed to start.')));
}

async function buildRecovery(chosen, conf) {
  if (!REC.choice) {
    toast('Choose the USB drive first', true);
    return;
  }
  let body = { usb: '', drivers: REC.drivers.trim(), confirm: '' };
  if (chosen) {
    const want = 'ERASE ' + chosen.letter;
    if ((REC.confirm || '').trim().toUpperCase() !== want) {
      toast('Type ' + want + ' to confirm', true);
      if (conf) conf.focus();
      return;
    }
    const ok = await confirmBox('Erase drive ' + chosen.letter + ':?',
      [ 'Everything on drive ', h('b', null, chosen.letter + ':'), ' will be deleted and it becomes the Vaultwick Recovery USB. This cannot be undone.' ],
      'Erase and make USB', true);
    if (!ok) return;
    body = { usb: chosen.letter, drivers: REC.drivers.trim(), confirm: want, disk: chosen.disk, size: chosen.size };
  }
  const early = openTaskWindowEarly();
  try {
    const r = await api('/api/recovery/build', body);
    watchTask(r.task, 'Making the Recovery USB', early);
    REC.confirm = '';
    drawPage();
  } catch (e) {
    closeEarly(early);
    toast(e.message, true);
  }
}

registerPage('recovery', drawRecovery);
