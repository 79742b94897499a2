// The kerno web app: wires the state, the API, the live channel and the views.

import { api } from './api.js';
import { attachCompletion } from './complete.js';
import { createCompare } from './compare.js';
import { createConfirm } from './confirm.js';
import { connectEvents } from './events.js';
import { countOf, formatCount } from './format.js';
import { createList } from './list.js';
import {
  addImages, applyEvent, cancelled, changed, dropImages, filtering, pendingOfRun, queued, restored, runSummary, setImages,
  state, subscribe,
} from './state.js';
import { createStatus } from './status.js';

const status = createStatus(() => list.shown());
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
const optFolder = $('opt-folder');
const optTree = $('opt-tree');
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
  if (!isAbsolute(path)) return `“${path}”: give the full path, starting with / (or ~/ for your home folder)`;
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

// "~/..." as the service's user's home folder, which the folder listing expands;
// the text as it is when that cannot be asked.
async function expandHome(path) {
  if (path !== '~' && !path.startsWith('~/')) return path;
  try {
    return (await api.folder(path)).path;
  } catch (e) {
    return typeof e.body?.path === 'string' ? e.body.path : path;
  }
}

// The paths added from this browser, kept across reloads and service
// restarts: a list that comes back without them is given them again.
// Lists of paths kept in localStorage; an empty list takes no entry.
function storedPaths(key) {
  try {
    const v = JSON.parse(localStorage.getItem(key) || '[]');
    return Array.isArray(v) ? v.filter((p) => typeof p === 'string') : [];
  } catch {
    return [];
  }
}
function storePaths(key, paths) {
  try {
    if (paths.length) localStorage.setItem(key, JSON.stringify(paths));
    else localStorage.removeItem(key);
  } catch {
    // Storage full or turned off: recovery after a restart is lost, nothing else.
  }
}
const addedKey = 'kerno.added';
const remembered = () => storedPaths(addedKey);
const remember = (paths) => storePaths(addedKey, paths);
// Images removed from the list under a path that is kept: the path added
// again after a restart must not bring them back.
const removedKey = 'kerno.removed';
const removedCap = 50000;
const removedPaths = () => new Set(storedPaths(removedKey));
const keepRemoved = (set) => storePaths(removedKey, [...set].slice(-removedCap));
// A removal: paths with no image left are forgotten; images removed under
// one that stays are remembered as removed.
function forgetRemoved(paths) {
  const listed = [...state.images.values()].map((img) => img.path);
  const kept = remembered().filter((r) => listed.some((p) => under(p, r)));
  remember(kept);
  const removed = removedPaths();
  for (const p of paths) if (kept.some((r) => under(p, r))) removed.add(p);
  for (const p of removed) if (!kept.some((r) => under(p, r))) removed.delete(p);
  keepRemoved(removed);
}

async function include(input) {
  if (input.length === 0) return;
  const paths = await Promise.all(input.map(expandHome));
  // Paths the service could only take from its own working folder are explained, not sent.
  const sent = paths.filter((p) => isAbsolute(p));
  try {
    const files = sent.length ? await api.include(sent) : [];
    addImages(files);
    const listed = [...state.images.values()].map((img) => img.path);
    const kept = remembered();
    for (const p of sent) if (!kept.includes(p) && listed.some((f) => under(f, p))) kept.push(p);
    remember(kept);
    // Added again on purpose: no longer removed.
    const removed = removedPaths();
    for (const p of removed) if (sent.some((r) => under(p, r))) removed.delete(p);
    keepRemoved(removed);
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
  optFolder.hidden = optWhere.value !== 'folder';
  if (!optFolder.hidden) optDir.focus();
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
  actCompress.textContent = !all ? `Compress ${formatCount(images.length)}`
    : filtering() ? `Compress ${formatCount(images.length)} shown` : 'Compress all';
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
  let outputDir = '';
  if (optWhere.value === 'folder') {
    outputDir = await outputFolder(optDir.value.trim());
    if (!outputDir) {
      optDir.focus();
      return;
    }
    optDir.value = outputDir;
  }
  const keepTree = Boolean(outputDir) && optTree.checked;
  const n = formatCount(images.length);
  const plural = images.length === 1 ? '' : 's';
  const where = outputDir ? `into ${outputDir}` + (keepTree ? ' (sub-folders kept)' : '')
    : 'in place (each original is backed up first)';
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
  const option = { outputDir, format: optFormat.value, keepTree };
  await startRun(images.map((img) => img.id), option);
});

async function startRun(ids, option) {
  queued(ids, option);
  try {
    await api.compress(ids, option);
  } catch (e) {
    status.say(`Could not start compressing: ${e.message}`, true);
    refresh();
  }
}

// The folder to write into, absolute and existing; a missing one is made
// once the user agrees. '' (with the reason said) when there is none to use.
async function outputFolder(text) {
  if (!text) {
    status.say('Choose the folder to write into first.', true);
    return '';
  }
  if (!isAbsolute(text) && text !== '~' && !text.startsWith('~/')) {
    status.say(`“${text}”: give the full path of the folder to write into, starting with / (or ~/).`, true);
    return '';
  }
  let missing = text;
  try {
    return (await api.folder(text)).path;
  } catch (e) {
    if (typeof e.body?.path === 'string') missing = e.body.path;
    if (e.message !== 'folder not found') {
      const why = e.message === 'not a folder' ? 'it is a file, not a folder' : e.message;
      status.say(`Cannot write into ${text}: ${why}.`, true);
      return '';
    }
  }
  const yes = await ask({
    heading: 'Create the folder?',
    message: `${missing} does not exist. kerno can create it (and any missing folder above it) and write the results there.`,
    confirm: 'Create folder',
  });
  if (!yes) return '';
  try {
    const made = await api.makeFolder(missing);
    status.say(`Created ${made.path}.`);
    return made.path;
  } catch (e) {
    status.say(`Could not create ${text}: ${e.message}.`, true);
    return '';
  }
}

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
    forgetRemoved(images.map((img) => img.path));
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

// A failure event names no reason, nor a success where its result went; the
// list has both. One reload once the events of a burst have come in.
let reasonsTimer = 0;
function fetchReasons() {
  clearTimeout(reasonsTimer);
  reasonsTimer = setTimeout(refresh, 400);
}

let wasOnline = false;
connectEvents({
  onEvent(kind, payload) {
    if (!applyEvent(kind, payload)) refresh(); // an image another window added
    else if (kind === 'COMPRESS_FAILED' && payload?.error !== 'COMPRESS_LARGER') fetchReasons();
    else if (kind === 'COMPRESS_SUCCESS' && state.images.get(String(payload?.id))?.output === '…') fetchReasons();
  },
  onOnline() {
    state.connection = 'online';
    status.clear();  // what was said before the connection went may no longer hold
    changed();
    // What this window had queued and was still to do when the connection
    // went, with each run's choices: a restarted service has forgotten it.
    const waiting = new Map([...state.images.values()]
      .filter((img) => (img.status === 'waiting' || img.status === 'compressing') && img.runOption)
      .map((img) => [img.path, img.runOption]));
    // The first connection of this page is its load, not a reconnect.
    const reconnected = wasOnline;
    wasOnline = true;
    refresh().then(() => recover(waiting, reconnected));
  },
  onOffline() {
    state.connection = 'offline';
    changed();
  },
});
refresh();

// A list that lacks paths added here gets them again. At a page's load (a
// service started afresh) that happens at once. After a reconnect the user
// is asked first: what answers now on the port may not be the kerno that
// went away, and the paths are not sent to it unasked. Images this window
// had queued and not seen done are offered to be compressed again, each
// with the choices of its own run.
let recovering = false;
async function recover(waiting, reconnected) {
  if (recovering || state.connection !== 'online') return;
  const listed = [...state.images.values()].map((img) => img.path);
  const missing = remembered().filter((r) => !listed.some((p) => under(p, r)));
  if (!missing.length) return;
  recovering = true;
  try {
    const paths = countOf(missing.length, 'path');
    const n = waiting.size;
    if (reconnected && !(await ask(n ? {
      heading: 'kerno restarted',
      message: `kerno restarted: ${formatCount(n)} image${n === 1 ? ' was' : 's were'} waiting — compress ` +
        `${n === 1 ? 'it' : 'them'} now? The ${paths} added here (${missing.join(', ')}) will be added back first.`,
      confirm: `Compress ${formatCount(n)}`,
    } : {
      heading: 'kerno restarted',
      message: `kerno restarted and its list no longer holds the ${paths} added here (${missing.join(', ')}). Add ` +
        `${missing.length === 1 ? 'it' : 'them'} back?`,
      confirm: 'Add back',
    }))) {
      return;
    }
    addImages(await api.include(missing));
    // What was removed from the list under those paths stays removed.
    const removed = removedPaths();
    const gone = [...state.images.values()].filter((img) => removed.has(img.path)).map((img) => img.id);
    if (gone.length) {
      await api.remove(gone);
      dropImages(gone);
    }
    status.say(`The list was given back the ${paths} added before.`);
    const runs = new Map();  // the same choices, one run
    for (const img of state.images.values()) {
      const option = waiting.get(img.path);
      if (!option || img.compressedSize != null) continue;
      const key = JSON.stringify(option);
      if (!runs.has(key)) runs.set(key, { option, ids: [] });
      runs.get(key).ids.push(img.id);
    }
    for (const { option, ids } of runs.values()) await startRun(ids, option);
  } catch (e) {
    status.say(`Could not add back the paths added before: ${e.message}`, true);
  } finally {
    recovering = false;
  }
}
