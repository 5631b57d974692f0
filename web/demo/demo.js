// The demo page: uploads with progress bars, and downloads of the node's
// files as one ZIP archive or one raw file, through gateway-client.js.
// Operable by keyboard; completion and failure are announced politely.
import {GatewayClient} from '../gateway-client.js';

const $ = (selector) => document.querySelector(selector);
const params = new URLSearchParams(location.search);

// files.json (written by scripts/demo.sh beside this page) names the node
// and its demo files; the gateway has no listing operation of its own.
let site = {node: 'demo-node', user: 'demo', token: 't', destination_root: '/demo/uploads', files: []};
try {
  const response = await fetch('files.json', {cache: 'no-store'});
  if (response.ok) site = {...site, ...(await response.json())};
} catch { /* the defaults */ }

const settings = $('#settings');
settings.gateway.value = params.get('gateway') || site.gateway || `http://${location.hostname}:8080`;
for (const key of ['node', 'user', 'token', 'destination_root']) settings[key].value = site[key];

function client() {
  return new GatewayClient(settings.gateway.value);
}

function human(bytes) {
  const units = ['B', 'KiB', 'MiB', 'GiB'];
  let i = 0;
  while (bytes >= 1024 && i < units.length - 1) { bytes /= 1024; i++; }
  return `${bytes.toFixed(i ? 1 : 0)} ${units[i]}`;
}

// "3.1 MiB of 8.0 MiB, 2.4 MiB/s, 2 s left"
function figure({bytes, total, rate, remaining}, about = false) {
  let text = total ? `${human(bytes)} of ${about ? 'about ' : ''}${human(total)}` : human(bytes);
  if (rate > 0) text += `, ${human(rate)}/s`;
  if (remaining != null && remaining > 0) text += `, ${Math.ceil(remaining)} s left`;
  return text;
}

function say(selector, text, className = '') {
  const status = $(selector);
  status.textContent = text;
  status.className = className;
}

// Disables or hides `button` (`how`); a button that goes while it
// has the focus would leave the focus nowhere, so it goes to `next`.
function retire(button, how, next) {
  const focused = document.activeElement === button;
  button[how] = true;
  if (focused) next.focus();
}

async function showGateway() {
  $('#docs-link').href = client().url('docs');
  const status = $('#gateway-status');
  try {
    const info = await client().info();
    status.textContent = `${info.name} ${info.version} at ${settings.gateway.value}`;
    status.className = 'ok';
  } catch (e) {
    status.textContent = `${settings.gateway.value}: ${e.userMessage ?? e.message}`;
    status.className = 'error';
  }
}
settings.gateway.addEventListener('change', showGateway);
showGateway();

// ---- files on the node ----------------------------------------------------------

const known = new Map();  // path -> size
function addFile(path, size) {
  const fresh = !known.has(path);
  known.set(path, size);
  if (!fresh) return;
  const li = document.createElement('li');
  const label = document.createElement('label');
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.value = path;
  label.append(box, ` ${path} `);
  const small = document.createElement('span');
  small.className = 'muted';
  small.textContent = size === undefined ? '' : `(${human(size)})`;
  label.append(small);
  li.append(label);
  $('#files').append(li);
}
for (const f of site.files) addFile(f.path, f.size);

function checked() {
  return Array.from(document.querySelectorAll('#files input:checked'), (box) => box.value);
}

function credentials() {
  return {remote_host: settings.node.value, remote_user: settings.user.value,
          authentication: 'token', token: settings.token.value};
}

// ---- downloads -----------------------------------------------------------------

let downloading = null;
const downloadRow = $('#download-progress');
const downloadBar = $('#download-bar');

// A bar at zero, moving as bytes come: against the declared length, or
// against `expected` (the checked files' sizes, about a ZIP's size), or
// indeterminate when neither is known.
function resetDownload(name, expected) {
  downloadRow.className = 'transfers';
  downloadRow.hidden = false;
  $('#download-name').textContent = name;
  $('#download-figure').textContent = '';
  if (expected === undefined) downloadBar.removeAttribute('value');
  else downloadBar.value = 0;
  say('#download-status', '');
}

// `locate(signal)` gives the URL to fetch (a ZIP's is submitted first).
async function download(locate, name, expected) {
  if (downloading) return;
  resetDownload(`Download of ${name}`, expected);
  const cancel = $('#download-cancel');
  cancel.hidden = false;
  downloading = new AbortController();
  const {signal} = downloading;
  try {
    const url = await locate(signal);
    const blob = await client().fetchBlob(url, {signal, expectedBytes: expected, onProgress: (p) => {
      if (p.total) downloadBar.value = Math.min(p.bytes / p.total, p.bytes === p.total ? 1 : 0.99);
      $('#download-figure').textContent = figure(p, p.total === expected);
    }});
    downloadBar.value = 1;
    downloadRow.classList.add('done');
    $('#download-figure').textContent = human(blob.size);
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = name;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 60_000);
    say('#download-status', `Downloaded ${name} (${human(blob.size)}) from node ${settings.node.value}.`, 'ok');
  } catch (e) {
    downloadRow.classList.add('failed');
    if (!downloadBar.hasAttribute('value')) downloadBar.value = 0;  // no longer moving
    const cancelled = e?.name === 'AbortError';
    $('#download-figure').textContent = cancelled ? 'cancelled' : 'failed';
    say('#download-status', cancelled ? `Download of ${name} cancelled.`
                                      : `Download of ${name} failed: ${e.userMessage ?? e.message}`, 'error');
  } finally {
    downloading = null;
    retire(cancel, 'hidden', $('#zip'));
  }
}

$('#download-cancel').addEventListener('click', () => downloading?.abort());

$('#zip').addEventListener('click', () => {
  const paths = checked();
  if (!paths.length) {
    say('#download-status', 'Check the files to download first.', 'error');
    return;
  }
  const sizes = paths.map((p) => known.get(p));
  const expected = sizes.every((s) => s !== undefined) ? sizes.reduce((a, b) => a + b, 0) : undefined;
  download(async (signal) => (await client().submitDownload({
    direction: 'recv', ...credentials(), paths: paths.map((source) => ({source}))}, {signal})).url,
  'download.zip', expected);
});

$('#raw').addEventListener('click', () => {
  const paths = checked();
  if (paths.length !== 1) {
    say('#download-status', 'Check exactly one file to download it raw.', 'error');
    return;
  }
  download(async () => client().rawFileUrl({node: settings.node.value, user: settings.user.value,
                                            path: paths[0]}),
           paths[0].split('/').pop(), known.get(paths[0]));
});

// ---- uploads -------------------------------------------------------------------

let uploading = null;
const drop = $('#drop');
const picker = $('#pick');

function progressRow(name, size, className = '') {
  const li = document.createElement('li');
  li.className = className;
  const label = document.createElement('span');
  label.textContent = name;
  const bar = document.createElement('progress');
  bar.max = Math.max(size, 1);
  bar.value = 0;
  bar.setAttribute('aria-label', className === 'total' ? 'All files' : `Upload of ${name}`);
  const text = document.createElement('span');
  text.className = 'figure';
  text.textContent = human(size);
  li.append(label, bar, text);
  $('#uploads').append(li);
  return {li, bar, text, size};
}

function finish(rows, state, label) {
  for (const row of rows) {
    row.li.classList.add(state);
    if (label) row.text.textContent = label;
  }
}

async function upload(files) {
  if (uploading || !files.length) return;
  say('#upload-status', '');
  $('#upload-details').hidden = true;
  $('#uploads').replaceChildren();
  const rows = files.map((f) => progressRow(f.name, f.size));
  const total = files.reduce((sum, f) => sum + f.size, 0);
  const overall = progressRow('All files', total, 'total');
  const root = settings.destination_root.value.replace(/\/+$/, '') || '/';
  const node = settings.node.value;
  const cancel = $('#cancel');
  uploading = client().upload(files, {...credentials(), destination_root: root}, {
    onProgress: (p) => {
      const row = rows[p.file];
      row.bar.value = p.fileBytes || row.bar.max;
      row.text.textContent = `${human(p.fileBytes)} of ${human(row.size)}`;
      overall.bar.value = p.bytes || overall.bar.max;
      overall.text.textContent = figure(p);
    },
    onFileComplete: ({file}) => { rows[file].text.textContent = 'sent'; },
  });
  cancel.disabled = false;
  try {
    await uploading;
    finish(rows, 'done', 'stored');
    finish([overall], 'done', 'done');
    const where = root.replace(/\/$/, '');
    for (const f of files) addFile(`${where}/${f.name}`, f.size);
    const count = files.length === 1 ? '1 file' : `${files.length} files`;
    say('#upload-status', `Uploaded ${count} (${human(total)}) to node ${node}, folder ${root}.`, 'ok');
  } catch (e) {
    const cancelled = e?.name === 'AbortError';
    finish(rows, 'failed', cancelled ? 'cancelled' : 'not stored');
    finish([overall], 'failed', cancelled ? 'cancelled' : 'failed');
    say('#upload-status', cancelled ? 'Upload cancelled: the files were not stored.'
                                    : `Upload failed: ${e.userMessage ?? e.message}`, 'error');
    if (!cancelled && e.message !== e.userMessage) {
      $('#upload-error').textContent = e.message;
      $('#upload-details').hidden = false;
    }
  } finally {
    uploading = null;
    retire(cancel, 'disabled', drop);
  }
}

$('#cancel').addEventListener('click', () => uploading?.cancel());
picker.addEventListener('change', (e) => {
  upload(Array.from(e.target.files));
  e.target.value = '';
});
drop.addEventListener('click', () => picker.click());
drop.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    picker.click();
  }
});
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  upload(Array.from(e.dataTransfer.files));
});
document.body.dataset.ready = 'true';
