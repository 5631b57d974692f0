// The demo page: uploads with progress bars, and downloads of the node's
// files as one ZIP archive or one raw file, through gateway-client.js.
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

async function showGateway() {
  $('#docs-link').href = client().url('docs');
  const status = $('#gateway-status');
  try {
    const info = await client().info();
    status.textContent = `${info.name} ${info.version} at ${settings.gateway.value}`;
    status.className = 'ok';
  } catch (e) {
    status.textContent = `${settings.gateway.value}: ${e.message}`;
    status.className = 'error';
  }
}
settings.gateway.addEventListener('change', showGateway);
showGateway();

// ---- files on the node ----------------------------------------------------------

const known = new Map();  // path -> size
function addFile(path, size) {
  if (known.has(path)) {
    known.set(path, size);
    return;
  }
  known.set(path, size);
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

async function download(url, name) {
  const bar = $('#download-progress');
  const text = bar.querySelector('span');
  $('#download-error').textContent = '';
  bar.hidden = false;
  try {
    const blob = await client().fetchBlob(url, {onProgress: ({bytes, total}) => {
      bar.querySelector('progress').value = total ? bytes / total : 0;
      text.textContent = total ? `${human(bytes)} of ${human(total)}` : human(bytes);
    }});
    bar.querySelector('progress').value = 1;
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = name;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 60_000);
  } catch (e) {
    $('#download-error').textContent = e.message;
  }
}

$('#zip').addEventListener('click', async () => {
  const paths = checked();
  if (!paths.length) {
    $('#download-error').textContent = 'Check the files to download first.';
    return;
  }
  try {
    const {url} = await client().submitDownload({
      direction: 'recv', ...credentials(), paths: paths.map((source) => ({source}))});
    await download(url, 'download.zip');
  } catch (e) {
    $('#download-error').textContent = e.message;
  }
});

$('#raw').addEventListener('click', () => {
  const paths = checked();
  if (paths.length !== 1) {
    $('#download-error').textContent = 'Check exactly one file to download it raw.';
    return;
  }
  const url = client().rawFileUrl({node: settings.node.value, user: settings.user.value, path: paths[0]});
  download(url, paths[0].split('/').pop());
});

// ---- uploads -------------------------------------------------------------------

let running = null;

function progressRow(name, size, className = '') {
  const li = document.createElement('li');
  li.className = className;
  const label = document.createElement('span');
  label.textContent = name;
  const bar = document.createElement('progress');
  bar.max = Math.max(size, 1);
  bar.value = 0;
  const figure = document.createElement('span');
  figure.textContent = human(size);
  li.append(label, bar, figure);
  $('#uploads').append(li);
  return {li, bar, figure, size};
}

async function upload(files) {
  if (running || !files.length) return;
  $('#upload-error').textContent = '';
  $('#uploads').replaceChildren();
  const rows = files.map((f) => progressRow(f.name, f.size));
  const total = files.reduce((sum, f) => sum + f.size, 0);
  const overall = progressRow('All files', total, 'total');
  const root = settings.destination_root.value.replace(/\/+$/, '');
  running = client().upload(files, {...credentials(), destination_root: root || '/'}, {
    onProgress: ({file, fileBytes, bytes}) => {
      rows[file].bar.value = fileBytes || rows[file].bar.max;
      rows[file].figure.textContent = `${human(fileBytes)} of ${human(rows[file].size)}`;
      overall.bar.value = bytes || overall.bar.max;
      overall.figure.textContent = `${human(bytes)} of ${human(total)}`;
    },
  });
  $('#cancel').disabled = false;
  try {
    await running;
    overall.figure.textContent = 'done';
    overall.figure.className = 'ok';
    for (const f of files) addFile(`${root}/${f.name}`, f.size);
  } catch (e) {
    $('#upload-error').textContent = e.message;
    overall.figure.textContent = e.name === 'AbortError' ? 'cancelled' : 'failed';
    overall.figure.className = 'error';
  } finally {
    running = null;
    $('#cancel').disabled = true;
  }
}

$('#cancel').addEventListener('click', () => running?.cancel());
$('#pick').addEventListener('change', (e) => {
  upload(Array.from(e.target.files));
  e.target.value = '';
});
const drop = $('#drop');
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  upload(Array.from(e.dataTransfer.files));
});
document.body.dataset.ready = 'true';
