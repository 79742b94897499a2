// The kerno web app: wires the state, the API, the live channel and the views.

import { api } from './api.js';
import { attachCompletion } from './complete.js';
import { createCompare } from './compare.js';
import { createConfirm } from './confirm.js';
import { connectEvents } from './events.js';
import { formatCount } from './format.js';
import { createList } from './list.js';
import {
  addImages, applyEvent, cancelled, changed, dropImages, pendingOfRun, queued, restored, runSummary, setImages, state,
  subscribe,
} from './state.js';
import { createStatus } from './status.js';

const status = createStatus();
const compare = createCompare();
const ask = createConfirm();

// A run of more images than this asks first: past it, a slip of the mouse
// would start minutes or hours of work.
const confirmAbove = 1000;
const list = createList({ onCompare: (img) => compare.open(img) });

const $ = (id) => document.getElementById(id);
const addForm = $('add-form');
const addPath = $('add-path');
const filterText = $('filter-text');
const filterState = $('filter-state');
const optWhere = $('opt-where');
const optDir = $('opt-dir');
const optFormat = $('opt-format');
const actCompress = $('act-compress');
const actRestore = $('act-restore');
const actRemove = $('act-remove');
const actStop = $('act-stop');

attachCompletion(addPath, $('add-suggestions'));
attachCompletion(optDir, $('dir-suggestions'));

subscribe((s) => {
  list.update();
  status.update(s);
  updateActions();
});

// Reloads the list; a call while a reload runs asks for one more after it,
// since the running one may have been answered before the change it is called for.
let refreshing = null;
let again = false;
function refresh() {
  if (refreshing) {
    again = true;
    return refreshing;
  }
  refreshing = api.images()
    .then(setImages)
    .catch((e) => status.say(`Could not load the list: ${e.message}`, true))
    .finally(() => {
      refreshing = null;
      if (again) {
        again = false;
        refresh();
      }
    });
  return refreshing;
}

// Paths as people paste them: one per line, maybe quoted, maybe file:// URIs.
function parsePaths(text) {
  const out = [];
  for (let line of text.split(/\r?\n/)) {
    line = line.trim();
    if (!line) continue;
    if (line.length > 1 && line.startsWith('"') && line.endsWith('"')) line = line.slice(1, -1);
    if (line.startsWith('file://')) {
      try {
        line = decodeURIComponent(new URL(line).pathname);
      } catch {
        // Not a URI after all: keep the text.
      }
    }
    out.push(line);
  }
  return out;
}

const imageName = /\.(png|jpe?g|gif)$/i;
const isAbsolute = (p) => p.startsWith('/') || /^[A-Za-z]:[\\/]/.test(p) || p.startsWith('\\\\');

// Why a path the user gave added nothing, in words; asked of the service's
// folder listing, which tells a missing path from a file from an unreadable folder.
async function whyNothing(path) {
  if (path.startsWith('~')) return `“${path}”: give the full path (the service does not expand ~), e.g. /home/you/Pictures`;
  if (!isAbsolute(path)) return `“${path}”: give the full path, starting with /`;
  try {
    await api.folders(path);
    return `No new images in ${path} (PNG, JPEG and GIF files are looked for; images already in the list are not added twice)`;
  } catch (e) {
    if (e.message === 'folder not found') return `${path} does not exist`;
    if (e.message === 'not a folder') {
      return imageName.test(path) ? `${path} is in the list already, or cannot be read`
        : `${path} is not a PNG, JPEG or GIF image`;
    }
    if (e.message === 'folder cannot be read') return `kerno may not read ${path}`;
    return `${path}: ${e.message}`;
  }
}

function under(file, path) {
  const base = path.replace(/[\\/]+$/, '');
  return file === base || file.startsWith(base + '/') || file.startsWith(base + '\\');
}

async function include(paths) {
  if (paths.length === 0) return;
  // Paths the service could only take from its own working folder are explained, not sent.
  const sent = paths.filter((p) => isAbsolute(p));
  try {
    const files = sent.length ? await api.include(sent) : [];
    addImages(files);
    const idle = paths.filter((p) => !files.some((f) => under(f.path, p)));
    const reasons = await Promise.all(idle.slice(0, 3).map(whyNothing));
    if (idle.length > 3) reasons.push(`and ${formatCount(idle.length - 3)} more added nothing`);
    const added = files.length ? `Added ${formatCount(files.length)} image${files.length === 1 ? '' : 's'}.` : '';
    status.say([added, ...reasons.map((r) => r + '.')].filter(Boolean).join(' '), files.length === 0);
    if (idle.length === 0) addPath.value = '';  // else it stays, to be mended
  } catch (e) {
    status.say(`Could not add: ${e.message}`, true);
  }
}

addForm.addEventListener('submit', (e) => {
  e.preventDefault();
  include(parsePaths(addPath.value));
});
addPath.addEventListener('paste', (e) => {
  const text = e.clipboardData?.getData('text') || '';
  if (!/[\r\n]/.test(text.trim())) return;
  e.preventDefault();
  include(parsePaths(text));
});

filterText.addEventListener('input', () => {
  state.filter.text = filterText.value;
  changed();
});
filterState.addEventListener('change', () => {
  state.filter.status = filterState.value;
  changed();
});
optWhere.addEventListener('change', () => {
  optDir.hidden = optWhere.value !== 'folder';
  if (!optDir.hidden) optDir.focus();
});

// The selected images that are shown, or every shown image when none is selected.
function targets() {
  const shown = list.shown();
  const chosen = shown.filter((img) => state.selection.has(img.id));
  return { images: chosen.length ? chosen : shown, all: chosen.length === 0 };
}

function updateActions() {
  const { images, all } = targets();
  const compressible = images.filter((img) => img.compressedSize == null && img.status !== 'waiting' &&
    img.status !== 'compressing');
  actCompress.textContent = all ? 'Compress all' : `Compress ${formatCount(images.length)}`;
  actCompress.disabled = compressible.length === 0 || state.connection === 'offline';
  actRestore.disabled = all || !images.some((img) => img.compressedSize != null);
  actRemove.disabled = all;
}

// The size of the selection Escape last cleared, until the list is used
// again: "Compress all" right after it is rarely what was meant.
let clearedSelection = 0;

actCompress.addEventListener('click', async () => {
  const { images: shown, all } = targets();
  const images = shown.filter((img) => img.compressedSize == null && img.status !== 'waiting' &&
    img.status !== 'compressing');
  if (!images.length) return;
  const outputDir = optWhere.value === 'folder' ? optDir.value.trim() : '';
  if (optWhere.value === 'folder' && !outputDir) {
    status.say('Choose the folder to write into first.', true);
    optDir.focus();
    return;
  }
  const n = formatCount(images.length);
  const plural = images.length === 1 ? '' : 's';
  const where = outputDir ? `into ${outputDir}` : 'in place (each original is backed up first)';
  let question = null;
  if (all && clearedSelection) {
    question = {
      heading: `Compress all ${n} image${plural}?`,
      message: `The selection of ${formatCount(clearedSelection)} image${clearedSelection === 1 ? '' : 's'} ` +
        `was cleared with Escape, so this compresses every image shown: ${n}, ${where}.`,
      confirm: `Compress all ${n}`,
    };
  } else if (images.length > confirmAbove) {
    question = {
      heading: `Compress ${n} images?`,
      message: `This run compresses ${n} images ${where}. It can be stopped while it runs.`,
      confirm: `Compress ${n}`,
    };
  }
  if (question && !(await ask(question))) return;
  clearedSelection = 0;
  const ids = images.map((img) => img.id);
  queued(ids);
  try {
    await api.compress(ids, { outputDir, format: optFormat.value });
  } catch (e) {
    status.say(`Could not start compressing: ${e.message}`, true);
    refresh();
  }
});

actRestore.addEventListener('click', async () => {
  const ids = targets().images.filter((img) => img.compressedSize != null).map((img) => img.id);
  if (!ids.length) return;
  actRestore.disabled = true;
  state.restoring += ids.length;
  // Shown at once, not at the next frame: a short restore may be answered before it.
  status.update(state);
  try {
    const answer = await api.restore(ids);
    const failed = new Set(answer.failed || []);
    restored(ids.filter((id) => !failed.has(id)));
    const back = ids.length - failed.size;
    status.say(`Restored ${formatCount(back)} image${back === 1 ? '' : 's'}.` +
      (failed.size ? ` ${formatCount(failed.size)} could not be put back; they stay compressed.` : ''),
    failed.size > 0);
  } catch (e) {
    status.say(`Could not restore: ${e.message}`, true);
  } finally {
    state.restoring -= ids.length;
    changed();
  }
  refresh();
});

actStop.addEventListener('click', async () => {
  const ids = pendingOfRun();
  if (!ids.length) return;
  for (const id of ids) state.stopping.add(id);
  changed();
  try {
    await api.cancel(ids);
    cancelled(ids);
    const n = ids.filter((id) => state.stopped.has(id)).length;
    status.say(`Stopped: ${formatCount(n)} image${n === 1 ? ' was' : 's were'} not compressed.`);
  } catch (e) {
    for (const id of ids) state.stopping.delete(id);
    status.say(`Could not stop: ${e.message}`, true);
  }
  changed();
});

// The time left goes on changing while one long image is being compressed.
setInterval(() => {
  if (runSummary().pending) changed();
}, 5000);

actRemove.addEventListener('click', async () => {
  const images = targets().images;
  const inPlace = images.filter((img) => img.compressedSize != null).length;
  if (inPlace && !confirm(`Remove ${images.length} image${images.length === 1 ? '' : 's'} from the list? ` +
      `${inPlace} of them ${inPlace === 1 ? 'is' : 'are'} compressed: the backups of images compressed in ` +
      'place are deleted, so those compressions can no longer be undone.')) {
    return;
  }
  const ids = images.map((img) => img.id);
  try {
    await api.remove(ids);
    dropImages(ids);
    status.say(`Removed ${formatCount(ids.length)} image${ids.length === 1 ? '' : 's'} from the list.`);
  } catch (e) {
    status.say(`Could not remove: ${e.message}`, true);
  }
});

// Keyboard: "/" goes to the filter, "a" to the add field, Escape clears the selection.
document.addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const typing = e.target.matches('input:not([type=checkbox]), select, textarea');
  if (e.key === '/' && !typing) {
    e.preventDefault();
    filterText.focus();
  } else if (e.key === 'Escape' && !typing && state.selection.size && !document.querySelector('dialog[open]')) {
    const n = state.selection.size;
    state.selection.clear();
    clearedSelection = n;
    status.say(`Selection of ${formatCount(n)} image${n === 1 ? '' : 's'} cleared.`);
    changed();
  }
});

// Anything done in the list after the clear (selecting again above all)
// makes the clear old news.
for (const type of ['click', 'keydown']) {
  $('list').addEventListener(type, (e) => {
    if (e.key !== 'Escape') clearedSelection = 0;
  }, true);
}

// A failure event names no reason; the list has it. One reload once the
// failures of a burst have come in.
let reasonsTimer = 0;
function fetchReasons() {
  clearTimeout(reasonsTimer);
  reasonsTimer = setTimeout(refresh, 400);
}

connectEvents({
  onEvent(kind, payload) {
    if (!applyEvent(kind, payload)) refresh(); // an image another window added
    else if (kind === 'COMPRESS_FAILED' && payload?.error !== 'COMPRESS_LARGER') fetchReasons();
  },
  onOnline() {
    state.connection = 'online';
    changed();
    refresh();
  },
  onOffline() {
    state.connection = 'offline';
    changed();
  },
});
refresh();
